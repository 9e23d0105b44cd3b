#include "tarvo_video_next/rtc/peer_connection.hpp"

namespace tarvo {

const char* toString(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::initial:
      return "new";
    case PeerConnectionState::connecting:
      return "connecting";
    case PeerConnectionState::connected:
      return "connected";
    case PeerConnectionState::disconnected:
      return "disconnected";
    case PeerConnectionState::failed:
      return "failed";
    case PeerConnectionState::closed:
      return "closed";
  }
  return "new";
}

}  // namespace tarvo
