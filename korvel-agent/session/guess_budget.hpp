#pragma once

// One budget for the token checks of every client that is not the paired app, whatever its source: `kBurst`
// at once, then one each `kInterval`, served in the order the attempts came. The limits per source hold each
// address and network to its own slow schedule; this holds the sum of them, so that guesses spread over many
// networks get no more wrong-token answers than a few a second in all. The paired app (known by its key) never
// takes a turn here. An attempt takes its turn before its token is checked, so a wait says nothing about the
// token; an attempt that had the right token gives its turn back.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "korvel-agent/runtime/clock.hpp"

namespace korvel::core {

class GuessBudget {
 public:
  static constexpr Duration kInterval = std::chrono::milliseconds(250);
  static constexpr std::size_t kBurst = 4;

  // The most token checks the budget serves within `elapsed`.
  static std::size_t allowance(Duration elapsed);

  struct State;

  // An attempt's place in the line; it leaves when served, or when the place is destroyed.
  class Place {
   public:
    Place() = default;
    ~Place();
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    friend class GuessBudget;
    void leave();
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  GuessBudget();
  ~GuessBudget();
  GuessBudget(const GuessBudget&) = delete;
  GuessBudget& operator=(const GuessBudget&) = delete;

  // A place at the end of the line.
  Place join();
  // Serves `place` at `now` when it is first in the line and the budget has a turn: none (the place is used
  // up). Otherwise the time at which to ask again.
  std::optional<TimePoint> claim(Place& place, TimePoint now);
  // Gives back the turn of a served attempt that had the right token.
  void refund();

  // Attempts in the line, and turns taken so far (those given back not counted).
  std::size_t waiting() const;
  std::uint64_t served() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvel::core
