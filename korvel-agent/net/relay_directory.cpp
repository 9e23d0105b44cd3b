#include "korvel-agent/net/relay_directory.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>

namespace korvel::core {

namespace {

struct Stripped {
  std::string_view authority;
  std::uint16_t default_port;
};

// The authority after one of the four scheme prefixes, cut at the first "/".
std::optional<Stripped> strip_scheme(std::string_view url) {
  static constexpr std::pair<std::string_view, std::uint16_t> kSchemes[] = {
      {"wss://", 443}, {"ws://", 80}, {"https://", 443}, {"http://", 80}};
  for (const auto& [prefix, port] : kSchemes) {
    if (url.starts_with(prefix)) {
      std::string_view rest = url.substr(prefix.size());
      return Stripped{rest.substr(0, rest.find('/')), port};
    }
  }
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decimal digits as a port; none on overflow.
std::optional<std::uint16_t> parse_port_digits(std::string_view digits) {
  if (digits.empty() || !all_digits(digits)) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string key_or_empty(std::string_view url) { return relay_url_host(url).value_or(std::string()); }

}  // namespace

std::optional<std::string> relay_url_host(std::string_view url) {
  const auto stripped = strip_scheme(url);
  if (!stripped || stripped->authority.empty()) return std::nullopt;
  const std::string_view auth = stripped->authority;
  if (auth.front() == '[') {
    const auto close = auth.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return lower_ascii(auth.substr(1, close - 1));
  }
  const auto colon = auth.rfind(':');
  if (colon != std::string_view::npos && colon != 0 && all_digits(auth.substr(colon + 1))) {
    return lower_ascii(auth.substr(0, colon));
  }
  return lower_ascii(auth);
}

std::optional<std::string> relay_host_port(std::string_view url) {
  const auto stripped = strip_scheme(url);
  if (!stripped || stripped->authority.empty()) return std::nullopt;
  const std::string_view auth = stripped->authority;
  if (auth.front() == '[') {
    const auto close = auth.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = auth.substr(1, close - 1);
    const std::string_view after = auth.substr(close + 1);
    std::uint16_t port = stripped->default_port;
    if (!after.empty()) {
      if (after.front() != ':' || after.size() < 2) return std::nullopt;
      std::string_view text = after.substr(1);
      if (text.front() == '+') text.remove_prefix(1);
      const auto parsed = parse_port_digits(text);
      if (!parsed) return std::nullopt;
      port = *parsed;
    }
    return "[" + std::string(inside) + "]:" + std::to_string(port);
  }
  const auto colon = auth.rfind(':');
  if (colon != std::string_view::npos && colon != 0 && all_digits(auth.substr(colon + 1))) {
    const auto port = parse_port_digits(auth.substr(colon + 1));  // none when empty or too large
    if (!port) return std::nullopt;
    return std::string(auth.substr(0, colon)) + ":" + std::to_string(*port);
  }
  return std::string(auth) + ":" + std::to_string(stripped->default_port);
}

std::string relay_endpoint_key(std::string_view url) { return key_or_empty(url); }

std::optional<std::string> normalize_probe_url(std::string_view url) {
  const auto address = relay_host_port(url);
  if (!address) return std::nullopt;
  std::string_view host;
  if (address->front() == '[') {
    host = std::string_view(*address).substr(0, address->find(']') + 1);
  } else {
    host = std::string_view(*address).substr(0, address->find(':'));
  }
  if (host.empty()) return std::nullopt;
  return "wss://" + std::string(host) + "/";
}

DualChoice dual_from_ordered(const std::vector<std::string>& ordered) {
  DualChoice out;
  if (ordered.empty()) return out;
  out.primary = ordered.front();
  const std::string primary_host = key_or_empty(ordered.front());
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    if (key_or_empty(ordered[i]) != primary_host) {
      out.backup = ordered[i];
      break;
    }
  }
  return out;
}

DualChoice qr_primary_and_backup(const std::vector<std::string>& ordered) { return dual_from_ordered(ordered); }

DualPlan recompute_dual_pair(const std::optional<std::string>& current_primary,
                             const std::vector<std::string>& previous_standbys, std::size_t standby_limit,
                             const std::vector<std::string>& ordered) {
  DualPlan plan;
  if (ordered.empty()) return plan;

  std::vector<std::string> keys;
  keys.reserve(ordered.size());
  for (const auto& url : ordered) keys.push_back(key_or_empty(url));

  std::size_t primary_index = 0;
  if (current_primary) {
    const std::string wanted = key_or_empty(*current_primary);
    const auto it = std::find(keys.begin(), keys.end(), wanted);
    if (it != keys.end()) primary_index = static_cast<std::size_t>(it - keys.begin());
  }
  const std::string primary_host = keys[primary_index];

  std::set<std::string> used;
  for (const auto& previous : previous_standbys) {
    if (plan.standby.size() >= standby_limit) break;
    const auto host = relay_url_host(previous);
    if (!host || host->empty() || *host == primary_host || used.contains(*host)) continue;
    const auto it = std::find(keys.begin(), keys.end(), *host);
    if (it == keys.end()) continue;
    plan.standby.push_back(ordered[static_cast<std::size_t>(it - keys.begin())]);
    used.insert(*host);
  }
  for (std::size_t i = 0; i < ordered.size() && plan.standby.size() < standby_limit; ++i) {
    if (keys[i] == primary_host || used.contains(keys[i])) continue;
    plan.standby.push_back(ordered[i]);
    used.insert(keys[i]);
  }

  plan.primary.push_back(ordered[primary_index]);
  std::set<std::string> listed{primary_host};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (keys[i] == primary_host || used.contains(keys[i]) || listed.contains(keys[i])) continue;
    plan.primary.push_back(ordered[i]);
    listed.insert(keys[i]);
  }
  return plan;
}

std::vector<std::string> order_by_score(const std::vector<std::string>& urls,
                                        const std::vector<std::optional<std::uint64_t>>& rtt_ms,
                                        const RelayLoadMap& load) {
  struct Entry {
    std::optional<std::uint64_t> score;
    std::size_t index;
  };
  std::vector<Entry> entries;
  entries.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    std::optional<std::uint64_t> score;
    if (i < rtt_ms.size() && rtt_ms[i]) {
      std::uint64_t penalty = 0;
      if (const auto it = load.find(urls[i]); it != load.end()) {
        if (it->second == "busy") penalty = kBusyPenaltyMs;
        if (it->second == "full") penalty = kFullPenaltyMs;
      }
      const std::uint64_t rtt = *rtt_ms[i];
      score = rtt > std::numeric_limits<std::uint64_t>::max() - penalty ? std::numeric_limits<std::uint64_t>::max()
                                                                        : rtt + penalty;
    }
    entries.push_back({score, i});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.score.has_value() != b.score.has_value()) return a.score.has_value();
    return a.score.has_value() && *a.score < *b.score;
  });
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const auto& e : entries) out.push_back(urls[e.index]);
  return out;
}

}  // namespace korvel::core
