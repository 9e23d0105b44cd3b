#pragma once

// The inbound message handlers of an authenticated session, one per client message, and the small helpers
// only they use: key names, modifier names, the tab push, the terminal launch and the host label.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/session/session.hpp"
#include "korvel-agent/wire/discovery.hpp"

namespace korvel::core {

class Server;

// Size caps of the handlers.
inline constexpr std::size_t kMaxKeyBytes = 64;
inline constexpr std::size_t kMaxPasteBytes = 262144;
inline constexpr std::size_t kMaxUnlockSecretBytes = 1024;
inline constexpr std::size_t kMaxPreferredTerminalChars = 64;
inline constexpr std::size_t kMaxConnectFailureBytes = 200;
// A logs reply whose ring snapshot is this long or longer is marked truncated.
inline constexpr std::size_t kAgentLogsTruncatedBytes = 524288;

// Installs the handler of every client message into `table`.
void install_message_handlers(HandlerTable& table);

// The X11 keysym of a key name ("Return", "F5", "space", ...) or of a one-character text (its code point);
// 0, with a warn line, for anything else.
std::uint32_t parse_key_to_keycode(std::string_view key);
// Shift, control and option from their names (any case); other names are logged and skipped.
KeyModifiers parse_modifiers(const std::vector<std::string>& names);

// Lists the window's tabs and queues `WindowTabs` when there is at least one; a listing error is dropped.
// The caller holds the platform lock.
Awaitable<void> push_window_tabs_if_any(Session& session, Platform& platform, std::uint64_t window_id);

// The host label of the logs reply: the host name's letters, digits, "-", "." and "_", at most 32 of them;
// "device" when none are left. Computed once per process.
const std::string& local_host_label();
// The same derivation from a host name.
std::string host_label_from(std::string_view host_name);

// Starts the terminal launch on the blocking pool without waiting for it. At most one launch runs in the
// whole agent; a request while one runs is logged and ignored.
void start_terminal_launch(std::shared_ptr<Server> server);
// Whether a terminal launch is running.
bool terminal_launch_in_flight();

// Whether a preferred-terminal name may be saved: no control characters, and no leading "-" (the name
// becomes an argument of the program that opens applications).
bool acceptable_terminal_name(std::string_view name);

// `text` with every occurrence of `secret` replaced by "***"; a secret too short to be told apart from
// ordinary words, when it occurs, replaces the whole text by `kSecretWithheld`.
std::string mask_secret(std::string text, std::string_view secret);
inline constexpr std::string_view kSecretWithheld = "details withheld";

}  // namespace korvel::core
