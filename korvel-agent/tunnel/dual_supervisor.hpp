#pragma once

// The slot rules of the dual relay supervisor (TunnelClient::run_dual_supervisor): which URLs the two
// bootstrap legs and the standby slots get.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvel::core::tunnel {

// At most two URLs: `preferred`, then the candidates in order, without empty strings and exact repeats.
std::vector<std::string> bootstrap_targets(const std::vector<std::string>& candidates,
                                           const std::optional<std::string>& preferred);

// The new standby slot list, exactly `slot_count` entries ("" parks a slot): a slot whose leg is alive keeps
// its URL while its host is among `new_standbys`; the remaining new standbys fill the empty slots in order,
// skipping hosts already present.
std::vector<std::string> standby_slot_targets(const std::vector<std::string>& current, const std::vector<bool>& alive,
                                              const std::vector<std::string>& new_standbys, std::size_t slot_count);

}  // namespace korvel::core::tunnel
