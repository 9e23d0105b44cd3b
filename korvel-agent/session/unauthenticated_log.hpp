#pragma once

// The log lines of connections that have not authenticated, bounded whatever comes in. Of each minute's
// connections the first `kDetailed` are logged line by line (at most `kLinesEach` lines each before they
// authenticate); the rest are counted, and at the end of the minute one line sums them up by how they ended
// and from how many networks. A flood of guesses or broken handshakes then costs the log a few lines a minute,
// not a few hundred bytes a connection. Once a connection has authenticated, its lines are the session's own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/clock.hpp"

namespace korvel::core {

class UnauthenticatedLog {
 public:
  static constexpr Duration kWindow = std::chrono::minutes(1);
  static constexpr std::size_t kDetailed = 10;
  static constexpr std::size_t kLinesEach = 8;
  // Networks told apart in one summary.
  static constexpr std::size_t kMaxNetworks = 4096;

  // How a connection ended before authenticating.
  enum class End : std::uint8_t { Other, WrongToken, HandshakeFailed, TimedOut, MadeRoom };

  struct State;

  // One connection's lines before it authenticates.
  class Connection {
   public:
    Connection() = default;
    // A connection not logged line by line is counted in the summary, with how it ended.
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Whether to write a line about the connection now; `end` when the line says how the connection ends.
    bool line(End end);
    bool line();
    // How the connection ends, when no line said so.
    void ends(End end) { end_ = end; }
    // The connection authenticated: what follows is not counted here.
    void authenticated();

   private:
    friend class UnauthenticatedLog;
    enum class Mode : std::uint8_t { Undecided, Detailed, Quiet, Done };
    void finish();
    std::shared_ptr<State> state_;
    std::string network_;
    Mode mode_ = Mode::Undecided;
    std::size_t lines_ = 0;
    End end_ = End::Other;
  };

  // The summary line is written through `executor`'s timers of `clock`, at the end of each minute that had one.
  UnauthenticatedLog(std::shared_ptr<Clock> clock, Executor executor);
  ~UnauthenticatedLog();
  UnauthenticatedLog(const UnauthenticatedLog&) = delete;
  UnauthenticatedLog& operator=(const UnauthenticatedLog&) = delete;

  // A new connection from `network` (its network as the limits per source name it).
  Connection connection(std::string network);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvel::core
