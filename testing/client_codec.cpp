#include "testing/client_codec.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <msgpuck.h>

#include "korvel-agent/wire/msgpack_check.hpp"

namespace korvel::testing {
namespace {

using core::Buffer;
using core::ByteView;
using core::Error;
using core::Expected;
using core::unexpected;
using CM = ClientMessage;
using SM = ServerMessage;

// ---- Client message encoder ----------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(const ClientEncoding& e) : enc(e) {}

  const ClientEncoding& enc;
  Bytes out;

  char* room(std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    return reinterpret_cast<char*>(out.data() + at);
  }
  void trim(const char* end) {
    out.resize(static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(end) - out.data()));
  }

  void array(std::uint32_t n) { trim(mp_encode_array(room(5), n)); }
  void map(std::uint32_t n) { trim(mp_encode_map(room(5), n)); }
  void nil() { trim(mp_encode_nil(room(1))); }
  void uint(std::uint64_t v) { trim(mp_encode_uint(room(9), v)); }
  void str(std::string_view s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    char* p = enc.bin_strings ? mp_encode_binl(room(5 + n), n) : mp_encode_strl(room(5 + n), n);
    std::memcpy(p, s.data(), n);
    trim(p + n);
  }
  void key(std::string_view name, std::size_t index) {
    if (enc.record == ClientEncoding::Record::MapByIndex) {
      uint(index);
    } else {
      str(name);
    }
  }

  void value(std::uint64_t v) { uint(v); }
  void value(std::uint32_t v) { uint(v); }
  void value(std::int32_t v) {
    if (v < 0) {
      trim(mp_encode_int(room(9), v));
    } else {
      uint(static_cast<std::uint64_t>(v));
    }
  }
  void value(float v) {
    if (enc.f64) {
      trim(mp_encode_double(room(9), v));
    } else {
      trim(mp_encode_float(room(5), v));
    }
  }
  void value(bool v) { trim(mp_encode_bool(room(1), v)); }
  void value(const std::string& s) { str(s); }
  void value(const std::vector<std::string>& list) {
    array(static_cast<std::uint32_t>(list.size()));
    for (const auto& s : list) str(s);
  }
  void value(const std::vector<std::uint8_t>& bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    char* p = mp_encode_binl(room(5 + n), n);
    if (n) std::memcpy(p, bytes.data(), n);
    trim(p + n);
  }
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      nil();
    }
  }
  void unit_enum(std::string_view name, std::size_t index) {
    // A direction enum: bare when asked, else {key: nil}.
    if (!enc.bare_units) map(1);
    if (enc.variant == ClientEncoding::Variant::Index) {
      uint(index);
    } else {
      str(name);
    }
    if (!enc.bare_units) nil();
  }
  void value(core::ScrollPageDirection d) {
    unit_enum(d == core::ScrollPageDirection::Up ? "Up" : "Down", static_cast<std::size_t>(d));
  }
  void value(core::TabCycleDirection d) {
    unit_enum(d == core::TabCycleDirection::Next ? "Next" : "Prev", static_cast<std::size_t>(d));
  }
  void value(const core::ClientInfo& r);
  void value(const core::LastSessionHint& r);

  template <class... F>
  void record(const F&... fields) {
    const auto n = static_cast<std::uint32_t>(sizeof...(F));
    if (enc.record == ClientEncoding::Record::Array) {
      array(n);
      (value(fields.second), ...);
    } else {
      map(n);
      std::size_t i = 0;
      ((key(fields.first, i++), value(fields.second)), ...);
    }
  }
};

template <class T>
std::pair<std::string_view, const T&> f(std::string_view name, const T& v) {
  return {name, v};
}

void Writer::value(const core::ClientInfo& r) {
  record(f("app_platform", r.app_platform), f("app_version", r.app_version));
}
void Writer::value(const core::LastSessionHint& r) {
  record(f("window_id", r.window_id), f("app_name", r.app_name), f("title", r.title));
}

struct ContentWriter {
  Writer& w;
  template <class P>
  void point(const P& m) {
    w.record(f("window_id", m.window_id), f("x", m.x), f("y", m.y));
  }
  void operator()(const CM::Auth& m) {
    w.record(f("token", m.token), f("client_info", m.client_info), f("last_session_hint", m.last_session_hint),
             f("app_pubkey", m.app_pubkey));
  }
  void operator()(const CM::ConnectWindow& m) { w.record(f("window_id", m.window_id), f("frame_ack", m.frame_ack)); }
  void operator()(const CM::FrameApplied& m) { w.record(f("window_id", m.window_id), f("seq", m.seq)); }
  void operator()(const CM::DisconnectWindow& m) { w.record(f("window_id", m.window_id)); }
  void operator()(const CM::InputTap& m) { point(m); }
  void operator()(const CM::InputKey& m) {
    w.record(f("window_id", m.window_id), f("key", m.key), f("modifiers", m.modifiers));
  }
  void operator()(const CM::InputScroll& m) {
    w.record(f("window_id", m.window_id), f("x", m.x), f("y", m.y), f("dx", m.dx), f("dy", m.dy));
  }
  void operator()(const CM::InputScrollPage& m) {
    w.record(f("window_id", m.window_id), f("direction", m.direction), f("amount_ratio", m.amount_ratio), f("x", m.x),
             f("y", m.y));
  }
  void operator()(const CM::InputTabCycle& m) { w.record(f("window_id", m.window_id), f("direction", m.direction)); }
  void operator()(const CM::ListTabs& m) { w.record(f("window_id", m.window_id)); }
  void operator()(const CM::InputTabSelect& m) { w.record(f("window_id", m.window_id), f("tab_index", m.tab_index)); }
  void operator()(const CM::InputDragStart& m) { point(m); }
  void operator()(const CM::InputDragMove& m) { point(m); }
  void operator()(const CM::InputDragEnd& m) { point(m); }
  void operator()(const CM::InputRightClick& m) { point(m); }
  void operator()(const CM::ClipboardCopy& m) { w.record(f("window_id", m.window_id)); }
  void operator()(const CM::ClipboardPaste& m) { w.record(f("window_id", m.window_id), f("text", m.text)); }
  void operator()(const CM::UnlockRequest& m) { w.record(f("secret", m.secret)); }
  void operator()(const CM::SetFrameRate& m) { w.record(f("fps", m.fps)); }
  void operator()(const CM::SetJpegQuality& m) { w.record(f("quality", m.quality)); }
  void operator()(const CM::RequestFullFrame& m) { w.record(f("window_id", m.window_id)); }
  void operator()(const CM::ResizeWindow& m) { w.record(f("window_id", m.window_id), f("dw", m.dw), f("dh", m.dh)); }
  void operator()(const CM::LatencyPing& m) { w.record(f("client_ms", m.client_ms)); }
  void operator()(const CM::SetPreferredTerminal& m) { w.record(f("terminal", m.terminal)); }
  // Unit variants have no content.
  void operator()(const CM::ListWindows&) {}
  void operator()(const CM::OpenTerminal&) {}
  void operator()(const CM::RequestAgentLogs&) {}
  void operator()(const CM::Heartbeat&) {}
  void operator()(const CM::TerminalPreferenceRequest&) {}
};

bool is_unit(const ClientMessage& m) {
  return m.is<CM::ListWindows>() || m.is<CM::OpenTerminal>() || m.is<CM::RequestAgentLogs>() || m.is<CM::Heartbeat>() ||
         m.is<CM::TerminalPreferenceRequest>();
}

// ---- Server message decoder ----------------------------------------------------------------------------

class Reader {
 public:
  const char* p;
  std::string error;

  bool fail(std::string what) {
    if (error.empty()) error = std::move(what);
    return false;
  }
  bool expect(mp_type t, std::string_view what) {
    if (mp_typeof(*p) == t) return true;
    return fail(fmt::format("expected {}", what));
  }

  bool array(std::uint32_t want) {
    if (!expect(MP_ARRAY, "an array")) return false;
    const std::uint32_t n = mp_decode_array(&p);
    return n == want || fail(fmt::format("expected an array of {}, found {}", want, n));
  }
  bool array_any(std::uint32_t& n) {
    if (!expect(MP_ARRAY, "an array")) return false;
    n = mp_decode_array(&p);
    return true;
  }
  bool map(std::uint32_t want) {
    if (!expect(MP_MAP, "a map")) return false;
    const std::uint32_t n = mp_decode_map(&p);
    return n == want || fail(fmt::format("expected a map of {}, found {}", want, n));
  }
  bool key(std::string_view want) {
    std::string k;
    if (!read(k)) return false;
    return k == want || fail(fmt::format("expected key {}, found {}", want, k));
  }
  bool is_nil() const { return mp_typeof(*p) == MP_NIL; }

  bool read_uint(std::uint64_t& v, std::uint64_t max) {
    if (!expect(MP_UINT, "an unsigned integer")) return false;
    v = mp_decode_uint(&p);
    return v <= max || fail(fmt::format("integer {} out of range", v));
  }
  bool read(std::uint64_t& v) { return read_uint(v, UINT64_MAX); }
  template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, std::uint64_t> && !std::is_same_v<T, bool>) bool read(T& v) {
    std::uint64_t x = 0;
    if (!read_uint(x, std::numeric_limits<T>::max())) return false;
    v = static_cast<T>(x);
    return true;
  }
  bool read(bool& v) {
    if (!expect(MP_BOOL, "a boolean")) return false;
    v = mp_decode_bool(&p);
    return true;
  }
  bool read(std::string& s) {
    if (!expect(MP_STR, "a string")) return false;
    const std::uint32_t n = mp_decode_strl(&p);
    s.assign(p, n);
    p += n;
    return true;
  }
  bool read(Buffer& b) {  // bin
    if (!expect(MP_BIN, "bin")) return false;
    const std::uint32_t n = mp_decode_binl(&p);
    b = Buffer::copy_of({reinterpret_cast<const std::uint8_t*>(p), n});
    p += n;
    return true;
  }
  bool read_byte_array(std::vector<std::uint8_t>& out) {
    std::uint32_t n = 0;
    if (!array_any(n)) return false;
    out.clear();
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint8_t b = 0;
      if (!read(b)) return false;
      out.push_back(b);
    }
    return true;
  }
  bool read(std::vector<std::string>& out) {
    std::uint32_t n = 0;
    if (!array_any(n)) return false;
    out.assign(n, {});
    for (auto& s : out) {
      if (!read(s)) return false;
    }
    return true;
  }
  bool read(core::FrameTransportMode& m) {
    std::string s;
    if (!read(s)) return false;
    if (s == "FullFrame") {
      m = core::FrameTransportMode::FullFrame;
    } else if (s == "FrameDiff") {
      m = core::FrameTransportMode::FrameDiff;
    } else {
      return fail("unknown frame transport " + s);
    }
    return true;
  }
  template <class T>
  bool read(std::optional<T>& v) {
    if (is_nil()) {
      mp_next(&p);
      v.reset();
      return true;
    }
    T x{};
    if (!read(x)) return false;
    v = std::move(x);
    return true;
  }
  bool read(core::WindowInfo& w) {
    return array(10) && read(w.id) && read(w.title) && read(w.app_name) && read(w.width) && read(w.height) &&
           read(w.is_terminal) && read(w.has_claude) && read(w.has_codex) && read(w.has_grok) && read(w.has_agy);
  }
  bool read(core::TabInfo& t) { return array(3) && read(t.index) && read(t.title) && read(t.is_active); }
  bool read(core::DiffRegion& r) { return array(4) && read(r.x) && read(r.y) && read(r.width) && read(r.height); }
  bool read(core::NumericCapabilityRange& r) {
    return map(3) && key("min") && read(r.min) && key("max") && read(r.max) && key("default") && read(r.default_value);
  }
  bool read(core::PermissionEntry& e) {
    return map(4) && key("key") && read(e.key) && key("granted") && read(e.granted) && key("required") &&
           read(e.required) && key("details") && read(e.details);
  }
  template <class T>
  bool read(std::vector<T>& out) {
    std::uint32_t n = 0;
    if (!array_any(n)) return false;
    out.assign(n, T{});
    for (auto& x : out) {
      if (!read(x)) return false;
    }
    return true;
  }

  bool content(SM::AuthResult& m) { return array(2) && read(m.success) && read(m.error); }
  bool content(SM::WindowList& m) { return array(1) && read(m.windows); }
  bool content(SM::WindowConnected& m) { return array(3) && read(m.window_id) && read(m.width) && read(m.height); }
  bool content(SM::WindowDisconnected& m) { return array(2) && read(m.window_id) && read(m.reason); }
  bool content(SM::AgentHello& m) {
    if (!expect(MP_MAP, "a map")) return false;
    const std::uint32_t n = mp_decode_map(&p);
    if (n != 28 && n != 29) return fail(fmt::format("AgentHello has {} fields", n));
    bool ok = key("platform") && read(m.platform) && key("agent_version") && read(m.agent_version) &&
              key("protocol_version") && read(m.protocol_version) && key("supports_scroll_page") &&
              read(m.supports_scroll_page) && key("supports_clipboard") && read(m.supports_clipboard) &&
              key("supports_lock_unlock") && read(m.supports_lock_unlock) && key("supports_terminal_activity") &&
              read(m.supports_terminal_activity) && key("permission_warning") && read(m.permission_warning) &&
              key("restored_window_id") && read(m.restored_window_id) && key("supported_input_actions") &&
              read(m.supported_input_actions) && key("supports_clipboard_copy") && read(m.supports_clipboard_copy) &&
              key("supports_clipboard_paste") && read(m.supports_clipboard_paste) && key("supports_open_terminal") &&
              read(m.supports_open_terminal) && key("supports_launch_app") && read(m.supports_launch_app) &&
              key("supported_frame_transports") && read(m.supported_frame_transports) &&
              key("default_frame_transport") && read(m.default_frame_transport) && key("fps_range") &&
              read(m.fps_range) && key("jpeg_quality_range") && read(m.jpeg_quality_range) &&
              key("permission_entries") && read(m.permission_entries) && key("diagnostic_messages") &&
              read(m.diagnostic_messages) && key("supports_terminal_favorites") &&
              read(m.supports_terminal_favorites) && key("supports_window_rebind") && read(m.supports_window_rebind) &&
              key("supports_terminal_profiles") && read(m.supports_terminal_profiles) &&
              key("frame_channel_attach_supported") && read(m.frame_channel_attach_supported) &&
              key("supports_frame_dedup") && read(m.supports_frame_dedup);
    if (ok && n == 29) {
      m.agent_pubkey.emplace();
      ok = key("agent_pubkey") && read_byte_array(*m.agent_pubkey);
    }
    return ok && key("supports_tab_cycle") && read(m.supports_tab_cycle) && key("supports_tab_list") &&
           read(m.supports_tab_list) && key("supports_frame_ack") && read(m.supports_frame_ack);
  }
  bool content(SM::FrameFull& m) {
    return array(5) && read(m.window_id) && read(m.data) && read(m.width) && read(m.height) && read(m.seq);
  }
  bool content(SM::FrameDiff& m) {
    if (!(array(8) && read(m.window_id) && read(m.width) && read(m.height) && read(m.seq) && read(m.base_seq) &&
          read(m.block_size) && read(m.regions))) {
      return false;
    }
    std::uint32_t n = 0;
    if (!array_any(n)) return false;
    m.region_data.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> bytes;
      if (!read_byte_array(bytes)) return false;
      m.region_data.push_back(Buffer::copy_of(bytes));
    }
    return true;
  }
  bool content(SM::ClipboardContent& m) { return array(2) && read(m.window_id) && read(m.text); }
  bool content(SM::Heartbeat& m) { return array(1) && read(m.timestamp); }
  bool content(SM::LockState& m) { return array(2) && read(m.locked) && read(m.reason); }
  bool content(SM::UnlockResult& m) { return array(2) && read(m.success) && read(m.error); }
  bool content(SM::TerminalActivityState& m) {
    return array(4) && read(m.window_id) && read(m.active) && read(m.last_active_at_ms) && read(m.quiet_duration_ms);
  }
  bool content(SM::ClipboardPasteResult& m) {
    return array(3) && read(m.window_id) && read(m.success) && read(m.error);
  }
  bool content(SM::AgentLogs& m) {
    return array(7) && read(m.agent_id) && read(m.agent_version) && read(m.platform) && read(m.host_label) &&
           read(m.log_text) && read(m.truncated) && read(m.error);
  }
  bool content(SM::LatencyPong& m) { return array(2) && read(m.client_ms) && read(m.agent_relay_rtt_ms); }
  bool content(SM::WindowConnectFailed& m) { return array(2) && read(m.window_id) && read(m.reason); }
  bool content(SM::TerminalPreference& m) { return array(2) && read(m.preferred_terminal) && read(m.choices); }
  bool content(SM::WindowTabs& m) {
    std::uint32_t n = 0;
    if (!array_any(n)) return false;
    if (n != 2 && n != 3) return fail(fmt::format("WindowTabs has {} fields", n));
    if (!(read(m.window_id) && read(m.tabs))) return false;
    if (n == 3) {
      m.error.emplace();
      if (is_nil()) return fail("WindowTabs carries a nil error");
      return read(*m.error);
    }
    return true;
  }
};

template <std::size_t I = 0>
bool read_named_variant(Reader& r, std::string_view name, ServerMessage& out) {
  if constexpr (I == std::variant_size_v<SM::Variant>) {
    return r.fail(fmt::format("unknown server message {}", name));
  } else {
    using T = std::variant_alternative_t<I, SM::Variant>;
    ServerMessage probe = T{};
    if (probe.name() != name) return read_named_variant<I + 1>(r, name, out);
    T v{};
    if (!r.content(v)) return false;
    out = std::move(v);
    return true;
  }
}

}  // namespace

Bytes encode_client_payload(const ClientMessage& message, const ClientEncoding& encoding) {
  Writer w(encoding);
  const bool bare = is_unit(message) && encoding.bare_units;
  if (!bare) w.map(1);
  if (encoding.variant == ClientEncoding::Variant::Index) {
    w.uint(message.value.index());
  } else {
    w.str(message.name());
  }
  if (is_unit(message)) {
    if (!bare) w.nil();
  } else {
    std::visit(ContentWriter{w}, message.value);
  }
  return std::move(w.out);
}

core::Frame client_frame(const ClientMessage& message, const ClientEncoding& encoding) {
  return core::Frame::from_payload(message.type_byte(), ByteView(encode_client_payload(message, encoding)));
}

Expected<ServerMessage> decode_server_payload(std::uint8_t msg_type, ByteView payload) {
  if (auto checked = core::check_msgpack_value(payload); !checked) return unexpected(Error(checked.error()));
  Reader r{reinterpret_cast<const char*>(payload.data()), {}};
  std::string name;
  ServerMessage out;
  if (!(r.map(1) && r.read(name) && read_named_variant(r, name, out))) {
    return unexpected(Error("server message " + name + ": " + r.error));
  }
  if (r.p != reinterpret_cast<const char*>(payload.data() + payload.size())) {
    return unexpected(Error("trailing bytes after the server message"));
  }
  if (out.type_byte() != msg_type) {
    return unexpected(Error(fmt::format("server message {} under type byte 0x{:02x}", out.name(), msg_type)));
  }
  return out;
}

Expected<ServerMessage> decode_server_frame(const core::Frame& frame) {
  return decode_server_payload(frame.msg_type, frame.payload.view());
}

Buffer seal_client_message(ClientChannels& channels, const ClientMessage& message, bool udp,
                           std::optional<std::uint64_t> dedup_id, const ClientEncoding& encoding) {
  const Bytes payload = encode_client_payload(message, encoding);
  auto& channel = udp ? channels.send_udp : channels.send_tcp;
  auto sealed = channel.encrypt(message.type_byte(), payload, dedup_id);
  if (!sealed) throw std::runtime_error("seal failed: " + sealed.error().message());
  return std::move(*sealed).encode();
}

Expected<ServerMessage> open_server_message(ClientChannels& channels, ByteView wire) {
  auto unit = core::FrameV2::decode(wire);
  if (!unit) return unexpected(std::move(unit).error());
  auto frame = channels.recv_tcp.decrypt_frame(*unit);
  if (!frame) {
    auto udp = channels.recv_udp.decrypt_frame(*unit);
    if (!udp) return unexpected(Error("decrypt: " + udp.error().message()));
    frame = std::move(udp);
  }
  return decode_server_frame(*frame);
}

}  // namespace korvel::testing
