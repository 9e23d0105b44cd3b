// A relay's texts as the tunnel handles them: any text reaches a log line as one bounded line without control
// characters, any token goes into the register message as a JSON string that reads back as itself, and the
// "type" read from a text is the one a full parse finds, unless the text is nested too deep.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "korvel-agent/tunnel/relay_leg.hpp"

namespace {

// How deep the objects and arrays of a parsed value nest.
std::size_t nesting(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, nesting(item));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string line = tunnel::relay_text_for_log(text);
  if (line.size() > 4 * tunnel::kRelayTextLogBytes + 3) std::abort();
  for (const unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }

  const std::string message = tunnel::register_message("token", text);
  const auto json = nlohmann::json::parse(message, nullptr, false);
  if (!json.is_object() || json.size() != 2 || json.value("type", "") != "register") std::abort();
  if (!json["token"].is_string()) std::abort();
  if (korvel::common::is_valid_utf8(text) && json["token"].get<std::string>() != text) std::abort();

  const auto type = tunnel::relay_text_member(text, "type");
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::optional<std::string> expected;
  if (!parsed.is_discarded() && parsed.is_object() && nesting(parsed) <= tunnel::kMaxRelayJsonDepth) {
    if (const auto it = parsed.find("type"); it != parsed.end() && it->is_string()) expected = it->get<std::string>();
  }
  if (type != expected) std::abort();
  return 0;
}
