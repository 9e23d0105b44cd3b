#pragma once

// The relay's ICE server lists: entries {urls, username?, credential?}, as `paired`, `auth_ok` and
// `ice_servers` carry them, read into `IceServer` values and written as the server addresses the WebRTC
// stack takes. Credentials stay out of every error text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/rtc/peer_connection.hpp"

namespace tarvo {

// The entries of `list` that read: `urls` a text or a list of texts (at least one), `username` and
// `credential` texts when present. Anything else, and a value that is not a list, gives fewer entries.
std::vector<IceServer> readIceServers(const Json& list);

// The servers in the stack's own form: the first STUN server as "stun://host:port"; every TURN server as
// "turn://user:password@host:port" or "turns://...", user and password percent-encoded, with its
// "?transport=" kept. URLs of another scheme or with a host that does not read are left out.
struct IceServerAddresses {
  std::optional<std::string> stun;
  std::vector<std::string> turn;
};
IceServerAddresses iceServerAddresses(const std::vector<IceServer>& servers);

// `text` with the user information of every "scheme://user:password@host" in it replaced by "***", so that
// ICE server addresses can be logged: "turn://***@turn.example:3478?transport=udp".
std::string withoutUriCredentials(std::string_view text);

}  // namespace tarvo
