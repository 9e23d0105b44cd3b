#include "testing/video/relay_session_broker.hpp"

#include <atomic>
#include <optional>

namespace tarvo::testing {

struct RelaySessionBroker::Ends {
  std::atomic<int> publisher{0};
  std::atomic<int> viewer{0};
  std::atomic<bool> holdOffer{false};
  std::optional<Json> heldOffer;  // the relay's thread only
};

RelaySessionBroker::RelaySessionBroker(FakeSignalRelay& relay) : relay_(relay), ends_(std::make_shared<Ends>()) {}

void RelaySessionBroker::attachPublisher(int connection) {
  ends_->publisher = connection;
  relay_.editScript(connection, [this, connection](RelayScript& script) {
    script.onMessage = [relay = &relay_, ends = ends_](const Json& message) {
      const std::string type = message.value("type", "");
      if ((type != "offer" && type != "candidate") || ends->viewer == 0) return std::vector<Json>{};
      if (type == "offer" && ends->holdOffer) {
        ends->heldOffer = message;
        return std::vector<Json>{};
      }
      relay->send(ends->viewer, message);
      if (type == "candidate" && ends->heldOffer) {
        relay->send(ends->viewer, *ends->heldOffer);
        ends->heldOffer.reset();
      }
      return std::vector<Json>{};
    };
    script.onClosed = [relay = &relay_, ends = ends_, connection] {
      if (ends->publisher != connection || ends->viewer == 0) return;
      relay->send(ends->viewer, Json{{"type", "peer_left"}});
    };
  });
}

void RelaySessionBroker::holdOfferForCandidates(bool hold) { ends_->holdOffer = hold; }

void RelaySessionBroker::attachViewer(int connection) {
  ends_->viewer = connection;
  relay_.editScript(connection, [this, connection](RelayScript& script) {
    script.onClosed = [relay = &relay_, ends = ends_, connection] {
      if (ends->viewer != connection || ends->publisher == 0) return;
      relay->send(ends->publisher, Json{{"type", "peer_left"}});
    };
    script.onMessage = [relay = &relay_, ends = ends_](const Json& message) {
      const std::string type = message.value("type", "");
      if ((type == "answer" || type == "candidate" || type == "ice_restart") && ends->publisher != 0) {
        relay->send(ends->publisher, message);
      }
      return std::vector<Json>{};
    };
  });
}

void RelaySessionBroker::pair(const std::string& mode, const Json& scopes, int generation) {
  Json paired = Json::object();
  paired["type"] = "paired";
  paired["session_id"] = "sess-1";
  paired["generation"] = generation;
  paired["route_epoch"] = 1;
  paired["mode"] = mode;
  paired["scopes"] = scopes;
  paired["peer_id"] = "viewer-1";
  paired["ice_servers"] = iceServers_;
  relay_.send(ends_->publisher, paired);
  if (ends_->viewer != 0) {
    paired["peer_id"] = "agent-1";
    relay_.send(ends_->viewer, paired);
  }
}

}  // namespace tarvo::testing
