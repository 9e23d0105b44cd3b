// GCC 12 false positives inside the coroutine frames of the runtime kit (asio's frame allocator, and a
// variant in a coroutine's result).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "korvel-agent/session/session_handlers.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/base/redact.hpp"
#include "korvel-agent/base/ring_log.hpp"
#include "korvel-agent/session/server.hpp"
#include "korvel-agent/session/session_capture.hpp"
#include "korvel-agent/settings/config.hpp"
#include "korvel-agent/wire/crypto.hpp"
#include "korvel-agent/wire/fingerprint.hpp"

namespace korvel::core {

namespace {

auto session_handlers_log() { return logger("core::server"); }

bool info_on() { return session_handlers_log()->should_log(spdlog::level::info); }

// Wall-clock milliseconds since the Unix epoch, for the diagnostic time stamps.
std::uint64_t wall_ms_now(const Session& s) { return unix_millis(s.server->clock().wall_now()); }

// ---- Text helpers ------------------------------------------------------------------------------------------

// A peer's text or list in a log line never takes more than about this many bytes, whatever the peer sent.
constexpr std::size_t kLoggedTextBytes = 256;

// A peer's text for a log line: quoted, with quotes, backslashes and control characters escaped, cut after
// `kLoggedTextBytes`.
std::string debug_text(std::string_view text) {
  common::LogTextStyle style;
  style.max_bytes = kLoggedTextBytes;
  return common::log_text(text, style);
}

// The items in their log form, as many as fit in `kLoggedTextBytes`, the rest counted.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  std::size_t shown = 0;
  for (; shown < items.size() && out.size() < kLoggedTextBytes; ++shown) {
    if (shown) out += ", ";
    out += debug_text(items[shown]);
  }
  if (shown < items.size()) out += fmt::format(", ... {} more", items.size() - shown);
  out += ']';
  return out;
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? debug_text(*value) : std::string("none");
}

std::string debug_optional(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("{}", *value) : std::string("none");
}

// The number of characters (code points) of a UTF-8 text; each invalid sequence counts as one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) (void)common::next_code_point(text, pos);
  return n;
}

// The code point of a text that is exactly one well-formed character.
std::optional<char32_t> single_char(std::string_view text) {
  if (text.empty() || !common::is_valid_utf8(text)) return std::nullopt;
  std::size_t pos = 0;
  const char32_t cp = common::next_code_point(text, pos);
  if (pos != text.size()) return std::nullopt;
  return cp;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// At most `max` bytes of `text`, never cutting a character.
std::string cut_utf8(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Wipes a secret the handler was given when the handler ends, however it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string* text) : text_(text) {}
  ~WipeOnExit() {
    if (text_) secure_wipe(text_->data(), text_->size());
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string* text_;
};

// ---- Platform calls ----------------------------------------------------------------------------------------

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<Expected<T>> : std::true_type {};

// Runs one platform call on the blocking pool; the caller holds the platform lock for its whole length.
// A call that throws counts as a failed call.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_platform(Session& s, F fn) {
  using R = std::invoke_result_t<F&>;
  auto ran = co_await s.server->runtime().blocking->run(std::move(fn));
  if constexpr (std::is_void_v<R>) {
    if (!ran) session_handlers_log()->warn("Platform call failed: {}", ran.error());
    co_return;
  } else if constexpr (IsExpected<R>::value) {
    if (!ran) co_return R(unexpected(std::move(ran).error()));
    co_return std::move(*ran);
  } else {
    if (!ran) {
      session_handlers_log()->warn("Platform call failed: {}", ran.error());
      co_return R{};
    }
    co_return std::move(*ran);
  }
}

void burst(Session& s, std::uint64_t window_id) { trigger_input_burst(s.input_bursts, window_id); }

// ---- Handlers ----------------------------------------------------------------------------------------------

using CM = ClientMessage;
using SM = ServerMessage;

Awaitable<void> on_auth(Session&, CM::Auth& m) {
  secure_wipe(m.token.data(), m.token.size());
  session_handlers_log()->warn("Unexpected Auth message after authentication");
  co_return;
}

Awaitable<void> on_list_windows(Session& s, CM::ListWindows&) {
  auto platform = co_await s.server->platform().lock();
  Platform& p = *platform;
  auto list = [&p] { return p.discovery->list_windows(); };
  auto windows = co_await run_platform(s, std::move(list));
  if (!windows) {
    session_handlers_log()->warn("ListWindows error: {}", windows.error());
    co_return;
  }
  SM reply = SM::WindowList{std::move(*windows)};
  co_await queue_message(s.outbound, std::move(reply));
}

Awaitable<void> on_connect_window(Session& s, CM::ConnectWindow& m) {
  const std::uint64_t w = m.window_id;
  {
    auto platform = co_await s.server->platform().lock();
    Platform& p = *platform;
    auto target = [&p, w] {
      p.input->set_target_window(w);
      p.input->wake_display();
    };
    co_await run_platform(s, std::move(target));
  }

  s.full_frame_flags.clear();
  s.input_bursts.clear();
  s.frame_credits.clear();
  auto running = std::exchange(s.capture_tokens, {});
  for (auto& [v, token] : running) {
    token.cancel();
    s.frames->remove(v);
    if (v != w) session_handlers_log()->info("Stopped capture loop for previous window {} before connecting window {}", v, w);
  }

  CaptureWindow window;
  {
    auto platform = co_await s.server->platform().lock();
    Platform& p = *platform;
    auto capture = [&p, w] { return p.capture->capture_window(w); };
    auto captured = co_await run_platform(s, std::move(capture));
    if (!captured) {
      session_handlers_log()->warn("ConnectWindow {} error: {}", w, captured.error());
      SM failed = SM::WindowConnectFailed{w, cut_utf8(captured.error().to_string(), kMaxConnectFailureBytes)};
      co_await queue_message(s.outbound, std::move(failed));
      co_return;
    }
    const std::uint32_t width = captured->width;
    const std::uint32_t height = captured->height;
    SM connected = SM::WindowConnected{w, width, height};
    co_await queue_message(s.outbound, std::move(connected));
    session_handlers_log()->info("Window {} connected ({}x{})", w, width, height);
  }

  window.window_id = w;
  window.token = s.token.child();
  window.full_frame_requested = std::make_shared<std::atomic<bool>>(false);
  window.burst = std::make_shared<InputCaptureBurst>();
  if (m.frame_ack) window.credit = FrameCredit::create();
  window.sequence = s.frame_sequence;
  s.capture_tokens[w] = window.token;
  s.full_frame_flags[w] = window.full_frame_requested;
  if (window.credit) s.frame_credits[w] = window.credit;
  s.input_bursts[w] = window.burst;
  // Detached: the loop ends when its token fires.
  (void)spawn_capture_loop(s.server->runtime().executor, session_capture_host(s), std::move(window));
}

Awaitable<void> on_frame_applied(Session& s, CM::FrameApplied& m) {
  const auto credit = s.frame_credits.find(m.window_id);
  if (credit == s.frame_credits.end()) co_return;
  if (!credit->second->applied(m.seq, s.server->clock().now())) co_return;
  const auto b = s.input_bursts.find(m.window_id);
  if (b != s.input_bursts.end() && b->second->remaining.load() > 0) b->second->notify.notify_one();
}

Awaitable<void> on_disconnect_window(Session& s, CM::DisconnectWindow& m) {
  const std::uint64_t w = m.window_id;
  s.frame_credits.erase(w);
  s.full_frame_flags.erase(w);
  s.input_bursts.erase(w);
  const auto running = s.capture_tokens.find(w);
  if (running == s.capture_tokens.end()) {
    s.frames->remove(w);
    session_handlers_log()->warn("DisconnectWindow {}: no active capture", w);
    co_return;
  }
  const CancellationToken token = running->second;
  s.capture_tokens.erase(running);
  token.cancel();
  s.frames->remove(w);
  SM reply = SM::WindowDisconnected{w, "Client disconnected"};
  co_await queue_message(s.outbound, std::move(reply));
  session_handlers_log()->info("Window {} disconnected by client", w);
}

// Pointer input: lock, the operation, a warn line on error, a burst, release.
template <class Op>
Awaitable<void> pointer_input(Session& s, std::uint64_t window_id, std::string_view kind, Op op) {
  auto platform = co_await s.server->platform().lock();
  InputInjector& input = *platform->input;
  auto call = [&input, &op] { return op(input); };
  auto done = co_await run_platform(s, std::move(call));
  if (!done) session_handlers_log()->warn("{} error (window {}): {}", kind, window_id, done.error());
  burst(s, window_id);
}

Awaitable<void> on_tap(Session& s, CM::InputTap& m) {
  if (info_on()) {
    session_handlers_log()->info("DIAG input_recv kind=InputTap t_ms={} window={} x={:.3f} y={:.3f}", wall_ms_now(s), m.window_id, m.x,
                m.y);
  }
  const float x = m.x, y = m.y;
  auto op = [x, y](InputInjector& i) { return i.tap(x, y); };
  co_await pointer_input(s, m.window_id, "InputTap", std::move(op));
}

Awaitable<void> on_right_click(Session& s, CM::InputRightClick& m) {
  const float x = m.x, y = m.y;
  auto op = [x, y](InputInjector& i) { return i.right_click(x, y); };
  co_await pointer_input(s, m.window_id, "InputRightClick", std::move(op));
}

Awaitable<void> on_drag_start(Session& s, CM::InputDragStart& m) {
  const float x = m.x, y = m.y;
  auto op = [x, y](InputInjector& i) { return i.drag_start(x, y); };
  co_await pointer_input(s, m.window_id, "InputDragStart", std::move(op));
}

Awaitable<void> on_drag_move(Session& s, CM::InputDragMove& m) {
  const float x = m.x, y = m.y;
  auto op = [x, y](InputInjector& i) { return i.drag_move(x, y); };
  co_await pointer_input(s, m.window_id, "InputDragMove", std::move(op));
}

Awaitable<void> on_drag_end(Session& s, CM::InputDragEnd& m) {
  // The release point is wherever the drag is; the message's coordinates are not used.
  auto op = [](InputInjector& i) { return i.drag_end(); };
  co_await pointer_input(s, m.window_id, "InputDragEnd", std::move(op));
}

Awaitable<void> on_scroll(Session& s, CM::InputScroll& m) {
  const float dx = m.dx, dy = m.dy, x = m.x, y = m.y;
  auto op = [dx, dy, x, y](InputInjector& i) { return i.scroll(dx, dy, x, y); };
  co_await pointer_input(s, m.window_id, "InputScroll", std::move(op));
}

Awaitable<void> on_scroll_page(Session& s, CM::InputScrollPage& m) {
  const std::uint64_t w = m.window_id;
  const bool up = m.direction == ScrollPageDirection::Up;
  const float ratio = m.amount_ratio, x = m.x, y = m.y;
  auto platform = co_await s.server->platform().lock();
  InputInjector& input = *platform->input;
  auto call = [&input, up, ratio, x, y] { return input.scroll_page(up, ratio, x, y); };
  auto done = co_await run_platform(s, std::move(call));
  if (!done) session_handlers_log()->warn("InputScrollPage error (window {}): {}", w, done.error());
  // A page jump changes most of the window: the next frame is a whole one, even when the scroll failed.
  if (auto flag = s.full_frame_flags.find(w); flag != s.full_frame_flags.end()) flag->second->store(true);
  burst(s, w);
}

Awaitable<void> on_key(Session& s, CM::InputKey& m) {
  const std::uint64_t w = m.window_id;
  if (m.key.size() > kMaxKeyBytes) {
    session_handlers_log()->warn("InputKey dropped: key field {} bytes exceeds cap {}", m.key.size(), kMaxKeyBytes);
    co_return;
  }
  const std::uint32_t code = parse_key_to_keycode(m.key);
  const KeyModifiers flags = parse_modifiers(m.modifiers);
  if (info_on()) {
    session_handlers_log()->info("DIAG input_recv kind=InputKey t_ms={} key_len={} window={}", wall_ms_now(s), m.key.size(), w);
    session_handlers_log()->info("InputKey: key_len={} mods=({}) window={}", m.key.size(), debug_list(m.modifiers), w);
  }
  const bool no_modifiers = !flags.shift && !flags.control && !flags.option;
  const auto ch = single_char(m.key);
  const bool typed = no_modifiers && ch && !is_control(*ch);

  auto platform = co_await s.server->platform().lock();
  InputInjector& input = *platform->input;
  const std::string& key = m.key;
  if (typed) {
    auto type = [&input, &key] { return input.type_text(key); };
    auto done = co_await run_platform(s, std::move(type));
    if (!done) {
      session_handlers_log()->warn("type_text error (window {}): {}", w, done.error());
      auto press = [&input, code, flags] { return input.key_press(code, flags); };
      auto fallback = co_await run_platform(s, std::move(press));
      if (!fallback) session_handlers_log()->warn("InputKey fallback error (window {}): {}", w, fallback.error());
    }
  } else {
    auto press = [&input, code, flags] { return input.key_press(code, flags); };
    auto done = co_await run_platform(s, std::move(press));
    if (!done) session_handlers_log()->warn("InputKey inject error (window {}): {}", w, done.error());
  }
  burst(s, w);
}

Awaitable<void> on_tab_cycle(Session& s, CM::InputTabCycle& m) {
  const std::uint64_t w = m.window_id;
  const TabCycleDirection direction = m.direction;
  auto platform = co_await s.server->platform().lock();
  Platform& p = *platform;
  auto cycle = [&p, w, direction] { return p.input->cycle_tab(w, direction); };
  auto done = co_await run_platform(s, std::move(cycle));
  if (done) {
    co_await push_window_tabs_if_any(s, p, w);
  } else {
    session_handlers_log()->warn("InputTabCycle error (window {}): {}", w, done.error());
  }
  burst(s, w);
}

Awaitable<void> on_list_tabs(Session& s, CM::ListTabs& m) {
  const std::uint64_t w = m.window_id;
  auto platform = co_await s.server->platform().lock();
  Platform& p = *platform;
  auto list = [&p, w] { return p.input->list_tabs(w); };
  auto tabs = co_await run_platform(s, std::move(list));
  if (tabs) {
    SM reply = SM::WindowTabs{w, std::move(*tabs), std::nullopt};
    co_await queue_message(s.outbound, std::move(reply));
    co_return;
  }
  session_handlers_log()->warn("ListTabs error (window {}): {}", w, tabs.error());
  SM reply = SM::WindowTabs{w, {}, tabs.error().to_string()};
  co_await queue_message(s.outbound, std::move(reply));
}

Awaitable<void> on_tab_select(Session& s, CM::InputTabSelect& m) {
  const std::uint64_t w = m.window_id;
  const std::uint32_t index = m.tab_index;
  auto platform = co_await s.server->platform().lock();
  Platform& p = *platform;
  auto select = [&p, w, index] { return p.input->select_tab(w, index); };
  auto done = co_await run_platform(s, std::move(select));
  if (done) {
    co_await push_window_tabs_if_any(s, p, w);
  } else {
    session_handlers_log()->warn("InputTabSelect error (window {}): {}", w, done.error());
  }
  burst(s, w);
}

Awaitable<void> on_clipboard_copy(Session& s, CM::ClipboardCopy& m) {
  const std::uint64_t w = m.window_id;
  auto platform = co_await s.server->platform().lock();
  Platform& p = *platform;
  auto read = [&p] { return p.input->get_clipboard(); };
  auto text = co_await run_platform(s, std::move(read));
  if (!text) {
    session_handlers_log()->warn("ClipboardCopy error (window {}): {}", w, text.error());
    co_return;
  }
  // The text leaves with the message; the writer wipes it once sent.
  SM reply = SM::ClipboardContent{w, std::move(*text)};
  co_await queue_message(s.outbound, std::move(reply));
}

Awaitable<void> on_clipboard_paste(Session& s, CM::ClipboardPaste& m) {
  WipeOnExit wipe(&m.text);
  const std::uint64_t w = m.window_id;
  if (m.text.size() > kMaxPasteBytes) {
    session_handlers_log()->warn("ClipboardPaste dropped: text field {} bytes exceeds cap {}", m.text.size(), kMaxPasteBytes);
    SM refusal = SM::ClipboardPasteResult{w, false, "paste text too large"};
    co_await queue_message(s.outbound, std::move(refusal));
    co_return;
  }
  SM::ClipboardPasteResult result{w, true, std::nullopt};
  {
    auto platform = co_await s.server->platform().lock();
    InputInjector& input = *platform->input;
    auto target = [&input, w] { input.set_target_window(w); };
    co_await run_platform(s, std::move(target));
    if (info_on()) {
      session_handlers_log()->info("DIAG input_recv kind=ClipboardPaste t_ms={} window={} chars={}", wall_ms_now(s), w,
                  char_count(m.text));
    }
    const std::string& text = m.text;
    auto paste = [&input, &text] { return input.set_clipboard_and_paste(text); };
    auto done = co_await run_platform(s, std::move(paste));
    if (done) {
      burst(s, w);
    } else {
      session_handlers_log()->warn("ClipboardPaste error (window {}): {}", w, mask_secret(done.error().to_string(), m.text));
      result.success = false;
      result.error = mask_secret(done.error().message(), m.text);
    }
  }
  SM reply = std::move(result);
  co_await queue_message(s.outbound, std::move(reply));
}

struct UnlockOutcome {
  Expected<void> unlocked;
  Expected<std::optional<std::string>> state;
};

// The unlock and the lock reading after it, under one hold of the platform lock.
Awaitable<UnlockOutcome> unlock_and_read(Session& s, const std::optional<std::string>& secret) {
  auto platform = co_await s.server->platform().lock();
  InputInjector& input = *platform->input;
  auto unlock = [&input, &secret] { return input.unlock(secret); };
  auto unlocked = co_await run_platform(s, std::move(unlock));
  auto read = [&input] { return input.lock_state(); };
  auto state = co_await run_platform(s, std::move(read));
  UnlockOutcome outcome{std::move(unlocked), std::move(state)};
  co_return outcome;
}

Awaitable<void> on_unlock(Session& s, CM::UnlockRequest& m) {
  WipeOnExit wipe(m.secret ? &*m.secret : nullptr);
  if (m.secret && m.secret->size() > kMaxUnlockSecretBytes) {
    session_handlers_log()->warn("UnlockRequest dropped: secret exceeds {} bytes", kMaxUnlockSecretBytes);
    SM refusal = SM::UnlockResult{false, "secret too large"};
    co_await queue_message(s.outbound, std::move(refusal));
    co_return;
  }
  auto outcome = co_await unlock_and_read(s, m.secret);
  SM::UnlockResult result{true, std::nullopt};
  if (!outcome.unlocked) {
    result.success = false;
    result.error = mask_secret(outcome.unlocked.error().message(), m.secret.value_or(std::string()));
  }
  SM reply = std::move(result);
  co_await queue_message(s.outbound, std::move(reply));
  if (auto& state = outcome.state) {
    const bool locked = state->has_value();
    SM lock_state = SM::LockState{locked, std::move(*state)};
    co_await queue_message(s.outbound, std::move(lock_state));
  }
}

Awaitable<void> on_set_frame_rate(Session& s, CM::SetFrameRate& m) {
  const std::uint32_t v = config::normalize_capture_fps(m.fps);
  if (v != m.fps) session_handlers_log()->warn("Ignoring unsupported frame rate {} fps; using {} fps instead", m.fps, v);
  s.server->active_fps().set(v);
  session_handlers_log()->info("Capture frame rate updated to {} fps", v);
  co_return;
}

Awaitable<void> on_set_jpeg_quality(Session& s, CM::SetJpegQuality& m) {
  const std::uint32_t v = config::normalize_jpeg_quality(m.quality);
  if (v != m.quality) session_handlers_log()->warn("Ignoring unsupported JPEG quality {}; using {} instead", m.quality, v);
  s.server->jpeg_quality_ceiling().set(v);
  s.server->active_jpeg_quality().set(v);
  session_handlers_log()->info("JPEG quality updated to {}", v);
  co_return;
}

Awaitable<void> on_request_full_frame(Session& s, CM::RequestFullFrame& m) {
  const std::uint64_t w = m.window_id;
  if (auto credit = s.frame_credits.find(w); credit != s.frame_credits.end()) credit->second->request_recovery();
  if (auto flag = s.full_frame_flags.find(w); flag != s.full_frame_flags.end()) {
    flag->second->store(true);
    session_handlers_log()->info("RequestFullFrame window={} \u2014 flag set", w);
  }
  co_return;
}

Awaitable<void> on_resize_window(Session& s, CM::ResizeWindow& m) {
  const std::uint64_t w = m.window_id;
  const std::int32_t dw = m.dw, dh = m.dh;
  auto platform = co_await s.server->platform().lock();
  InputInjector& input = *platform->input;
  auto resize = [&input, w, dw, dh] { return input.resize_window(w, dw, dh); };
  auto done = co_await run_platform(s, std::move(resize));
  if (!done) session_handlers_log()->warn("ResizeWindow window={} dw={} dh={} failed: {}", w, dw, dh, done.error());
}

Awaitable<void> on_open_terminal(Session& s, CM::OpenTerminal&) {
  session_handlers_log()->info("OpenTerminal request received");
  start_terminal_launch(s.server);
  co_return;
}

Awaitable<void> on_request_agent_logs(Session& s, CM::RequestAgentLogs&) {
  const std::string snapshot = ring_log::snapshot();
  SM::AgentLogs logs;
  logs.log_text = server::redact_log_text(snapshot);
  const Key32& key = s.server->public_key();
  logs.agent_id = fingerprint_hex(ByteView(key.data(), key.size()));
  logs.agent_version = kAgentVersion;
  logs.platform = std::string(current_platform_name());
  logs.host_label = local_host_label();
  logs.truncated = snapshot.size() >= kAgentLogsTruncatedBytes;
  session_handlers_log()->info("RequestAgentLogs: agent_id={} host={} bytes={} truncated={}", logs.agent_id, logs.host_label,
              logs.log_text.size(), logs.truncated);
  SM reply = std::move(logs);
  co_await queue_message(s.outbound, std::move(reply));
}

Awaitable<void> on_heartbeat(Session&, CM::Heartbeat&) { co_return; }

Awaitable<void> on_latency_ping(Session& s, CM::LatencyPing& m) {
  if (info_on()) {
    session_handlers_log()->info("LatencyPing client_ms={} relay_rtt_ms={} outbound_queue={}", m.client_ms,
                debug_optional(s.server->relay_state().active_relay_rtt_ms()), s.outbound.size());
  }
  SM pong = SM::LatencyPong{m.client_ms, s.server->relay_state().active_relay_rtt_ms()};
  co_await queue_message(s.outbound, std::move(pong));
}

Awaitable<std::vector<std::string>> terminal_choices(Session& s) {
  auto platform = co_await s.server->platform().lock();
  InputInjector& input = *platform->input;
  auto list = [&input] { return input.terminal_choices(); };
  auto choices = co_await run_platform(s, std::move(list));
  co_return choices;
}

// Queues `TerminalPreference` with the saved preference and the platform's choices.
Awaitable<void> reply_terminal_preference(Session& s, bool log_request) {
  auto read = [] { return config::preferred_terminal_setting(); };
  auto setting = co_await s.server->runtime().blocking->run(std::move(read));
  std::optional<std::string> preferred;
  if (setting) preferred = std::move(*setting);
  auto choices = co_await terminal_choices(s);
  if (log_request) {
    session_handlers_log()->info("TerminalPreferenceRequest: preferred={} choices={}", debug_optional(preferred), debug_list(choices));
  }
  SM reply = SM::TerminalPreference{std::move(preferred), std::move(choices)};
  co_await queue_message(s.outbound, std::move(reply));
}

Awaitable<void> on_set_preferred_terminal(Session& s, CM::SetPreferredTerminal& m) {
  const std::string_view trimmed = common::trim_unicode_space(m.terminal);
  if (char_count(trimmed) > kMaxPreferredTerminalChars) {
    session_handlers_log()->warn("SetPreferredTerminal: value too long, ignored");
    co_return;
  }
  if (!acceptable_terminal_name(trimmed)) {
    session_handlers_log()->warn("SetPreferredTerminal: value not allowed, ignored");
    co_return;
  }
  std::optional<std::string> value;
  if (!trimmed.empty()) value = std::string(trimmed);
  auto save = [value] {
    return config::set_preferred_terminal(value ? std::optional<std::string_view>(*value) : std::nullopt);
  };
  auto saved = co_await s.server->runtime().blocking->run(std::move(save));
  if (saved && !*saved) saved = unexpected(std::move(*saved).error());
  if (!saved) {
    session_handlers_log()->warn("SetPreferredTerminal persist failed: {}", saved.error());
    co_return;
  }
  session_handlers_log()->info("SetPreferredTerminal: saved {}", debug_optional(value));
  co_await reply_terminal_preference(s, false);
}

Awaitable<void> on_terminal_preference_request(Session& s, CM::TerminalPreferenceRequest&) {
  co_await reply_terminal_preference(s, true);
}

// ---- Terminal launch ---------------------------------------------------------------------------------------

// True while a terminal launch runs, in the whole agent.
std::atomic<bool> OPEN_TERMINAL_INFLIGHT{false};

struct OpenTerminalInFlightGuard {
  ~OpenTerminalInFlightGuard() { OPEN_TERMINAL_INFLIGHT.store(false, std::memory_order_relaxed); }
};

// On a pool thread: takes the platform lock by blocking this thread.
void terminal_launch_job(Server& server) {
  bool idle = false;
  if (!OPEN_TERMINAL_INFLIGHT.compare_exchange_strong(idle, true, std::memory_order_relaxed)) {
    session_handlers_log()->info("OpenTerminal: another launch already in progress, ignoring");
    return;
  }
  OpenTerminalInFlightGuard guard;
  auto platform = server.platform().lock_blocking();
  // A launch that only brings a terminal to the front (it has windows already) opens nothing new: the window
  // lists before and after tell.
  const auto ids = [&platform]() -> std::optional<std::set<std::uint64_t>> {
    auto windows = platform->discovery->list_windows();
    if (!windows) return std::nullopt;
    std::set<std::uint64_t> out;
    for (const auto& w : *windows) out.insert(w.id);
    return out;
  };
  const auto before = ids();
  auto launched = platform->input->open_terminal(std::nullopt);
  if (!launched) {
    session_handlers_log()->warn("OpenTerminal error: {}", launched.error());
    return;
  }
  const auto after = ids();
  const bool unchanged = before && after && std::includes(before->begin(), before->end(), after->begin(), after->end());
  if (unchanged) {
    session_handlers_log()->info("OpenTerminal: a terminal was brought to the front, but no new window appeared");
  } else {
    session_handlers_log()->info("OpenTerminal: launched a new terminal");
  }
}

Awaitable<void> run_terminal_launch(std::shared_ptr<Server> server) {
  auto job = [server] { terminal_launch_job(*server); };
  auto ran = co_await server->runtime().blocking->run(std::move(job));
  if (!ran) session_handlers_log()->warn("OpenTerminal error: {}", ran.error());
}

// ---- Key names ---------------------------------------------------------------------------------------------

struct NamedKey {
  std::string_view name;
  std::uint32_t code;
};

constexpr NamedKey kNamedKeys[] = {
    {"Return", 0xFF0D}, {"Enter", 0xFF0D},  {"Tab", 0xFF09},      {"BackSpace", 0xFF08}, {"Escape", 0xFF1B},
    {"Esc", 0xFF1B},    {"Delete", 0xFFFF}, {"Home", 0xFF50},     {"Left", 0xFF51},      {"Up", 0xFF52},
    {"Right", 0xFF53},  {"Down", 0xFF54},   {"PageUp", 0xFF55},   {"Page_Up", 0xFF55},   {"PageDown", 0xFF56},
    {"Page_Down", 0xFF56}, {"End", 0xFF57}, {"space", 0x20},
};

constexpr std::uint32_t kF1 = 0xFFBE;

}  // namespace

// ---- Public helpers ----------------------------------------------------------------------------------------

std::uint32_t parse_key_to_keycode(std::string_view key) {
  for (const auto& named : kNamedKeys) {
    if (named.name == key) return named.code;
  }
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    bool digits = true;
    for (const char c : key.substr(1)) {
      if (c < '0' || c > '9') digits = false;
      n = n * 10 + (c - '0');
    }
    if (digits && key[1] != '0' && n >= 1 && n <= 12) return kF1 + static_cast<std::uint32_t>(n - 1);
  }
  if (const auto ch = single_char(key)) return static_cast<std::uint32_t>(*ch);
  session_handlers_log()->warn("Unknown key: {}", debug_text(key));
  return 0;
}

KeyModifiers parse_modifiers(const std::vector<std::string>& names) {
  // Unknown names are counted, and only the first is shown: a peer's list cannot multiply the log.
  constexpr std::size_t kLongestName = 7;  // "control"
  KeyModifiers out;
  std::size_t unknown = 0;
  const std::string* first_unknown = nullptr;
  for (const auto& name : names) {
    if (name.size() > kLongestName) {
      if (unknown++ == 0) first_unknown = &name;
      continue;
    }
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (lower == "shift" || lower == "shft") {
      out.shift = true;
    } else if (lower == "ctrl" || lower == "control" || lower == "ctl") {
      out.control = true;
    } else if (lower == "alt" || lower == "option" || lower == "meta") {
      out.option = true;
    } else if (unknown++ == 0) {
      first_unknown = &name;
    }
  }
  if (unknown == 1) {
    session_handlers_log()->warn("Unknown modifier: {}", debug_text(*first_unknown));
  } else if (unknown > 1) {
    session_handlers_log()->warn("Unknown modifier: {} (and {} more unknown modifiers)", debug_text(*first_unknown),
                                 unknown - 1);
  }
  return out;
}

Awaitable<void> push_window_tabs_if_any(Session& session, Platform& platform, std::uint64_t window_id) {
  auto list = [&platform, window_id] { return platform.input->list_tabs(window_id); };
  auto tabs = co_await run_platform(session, std::move(list));
  if (!tabs || tabs->empty()) co_return;
  SM reply = SM::WindowTabs{window_id, std::move(*tabs), std::nullopt};
  co_await queue_message(session.outbound, std::move(reply));
}

std::string host_label_from(std::string_view host_name) {
  std::string label = server::filter_host_label(common::trim_unicode_space(host_name));
  if (label.size() > 32) label.resize(32);
  if (label.empty()) return "device";
  return label;
}

const std::string& local_host_label() {
  static const std::string label = [] {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return host_label_from("");
    const std::string_view text(name.data());
    return host_label_from(common::is_valid_utf8(text) ? text : std::string_view());
  }();
  return label;
}

void start_terminal_launch(std::shared_ptr<Server> server) {
  const Executor executor = server->runtime().executor;
  auto launch = run_terminal_launch(std::move(server));
  // Detached: nobody waits for the launch.
  (void)spawn(executor, std::move(launch), CancellationToken());
}

bool terminal_launch_in_flight() { return OPEN_TERMINAL_INFLIGHT.load(std::memory_order_relaxed); }

bool acceptable_terminal_name(std::string_view name) {
  if (!common::is_valid_utf8(name)) return false;
  if (!name.empty() && name.front() == '-') return false;
  for (std::size_t pos = 0; pos < name.size();) {
    if (is_control(common::next_code_point(name, pos))) return false;
  }
  return true;
}

std::string mask_secret(std::string text, std::string_view secret) {
  // Shorter values would mask ordinary words in the text.
  constexpr std::size_t kMinMasked = 4;
  if (secret.empty()) return text;
  if (secret.size() < kMinMasked) {
    // Masking it would garble the text, and leaving it could show it: the text goes as a whole.
    if (text.find(secret) != std::string::npos) return std::string(kSecretWithheld);
    return text;
  }
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

void install_message_handlers(HandlerTable& table) {
  table.on<CM::Auth>(on_auth);
  table.on<CM::ListWindows>(on_list_windows);
  table.on<CM::ConnectWindow>(on_connect_window);
  table.on<CM::FrameApplied>(on_frame_applied);
  table.on<CM::DisconnectWindow>(on_disconnect_window);
  table.on<CM::InputTap>(on_tap);
  table.on<CM::InputKey>(on_key);
  table.on<CM::InputScroll>(on_scroll);
  table.on<CM::InputScrollPage>(on_scroll_page);
  table.on<CM::InputTabCycle>(on_tab_cycle);
  table.on<CM::ListTabs>(on_list_tabs);
  table.on<CM::InputTabSelect>(on_tab_select);
  table.on<CM::InputDragStart>(on_drag_start);
  table.on<CM::InputDragMove>(on_drag_move);
  table.on<CM::InputDragEnd>(on_drag_end);
  table.on<CM::InputRightClick>(on_right_click);
  table.on<CM::ClipboardCopy>(on_clipboard_copy);
  table.on<CM::ClipboardPaste>(on_clipboard_paste);
  table.on<CM::UnlockRequest>(on_unlock);
  table.on<CM::SetFrameRate>(on_set_frame_rate);
  table.on<CM::SetJpegQuality>(on_set_jpeg_quality);
  table.on<CM::RequestFullFrame>(on_request_full_frame);
  table.on<CM::ResizeWindow>(on_resize_window);
  table.on<CM::OpenTerminal>(on_open_terminal);
  table.on<CM::RequestAgentLogs>(on_request_agent_logs);
  table.on<CM::Heartbeat>(on_heartbeat);
  table.on<CM::LatencyPing>(on_latency_ping);
  table.on<CM::SetPreferredTerminal>(on_set_preferred_terminal);
  table.on<CM::TerminalPreferenceRequest>(on_terminal_preference_request);
}

}  // namespace korvel::core
