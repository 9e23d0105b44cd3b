#pragma once

// Birthday mode for NATs that map every local socket on its own: many extra sockets beside the
// negotiation socket, each with its public address learnt by STUN and offered to the app, all listening
// for the app's punch; the first that hears it becomes the socket of the direct path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel-agent/p2p/p2p_candidates.hpp"
#include "korvel-agent/p2p/p2p_transport.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/channel.hpp"
#include "korvel-agent/runtime/clock.hpp"

namespace korvel::p2p {

inline constexpr char kBirthdayEnv[] = "TARVO_P2P_BIRTHDAY_N";
inline constexpr std::uint8_t kBirthdayDefault = 48;
inline constexpr std::uint8_t kBirthdayMax = 128;

// `TARVO_P2P_BIRTHDAY_N` as set (none when unset or not valid UTF-8).
std::optional<std::string> birthday_setting_from_env();

// The number of extra sockets to open: 0 for a cone NAT; otherwise the setting (an unsigned decimal with
// at most one leading "+", nothing around it), at most 128, or 48 when it is absent or not such a number.
std::uint8_t birthday_socket_budget(NatType nat, const std::optional<std::string>& setting);

// Opens up to `budget` extra sockets with `bind` (stopping at the first bind failure) and asks `server`
// for each one's public address, all at once. Learnt addresses join `candidates`; returns the sockets
// whose query task ended normally, in the order they were opened.
core::Awaitable<std::vector<std::shared_ptr<DatagramSocket>>> prepare_birthday_sockets(
    std::uint8_t budget, NatType nat, const SocketBinder& bind, SocketAddr server, core::Executor executor,
    std::shared_ptr<core::Clock> clock, std::vector<SocketAddr>& candidates);

// An extra socket that heard the app, and the app's address.
using PunchWinner = std::pair<std::shared_ptr<DatagramSocket>, SocketAddr>;

// Listens on an extra socket for up to 20 s: a PUNCH with the right id is answered with a PUNCH_ACK and
// wins, a PUNCH_ACK with the right id wins at once; everything else is ignored. None on time-out or a
// receive error.
core::Awaitable<std::optional<PunchWinner>> wait_punch_on_socket(std::shared_ptr<DatagramSocket> socket, PunchId id,
                                                                std::shared_ptr<core::Clock> clock);

// One listener task per socket, each sending its winner on the returned channel (capacity: the number of
// sockets, at least 1). The tasks are left to end by themselves.
core::Receiver<PunchWinner> start_punch_listeners(const core::Executor& executor, std::shared_ptr<core::Clock> clock,
                                                  std::vector<std::shared_ptr<DatagramSocket>> sockets, PunchId id);

}  // namespace korvel::p2p
