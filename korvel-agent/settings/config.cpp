#include "korvel-agent/settings/config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <toml++/toml.h>

#include "common/text.hpp"
#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/env.hpp"
#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/base/settings_file.hpp"

namespace korvel::core {

namespace fs = std::filesystem;

namespace {

auto config_log() { return logger("core::config"); }

constexpr std::array<std::uint32_t, 6> kAllowedFps{2, 5, 10, 15, 20, 30};
constexpr std::array<std::uint32_t, 4> kAllowedQuality{40, 55, 65, 85};
constexpr char kNotAllowedInBasicString[] = "value contains characters not allowed in a TOML basic string";

Error os_error(int err, const std::string& what) { return Error(std::strerror(err)).context(what); }

// "1 MiB (52428830 bytes)": the limit, and the file's size.
std::string over_limit_text(std::uint64_t size) {
  return std::to_string(kMaxSettingsFileBytes >> 20) + " MiB (" + std::to_string(size) + " bytes)";
}

// The key a line assigns ("key =", "\"key\" =", "'key' =", "a.b ="), and where its value starts in the line.
struct Assignment {
  std::string_view key;
  std::size_t value_at = 0;
};
std::optional<Assignment> assigned_key(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string_view key;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
    const std::size_t close = line.find(line[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    key = line.substr(i + 1, close - i - 1);
    i = close + 1;
  } else {
    const std::size_t start = i;
    auto bare = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
             c == '.';
    };
    while (i < line.size() && bare(line[i])) ++i;
    key = line.substr(start, i - start);
  }
  if (key.empty()) return std::nullopt;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  return Assignment{key, i + 1};
}

// Whether a value that starts `text` is still open where `text` ends: inside a string, an array or an inline
// table, or a bare value (a number, say) that reaches the end. A value that closed before the end is not what
// runs past it.
bool value_runs_to_end(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == text.size()) return true;
  // No TOML value holds a control character other than a tab or a line end (not even a string, where they
  // must be escaped): one ends whatever value was open, and what follows is no TOML at all.
  const auto ends_any_value = [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return (u < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') || u == 0x7F;
  };
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (ends_any_value(c)) return false;
    if (c == '"' || c == '\'') {
      const bool triple = text.substr(i, 3) == std::string(3, c);
      const std::string_view close = triple ? text.substr(i, 3) : text.substr(i, 1);
      std::size_t j = i + close.size();
      for (;;) {
        if (j >= text.size()) return true;
        if (ends_any_value(text[j])) return false;
        if (c == '"' && text[j] == '\\') {
          j += 2;
          continue;
        }
        if (!triple && text[j] == '\n') return false;  // a broken string ends with its line
        if (text.substr(j, close.size()) == close) break;
        ++j;
      }
      i = j + close.size();
      if (depth == 0) return false;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return false;
    } else if (c == '#') {
      std::size_t lf = i + 1;
      while (lf < text.size() && text[lf] != '\n') {
        if (ends_any_value(text[lf])) return false;
        ++lf;
      }
      if (lf == text.size()) return depth > 0;
      i = lf;
      continue;
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return false;  // a bare value ended
    }
    ++i;
  }
  return true;
}

// The key whose value runs past the end of `head` (a file cut at the limit): the last assignment that begins
// in it, when its value is still open at the cut; none when the cut falls in a comment, a table header, or
// after the last value ended (the file is large for something else).
std::optional<std::string_view> last_assigned_key(std::string_view head) {
  const std::size_t last_lf = head.rfind('\n');
  const std::string_view cut_line =
      common::trim_unicode_space_start(head.substr(last_lf == std::string_view::npos ? 0 : last_lf + 1));
  if (cut_line.starts_with('#') || cut_line.starts_with('[')) return std::nullopt;
  std::size_t end = head.size();
  for (;;) {
    const std::size_t lf = end == 0 ? std::string_view::npos : head.rfind('\n', end - 1);
    const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    if (auto assignment = assigned_key(head.substr(start, end - start))) {
      if (!value_runs_to_end(head.substr(start + assignment->value_at))) return std::nullopt;
      return assignment->key;
    }
    if (lf == std::string_view::npos) return std::nullopt;
    end = lf;
  }
}

// Why a file over the limit is refused, naming the key whose value runs past the limit when there is one.
Error too_large(std::string_view head, std::uint64_t file_size) {
  const std::string size = over_limit_text(file_size);
  if (const auto key = last_assigned_key(head)) {
    common::LogTextStyle style;
    style.quoted = false;
    style.hex_escaped = "`";
    style.max_bytes = 64;
    return Error("the value of `" + common::log_text(*key, style) + "` makes the file larger than " + size);
  }
  return Error("the file is larger than " + size);
}

// The text of a settings file; none when there is no file.
Expected<std::optional<std::string>> read_utf8_settings(const fs::path& path) {
  auto head = read_settings_file(path, kMaxSettingsFileBytes);
  if (!head) return unexpected(head.error());
  if (!*head) return std::optional<std::string>();
  if ((*head)->cut) {
    return unexpected(too_large((*head)->bytes, (*head)->size).context("invalid settings file " + quoted_path(path)));
  }
  if (!common::is_valid_utf8((*head)->bytes)) {
    return unexpected(Error("stream did not contain valid UTF-8").context("reading " + quoted_path(path)));
  }
  return std::optional<std::string>(std::move((*head)->bytes));
}

Expected<std::string> read_utf8_file(const fs::path& path) {
  auto text = read_utf8_settings(path);
  if (!text) return unexpected(text.error());
  if (!*text) return unexpected(os_error(ENOENT, "reading " + quoted_path(path)));
  return std::move(**text);
}

// Replaces the file at `path` atomically; where `path` is the user's own link to their own file, that file
// (the link stays).
Expected<void> write_text(const fs::path& path, std::string_view text) {
  auto target = settings_write_target(path);
  if (!target) return unexpected(std::move(target).error());
  return write_file_atomic(*target, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---------------------------------------------------------------------------------------------------------
// Reading

std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

Error too_long(std::string_view key, std::size_t length, std::size_t limit) {
  return Error("invalid value for `" + std::string(key) + "`: " + std::to_string(length) + " bytes long (at most " +
               std::to_string(limit) + ")");
}

Error invalid(std::string_view key, std::string_view expected, const toml::node& found) {
  return Error("invalid value for `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
               type_name(found));
}

Expected<std::uint64_t> read_unsigned(const toml::table& doc, std::string_view key, std::uint64_t max,
                                      std::string_view expected) {
  const toml::node* node = doc.get(key);
  const auto* value = node->as_integer();
  if (!value) return unexpected(invalid(key, expected, *node));
  const std::int64_t v = value->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > max) {
    return unexpected(Error("invalid value for `" + std::string(key) + "`: " + std::to_string(v) +
                            " is out of range (expected " + std::string(expected) + ")"));
  }
  return static_cast<std::uint64_t>(v);
}

Expected<std::string> read_string(const toml::table& doc, std::string_view key) {
  const toml::node* node = doc.get(key);
  const auto* value = node->as_string();
  if (!value) return unexpected(invalid(key, "a string", *node));
  if (const auto limit = config::value_length_limit(key); limit && value->get().size() > *limit) {
    return unexpected(too_long(key, value->get().size(), *limit));
  }
  return value->get();
}

Expected<bool> read_bool(const toml::table& doc, std::string_view key) {
  const toml::node* node = doc.get(key);
  const auto* value = node->as_boolean();
  if (!value) return unexpected(invalid(key, "a boolean", *node));
  return value->get();
}

Expected<Config> parse_document(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return unexpected(Error(std::string(e.description()) + " at line " + std::to_string(at.line) + ", column " +
                            std::to_string(at.column)));
  }

  Config c;
  if (!doc.contains("port")) return unexpected(Error("missing field `port`"));
  if (!doc.contains("token")) return unexpected(Error("missing field `token`"));

  auto port = read_unsigned(doc, "port", std::numeric_limits<std::uint16_t>::max(), "an integer from 0 to 65535");
  if (!port) return unexpected(port.error());
  c.port = static_cast<std::uint16_t>(*port);
  auto token = read_string(doc, "token");
  if (!token) return unexpected(token.error());
  c.token = std::move(*token);

  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  if (doc.contains("capture_fps")) {
    auto v = read_unsigned(doc, "capture_fps", u32_max, "an integer from 0 to 4294967295");
    if (!v) return unexpected(v.error());
    c.capture_fps = static_cast<std::uint32_t>(*v);
  }
  if (doc.contains("jpeg_quality")) {
    auto v = read_unsigned(doc, "jpeg_quality", u32_max, "an integer from 0 to 4294967295");
    if (!v) return unexpected(v.error());
    c.jpeg_quality = static_cast<std::uint32_t>(*v);
  }
  if (doc.contains("use_tls")) {
    auto v = read_bool(doc, "use_tls");
    if (!v) return unexpected(v.error());
    c.use_tls = *v;
  }
  if (doc.contains("relay_url")) {
    auto v = read_string(doc, "relay_url");
    if (!v) return unexpected(v.error());
    c.relay_url = std::move(*v);
  }
  if (doc.contains("relay_urls")) {
    const toml::node* node = doc.get("relay_urls");
    const toml::array* list = node->as_array();
    if (!list) return unexpected(invalid("relay_urls", "an array of strings", *node));
    if (list->size() > kMaxRelayUrls) {
      return unexpected(Error("invalid value for `relay_urls`: " + std::to_string(list->size()) +
                              " entries (at most " + std::to_string(kMaxRelayUrls) + ")"));
    }
    for (const auto& item : *list) {
      const auto* s = item.as_string();
      if (!s) return unexpected(invalid("relay_urls", "an array of strings", item));
      if (s->get().size() > kMaxRelayUrlBytes) {
        return unexpected(Error("invalid value for `relay_urls`: entry " + std::to_string(c.relay_urls.size() + 1) +
                                " is " + std::to_string(s->get().size()) + " bytes long (at most " +
                                std::to_string(kMaxRelayUrlBytes) + ")"));
      }
      c.relay_urls.push_back(s->get());
    }
  }
  if (doc.contains("enable_official_nat")) {
    auto v = read_bool(doc, "enable_official_nat");
    if (!v) return unexpected(v.error());
    c.enable_official_nat = *v;
  }
  if (doc.contains("preferred_terminal")) {
    auto v = read_string(doc, "preferred_terminal");
    if (!v) return unexpected(v.error());
    c.preferred_terminal = std::move(*v);
  }
  return c;
}

// ---------------------------------------------------------------------------------------------------------
// Single-key rewrite

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// A line of `key`: after its leading white space, the key (bare, or in either kind of quotes), any blanks
// or tabs, then "=".
bool is_key_line(std::string_view line, std::string_view key) {
  std::string_view rest = common::trim_unicode_space_start(line);
  bool matched = false;
  for (const std::string& form : {std::string(key), "\"" + std::string(key) + "\"", "'" + std::string(key) + "'"}) {
    if (rest.substr(0, form.size()) == form) {
      rest.remove_prefix(form.size());
      matched = true;
      break;
    }
  }
  if (!matched) return false;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return !rest.empty() && rest.front() == '=';
}

// The first line (0-based) that opens a table with a header, when the text parses; new top-level keys go
// before it.
std::optional<std::size_t> first_table_header_line(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  std::optional<std::size_t> first;
  auto consider = [&](const toml::node& node) {
    const auto line = node.source().begin.line;
    if (line == 0) return;
    const std::size_t index = static_cast<std::size_t>(line) - 1;
    if (!first || index < *first) first = index;
  };
  for (const auto& [k, node] : doc) {
    if (const auto* t = node.as_table(); t && !t->is_inline()) {
      consider(node);
    } else if (const auto* a = node.as_array(); a && a->is_array_of_tables()) {
      for (const auto& element : *a) {
        if (const auto* et = element.as_table(); et && !et->is_inline()) consider(element);
      }
    }
  }
  return first;
}

std::mutex& lookup_mutex() {
  static std::mutex m;
  return m;
}

std::function<std::optional<fs::path>()>& lookup_override() {
  static std::function<std::optional<fs::path>()> fn;
  return fn;
}

struct RunningSettings {
  std::mutex mutex;  // guards what follows
  fs::path file;
  std::optional<Config> config;
  std::function<Expected<void>(const fs::path& folder)> write_back_beside;
};
RunningSettings& running_settings() {
  static RunningSettings r;
  return r;
}
std::optional<Config> running_settings_for(const fs::path& file) {
  auto& r = running_settings();
  std::lock_guard lock(r.mutex);
  if (!r.config || r.file != file.lexically_normal()) return std::nullopt;
  return r.config;
}
std::function<Expected<void>(const fs::path&)> write_back_beside(const fs::path& file) {
  auto& r = running_settings();
  std::lock_guard lock(r.mutex);
  if (!r.config || r.file != file.lexically_normal()) return {};
  return r.write_back_beside;
}

}  // namespace

// -------------------------------------------------------------------------------------------------------------
// Config

Config Config::make_default() {
  Config c;
  std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
  std::erase(uuid, '-');
  c.token = std::move(uuid);
  return c;
}

Expected<Config> Config::load(const fs::path& path) {
  // Only a path where nothing stands gets a new file: anything else there (a link that leads nowhere
  // included) is read, or refused.
  auto text = read_utf8_settings(path);
  if (!text) return unexpected(text.error());
  if (!*text) {
    Config fresh = make_default();
    if (auto saved = fresh.save(path); !saved) return unexpected(saved.error());
    return fresh;
  }
  auto parsed = config::parse_toml(**text);
  if (!parsed) return unexpected(parsed.error().context("invalid settings file " + quoted_path(path)));
  Config c = std::move(*parsed);
  const std::uint32_t fps = config::normalize_capture_fps(c.capture_fps);
  const std::uint32_t quality = config::normalize_jpeg_quality(c.jpeg_quality);
  if (fps != c.capture_fps || quality != c.jpeg_quality) {
    c.capture_fps = fps;
    c.jpeg_quality = quality;
    if (auto saved = c.save(path); !saved) return unexpected(saved.error());
  }
  return c;
}

Expected<std::optional<Config>> config::read_config_file(const fs::path& path) {
  auto text = read_utf8_settings(path);
  if (!text) return unexpected(text.error());
  if (!*text) return std::optional<Config>();
  auto parsed = parse_toml(**text);
  if (!parsed) return unexpected(parsed.error().context("invalid settings file " + quoted_path(path)));
  parsed->capture_fps = normalize_capture_fps(parsed->capture_fps);
  parsed->jpeg_quality = normalize_jpeg_quality(parsed->jpeg_quality);
  return std::optional<Config>(std::move(*parsed));
}

Expected<void> Config::save(const fs::path& path) const {
  auto text = config::to_toml(*this);
  if (!text) return unexpected(text.error());
  return write_text(path, *text);
}

std::optional<std::string> Config::effective_preferred_terminal() const {
  if (!preferred_terminal) return std::nullopt;
  const std::string_view trimmed = common::trim_unicode_space(*preferred_terminal);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// -------------------------------------------------------------------------------------------------------------
// config::

namespace config {

std::uint32_t normalize_capture_fps(std::uint32_t fps) {
  return std::find(kAllowedFps.begin(), kAllowedFps.end(), fps) != kAllowedFps.end() ? fps : 10;
}

std::uint32_t normalize_jpeg_quality(std::uint32_t quality) {
  return std::find(kAllowedQuality.begin(), kAllowedQuality.end(), quality) != kAllowedQuality.end() ? quality
                                                                                                      : 55;
}

Expected<Config> parse_toml(std::string_view text) { return parse_document(text); }

std::string toml_basic_string(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Expected<std::string> to_toml(const Config& c) {
  auto check = [](std::string_view key, std::string_view value) -> Expected<void> {
    if (!common::is_valid_utf8(value)) return unexpected(Error("value of `" + std::string(key) + "` is not valid UTF-8"));
    return {};
  };
  if (auto ok = check("token", c.token); !ok) return unexpected(ok.error());
  if (c.relay_url) {
    if (auto ok = check("relay_url", *c.relay_url); !ok) return unexpected(ok.error());
  }
  for (const auto& url : c.relay_urls) {
    if (auto ok = check("relay_urls", url); !ok) return unexpected(ok.error());
  }
  if (c.preferred_terminal) {
    if (auto ok = check("preferred_terminal", *c.preferred_terminal); !ok) return unexpected(ok.error());
  }

  auto boolean = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  out += "port = " + std::to_string(c.port) + "\n";
  out += "token = " + toml_basic_string(c.token) + "\n";
  out += "capture_fps = " + std::to_string(c.capture_fps) + "\n";
  out += "jpeg_quality = " + std::to_string(c.jpeg_quality) + "\n";
  out += std::string("use_tls = ") + boolean(c.use_tls) + "\n";
  if (c.relay_url) out += "relay_url = " + toml_basic_string(*c.relay_url) + "\n";
  if (c.relay_urls.size() < 2) {
    out += "relay_urls = [";
    if (!c.relay_urls.empty()) out += toml_basic_string(c.relay_urls.front());
    out += "]\n";
  } else {
    out += "relay_urls = [\n";
    for (const auto& url : c.relay_urls) out += "    " + toml_basic_string(url) + ",\n";
    out += "]\n";
  }
  out += std::string("enable_official_nat = ") + boolean(c.enable_official_nat) + "\n";
  if (c.preferred_terminal) out += "preferred_terminal = " + toml_basic_string(*c.preferred_terminal) + "\n";
  return out;
}

namespace {

// Serialises the read-modify-write sequences of the single-key rewrites within the process.
std::mutex& rewrite_mutex() {
  static std::mutex m;
  return m;
}

// `text` with the first line of `key` replaced by "key = value" and later lines of it dropped, or the line
// added (before the first table header) when there is none. An absent value removes every line of the key.
std::string rewrite_key_lines(std::string_view current, std::string_view key, const std::optional<std::string>& value) {
  std::vector<std::string> lines = split_lines(current);
  const std::string new_line = value ? std::string(key) + " = " + *value : std::string();
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  bool found = false;
  for (auto& line : lines) {
    if (!is_key_line(line, key)) {
      out.push_back(std::move(line));
      continue;
    }
    if (value && !found) out.push_back(new_line);
    found = true;
  }
  if (value && !found) {
    // Keys after a table header would belong to that table: a new key goes before the first header.
    const auto header = first_table_header_line(current);
    if (header && *header < out.size()) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(*header), new_line);
    } else {
      out.push_back(new_line);
    }
  }

  std::string text;
  for (const auto& line : out) {
    text += line;
    text += '\n';
  }
  return text;
}

// The running settings of `file` with the key rewritten as in the file, so that what is written back after
// the file has gone holds every change made since the start.
void keep_running_settings_current(const fs::path& file, std::string_view key, const std::optional<std::string>& value) {
  auto& r = running_settings();
  std::lock_guard lock(r.mutex);
  if (!r.config || r.file != file.lexically_normal()) return;
  auto text = to_toml(*r.config);
  if (!text) return;
  auto changed = parse_toml(rewrite_key_lines(*text, key, value));
  if (changed) r.config = std::move(*changed);
}

// Replaces the first line of `key` with "key = value" and drops later lines of it; appends the line (before
// the first table header) when there is none. An absent value removes every line of the key.
Expected<void> rewrite_config_key(const fs::path& folder, std::string_view key, std::optional<std::string> value) {
  std::lock_guard lock(rewrite_mutex());
  const fs::path file = folder / kConfigFileName;
  auto read = read_utf8_settings(file);
  if (!read) return unexpected(std::move(read).error());
  std::string current;
  if (*read) {
    current = std::move(**read);
  } else {
    // No file. Removing a key from nothing changes nothing. A lone key would make a file that does not load,
    // and a new record a new token the agent does not serve with: write the settings it runs with, and the
    // files that belong with them (the folder may have gone as a whole).
    if (!value) return {};
    const auto running = running_settings_for(file);
    if (!running) {
      return unexpected(Error("the settings file " + quoted_path(file) +
                              " is missing and no running agent's settings are known to write in its place"));
    }
    auto text = to_toml(*running);
    if (!text) return unexpected(text.error());
    current = std::move(*text);
    config_log()->warn("The settings file {} was missing; writing the settings the agent runs with again",
                       quoted_path(file));
    if (const auto beside = write_back_beside(file)) {
      if (auto written = beside(folder); !written) return unexpected(std::move(written).error());
    }
  }

  if (auto written = write_text(file, rewrite_key_lines(current, key, value)); !written) return written;
  keep_running_settings_current(file, key, value);
  return {};
}

}  // namespace

void set_running_settings(const fs::path& file, std::optional<Config> config) {
  auto& r = running_settings();
  std::lock_guard lock(r.mutex);
  r.file = file.lexically_normal();
  r.config = std::move(config);
}

void update_running_settings(const fs::path& file, const std::function<void(Config&)>& change) {
  auto& r = running_settings();
  std::lock_guard lock(r.mutex);
  if (r.config && r.file == file.lexically_normal()) change(*r.config);
}

void write_back_with_running_settings(std::function<Expected<void>(const fs::path& folder)> write) {
  auto& r = running_settings();
  std::lock_guard lock(r.mutex);
  r.write_back_beside = std::move(write);
}

Expected<void> set_config_string(const fs::path& folder, std::string_view key, std::optional<std::string_view> value) {
  const std::string_view raw = value.value_or(std::string_view());
  if (!common::is_valid_utf8(raw)) return unexpected(Error("value is not valid UTF-8"));
  const std::string_view trimmed = common::trim_unicode_space(raw);
  if (trimmed.find_first_of("\"\\\n") != std::string_view::npos) return unexpected(Error(kNotAllowedInBasicString));
  if (const auto limit = value_length_limit(key); limit && trimmed.size() > *limit) {
    return unexpected(Error("value of `" + std::string(key) + "` is " + std::to_string(trimmed.size()) +
                            " bytes long (at most " + std::to_string(*limit) + ")"));
  }
  if (trimmed.empty()) return rewrite_config_key(folder, key, std::nullopt);
  return rewrite_config_key(folder, key, toml_basic_string(trimmed));
}

Expected<void> set_config_bool(const fs::path& folder, std::string_view key, bool value) {
  return rewrite_config_key(folder, key, std::string(value ? "true" : "false"));
}

Expected<void> set_preferred_terminal(std::optional<std::string_view> value) {
  auto folder = config_dir();
  if (!folder) return unexpected(Error("no config dir"));
  return set_config_string(*folder, "preferred_terminal", value);
}

std::optional<std::string> preferred_terminal_setting() {
  auto folder = config_dir();
  if (!folder) return std::nullopt;
  // Read only: a file that is not there (an editor between deleting and writing it) is no reason to make one.
  auto read = read_config_file(*folder / kConfigFileName);
  if (!read || !*read) return std::nullopt;
  return (*read)->effective_preferred_terminal();
}

std::optional<std::string> read_last_terminal() {
  auto folder = config_dir();
  if (!folder) return std::nullopt;
  auto text = read_utf8_file(*folder / kLastTerminalFileName);
  if (!text) return std::nullopt;
  const std::string_view trimmed = common::trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void record_last_terminal(std::string_view name) {
  auto folder = config_dir();
  if (!folder) return;
  (void)create_folders(*folder);
  if (auto written = write_text(*folder / kLastTerminalFileName, name); !written) {
    config_log()->warn("failed to record last-used terminal: {}", written.error());
  }
}

std::optional<std::size_t> value_length_limit(std::string_view key) {
  if (key == "token") return kMaxTokenBytes;
  if (key == "relay_url" || key == "relay_urls") return kMaxRelayUrlBytes;
  if (key == "preferred_terminal") return kMaxTerminalNameBytes;
  return std::nullopt;
}

std::optional<fs::path> user_config_dir() {
  {
    std::lock_guard lock(lookup_mutex());
    if (lookup_override()) return lookup_override()();
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
}

void set_user_config_dir_lookup(std::function<std::optional<fs::path>()> lookup) {
  std::lock_guard lock(lookup_mutex());
  lookup_override() = std::move(lookup);
}

std::optional<fs::path> desktop_user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<fs::path> default_config_dir() {
  auto base = user_config_dir();
  if (!base) return std::nullopt;
  return *base / kConfigFolderName;
}

Expected<fs::path> config_dir() {
  if (const char* dir = std::getenv("TARVO_CONFIG_DIR"); dir && *dir) return fs::path(dir);
  if (auto folder = default_config_dir()) return *folder;
  // Never a folder relative to wherever the agent happens to start: its token and identity would change
  // with the current folder.
  Error why = Error("no user configuration folder");
  if (auto home = home_folder(); !home) why = std::move(home).error();
  return unexpected(std::move(why).context(
      "cannot find the settings folder (set HOME to your home folder, or TARVO_CONFIG_DIR to the settings folder)"));
}

}  // namespace config

}  // namespace korvel::core
