#pragma once

// The session screen's state and everything that decides on it: the lifecycle (one stage for the whole viewer
// session, across target switches and recoveries), the reaction to viewer changes, the stored preferences,
// the panel host, the chrome's and panels' actions, the keyboard card, and the bookkeeping of incoming
// files. The widgets draw what the view models (chrome_model, panels_model, targets_model, keyboard_model,
// stage_layout) make of it and call the actions here; pointer events go through `InputRouter`.
//
// Everything runs on the UI thread. After every change the state calls its listeners once (the widgets then
// rebuild); the pointer arrow follows `cursor` through its own listeners.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QPointF>
#include <QSizeF>

#include "tarvo_video_next/files/incoming_offer_question.hpp"
#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/ui/session/session_seams.hpp"
#include "tarvo_video_next/ui/session/viewer_port.hpp"
#include "tarvo_video_next/viewer/target_registry.hpp"

namespace tarvo {

class MobileImeController;
class PreferencesStore;
class TouchGestureController;

enum class SessionPanel { none, operation, shortcuts, mouse, display, security, peripherals, targets, files, more,
                          diag, keyboard };
enum class InputMode { pointer, touchpad, direct };
enum class LatchedModifier { command, control, option, shift };

// "指针模式", "触控板模式", "触摸直控".
const char* inputModeLabel(InputMode mode);

inline constexpr Duration kStageHintDuration{7000};
inline constexpr Duration kStageDisarmDelay{3000};
inline constexpr double kStageMinZoom = 1.0;
inline constexpr double kStageMaxZoom = 4.0;

struct StageEnvironment {
  const Clock* clock = nullptr;
  TimerSource* timers = nullptr;
  std::shared_ptr<PreferencesStore> preferences;  // none: nothing stored
  std::shared_ptr<Clipboard> clipboard;           // none: no local clipboard
  std::shared_ptr<SystemUi> systemUi;             // none: the desktop's
};

// A thumbnail decoded from its base64 text; `bytes` is nothing when the text was not valid base64.
struct ThumbnailEntry {
  std::optional<QByteArray> bytes;
  std::string source;
};

// An incoming file the user is asked about.
struct IncomingFileQuestion {
  std::string transferId;
  std::string name;
  std::int64_t size = 0;
};

class SessionStageState {
 public:
  SessionStageState(ViewerPort& viewer, StageEnvironment environment);
  ~SessionStageState();
  SessionStageState(const SessionStageState&) = delete;
  SessionStageState& operator=(const SessionStageState&) = delete;

  // ---- lifecycle ----
  void initState();
  void dispose();
  bool mounted() const { return mounted_; }

  // Called after every change of the state (and of the viewer as the screen sees it).
  Subscription listen(std::function<void()> changed);
  // The pointer arrow's position, without a rebuild.
  Subscription listenCursor(std::function<void(QPointF)> moved);
  // Transient messages at the bottom of the screen.
  Subscription listenMessages(std::function<void(const std::string&)> message);
  // Asks the widgets to show the question about an incoming file (once per offer).
  Subscription listenIncomingFiles(std::function<void(const IncomingFileQuestion&)> question);
  // Asks the widgets to close, unanswered, the question about the transfer whose offer has ended.
  Subscription listenIncomingFilesEnded(std::function<void(const std::string& transferId)> ended);

  ViewerPort& viewer() const { return viewer_; }
  const Clock& clock() const { return *environment_.clock; }

  // ---- derived values ----
  bool viewOnly() const;
  bool phoneKeyboardVisible() const { return metrics.keyboardInset > 0; }
  bool portrait() const { return stageWidth < stageHeight; }
  bool fileTransferAllowed() const;
  // The clamped keyboard card size.
  double kbWidth() const;
  double kbHeight() const;
  // Top-left corner of the zoomed video of `size`, in stage coordinates.
  QPointF videoTopLeft(QSizeF size) const;
  // The unzoomed video position under a stage position; nothing outside the video (edges count as inside).
  std::optional<QPointF> videoLocal(QPointF position, QSizeF size) const;
  // Whether the recovery overlay shows: after the first connection, outside a switch, while the session
  // is being brought back.
  bool recovering() const;

  // ---- the parts the state creates on first use ----
  TouchGestureController& gestures();
  MobileImeController& ime();
  bool hasIme() const { return ime_ != nullptr; }
  std::size_t imeFailedCount() const;

  // ---- layout ----
  // Stores the pane size and the video size of a layout (see stageLayout).
  void laidOut(double width, double height, QSizeF video);
  // Pinch zoom about `focal` with the fingers `distance` apart.
  void updateZoom(QPointF focal, QSizeF size, double distance);
  void clampPan(QSizeF size);

  // ---- chrome ----
  void onPanelSelect(SessionPanel panel);
  void setPanel(SessionPanel panel);
  void closePanel() { setPanel(SessionPanel::none); }
  void showDesktop();
  void toggleToolbar();
  void tapCapsule();
  // A vertical drag of the scroll strip by `dy` pixels.
  void scrollStrip(double dy);
  void hideHint();
  void showTutorial();
  void dismissTutorial();

  // ---- small panels ----
  void setMode(InputMode mode);
  void setShowLocalCursor(bool on);
  void setTouchRing(bool on);
  void toggleLatch(LatchedModifier modifier);
  bool latched(LatchedModifier modifier) const;
  // A key with the latched modifiers (keyboard card, direction and edit chips).
  void keyWithMods(std::int64_t code);
  // A "⌘" combination chip: the key with "command" alone, whatever is latched.
  void commandCombo(std::int64_t code);
  void rightClick();
  void escapeKey();
  void copyToPhone();
  void pasteToMac();
  void reportDiagnostics();
  // The two-step disconnect button.
  void tapDisconnect();

  // ---- display panel ----
  void setFitContain(bool contain);
  void applyQuality(int scale);
  void applyFps(int fps);

  // ---- keyboard card ----
  void chooseKeyboardPage(int kind);
  void toggleKeyboardSize();
  void closeKeyboard();
  void dragKeyboard(QPointF delta);
  // Focuses the IME field; the widgets call `phoneKeyboardFrameDrawn` after the next frame.
  void openPhoneKeyboard();
  void phoneKeyboardFrameDrawn();
  bool phoneKeyboardRequested() const { return phoneKeyboardRequested_; }

  // ---- targets panel ----
  void setTargetQuery(const std::string& query);
  void setTargetFilter(TargetFilter filter);
  void refreshTargets();
  // A tap on the card of `entry` (a catalogue entry).
  void tapTarget(const Json& entry);
  // The decoded thumbnail of `id` from its base64 `text`, from the cache when the text is unchanged.
  std::optional<QByteArray> targetThumbnail(const std::string& id, const std::string& text);

  // ---- incoming files ----
  // The answer to the question about `transferId`; nothing once that question has ended with its offer.
  void answerIncomingFile(const std::string& transferId, bool accept);
  // The transfer id of the last offer put to the user, while it counts as asked.
  const std::optional<std::string>& lastOfferedTransferId() const { return offerQuestion_.lastOfferedTransferId(); }

  // ---- state (read by the view models and the input router; written through the actions above) ----
  SessionPanel panel = SessionPanel::none;
  std::string targetQuery;
  TargetFilter targetFilter = TargetFilter::all;
  std::map<std::string, ThumbnailEntry> thumbnailCache;
  bool toolbarCollapsed = false;
  bool touchMoved = false;
  bool ctrlLatched = false, altLatched = false, shiftLatched = false, cmdLatched = false;
  bool touchRing = true;
  bool fitContain = true;
  bool disconnectArmed = false;
  bool hintVisible = true;
  bool kbExpanded = false;
  int kbKind = 0;
  bool prefsApplied = false;
  int qualityScale = 100;
  int fpsCap = 30;
  InputMode mode = InputMode::direct;
  bool tutorialVisible = false;
  std::vector<std::pair<std::int64_t, QPointF>> pointers;  // in the order they went down
  bool twoFingerTap = false;
  bool threeFingerDrag = false;
  bool directDragging = false;
  QPointF kbOffset{24, 48};
  std::optional<QPointF> ringAt;
  std::optional<MonoTime> downAt;
  std::optional<QPointF> downPos;
  QSizeF videoSize{0, 0};
  QPointF cursor{0.5, 0.5};
  int mouseButtons = 0;
  std::optional<std::string> lastReceivedTransferId;
  double zoom = 1.0;
  QPointF pan{0, 0};
  bool pinching = false;
  double pinchStartDistance = 0;
  double pinchStartZoom = 1.0;
  QPointF pinchStartFocal{0, 0};
  QPointF pinchStartPan{0, 0};
  bool showLocalCursor = false;
  std::string lastTargetId;
  double stageWidth = 0, stageHeight = 0;
  WindowMetrics metrics;  // of the last layout

  // The pointer map's helpers.
  const QPointF* pointer(std::int64_t id) const;
  void setPointer(std::int64_t id, QPointF position);
  void removePointer(std::int64_t id);

  // Tells the listeners that the state changed.
  void changed();
  // Runs `task` for as long as the screen lives.
  void startTask(Task<void> task) { tasks_.start(std::move(task)); }

 private:
  void onViewer();
  void loadModePref();
  void applyPrefs();
  void imeFailure();
  void onFileTransferUpdate();
  void followClipboardRequest();
  void bindFileChannel();
  void cancelTimer(std::optional<TimerId>& timer);
  // Runs `fn` once the current frame has been drawn (the next turn of the loop).
  void afterFrame(std::function<void()> fn);

  ViewerPort& viewer_;
  StageEnvironment environment_;
  bool mounted_ = false;
  bool disposed_ = false;
  std::unique_ptr<TouchGestureController> gestures_;
  std::unique_ptr<MobileImeController> ime_;
  Subscription imeSubscription_;
  Subscription viewerSubscription_;
  Subscription fileSubscription_;
  FileTransferChannel* boundFileChannel_ = nullptr;
  Broadcast<int> changes_;
  Broadcast<QPointF> cursorMoves_;
  Broadcast<std::string> messages_;
  Broadcast<IncomingFileQuestion> incomingFiles_;
  Broadcast<std::string> incomingFilesEnded_;
  IncomingOfferQuestion offerQuestion_;
  std::optional<TimerId> hintTimer_, disarmTimer_;
  std::set<TimerId> frameTimers_;
  bool phoneKeyboardRequested_ = false;
  // "复制到手机": 1 once asked, 2 once the viewer reads the Mac's clipboard for it.
  int clipboardRequest_ = 0;
  TaskSet tasks_;  // last: its frames go first
};

}  // namespace tarvo
