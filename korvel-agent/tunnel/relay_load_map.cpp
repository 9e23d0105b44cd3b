#include "korvel-agent/tunnel/relay_load_map.hpp"

#include <nlohmann/json.hpp>

namespace korvel::core::tunnel {

std::optional<RelayLoadMap> parse_relay_map(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto relays = doc.find("relays");
  if (relays == doc.end() || !relays->is_array()) return std::nullopt;
  RelayLoadMap load;
  for (const auto& relay : *relays) {
    if (!relay.is_object()) return std::nullopt;
    const auto url = relay.find("url");
    if (url == relay.end() || !url->is_string()) return std::nullopt;
    std::string state = "normal";
    const auto healthy = relay.find("healthy");
    const auto load_info = relay.find("load");
    if (healthy != relay.end() && healthy->is_boolean() && !healthy->get<bool>()) {
      state = "full";
    } else if (load_info != relay.end() && load_info->is_object()) {
      if (const auto s = load_info->find("state"); s != load_info->end() && s->is_string()) state = s->get<std::string>();
    }
    load.insert_or_assign(url->get<std::string>(), std::move(state));
  }
  return load;
}

}  // namespace korvel::core::tunnel
