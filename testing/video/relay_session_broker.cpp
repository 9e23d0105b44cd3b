#include "testing/video/relay_session_broker.hpp"

#include <atomic>

namespace tarvo::testing {

struct RelaySessionBroker::Ends {
  std::atomic<int> publisher{0};
  std::atomic<int> viewer{0};
};

RelaySessionBroker::RelaySessionBroker(FakeSignalRelay& relay) : relay_(relay), ends_(std::make_shared<Ends>()) {}

void RelaySessionBroker::attachPublisher(int connection) {
  ends_->publisher = connection;
  relay_.editScript(connection, [this](RelayScript& script) {
    script.onMessage = [relay = &relay_, ends = ends_](const Json& message) {
      const std::string type = message.value("type", "");
      if ((type == "offer" || type == "candidate") && ends->viewer != 0) relay->send(ends->viewer, message);
      return std::vector<Json>{};
    };
  });
}

void RelaySessionBroker::attachViewer(int connection) {
  ends_->viewer = connection;
  relay_.editScript(connection, [this](RelayScript& script) {
    script.onMessage = [relay = &relay_, ends = ends_](const Json& message) {
      const std::string type = message.value("type", "");
      if ((type == "answer" || type == "candidate") && ends->publisher != 0) relay->send(ends->publisher, message);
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
  paired["ice_servers"] = Json::array();
  relay_.send(ends_->publisher, paired);
}

}  // namespace tarvo::testing
