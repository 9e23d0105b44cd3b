#pragma once

// A scripted native runner for the publisher's desktop methods. Each method answers with a value, fails with
// a code, waits first (on the given timers), or hangs for ever; every call is logged with its argument.
// Out of the box it answers as a Mac with both permissions granted and one 1920x1080 main display would.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/publisher/desktop_channel.hpp"

namespace tarvo::testing {

class FakeDesktopChannel : public DesktopChannel {
 public:
  struct Answer {
    Json value;                            // the result; null stands for none
    std::optional<std::string> errorCode;  // fails with DesktopChannelError(code) instead
    Duration latency{0};                   // waits this long first (needs timers)
    bool hang = false;                     // never answers

    static Answer of(Json value, Duration latency = Duration{0});
    static Answer failing(std::string code);
    static Answer hanging();
  };
  struct Call {
    std::string method;
    Json argument;  // null when the method takes none
  };

  // Without timers every answer comes at once.
  explicit FakeDesktopChannel(TimerSource* timers = nullptr);

  // How `method` answers from now on ("target" covers both forms); `answerNext` queues one answer that goes
  // before it.
  void answer(const std::string& method, Answer answer);
  void answerNext(const std::string& method, Answer answer);

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<Call> callsOf(const std::string& method) const;
  // The status records received so far, parsed.
  std::vector<Json> statusRecords() const;
  // Hears every call as it is made.
  void setCallListener(std::function<void(const Call&)> listener) { listener_ = std::move(listener); }

  Task<std::optional<Json>> permissions() override;
  Task<void> requestPermissions() override;
  Task<void> status(std::string recordJson) override;
  Task<Json> defaultTarget() override;
  Task<Json> target(Json selection) override;
  Task<void> releaseAll() override;
  Task<void> input(Json action) override;
  Task<std::optional<std::string>> clipboardRead() override;
  Task<void> clipboardWrite(std::string text) override;
  Task<std::string> windowState(std::string rawId) override;
  Task<std::string> mainDisplayId() override;
  Task<Json> windowsList() override;

 private:
  Task<Json> respond(std::string method, Json argument);

  TimerSource* timers_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::deque<Answer>> next_;
  std::vector<Call> calls_;
  std::function<void(const Call&)> listener_;
};

}  // namespace tarvo::testing
