#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "korvel-agent/tunnel/relay_leg.hpp"

namespace korvel::core::tunnel {

std::string register_message(std::string_view member, std::string_view value) {
  const std::string quoted =
      nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "{\"type\":\"register\",\"" + std::string(member) + "\":" + quoted + "}";
}

bool is_media_frame(ByteView frame) { return frame.size() >= 2 && frame[0] == 2 && (frame[1] == 0x90 || frame[1] == 0x93); }

namespace {

// Reads one string member of a JSON object text as the parser walks it, building nothing else: a relay's
// text costs no more memory than its own size, and one nested deeper than `kMaxRelayJsonDepth` is refused
// where the depth is passed.
class MemberReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MemberReader(std::string_view name) : name_(name) {}
  const std::optional<std::string>& found() const { return found_; }
  bool top_is_object() const { return top_is_object_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    if (depth_ == 1 && at_name_) found_ = std::move(s);
    at_name_ = false;
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    at_name_ = depth_ == 1 && k == name_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A later member of the name that is not a string replaces an earlier one, as in a parsed object.
  bool value() {
    if (depth_ == 1 && at_name_) found_.reset();
    at_name_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    if (depth_ == 1 && at_name_) found_.reset();
    at_name_ = false;
    return ++depth_ <= kMaxRelayJsonDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::string_view name_;
  std::size_t depth_ = 0;
  bool at_name_ = false;
  bool top_is_object_ = false;
  std::optional<std::string> found_;
};

}  // namespace

std::optional<std::string> relay_text_member(std::string_view text, std::string_view name) {
  MemberReader reader(name);
  const bool whole = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false);
  if (!whole || !reader.top_is_object()) return std::nullopt;
  return reader.found();
}

std::string relay_text_for_log(std::string_view text) {
  common::LogTextStyle style;
  style.quoted = false;
  style.max_bytes = kRelayTextLogBytes;
  return common::log_text(text, style);
}

}  // namespace korvel::core::tunnel
