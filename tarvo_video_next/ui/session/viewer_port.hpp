#pragma once

// What the session screen reads of the viewer and asks of it. `ViewerPortOnViewer` puts a real `Viewer`
// behind it; the screen's tests use a recording fake. Kept free of Qt and of the JSON library's full header.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/task.hpp"
#include "tarvo_video_next/session/session_coordinator.hpp"
#include "tarvo_video_next/viewer/v2_route.hpp"

namespace tarvo {

using Json = nlohmann::ordered_json;

class FileTransferChannel;
class SessionAccess;
class Viewer;
class VideoRenderer;
enum class SessionAccessMode;

class ViewerPort {
 public:
  virtual ~ViewerPort() = default;

  // Called after every change of what the screen reads.
  virtual Subscription listen(std::function<void()> changed) = 0;

  // ---- the session ----
  virtual bool sessionActive() const = 0;
  virtual bool connecting() const = 0;
  virtual bool connected() const = 0;
  virtual bool waitingToRetry() const = 0;
  virtual SessionAccessMode requestedMode() const = 0;
  // Nothing until the session is paired.
  virtual const SessionAccess* access() const = 0;
  virtual bool clipboardAllowed() const = 0;
  virtual const std::string& status() const = 0;
  virtual const std::string& statsLine() const = 0;
  virtual const std::string& inputNotice() const = 0;
  virtual const std::string& mediaState() const = 0;
  virtual const std::string& clipboardStatus() const = 0;
  virtual const std::string& clipboardText() const = 0;
  virtual double cursorX() const = 0;
  virtual double cursorY() const = 0;
  virtual std::optional<StreamIdentity> stream() const = 0;
  virtual std::shared_ptr<VideoRenderer> renderer() const = 0;
  // Nothing when the viewer has none.
  virtual FileTransferChannel* fileChannel() const = 0;

  // ---- link figures ----
  virtual const std::string& candidateType() const = 0;
  virtual const std::string& codec() const = 0;
  virtual std::int64_t frameWidth() const = 0;
  virtual std::int64_t frameHeight() const = 0;
  virtual std::optional<double> fps() const = 0;
  virtual std::optional<double> bitrateBps() const = 0;
  virtual std::optional<double> rttMs() const = 0;
  virtual std::optional<double> queueMs() const = 0;
  virtual std::optional<double> lossRatio() const = 0;
  virtual std::int64_t framesDropped() const = 0;
  virtual std::int64_t inputAcks() const = 0;
  virtual const std::optional<V2Route>& route() const = 0;

  // ---- targets ----
  virtual const std::vector<Json>& targets() const = 0;
  virtual bool listingTargets() const = 0;
  virtual const std::string& targetsError() const = 0;
  virtual const std::string& targetId() const = 0;
  virtual bool switchingTarget() const = 0;

  // ---- input ----
  virtual void move(double x, double y) = 0;
  virtual Completion<bool> button(const std::string& name, bool pressed) = 0;
  virtual void click(bool right) = 0;
  virtual Completion<bool> scroll(std::int64_t dx, std::int64_t dy) = 0;
  virtual void key(std::int64_t code) = 0;
  virtual void keyWithModifiers(std::int64_t code, const std::vector<std::string>& modifiers) = 0;
  virtual Completion<bool> keyApplied(std::int64_t code) = 0;
  virtual Completion<bool> text(const std::string& text) = 0;
  virtual Completion<bool> release() = 0;
  // One input action map {"kind", ...} on the viewer's input path.
  virtual Completion<bool> sendInputAction(Json action) = 0;

  // ---- control ----
  virtual void clipboardToMac(const std::string& text) = 0;
  virtual void clipboardToPhone() = 0;
  virtual void copySelectionToPhone() = 0;
  virtual void setQuality(std::optional<int> maxFps, std::optional<int> scalePct) = 0;
  virtual void reportNow() = 0;
  virtual void listTargets() = 0;
  virtual void switchTarget(const std::string& id, const std::string& kind) = 0;
  virtual void showDesktop() = 0;
  // Ends the session; runs on by itself.
  virtual void disconnect() = 0;
};

// The real viewer behind the port. The viewer must outlive it.
class ViewerPortOnViewer : public ViewerPort {
 public:
  explicit ViewerPortOnViewer(Viewer& viewer);
  ~ViewerPortOnViewer() override;

  Subscription listen(std::function<void()> changed) override;
  bool sessionActive() const override;
  bool connecting() const override;
  bool connected() const override;
  bool waitingToRetry() const override;
  SessionAccessMode requestedMode() const override;
  const SessionAccess* access() const override;
  bool clipboardAllowed() const override;
  const std::string& status() const override;
  const std::string& statsLine() const override;
  const std::string& inputNotice() const override;
  const std::string& mediaState() const override;
  const std::string& clipboardStatus() const override;
  const std::string& clipboardText() const override;
  double cursorX() const override;
  double cursorY() const override;
  std::optional<StreamIdentity> stream() const override;
  std::shared_ptr<VideoRenderer> renderer() const override;
  FileTransferChannel* fileChannel() const override;
  const std::string& candidateType() const override;
  const std::string& codec() const override;
  std::int64_t frameWidth() const override;
  std::int64_t frameHeight() const override;
  std::optional<double> fps() const override;
  std::optional<double> bitrateBps() const override;
  std::optional<double> rttMs() const override;
  std::optional<double> queueMs() const override;
  std::optional<double> lossRatio() const override;
  std::int64_t framesDropped() const override;
  std::int64_t inputAcks() const override;
  const std::optional<V2Route>& route() const override;
  const std::vector<Json>& targets() const override;
  bool listingTargets() const override;
  const std::string& targetsError() const override;
  const std::string& targetId() const override;
  bool switchingTarget() const override;
  void move(double x, double y) override;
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
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
