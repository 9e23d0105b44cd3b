#include "testing/fake_platform.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace korvel::testing {

using core::CapturedFrame;
using core::Error;
using core::Expected;
using core::unexpected;

namespace {

constexpr std::array<std::string_view, 36> kOpNames{
    "list_windows",
    "capture_window",
    "tap",
    "right_click",
    "drag_start",
    "drag_move",
    "drag_end",
    "scroll",
    "scroll_page",
    "key_press",
    "release_all_modifiers",
    "type_text",
    "get_clipboard",
    "set_clipboard_and_paste",
    "open_terminal",
    "terminal_choices",
    "lock_state",
    "unlock",
    "supports_scroll_page",
    "supports_clipboard_copy",
    "supports_clipboard_paste",
    "supports_clipboard",
    "supports_lock_unlock",
    "supports_terminal_activity",
    "permission_entries",
    "diagnostic_messages",
    "set_target_window",
    "wake_display",
    "hold_display_wake",
    "release_display_wake",
    "resize_window",
    "cycle_tab",
    "list_tabs",
    "select_tab",
    "supports_tab_cycle",
    "supports_tab_list",
};

std::string quoted(const std::string& s) { return fmt::format("\"{}\"", s); }
std::string quoted(const std::optional<std::string>& s) { return s ? quoted(*s) : std::string("none"); }

}  // namespace

std::string_view op_name(PlatformOp op) { return kOpNames.at(static_cast<std::size_t>(op)); }

std::string PlatformCall::text() const { return fmt::format("{}({})", op_name(op), args); }

struct FakePlatform::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;

  std::vector<PlatformCall> log;
  std::vector<core::WindowInfo> windows;
  std::map<std::uint64_t, CapturedFrame> frames;
  std::map<std::uint64_t, std::deque<CapturedFrame>> queued;
  std::map<std::uint64_t, std::uint64_t> captures;
  FrameSource source;
  struct Failure {
    Error error;
    int remaining;  // < 0: always
  };
  std::map<PlatformOp, Failure> failures;
  std::map<PlatformOp, std::function<void(const PlatformCall&)>> hooks;
  std::string clipboard;
  std::optional<std::string> lock_reason;
  std::map<std::uint64_t, std::vector<core::TabInfo>> tabs;
  std::vector<core::PermissionStatusEntry> permissions;
  std::vector<std::string> diagnostics;
  std::vector<std::string> terminal_choices{"Terminal", "iTerm", "Alacritty", "WezTerm", "kitty", "Ghostty", "Wave"};
  core::InputCapabilities caps{true, true, true, true, true, true, true, true};
  std::optional<std::uint64_t> target;
  bool wake_held = false;
  int in_flight = 0;
  int max_in_flight = 0;

  // Marks one call in progress from construction to destruction.
  class Call {
   public:
    Call(State& s, PlatformOp op, std::string args) : s_(s) {
      std::function<void(const PlatformCall&)> hook;
      PlatformCall call{op, std::move(args), std::this_thread::get_id()};
      {
        std::lock_guard lock(s_.mutex);
        s_.log.push_back(call);
        s_.max_in_flight = std::max(s_.max_in_flight, ++s_.in_flight);
        if (auto it = s_.hooks.find(op); it != s_.hooks.end()) hook = it->second;
      }
      s_.changed.notify_all();
      if (hook) hook(call);
    }
    ~Call() {
      std::lock_guard lock(s_.mutex);
      --s_.in_flight;
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    State& s_;
  };

  // The scripted failure of `op`, if one is due; the caller holds the mutex.
  std::optional<Error> take_failure(PlatformOp op) {
    auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    Error e = it->second.error;
    if (it->second.remaining > 0 && --it->second.remaining == 0) failures.erase(it);
    return e;
  }

  // For the operations that only succeed or fail.
  Expected<void> simple(PlatformOp op, std::string args) {
    Call call(*this, op, std::move(args));
    std::lock_guard lock(mutex);
    if (auto e = take_failure(op)) return unexpected(std::move(*e));
    return {};
  }
};

namespace {

using State = FakePlatform::State;

class FakeDiscovery final : public core::WindowDiscovery {
 public:
  explicit FakeDiscovery(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Expected<std::vector<core::WindowInfo>> list_windows() override {
    State::Call call(*s_, PlatformOp::ListWindows, "");
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->take_failure(PlatformOp::ListWindows)) return unexpected(std::move(*e));
    return s_->windows;
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeCapture final : public core::WindowCapture {
 public:
  explicit FakeCapture(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Expected<CapturedFrame> capture_window(std::uint64_t window_id) override {
    State::Call call(*s_, PlatformOp::CaptureWindow, fmt::format("{}", window_id));
    FakePlatform::FrameSource source;
    std::uint64_t n = 0;
    {
      std::lock_guard lock(s_->mutex);
      if (auto e = s_->take_failure(PlatformOp::CaptureWindow)) return unexpected(std::move(*e));
      n = s_->captures[window_id]++;
      if (s_->source) {
        source = s_->source;
      } else if (auto q = s_->queued.find(window_id); q != s_->queued.end() && !q->second.empty()) {
        CapturedFrame f = std::move(q->second.front());
        q->second.pop_front();
        return f;
      } else if (auto f = s_->frames.find(window_id); f != s_->frames.end()) {
        return CapturedFrame{f->second.width, f->second.height, f->second.pixels};
      } else {
        return unexpected(Error(fmt::format("no frame for window {}", window_id)));
      }
    }
    return source(window_id, n);
  }

 private:
  std::shared_ptr<State> s_;
};

std::string modifiers_text(core::KeyModifiers m) {
  std::string out;
  const auto add = [&](bool on, std::string_view name) {
    if (!on) return;
    if (!out.empty()) out += '+';
    out += name;
  };
  add(m.shift, "shift");
  add(m.control, "control");
  add(m.option, "option");
  return out.empty() ? "none" : out;
}

class FakeInput final : public core::InputInjector {
 public:
  explicit FakeInput(std::shared_ptr<State> s) : s_(std::move(s)) {}

  Expected<void> tap(float x, float y) override { return s_->simple(PlatformOp::Tap, point(x, y)); }
  Expected<void> right_click(float x, float y) override { return s_->simple(PlatformOp::RightClick, point(x, y)); }
  Expected<void> drag_start(float x, float y) override { return s_->simple(PlatformOp::DragStart, point(x, y)); }
  Expected<void> drag_move(float x, float y) override { return s_->simple(PlatformOp::DragMove, point(x, y)); }
  Expected<void> drag_end() override { return s_->simple(PlatformOp::DragEnd, ""); }
  Expected<void> scroll(float dx, float dy, float x, float y) override {
    return s_->simple(PlatformOp::Scroll, fmt::format("{}, {}, {}, {}", dx, dy, x, y));
  }
  Expected<void> scroll_page(bool direction_up, float amount_ratio, float x, float y) override {
    return s_->simple(PlatformOp::ScrollPage, fmt::format("{}, {}, {}, {}", direction_up, amount_ratio, x, y));
  }
  Expected<void> key_press(std::uint32_t keysym, core::KeyModifiers modifiers) override {
    return s_->simple(PlatformOp::KeyPress, fmt::format("{:#x}, {}", keysym, modifiers_text(modifiers)));
  }
  void release_all_modifiers() override { State::Call call(*s_, PlatformOp::ReleaseAllModifiers, ""); }
  Expected<void> type_text(const std::string& text) override { return s_->simple(PlatformOp::TypeText, quoted(text)); }
  Expected<std::string> get_clipboard() override {
    State::Call call(*s_, PlatformOp::GetClipboard, "");
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->take_failure(PlatformOp::GetClipboard)) return unexpected(std::move(*e));
    return s_->clipboard;
  }
  Expected<void> set_clipboard_and_paste(const std::string& text) override {
    State::Call call(*s_, PlatformOp::SetClipboardAndPaste, quoted(text));
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->take_failure(PlatformOp::SetClipboardAndPaste)) return unexpected(std::move(*e));
    s_->clipboard = text;
    return {};
  }
  Expected<void> open_terminal(const std::optional<std::string>& app) override {
    return s_->simple(PlatformOp::OpenTerminal, quoted(app));
  }
  std::vector<std::string> terminal_choices() override {
    State::Call call(*s_, PlatformOp::TerminalChoices, "");
    std::lock_guard lock(s_->mutex);
    return s_->terminal_choices;
  }
  Expected<std::optional<std::string>> lock_state() override {
    State::Call call(*s_, PlatformOp::LockState, "");
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->take_failure(PlatformOp::LockState)) return unexpected(std::move(*e));
    return s_->lock_reason;
  }
  Expected<void> unlock(const std::optional<std::string>& password) override {
    State::Call call(*s_, PlatformOp::Unlock, quoted(password));
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->take_failure(PlatformOp::Unlock)) return unexpected(std::move(*e));
    s_->lock_reason.reset();
    return {};
  }
  bool supports_scroll_page() override {
    return cap(PlatformOp::SupportsScrollPage, &core::InputCapabilities::scroll_page);
  }
  bool supports_clipboard_copy() override {
    return cap(PlatformOp::SupportsClipboardCopy, &core::InputCapabilities::clipboard_copy);
  }
  bool supports_clipboard_paste() override {
    return cap(PlatformOp::SupportsClipboardPaste, &core::InputCapabilities::clipboard_paste);
  }
  bool supports_clipboard() override { return cap(PlatformOp::SupportsClipboard, &core::InputCapabilities::clipboard); }
  bool supports_lock_unlock() override {
    return cap(PlatformOp::SupportsLockUnlock, &core::InputCapabilities::lock_unlock);
  }
  bool supports_terminal_activity() override {
    return cap(PlatformOp::SupportsTerminalActivity, &core::InputCapabilities::terminal_activity);
  }
  std::vector<core::PermissionStatusEntry> permission_entries() override {
    State::Call call(*s_, PlatformOp::PermissionEntries, "");
    std::lock_guard lock(s_->mutex);
    return s_->permissions;
  }
  std::vector<std::string> diagnostic_messages() override {
    State::Call call(*s_, PlatformOp::DiagnosticMessages, "");
    std::lock_guard lock(s_->mutex);
    return s_->diagnostics;
  }
  void set_target_window(std::uint64_t window_id) override {
    State::Call call(*s_, PlatformOp::SetTargetWindow, fmt::format("{}", window_id));
    std::lock_guard lock(s_->mutex);
    s_->target = window_id;
  }
  void wake_display() override { State::Call call(*s_, PlatformOp::WakeDisplay, ""); }
  void hold_display_wake() override {
    State::Call call(*s_, PlatformOp::HoldDisplayWake, "");
    std::lock_guard lock(s_->mutex);
    s_->wake_held = true;
  }
  void release_display_wake() override {
    State::Call call(*s_, PlatformOp::ReleaseDisplayWake, "");
    std::lock_guard lock(s_->mutex);
    s_->wake_held = false;
  }
  Expected<void> resize_window(std::uint64_t window_id, std::int32_t dw, std::int32_t dh) override {
    return s_->simple(PlatformOp::ResizeWindow, fmt::format("{}, {}, {}", window_id, dw, dh));
  }
  Expected<void> cycle_tab(std::uint64_t window_id, core::TabCycleDirection direction) override {
    return s_->simple(PlatformOp::CycleTab,
                      fmt::format("{}, {}", window_id, direction == core::TabCycleDirection::Next ? "next" : "prev"));
  }
  Expected<std::vector<core::TabInfo>> list_tabs(std::uint64_t window_id) override {
    State::Call call(*s_, PlatformOp::ListTabs, fmt::format("{}", window_id));
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->take_failure(PlatformOp::ListTabs)) return unexpected(std::move(*e));
    auto it = s_->tabs.find(window_id);
    return it == s_->tabs.end() ? std::vector<core::TabInfo>{} : it->second;
  }
  Expected<void> select_tab(std::uint64_t window_id, std::uint32_t tab_index) override {
    return s_->simple(PlatformOp::SelectTab, fmt::format("{}, {}", window_id, tab_index));
  }
  bool supports_tab_cycle() override { return cap(PlatformOp::SupportsTabCycle, &core::InputCapabilities::tab_cycle); }
  bool supports_tab_list() override { return cap(PlatformOp::SupportsTabList, &core::InputCapabilities::tab_list); }

 private:
  static std::string point(float x, float y) { return fmt::format("{}, {}", x, y); }
  bool cap(PlatformOp op, bool core::InputCapabilities::*member) {
    State::Call call(*s_, op, "");
    std::lock_guard lock(s_->mutex);
    return s_->caps.*member;
  }

  std::shared_ptr<State> s_;
};

}  // namespace

FakePlatform::FakePlatform() : state_(std::make_shared<State>()) {}
FakePlatform::~FakePlatform() = default;

core::Platform FakePlatform::platform() {
  return {std::make_unique<FakeDiscovery>(state_), std::make_unique<FakeCapture>(state_),
          std::make_unique<FakeInput>(state_)};
}

void FakePlatform::set_windows(std::vector<core::WindowInfo> windows) {
  std::lock_guard lock(state_->mutex);
  state_->windows = std::move(windows);
}
void FakePlatform::set_frame(std::uint64_t window_id, CapturedFrame frame) {
  std::lock_guard lock(state_->mutex);
  state_->frames[window_id] = std::move(frame);
}
void FakePlatform::queue_frames(std::uint64_t window_id, std::vector<CapturedFrame> frames) {
  std::lock_guard lock(state_->mutex);
  auto& q = state_->queued[window_id];
  for (auto& f : frames) q.push_back(std::move(f));
}
void FakePlatform::set_frame_source(FrameSource source) {
  std::lock_guard lock(state_->mutex);
  state_->source = std::move(source);
}
void FakePlatform::fail(PlatformOp op, Error error, int times) {
  std::lock_guard lock(state_->mutex);
  if (times == 0) {
    state_->failures.erase(op);
  } else {
    state_->failures.insert_or_assign(op, State::Failure{std::move(error), times});
  }
}
void FakePlatform::clear_failure(PlatformOp op) {
  std::lock_guard lock(state_->mutex);
  state_->failures.erase(op);
}
void FakePlatform::set_clipboard(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->clipboard = std::move(text);
}
void FakePlatform::set_lock_reason(std::optional<std::string> reason) {
  std::lock_guard lock(state_->mutex);
  state_->lock_reason = std::move(reason);
}
void FakePlatform::set_tabs(std::uint64_t window_id, std::vector<core::TabInfo> tabs) {
  std::lock_guard lock(state_->mutex);
  state_->tabs[window_id] = std::move(tabs);
}
void FakePlatform::set_permission_entries(std::vector<core::PermissionStatusEntry> entries) {
  std::lock_guard lock(state_->mutex);
  state_->permissions = std::move(entries);
}
void FakePlatform::set_diagnostic_messages(std::vector<std::string> messages) {
  std::lock_guard lock(state_->mutex);
  state_->diagnostics = std::move(messages);
}
void FakePlatform::set_terminal_choices(std::vector<std::string> choices) {
  std::lock_guard lock(state_->mutex);
  state_->terminal_choices = std::move(choices);
}
void FakePlatform::set_capabilities(const core::InputCapabilities& caps) {
  std::lock_guard lock(state_->mutex);
  state_->caps = caps;
}
void FakePlatform::on_call(PlatformOp op, std::function<void(const PlatformCall&)> hook) {
  std::lock_guard lock(state_->mutex);
  if (hook) {
    state_->hooks[op] = std::move(hook);
  } else {
    state_->hooks.erase(op);
  }
}

std::vector<PlatformCall> FakePlatform::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}
std::vector<PlatformCall> FakePlatform::calls(PlatformOp op) const {
  std::lock_guard lock(state_->mutex);
  std::vector<PlatformCall> out;
  for (const auto& c : state_->log) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}
std::size_t FakePlatform::count(PlatformOp op) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->log.begin(), state_->log.end(), [op](const PlatformCall& c) { return c.op == op; }));
}
std::vector<std::string> FakePlatform::call_texts() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.text());
  return out;
}
bool FakePlatform::wait_for(PlatformOp op, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->log.begin(), state_->log.end(),
                                                  [op](const PlatformCall& c) { return c.op == op; })) >= n;
  });
}
void FakePlatform::clear_calls() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}
std::optional<std::uint64_t> FakePlatform::target_window() const {
  std::lock_guard lock(state_->mutex);
  return state_->target;
}
bool FakePlatform::display_wake_held() const {
  std::lock_guard lock(state_->mutex);
  return state_->wake_held;
}
std::string FakePlatform::clipboard() const {
  std::lock_guard lock(state_->mutex);
  return state_->clipboard;
}
int FakePlatform::max_concurrent_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

core::WindowInfo FakePlatform::terminal_window(std::uint64_t id, std::string title, std::string app_name,
                                               std::uint32_t width, std::uint32_t height) {
  core::WindowInfo w;
  w.id = id;
  w.title = std::move(title);
  w.app_name = std::move(app_name);
  w.width = width;
  w.height = height;
  w.is_terminal = true;
  return w;
}

CapturedFrame FakePlatform::solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                        std::uint8_t b) {
  CapturedFrame f = CapturedFrame::allocate(width, height);
  std::uint8_t* px = f.pixels.mutable_data();
  for (std::size_t i = 0; i + 2 < f.pixels.size(); i += 3) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
  }
  return f;
}

}  // namespace korvel::testing
