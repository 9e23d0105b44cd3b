#include "korvel-agent/wire/client_messages.hpp"

#include <array>
#include <bitset>
#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <msgpuck.h>

#include "common/text.hpp"
#include "korvel-agent/wire/crypto.hpp"
#include "korvel-agent/wire/msgpack_check.hpp"

namespace korvel::core {
namespace {

struct VariantInfo {
  std::uint8_t type;
  std::string_view name;
};

constexpr std::array<VariantInfo, ClientMessage::kVariantCount> kVariants{{
    {client_type::kAuth, "Auth"},
    {client_type::kListWindows, "ListWindows"},
    {client_type::kConnectWindow, "ConnectWindow"},
    {client_type::kFrameApplied, "FrameApplied"},
    {client_type::kDisconnectWindow, "DisconnectWindow"},
    {client_type::kInputTap, "InputTap"},
    {client_type::kInputKey, "InputKey"},
    {client_type::kInputScroll, "InputScroll"},
    {client_type::kInputScrollPage, "InputScrollPage"},
    {client_type::kInputTabCycle, "InputTabCycle"},
    {client_type::kListTabs, "ListTabs"},
    {client_type::kInputTabSelect, "InputTabSelect"},
    {client_type::kInputDragStart, "InputDragStart"},
    {client_type::kInputDragMove, "InputDragMove"},
    {client_type::kInputDragEnd, "InputDragEnd"},
    {client_type::kInputRightClick, "InputRightClick"},
    {client_type::kClipboardCopy, "ClipboardCopy"},
    {client_type::kClipboardPaste, "ClipboardPaste"},
    {client_type::kUnlockRequest, "UnlockRequest"},
    {client_type::kSetFrameRate, "SetFrameRate"},
    {client_type::kSetJpegQuality, "SetJpegQuality"},
    {client_type::kRequestFullFrame, "RequestFullFrame"},
    {client_type::kResizeWindow, "ResizeWindow"},
    {client_type::kOpenTerminal, "OpenTerminal"},
    {client_type::kRequestAgentLogs, "RequestAgentLogs"},
    {client_type::kHeartbeat, "Heartbeat"},
    {client_type::kLatencyPing, "LatencyPing"},
    {client_type::kSetPreferredTerminal, "SetPreferredTerminal"},
    {client_type::kTerminalPreferenceRequest, "TerminalPreferenceRequest"},
}};

// ---- Value readers -------------------------------------------------------------------------------------

std::string_view type_name(const char* p) {
  switch (mp_typeof(*p)) {
    case MP_NIL:
      return "nil";
    case MP_UINT:
      return "integer";
    case MP_INT:
      return "integer";
    case MP_STR:
      return "string";
    case MP_BIN:
      return "bytes";
    case MP_ARRAY:
      return "array";
    case MP_MAP:
      return "map";
    case MP_BOOL:
      return "bool";
    case MP_FLOAT:
    case MP_DOUBLE:
      return "float";
    case MP_EXT:
      return "extension";
  }
  return "value";
}

// Reads within a value that check_msgpack_value has accepted.
struct Decoder {
  const char* p;
  std::string error;

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool wrong_type(std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", type_name(p), expected));
  }
  mp_type type() const { return mp_typeof(*p); }
  void skip() { mp_next(&p); }
};

// A peer's text for an error message: at most 64 bytes, control and non-ASCII bytes escaped, so that it
// cannot break or flood a log line.
std::string printable(std::string_view text) {
  common::LogTextStyle style;
  style.quoted = false;
  style.named_escapes = false;
  style.ascii_only = true;
  style.hex_escaped = "\\`";
  style.max_bytes = 64;
  return common::log_text(text, style);
}

// An integer of any MessagePack integer format, as its sign and magnitude.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  std::string text() const { return negative ? fmt::format("-{}", magnitude) : fmt::format("{}", magnitude); }
};

bool read_integer(Decoder& d, Integer& out, std::string_view expected) {
  if (d.type() == MP_UINT) {
    out = {false, mp_decode_uint(&d.p)};
    return true;
  }
  if (d.type() == MP_INT) {
    const std::int64_t v = mp_decode_int(&d.p);
    out = v < 0 ? Integer{true, 0 - static_cast<std::uint64_t>(v)} : Integer{false, static_cast<std::uint64_t>(v)};
    return true;
  }
  return d.wrong_type(expected);
}

bool read_unsigned(Decoder& d, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Integer v;
  if (!read_integer(d, v, expected)) return false;
  if (v.negative || v.magnitude > max) {
    return d.fail(fmt::format("invalid value: integer {}, expected {}", v.text(), expected));
  }
  out = v.magnitude;
  return true;
}

bool read_value(Decoder& d, std::uint64_t& out) {
  return read_unsigned(d, out, std::numeric_limits<std::uint64_t>::max(), "u64");
}

bool read_value(Decoder& d, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!read_unsigned(d, v, std::numeric_limits<std::uint32_t>::max(), "u32")) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool read_value(Decoder& d, std::int32_t& out) {
  Integer v;
  if (!read_integer(d, v, "i32")) return false;
  const std::uint64_t limit = v.negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (v.magnitude > limit) return d.fail(fmt::format("invalid value: integer {}, expected i32", v.text()));
  out = v.negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v.magnitude))
                   : static_cast<std::int32_t>(v.magnitude);
  return true;
}

bool read_value(Decoder& d, float& out) {
  switch (d.type()) {
    case MP_FLOAT:
      out = mp_decode_float(&d.p);
      return true;
    case MP_DOUBLE:
      out = static_cast<float>(mp_decode_double(&d.p));
      return true;
    case MP_UINT:
      out = static_cast<float>(mp_decode_uint(&d.p));
      return true;
    case MP_INT:
      out = static_cast<float>(mp_decode_int(&d.p));
      return true;
    default:
      return d.wrong_type("f32");
  }
}

bool read_value(Decoder& d, bool& out) {
  if (d.type() != MP_BOOL) return d.wrong_type("a boolean");
  out = mp_decode_bool(&d.p);
  return true;
}

// The bytes of a str or bin.
bool read_raw(Decoder& d, const char*& data, std::uint32_t& len) {
  if (d.type() == MP_STR) {
    len = mp_decode_strl(&d.p);
  } else if (d.type() == MP_BIN) {
    len = mp_decode_binl(&d.p);
  } else {
    return false;
  }
  data = d.p;
  d.p += len;
  return true;
}

bool read_value(Decoder& d, std::string& out) {
  const char* data = nullptr;
  std::uint32_t len = 0;
  if (!read_raw(d, data, len)) return d.wrong_type("a string");
  if (!common::is_valid_utf8(std::string_view(data, len))) {
    return d.fail("invalid value: bytes that are not valid UTF-8, expected a string");
  }
  out.assign(data, len);
  return true;
}

bool read_value(Decoder& d, std::vector<std::string>& out) {
  if (d.type() == MP_BIN) {
    // A bin reads as a list of byte values, which are not strings.
    const std::uint32_t len = mp_decode_binl(&d.p);
    if (len != 0) return d.fail("invalid type: integer, expected a string");
    out.clear();
    return true;
  }
  if (d.type() != MP_ARRAY) return d.wrong_type("a list of strings");
  const std::uint32_t n = mp_decode_array(&d.p);
  out.clear();
  out.reserve(n);  // n <= payload bytes, see check_msgpack_value
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!read_value(d, out.emplace_back())) return false;
  }
  return true;
}

bool read_value(Decoder& d, std::vector<std::uint8_t>& out) {
  if (d.type() == MP_BIN) {
    const std::uint32_t len = mp_decode_binl(&d.p);
    out.assign(reinterpret_cast<const std::uint8_t*>(d.p), reinterpret_cast<const std::uint8_t*>(d.p) + len);
    d.p += len;
    return true;
  }
  if (d.type() != MP_ARRAY) return d.wrong_type("a byte string");
  const std::uint32_t n = mp_decode_array(&d.p);
  out.clear();
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint64_t b = 0;
    if (!read_unsigned(d, b, 255, "u8")) return false;
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return true;
}

template <class T>
bool read_value(Decoder& d, std::optional<T>& out) {
  if (d.type() == MP_NIL) {
    d.skip();
    out.reset();
    return true;
  }
  T v{};
  if (!read_value(d, v)) return false;
  out = std::move(v);
  return true;
}

bool read_value(Decoder& d, ScrollPageDirection& out);
bool read_value(Decoder& d, TabCycleDirection& out);
bool read_value(Decoder& d, ClientInfo& out);
bool read_value(Decoder& d, LastSessionHint& out);

// ---- Enum forms ----------------------------------------------------------------------------------------

// Finds the variant named by a str, bin or unsigned integer at d.p.
bool read_variant_name(Decoder& d, std::span<const std::string_view> names, std::size_t& index) {
  if (d.type() == MP_UINT) {
    const std::uint64_t v = mp_decode_uint(&d.p);
    if (v >= names.size()) {
      return d.fail(fmt::format("invalid value: variant index {}, expected below {}", v, names.size()));
    }
    index = static_cast<std::size_t>(v);
    return true;
  }
  const char* data = nullptr;
  std::uint32_t len = 0;
  if (!read_raw(d, data, len)) return d.wrong_type("a variant name or index");
  const std::string_view name(data, len);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return d.fail(fmt::format("unknown variant `{}`", printable(name)));
}

// The map form {name: content} or the bare form name. `has_content` tells whether d.p now points at content.
bool read_enum_tag(Decoder& d, std::span<const std::string_view> names, std::size_t& index, bool& has_content) {
  switch (d.type()) {
    case MP_MAP: {
      const std::uint32_t n = mp_decode_map(&d.p);
      if (n != 1) return d.fail(fmt::format("invalid length {}: an enum map has exactly one entry", n));
      has_content = true;
      return read_variant_name(d, names, index);
    }
    case MP_STR:
    case MP_BIN:
    case MP_UINT:
      has_content = false;
      return read_variant_name(d, names, index);
    default:
      return d.wrong_type("an enum variant");
  }
}

// Content of a unit variant: nil in the map form, nothing in the bare form.
bool read_unit_content(Decoder& d, bool has_content) {
  if (!has_content) return true;
  if (d.type() != MP_NIL) return d.wrong_type("unit variant content (nil)");
  d.skip();
  return true;
}

template <class E, std::size_t N>
bool read_unit_enum(Decoder& d, E& out, const std::array<std::string_view, N>& names) {
  std::size_t index = 0;
  bool has_content = false;
  if (!read_enum_tag(d, names, index, has_content) || !read_unit_content(d, has_content)) return false;
  out = static_cast<E>(index);
  return true;
}

constexpr std::array<std::string_view, 2> kScrollPageNames{"Up", "Down"};
constexpr std::array<std::string_view, 2> kTabCycleNames{"Next", "Prev"};

bool read_value(Decoder& d, ScrollPageDirection& out) { return read_unit_enum(d, out, kScrollPageNames); }
bool read_value(Decoder& d, TabCycleDirection& out) { return read_unit_enum(d, out, kTabCycleNames); }

// ---- Record forms --------------------------------------------------------------------------------------

// How the diagnostic text shows a field.
enum class Shown : std::uint8_t { Value, Masked, ByteCount };

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  bool defaulted = false;  // may be left out at the end of the array form, and of the map form
  Shown shown = Shown::Value;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member, bool defaulted = false, Shown shown = Shown::Value) {
  return {name, member, defaulted, shown};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The fields of each record and struct variant, in declaration order. Unit variants have none.
template <class R>
struct Schema;

using CM = ClientMessage;
template <>
struct Schema<ClientInfo> {
  static constexpr auto fields =
      std::make_tuple(field("app_platform", &ClientInfo::app_platform), field("app_version", &ClientInfo::app_version));
};
template <>
struct Schema<LastSessionHint> {
  static constexpr auto fields =
      std::make_tuple(field("window_id", &LastSessionHint::window_id), field("app_name", &LastSessionHint::app_name),
                      field("title", &LastSessionHint::title));
};
template <>
struct Schema<CM::Auth> {
  static constexpr auto fields = std::make_tuple(
      field("token", &CM::Auth::token, false, Shown::Masked), field("client_info", &CM::Auth::client_info, true),
      field("last_session_hint", &CM::Auth::last_session_hint, true), field("app_pubkey", &CM::Auth::app_pubkey, true));
};
template <>
struct Schema<CM::ConnectWindow> {
  static constexpr auto fields = std::make_tuple(field("window_id", &CM::ConnectWindow::window_id),
                                                 field("frame_ack", &CM::ConnectWindow::frame_ack, true));
};
template <>
struct Schema<CM::FrameApplied> {
  static constexpr auto fields =
      std::make_tuple(field("window_id", &CM::FrameApplied::window_id), field("seq", &CM::FrameApplied::seq));
};
template <class R>
struct WindowOnly {
  static constexpr auto fields = std::make_tuple(field("window_id", &R::window_id));
};
template <class R>
struct WindowPoint {
  static constexpr auto fields =
      std::make_tuple(field("window_id", &R::window_id), field("x", &R::x), field("y", &R::y));
};
template <>
struct Schema<CM::DisconnectWindow> : WindowOnly<CM::DisconnectWindow> {};
template <>
struct Schema<CM::ListTabs> : WindowOnly<CM::ListTabs> {};
template <>
struct Schema<CM::ClipboardCopy> : WindowOnly<CM::ClipboardCopy> {};
template <>
struct Schema<CM::RequestFullFrame> : WindowOnly<CM::RequestFullFrame> {};
template <>
struct Schema<CM::InputTap> : WindowPoint<CM::InputTap> {};
template <>
struct Schema<CM::InputDragStart> : WindowPoint<CM::InputDragStart> {};
template <>
struct Schema<CM::InputDragMove> : WindowPoint<CM::InputDragMove> {};
template <>
struct Schema<CM::InputDragEnd> : WindowPoint<CM::InputDragEnd> {};
template <>
struct Schema<CM::InputRightClick> : WindowPoint<CM::InputRightClick> {};
template <>
struct Schema<CM::InputKey> {
  static constexpr auto fields = std::make_tuple(field("window_id", &CM::InputKey::window_id),
                                                 field("key", &CM::InputKey::key, false, Shown::ByteCount),
                                                 field("modifiers", &CM::InputKey::modifiers));
};
template <>
struct Schema<CM::InputScroll> {
  static constexpr auto fields = std::make_tuple(field("window_id", &CM::InputScroll::window_id),
                                                 field("x", &CM::InputScroll::x), field("y", &CM::InputScroll::y),
                                                 field("dx", &CM::InputScroll::dx), field("dy", &CM::InputScroll::dy));
};
template <>
struct Schema<CM::InputScrollPage> {
  static constexpr auto fields = std::make_tuple(
      field("window_id", &CM::InputScrollPage::window_id), field("direction", &CM::InputScrollPage::direction),
      field("amount_ratio", &CM::InputScrollPage::amount_ratio), field("x", &CM::InputScrollPage::x),
      field("y", &CM::InputScrollPage::y));
};
template <>
struct Schema<CM::InputTabCycle> {
  static constexpr auto fields = std::make_tuple(field("window_id", &CM::InputTabCycle::window_id),
                                                 field("direction", &CM::InputTabCycle::direction));
};
template <>
struct Schema<CM::InputTabSelect> {
  static constexpr auto fields = std::make_tuple(field("window_id", &CM::InputTabSelect::window_id),
                                                 field("tab_index", &CM::InputTabSelect::tab_index));
};
template <>
struct Schema<CM::ClipboardPaste> {
  static constexpr auto fields = std::make_tuple(field("window_id", &CM::ClipboardPaste::window_id),
                                                 field("text", &CM::ClipboardPaste::text, false, Shown::ByteCount));
};
template <>
struct Schema<CM::UnlockRequest> {
  static constexpr auto fields = std::make_tuple(field("secret", &CM::UnlockRequest::secret, false, Shown::Masked));
};
template <>
struct Schema<CM::SetFrameRate> {
  static constexpr auto fields = std::make_tuple(field("fps", &CM::SetFrameRate::fps));
};
template <>
struct Schema<CM::SetJpegQuality> {
  static constexpr auto fields = std::make_tuple(field("quality", &CM::SetJpegQuality::quality));
};
template <>
struct Schema<CM::ResizeWindow> {
  static constexpr auto fields =
      std::make_tuple(field("window_id", &CM::ResizeWindow::window_id), field("dw", &CM::ResizeWindow::dw),
                      field("dh", &CM::ResizeWindow::dh));
};
template <>
struct Schema<CM::LatencyPing> {
  static constexpr auto fields = std::make_tuple(field("client_ms", &CM::LatencyPing::client_ms));
};
template <>
struct Schema<CM::SetPreferredTerminal> {
  static constexpr auto fields = std::make_tuple(field("terminal", &CM::SetPreferredTerminal::terminal));
};

template <class R>
concept HasFields = requires {
  Schema<R>::fields;
};

template <class Tuple, class Fn>
void for_each_field(const Tuple& t, Fn&& fn) {
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        (fn(f, i++), ...);
      },
      t);
}

// Reads the field with the given index.
template <class R>
bool read_field(Decoder& d, R& out, std::size_t index) {
  bool ok = false;
  for_each_field(Schema<R>::fields, [&](const auto& f, std::size_t i) {
    if (i == index) ok = read_value(d, out.*(f.member));
  });
  return ok;
}

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<R>::fields)>>;
}

// Fields that the array form must carry: all but the defaulted ones at the end.
template <class R>
constexpr std::size_t required_prefix() {
  std::size_t n = 0;
  for_each_field(Schema<R>::fields, [&](const auto& f, std::size_t i) {
    if (!f.defaulted) n = i + 1;
  });
  return n;
}

template <class R>
bool check_length(Decoder& d, std::uint64_t n, std::string_view form) {
  const std::size_t min = required_prefix<R>();
  const std::size_t max = field_count<R>();
  if (n >= min && n <= max) return true;
  if (min == max) return d.fail(fmt::format("invalid length {} of the {} form, expected {} elements", n, form, max));
  return d.fail(fmt::format("invalid length {} of the {} form, expected {} to {} elements", n, form, min, max));
}

template <class R>
bool read_record(Decoder& d, R& out) {
  constexpr std::size_t kCount = field_count<R>();
  static_assert(kCount <= 8, "the map form tracks seen fields in 8 bits");
  switch (d.type()) {
    case MP_ARRAY: {
      const std::uint32_t n = mp_decode_array(&d.p);
      if (!check_length<R>(d, n, "array")) return false;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!read_field(d, out, i)) return false;
      }
      return true;
    }
    case MP_BIN: {
      // Each byte is one element, an unsigned integer.
      const std::uint32_t n = mp_decode_binl(&d.p);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(d.p);
      d.p += n;
      if (n < required_prefix<R>()) return check_length<R>(d, n, "byte");
      for (std::size_t i = 0; i < std::min<std::size_t>(n, kCount); ++i) {
        char one[2];
        Decoder sub{one, {}};
        mp_encode_uint(one, bytes[i]);
        if (!read_field(sub, out, i)) return d.fail(std::move(sub.error));
      }
      return true;
    }
    case MP_MAP: {
      const std::uint32_t n = mp_decode_map(&d.p);
      std::bitset<8> seen;
      for (std::uint32_t e = 0; e < n; ++e) {
        std::size_t index = kCount;
        if (d.type() == MP_UINT) {
          const std::uint64_t k = mp_decode_uint(&d.p);
          if (k < kCount) index = static_cast<std::size_t>(k);
        } else {
          const char* data = nullptr;
          std::uint32_t len = 0;
          if (!read_raw(d, data, len)) return d.wrong_type("a field name or index");
          const std::string_view key(data, len);
          for_each_field(Schema<R>::fields, [&](const auto& f, std::size_t i) {
            if (f.name == key) index = i;
          });
        }
        if (index >= kCount) {
          d.skip();  // a key naming no field: its value is skipped, whatever it holds
          continue;
        }
        if (seen[index]) {
          std::string_view name;
          for_each_field(Schema<R>::fields, [&](const auto& f, std::size_t i) {
            if (i == index) name = f.name;
          });
          return d.fail(fmt::format("duplicate field `{}`", name));
        }
        seen[index] = true;
        if (!read_field(d, out, index)) return false;
      }
      bool ok = true;
      for_each_field(Schema<R>::fields, [&](const auto& f, std::size_t i) {
        using T = std::remove_cvref_t<decltype(out.*(f.member))>;
        if (ok && !seen[i] && !f.defaulted && !IsOptional<T>::value) {
          ok = d.fail(fmt::format("missing field `{}`", f.name));
        }
      });
      return ok;
    }
    default:
      return d.wrong_type("a record (array, map or bin)");
  }
}

bool read_value(Decoder& d, ClientInfo& out) { return read_record(d, out); }
bool read_value(Decoder& d, LastSessionHint& out) { return read_record(d, out); }

// ---- Messages ------------------------------------------------------------------------------------------

constexpr auto kVariantNames = [] {
  std::array<std::string_view, ClientMessage::kVariantCount> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kVariants[i].name;
  return names;
}();

template <class T>
bool read_variant(Decoder& d, bool has_content, ClientMessage& out) {
  T v{};
  if constexpr (HasFields<T>) {
    if (!has_content)
      return d.fail(fmt::format("invalid type: unit variant, expected struct variant {}", ClientMessage(T{}).name()));
    if (!read_record(d, v)) return false;
  } else {
    if (!read_unit_content(d, has_content)) return false;
  }
  out.value = std::move(v);
  return true;
}

using VariantReader = bool (*)(Decoder&, bool, ClientMessage&);

template <std::size_t... I>
constexpr std::array<VariantReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_variant<std::variant_alternative_t<I, ClientMessage::Variant>>...};
}
constexpr auto kReaders = make_readers(std::make_index_sequence<ClientMessage::kVariantCount>());

std::optional<std::size_t> index_of_type(std::uint8_t b) {
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    if (kVariants[i].type == b) return i;
  }
  return std::nullopt;
}

// ---- Diagnostic text -----------------------------------------------------------------------------------

void show(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}
void show(std::string& out, std::uint64_t v) { out += fmt::format("{}", v); }
void show(std::string& out, std::uint32_t v) { out += fmt::format("{}", v); }
void show(std::string& out, std::int32_t v) { out += fmt::format("{}", v); }
void show(std::string& out, float v) { out += fmt::format("{}", v); }
void show(std::string& out, bool v) { out += v ? "true" : "false"; }
void show(std::string& out, ScrollPageDirection v) { out += kScrollPageNames[static_cast<std::size_t>(v)]; }
void show(std::string& out, TabCycleDirection v) { out += kTabCycleNames[static_cast<std::size_t>(v)]; }
void show(std::string& out, const std::vector<std::uint8_t>& v) {
  out += fmt::format("{} bytes {:02x}", v.size(), fmt::join(v, ""));
}
void show(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    show(out, v[i]);
  }
  out += ']';
}
void show(std::string& out, const ClientInfo& v);
void show(std::string& out, const LastSessionHint& v);
template <class T>
void show(std::string& out, const std::optional<T>& v) {
  if (v) {
    show(out, *v);
  } else {
    out += "absent";
  }
}

constexpr std::string_view kMask = "<redacted>";

template <class T>
void show_hidden(std::string& out, const T& v, Shown how) {
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "absent";
    } else {
      show_hidden(out, *v, how);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (how == Shown::ByteCount) {
      out += fmt::format("<{} bytes>", v.size());
    } else {
      out += kMask;  // reveals neither content nor length
    }
  } else {
    out += kMask;
  }
}

// " { name: value, ... }"
template <class R>
void show_fields(std::string& out, const R& r) {
  out += " {";
  for_each_field(Schema<R>::fields, [&](const auto& f, std::size_t i) {
    out += i ? ", " : " ";
    out += f.name;
    out += ": ";
    if (f.shown == Shown::Value) {
      show(out, r.*(f.member));
    } else {
      show_hidden(out, r.*(f.member), f.shown);
    }
  });
  out += " }";
}

void show(std::string& out, const ClientInfo& v) {
  out += "ClientInfo";
  show_fields(out, v);
}
void show(std::string& out, const LastSessionHint& v) {
  out += "LastSessionHint";
  show_fields(out, v);
}

}  // namespace

std::uint8_t client_message_type_byte(std::size_t index) noexcept {
  return index < kVariants.size() ? kVariants[index].type : 0;
}
std::string_view client_message_name(std::size_t index) noexcept {
  return index < kVariants.size() ? kVariants[index].name : std::string_view{};
}

std::uint8_t ClientMessage::type_byte() const noexcept { return kVariants[value.index()].type; }
std::string_view ClientMessage::name() const noexcept { return kVariants[value.index()].name; }

}  // namespace korvel::core

namespace korvel::core {

Expected<ClientMessage> ClientMessage::decode(const Frame& frame) {
  return decode(frame.msg_type, frame.payload.view());
}

Expected<ClientMessage> ClientMessage::decode(std::uint8_t msg_type, ByteView payload) {
  const auto expected_index = index_of_type(msg_type);
  if (!expected_index) return unexpected(Error(fmt::format("unknown client message type: 0x{:02x}", msg_type)));
  if (msg_type == client_type::kHeartbeat) return ClientMessage(Heartbeat{});

  if (auto checked = check_msgpack_value(payload, kMaxMsgpackDepth); !checked)
    return unexpected(Error(std::move(checked).error()));
  Decoder d{reinterpret_cast<const char*>(payload.data()), {}};
  std::size_t index = 0;
  bool has_content = false;
  ClientMessage out;
  if (!read_enum_tag(d, kVariantNames, index, has_content) || !kReaders[index](d, has_content, out)) {
    // A secret may have been read before a later field failed.
    wipe_secrets(out);
    return unexpected(Error(std::move(d.error)));
  }
  if (index != *expected_index) {
    wipe_secrets(out);
    return unexpected(Error(fmt::format("client message type mismatch: header 0x{:02x}, payload 0x{:02x}", msg_type,
                                        kVariants[index].type)));
  }
  return out;
}

void wipe_secrets(ClientMessage& message) noexcept {
  const auto wipe = [](std::string& text) { secure_wipe(text.data(), text.size()); };
  if (auto* auth = message.get_if<ClientMessage::Auth>()) wipe(auth->token);
  if (auto* paste = message.get_if<ClientMessage::ClipboardPaste>()) wipe(paste->text);
  if (auto* unlock = message.get_if<ClientMessage::UnlockRequest>(); unlock && unlock->secret) wipe(*unlock->secret);
}

std::string ClientMessage::diagnostic() const {
  std::string out(name());
  std::visit(
      [&](const auto& v) {
        if constexpr (HasFields<std::remove_cvref_t<decltype(v)>>) show_fields(out, v);
      },
      value);
  return out;
}

}  // namespace korvel::core
