#include "korvel-agent/wire/server_messages.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <msgpuck.h>

#include "korvel-agent/wire/protocol.hpp"

namespace korvel::core {
namespace {

struct VariantInfo {
  std::uint8_t type;
  std::string_view name;
};

constexpr std::array<VariantInfo, std::variant_size_v<ServerMessage::Variant>> kVariants{{
    {server_type::kAuthResult, "AuthResult"},
    {server_type::kWindowList, "WindowList"},
    {server_type::kWindowConnected, "WindowConnected"},
    {server_type::kWindowDisconnected, "WindowDisconnected"},
    {server_type::kAgentHello, "AgentHello"},
    {server_type::kFrameFull, "FrameFull"},
    {server_type::kFrameDiff, "FrameDiff"},
    {server_type::kClipboardContent, "ClipboardContent"},
    {server_type::kHeartbeat, "Heartbeat"},
    {server_type::kLockState, "LockState"},
    {server_type::kUnlockResult, "UnlockResult"},
    {server_type::kTerminalActivityState, "TerminalActivityState"},
    {server_type::kClipboardPasteResult, "ClipboardPasteResult"},
    {server_type::kAgentLogs, "AgentLogs"},
    {server_type::kLatencyPong, "LatencyPong"},
    {server_type::kWindowConnectFailed, "WindowConnectFailed"},
    {server_type::kTerminalPreference, "TerminalPreference"},
    {server_type::kWindowTabs, "WindowTabs"},
}};

// A bin at least this long (a JPEG) is copied to a cache-line-aligned address: a large copy to an unaligned
// destination runs markedly slower.
constexpr std::size_t kAlignedBulk = 4096;
constexpr std::size_t kBulkAlignment = 64;

// Counts the bytes that Emitter writes for the same calls.
class Sizer {
 public:
  void map(std::uint32_t n) { size_ += mp_sizeof_map(n); }
  void array(std::uint32_t n) { size_ += mp_sizeof_array(n); }
  void uint(std::uint64_t v) { size_ += mp_sizeof_uint(v); }
  void boolean(bool) { size_ += 1; }
  void nil() { size_ += 1; }
  void str(std::string_view s) { size_ += mp_sizeof_str(length(s.size())); }
  void bin(ByteView b) {
    const std::uint32_t n = length(b.size());
    if (n >= kAlignedBulk && !bulk_at_) bulk_at_ = size_ + mp_sizeof_binl(n);
    size_ += mp_sizeof_bin(n);
  }
  // A byte string written as an array of integers, one a byte.
  void byte_array(ByteView b) {
    size_ += mp_sizeof_array(length(b.size())) + b.size();
    for (std::uint8_t c : b) size_ += c > 0x7f;
  }

  std::size_t size() const { return size_; }
  bool too_long() const { return too_long_; }
  // Where the body of the first large bin starts, if there is one.
  std::optional<std::size_t> bulk_at() const { return bulk_at_; }

 private:
  std::uint32_t length(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      too_long_ = true;
      return 0;
    }
    return static_cast<std::uint32_t>(n);
  }

  std::size_t size_ = 0;
  bool too_long_ = false;
  std::optional<std::size_t> bulk_at_;
};

// Writes into storage that the Sizer has measured; MsgPuck picks the shortest form of every header.
class Emitter {
 public:
  explicit Emitter(std::uint8_t* out) : p_(reinterpret_cast<char*>(out)) {}

  void map(std::uint32_t n) { p_ = mp_encode_map(p_, n); }
  void array(std::uint32_t n) { p_ = mp_encode_array(p_, n); }
  void uint(std::uint64_t v) { p_ = mp_encode_uint(p_, v); }
  void boolean(bool b) { p_ = mp_encode_bool(p_, b); }
  void nil() { p_ = mp_encode_nil(p_); }
  void str(std::string_view s) { p_ = mp_encode_str(p_, s.data(), static_cast<std::uint32_t>(s.size())); }
  void bin(ByteView b) {
    p_ = mp_encode_binl(p_, static_cast<std::uint32_t>(b.size()));
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  void byte_array(ByteView b) {
    p_ = mp_encode_array(p_, static_cast<std::uint32_t>(b.size()));
    for (std::uint8_t c : b) {
      if (c > 0x7f) *p_++ = static_cast<char>(0xcc);
      *p_++ = static_cast<char>(c);
    }
  }

  std::uint8_t* position() const { return reinterpret_cast<std::uint8_t*>(p_); }

 private:
  char* p_;
};

std::uint32_t count(std::size_t n) { return static_cast<std::uint32_t>(n); }

template <class W>
void write_string_list(W& w, const std::vector<std::string>& list) {
  w.array(count(list.size()));
  for (const auto& s : list) w.str(s);
}

template <class W>
void write_opt_str(W& w, const std::optional<std::string>& s) {
  if (s) {
    w.str(*s);
  } else {
    w.nil();
  }
}

template <class W>
void write_opt_uint(W& w, const std::optional<std::uint64_t>& v) {
  if (v) {
    w.uint(*v);
  } else {
    w.nil();
  }
}

std::string_view mode_name(FrameTransportMode m) {
  return m == FrameTransportMode::FrameDiff ? "FrameDiff" : "FullFrame";
}

template <class W>
void write_window(W& w, const WindowInfo& win) {
  w.array(10);
  w.uint(win.id);
  w.str(win.title);
  w.str(win.app_name);
  w.uint(win.width);
  w.uint(win.height);
  w.boolean(win.is_terminal);
  w.boolean(win.has_claude);
  w.boolean(win.has_codex);
  w.boolean(win.has_grok);
  w.boolean(win.has_agy);
}

template <class W>
void write_range(W& w, const NumericCapabilityRange& r) {
  w.map(3);
  w.str("min");
  w.uint(r.min);
  w.str("max");
  w.uint(r.max);
  w.str("default");
  w.uint(r.default_value);
}

template <class W>
void write_permission(W& w, const PermissionEntry& e) {
  w.map(4);
  w.str("key");
  w.str(e.key);
  w.str("granted");
  if (e.granted) {
    w.boolean(*e.granted);
  } else {
    w.nil();
  }
  w.str("required");
  w.boolean(e.required);
  w.str("details");
  write_opt_str(w, e.details);
}

// Each variant's content after the one-entry map and its name.
template <class W>
struct ContentWriter {
  W& w;

  void operator()(const ServerMessage::AuthResult& m) {
    w.array(2);
    w.boolean(m.success);
    write_opt_str(w, m.error);
  }
  void operator()(const ServerMessage::WindowList& m) {
    w.array(1);
    w.array(count(m.windows.size()));
    for (const auto& win : m.windows) write_window(w, win);
  }
  void operator()(const ServerMessage::WindowConnected& m) {
    w.array(3);
    w.uint(m.window_id);
    w.uint(m.width);
    w.uint(m.height);
  }
  void operator()(const ServerMessage::WindowDisconnected& m) {
    w.array(2);
    w.uint(m.window_id);
    w.str(m.reason);
  }
  void operator()(const ServerMessage::AgentHello& m) {
    w.map(m.agent_pubkey ? 29 : 28);
    auto key = [&](std::string_view k) { w.str(k); };
    key("platform");
    w.str(m.platform);
    key("agent_version");
    w.str(m.agent_version);
    key("protocol_version");
    w.uint(m.protocol_version);
    key("supports_scroll_page");
    w.boolean(m.supports_scroll_page);
    key("supports_clipboard");
    w.boolean(m.supports_clipboard);
    key("supports_lock_unlock");
    w.boolean(m.supports_lock_unlock);
    key("supports_terminal_activity");
    w.boolean(m.supports_terminal_activity);
    key("permission_warning");
    write_opt_str(w, m.permission_warning);
    key("restored_window_id");
    write_opt_uint(w, m.restored_window_id);
    key("supported_input_actions");
    write_string_list(w, m.supported_input_actions);
    key("supports_clipboard_copy");
    w.boolean(m.supports_clipboard_copy);
    key("supports_clipboard_paste");
    w.boolean(m.supports_clipboard_paste);
    key("supports_open_terminal");
    w.boolean(m.supports_open_terminal);
    key("supports_launch_app");
    w.boolean(m.supports_launch_app);
    key("supported_frame_transports");
    w.array(count(m.supported_frame_transports.size()));
    for (auto mode : m.supported_frame_transports) w.str(mode_name(mode));
    key("default_frame_transport");
    w.str(mode_name(m.default_frame_transport));
    key("fps_range");
    write_range(w, m.fps_range);
    key("jpeg_quality_range");
    write_range(w, m.jpeg_quality_range);
    key("permission_entries");
    w.array(count(m.permission_entries.size()));
    for (const auto& e : m.permission_entries) write_permission(w, e);
    key("diagnostic_messages");
    write_string_list(w, m.diagnostic_messages);
    key("supports_terminal_favorites");
    w.boolean(m.supports_terminal_favorites);
    key("supports_window_rebind");
    w.boolean(m.supports_window_rebind);
    key("supports_terminal_profiles");
    w.boolean(m.supports_terminal_profiles);
    key("frame_channel_attach_supported");
    w.boolean(m.frame_channel_attach_supported);
    key("supports_frame_dedup");
    w.boolean(m.supports_frame_dedup);
    if (m.agent_pubkey) {
      key("agent_pubkey");
      w.byte_array(*m.agent_pubkey);
    }
    key("supports_tab_cycle");
    w.boolean(m.supports_tab_cycle);
    key("supports_tab_list");
    w.boolean(m.supports_tab_list);
    key("supports_frame_ack");
    w.boolean(m.supports_frame_ack);
  }
  void operator()(const ServerMessage::FrameFull& m) {
    w.array(5);
    w.uint(m.window_id);
    w.bin(m.data.view());
    w.uint(m.width);
    w.uint(m.height);
    w.uint(m.seq);
  }
  void operator()(const ServerMessage::FrameDiff& m) {
    w.array(8);
    w.uint(m.window_id);
    w.uint(m.width);
    w.uint(m.height);
    w.uint(m.seq);
    w.uint(m.base_seq);
    w.uint(m.block_size);
    w.array(count(m.regions.size()));
    for (const auto& r : m.regions) {
      w.array(4);
      w.uint(r.x);
      w.uint(r.y);
      w.uint(r.width);
      w.uint(r.height);
    }
    w.array(count(m.region_data.size()));
    for (const auto& d : m.region_data) w.byte_array(d.view());
  }
  void operator()(const ServerMessage::ClipboardContent& m) {
    w.array(2);
    w.uint(m.window_id);
    w.str(m.text);
  }
  void operator()(const ServerMessage::Heartbeat& m) {
    w.array(1);
    w.uint(m.timestamp);
  }
  void operator()(const ServerMessage::LockState& m) {
    w.array(2);
    w.boolean(m.locked);
    write_opt_str(w, m.reason);
  }
  void operator()(const ServerMessage::UnlockResult& m) {
    w.array(2);
    w.boolean(m.success);
    write_opt_str(w, m.error);
  }
  void operator()(const ServerMessage::TerminalActivityState& m) {
    w.array(4);
    w.uint(m.window_id);
    w.boolean(m.active);
    w.uint(m.last_active_at_ms);
    w.uint(m.quiet_duration_ms);
  }
  void operator()(const ServerMessage::ClipboardPasteResult& m) {
    w.array(3);
    w.uint(m.window_id);
    w.boolean(m.success);
    write_opt_str(w, m.error);
  }
  void operator()(const ServerMessage::AgentLogs& m) {
    w.array(7);
    w.str(m.agent_id);
    w.str(m.agent_version);
    w.str(m.platform);
    w.str(m.host_label);
    w.str(m.log_text);
    w.boolean(m.truncated);
    write_opt_str(w, m.error);
  }
  void operator()(const ServerMessage::LatencyPong& m) {
    w.array(2);
    w.uint(m.client_ms);
    write_opt_uint(w, m.agent_relay_rtt_ms);
  }
  void operator()(const ServerMessage::WindowConnectFailed& m) {
    w.array(2);
    w.uint(m.window_id);
    w.str(m.reason);
  }
  void operator()(const ServerMessage::TerminalPreference& m) {
    w.array(2);
    write_opt_str(w, m.preferred_terminal);
    write_string_list(w, m.choices);
  }
  void operator()(const ServerMessage::WindowTabs& m) {
    w.array(m.error ? 3 : 2);
    w.uint(m.window_id);
    w.array(count(m.tabs.size()));
    for (const auto& t : m.tabs) {
      w.array(3);
      w.uint(t.index);
      w.str(t.title);
      w.boolean(t.is_active);
    }
    if (m.error) w.str(*m.error);
  }
};

template <class W>
void write_message(W& w, const ServerMessage& m) {
  w.map(1);
  w.str(m.name());
  std::visit(ContentWriter<W>{w}, m.value);
}

}  // namespace

PermissionEntry PermissionEntry::from_status(const PermissionStatusEntry& status) {
  PermissionEntry e;
  e.key = status.key;
  switch (status.granted) {
    case PermissionGrant::Granted:
      e.granted = true;
      break;
    case PermissionGrant::NotGranted:
      e.granted = false;
      break;
    case PermissionGrant::Unknown:
      break;
  }
  e.required = status.required;
  e.details = status.details;
  return e;
}

std::uint8_t ServerMessage::type_byte() const noexcept { return kVariants[value.index()].type; }
std::string_view ServerMessage::name() const noexcept { return kVariants[value.index()].name; }

std::size_t ServerMessage::payload_size() const noexcept {
  Sizer sizer;
  write_message(sizer, *this);
  return sizer.size();
}

Expected<Buffer> ServerMessage::encode_payload() const {
  Sizer sizer;
  write_message(sizer, *this);
  if (sizer.too_long()) return unexpected(Error("value too long for a MessagePack length field"));
  const std::size_t slack = sizer.bulk_at() ? kBulkAlignment - 1 : 0;
  Buffer out;
  try {
    out = Buffer::uninitialized(sizer.size() + slack, kSealHeadroom, kSealTailroom);
  } catch (const std::bad_alloc&) {
    return unexpected(Error(fmt::format("could not reserve {} bytes for the payload", sizer.size())));
  }
  if (slack) {
    // Move the start so that the large bin's body lands on an aligned address; the slack becomes head
    // and tail room.
    const auto bulk = reinterpret_cast<std::uintptr_t>(out.data() + *sizer.bulk_at());
    const std::size_t pad = (kBulkAlignment - bulk % kBulkAlignment) % kBulkAlignment;
    out.drop_front(pad);
    out.drop_back(slack - pad);
  }
  Emitter emitter(out.data());
  write_message(emitter, *this);
  return out;
}

}  // namespace korvel::core
