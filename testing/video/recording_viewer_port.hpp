#pragma once

// A viewer for the session screen's tests and tools: every read is a field the test sets, every call is
// written down as one line ("move(0.5000,0.2500)", "button(left,down)", "click(right)", "scroll(0,-120)",
// "key(8)", "keys(8,[command])", "keyApplied(36)", "text(你)", "release()", "input(button,left,up)", ...), and
// the answers of `text` and `keyApplied` come at once or when the test gives them. `move` keeps the cursor
// as the real viewer does; `notify` plays a viewer change.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/rtc/session_access.hpp"
#include "tarvo_video_next/ui/session/session_seams.hpp"
#include "tarvo_video_next/ui/session/viewer_port.hpp"

namespace tarvo::testing {

class RecordingViewerPort : public ViewerPort {
 public:
  RecordingViewerPort();
  ~RecordingViewerPort() override;

  // ---- what the screen reads ----
  bool isSessionActive = true;
  bool isConnecting = false;
  bool isConnected = true;
  bool isWaitingToRetry = false;
  SessionAccessMode mode = SessionAccessMode::control;
  std::optional<SessionAccess> grantedAccess;
  std::string statusText = "已连接 · 可操作";
  std::string stats;
  std::string notice;
  std::string media = "unknown";
  std::string clipboard;
  std::string clipboardContent;
  double x = 0.5, y = 0.5;
  std::optional<StreamIdentity> configured;
  FileTransferChannel* files = nullptr;
  std::string candidate;
  std::string videoCodec;
  std::int64_t width = 0, height = 0, dropped = 0, acks = 0;
  std::optional<double> frameRate, bitrate, rtt, queue, loss;
  std::optional<V2Route> currentRoute;
  std::vector<Json> targetList;
  bool listing = false;
  std::string listingError;
  std::string currentTarget = "display-1";
  bool switching = false;

  // Grants `mode` with `scopes` (as `paired` would).
  void grant(const std::string& mode, std::vector<std::string> scopes);
  // Tells the listeners that the viewer changed.
  void notify();

  // ---- what the screen did ----
  std::vector<std::string> calls;
  std::vector<std::string> take();  // the calls so far, cleared
  // When false, `text` and `keyApplied` answer only through `answer`, oldest first or by index.
  bool answerAtOnce = true;
  bool answerValue = true;
  std::size_t pendingAnswers() const { return pending_.size(); }
  void answer(bool applied, std::size_t index = 0);

  Subscription listen(std::function<void()> changed) override;
  bool sessionActive() const override { return isSessionActive; }
  bool connecting() const override { return isConnecting; }
  bool connected() const override { return isConnected; }
  bool waitingToRetry() const override { return isWaitingToRetry; }
  SessionAccessMode requestedMode() const override { return mode; }
  const SessionAccess* access() const override { return grantedAccess ? &*grantedAccess : nullptr; }
  bool clipboardAllowed() const override { return grantedAccess && grantedAccess->canUseClipboard(); }
  const std::string& status() const override { return statusText; }
  const std::string& statsLine() const override { return stats; }
  const std::string& inputNotice() const override { return notice; }
  const std::string& mediaState() const override { return media; }
  const std::string& clipboardStatus() const override { return clipboard; }
  const std::string& clipboardText() const override { return clipboardContent; }
  double cursorX() const override { return x; }
  double cursorY() const override { return y; }
  std::optional<StreamIdentity> stream() const override { return configured; }
  std::shared_ptr<VideoRenderer> renderer() const override { return nullptr; }
  FileTransferChannel* fileChannel() const override { return files; }
  const std::string& candidateType() const override { return candidate; }
  const std::string& codec() const override { return videoCodec; }
  std::int64_t frameWidth() const override { return width; }
  std::int64_t frameHeight() const override { return height; }
  std::optional<double> fps() const override { return frameRate; }
  std::optional<double> bitrateBps() const override { return bitrate; }
  std::optional<double> rttMs() const override { return rtt; }
  std::optional<double> queueMs() const override { return queue; }
  std::optional<double> lossRatio() const override { return loss; }
  std::int64_t framesDropped() const override { return dropped; }
  std::int64_t inputAcks() const override { return acks; }
  const std::optional<V2Route>& route() const override { return currentRoute; }
  const std::vector<Json>& targets() const override { return targetList; }
  bool listingTargets() const override { return listing; }
  const std::string& targetsError() const override { return listingError; }
  const std::string& targetId() const override { return currentTarget; }
  bool switchingTarget() const override { return switching; }

  void move(double nx, double ny) override;
  Completion<bool> button(const std::string& name, bool pressed) override;
  void click(bool right) override;
  Completion<bool> scroll(std::int64_t dx, std::int64_t dy) override;
  void key(std::int64_t code) override;
  void keyWithModifiers(std::int64_t code, const std::vector<std::string>& modifiers) override;
  Completion<bool> keyApplied(std::int64_t code) override;
  Completion<bool> text(const std::string& text) override;
  Completion<bool> release() override;
  Completion<bool> sendInputAction(Json action) override;
  void clipboardToMac(const std::string& text) override;
  void clipboardToPhone() override;
  void copySelectionToPhone() override;
  void setQuality(std::optional<int> maxFps, std::optional<int> scalePct) override;
  void reportNow() override;
  void listTargets() override;
  void switchTarget(const std::string& id, const std::string& kind) override;
  void showDesktop() override;
  void disconnect() override;

 private:
  Completion<bool> answered();
  Broadcast<int> changes_;
  std::deque<Completion<bool>> pending_;
};

// A local clipboard in memory.
class MemoryClipboard : public Clipboard {
 public:
  std::optional<std::string> content;
  int writes = 0;
  std::optional<std::string> text() override { return content; }
  void setText(const std::string& text) override {
    content = text;
    ++writes;
  }
};

// System UI calls written down as lines.
class RecordingSystemUi : public SystemUi {
 public:
  std::vector<std::string> calls;
  void allowAllOrientations() override { calls.emplace_back("orientations"); }
  void enterStickyImmersive() override { calls.emplace_back("immersive"); }
  void enterEdgeToEdge() override { calls.emplace_back("edge-to-edge"); }
  void showSoftKeyboard() override { calls.emplace_back("soft-keyboard"); }
};

}  // namespace tarvo::testing
