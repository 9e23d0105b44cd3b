#include "tarvo_video_next/foundation/json.hpp"

#include <cmath>
#include <limits>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/json_errors.hpp"
#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

namespace {

constexpr std::size_t kMaxDepth = 512;

// Builds the value from the parser's events, so repeated keys can be seen (the DOM parser merges them).
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(DuplicateKeys duplicates) : duplicates_(duplicates) {}

  Json root;
  bool duplicate = false;
  bool tooDeep = false;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    if (stack_.back()->contains(k)) {
      duplicate = true;
      if (duplicates_ == DuplicateKeys::refuse) return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool add(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& v) {
    if (stack_.size() >= kMaxDepth) {
      tooDeep = true;
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  DuplicateKeys duplicates_;
  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

Json parseJson(std::string_view text, DuplicateKeys duplicates) {
  if (!text::isValidUtf8(text)) throw FormatException("Invalid JSON");
  Builder builder(duplicates);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    if (builder.duplicate && duplicates == DuplicateKeys::refuse) throw DuplicateKeyError();
    throw FormatException("Invalid JSON");
  }
  return std::move(builder.root);
}

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace json {

const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool absent(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  return v == nullptr || v->is_null();
}

namespace {
[[noreturn]] void wrongType(std::string_view key, const char* expected) {
  throw TypeError("Invalid type for '" + std::string(key) + "': expected " + expected);
}
}  // namespace

std::string text(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || !v->is_string()) wrongType(key, "text");
  return v->get<std::string>();
}

std::optional<std::string> textOrAbsent(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrongType(key, "text or nothing");
  return v->get<std::string>();
}

std::int64_t truncate(const Json& n) {
  if (n.is_number_integer() && !n.is_number_unsigned()) return n.get<std::int64_t>();
  if (n.is_number_unsigned()) {
    const auto u = n.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  const double d = std::trunc(n.get<double>());
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t number(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || !v->is_number()) wrongType(key, "number");
  return truncate(*v);
}

std::optional<std::int64_t> numberOrAbsent(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) wrongType(key, "number or nothing");
  return truncate(*v);
}

bool isTrue(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace json

}  // namespace tarvo
