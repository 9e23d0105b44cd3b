#pragma once

// Plays the relay's part in a session between a publisher's connection and a viewer's on one fake relay:
// it pairs both, and hands the session messages over (the offer and the publisher's candidates to the
// viewer; the answer, the viewer's candidates and its ICE restart requests to the publisher). When the
// publisher's connection closes, the viewer hears `peer_left`, and the other way round.

#include <memory>
#include <string>

#include "tarvo_video_next/foundation/json.hpp"
#include "testing/video/fake_signal_relay.hpp"

namespace tarvo::testing {

class RelaySessionBroker {
 public:
  explicit RelaySessionBroker(FakeSignalRelay& relay);

  // The relay's connection ids (1 for the first accepted) of the two sides.
  void attachPublisher(int connection);
  void attachViewer(int connection);

  // Sends "paired" to the publisher and, once attached, the viewer: session "sess-1", the generation, route
  // epoch 1, the rights.
  void pair(const std::string& mode, const Json& scopes, int generation = 1);
  // Holds the publisher's offer until its first candidate has been handed over (candidates come early).
  void holdOfferForCandidates(bool hold);
  // The "ice_servers" of the next "paired" (none by default).
  void setIceServers(Json servers) { iceServers_ = std::move(servers); }

  struct Ends;

 private:
  FakeSignalRelay& relay_;
  std::shared_ptr<Ends> ends_;
  Json iceServers_ = Json::array();
};

}  // namespace tarvo::testing
