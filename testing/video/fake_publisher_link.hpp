#pragma once

// The publisher's signalling links as its tests see them: a link that records what the publisher sent,
// tracked and closed, and an opener that records each opening and lets it succeed, fail or wait.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "testing/video/event_loop.hpp"

namespace tarvo::testing {

// One connection as the publisher sees it: what it sent, tracked and closed.
class FakeLink : public PublisherSignalLink {
 public:
  void send(Json message, std::optional<std::string> sessionId) override {
    sent.push_back(std::move(message));
    sentSessionIds.push_back(std::move(sessionId));
  }
  void trackSession(SessionLease lease) override { tracked.push_back(lease.sessionId); }
  void untrackSession(const std::string& id) override { untracked.push_back(id); }
  std::optional<std::string> sessionId() const override { return session; }
  void setSessionId(std::optional<std::string> id) override { session = std::move(id); }
  Task<void> close() override {
    ++closes;
    co_return;
  }

  std::vector<Json> sent;
  std::vector<std::optional<std::string>> sentSessionIds;
  std::vector<std::string> tracked;
  std::vector<std::string> untracked;
  std::optional<std::string> session;
  int closes = 0;
};

// One opening the publisher asked for.
struct Attempt {
  LinkOpenRequest request;
  Duration at{};  // virtual time since the fixture began
  Completion<std::shared_ptr<PublisherSignalLink>> outcome;
  std::shared_ptr<FakeLink> link;

  // Hands a message to the publisher as this attempt's link would, and waits until it is handled.
  void deliver(std::string_view text) { runNow(request.onMessage(parseJson(text))); }
  // Hands a message over and lets its handling run on (it may wait for the event loop).
  Task<void> handle(std::string_view text) { return request.onMessage(parseJson(text)); }
  void closed() { request.onClosed(); }
};

enum class OpenMode { succeed, fail, hold };

class FakeOpener {
 public:
  explicit FakeOpener(const VirtualTime& time) : time_(time), start_(time.monotonic()) {}

  LinkOpener opener() {
    return [this](LinkOpenRequest request) { return open(std::move(request)); };
  }
  OpenMode mode = OpenMode::succeed;
  std::string failure = "relay unreachable";
  std::vector<std::shared_ptr<Attempt>> attempts;

  std::vector<std::shared_ptr<Attempt>> to(const std::string& endpoint) const {
    std::vector<std::shared_ptr<Attempt>> out;
    for (const auto& a : attempts) {
      if (a->request.endpoint == endpoint) out.push_back(a);
    }
    return out;
  }
  std::shared_ptr<Attempt> last(const std::string& endpoint) const { return to(endpoint).back(); }

  static void succeed(Attempt& a) {
    a.link = std::make_shared<FakeLink>();
    a.outcome.set(a.link);
  }

 private:
  Task<std::shared_ptr<PublisherSignalLink>> open(LinkOpenRequest request) {
    auto attempt = std::make_shared<Attempt>();
    attempt->request = std::move(request);
    attempt->at = std::chrono::duration_cast<Duration>(time_.monotonic() - start_);
    attempts.push_back(attempt);
    if (mode == OpenMode::succeed) succeed(*attempt);
    if (mode == OpenMode::fail) attempt->outcome.fail(std::make_exception_ptr(TransportException(failure)));
    auto link = co_await attempt->outcome;
    co_return link;
  }

  const VirtualTime& time_;
  MonoTime start_;
};

}  // namespace tarvo::testing
