#pragma once

// Terminal activity detection: a window is reported idle once its picture has not changed for the quiet
// time, and active again at the first change after that report.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "korvel-agent/wire/discovery.hpp"
#include "korvel-agent/wire/server_messages.hpp"

namespace korvel::core {

// The content signature of a captured picture: the byte length, then signature * 31 + byte over every byte,
// wrapping in 64 bits.
std::uint64_t content_signature(std::span<const std::uint8_t> pixels);

// The signature the capture step observes for a picture: the capture's number of it when it has one (the same
// number exactly when the picture did not change), else its content signature.
std::uint64_t picture_signature(const CapturedFrame& frame);

struct WindowActivityState {
  std::uint64_t signature = 0;
  std::uint64_t since_ms = 0;  // wall-clock time at which `signature` was first seen
  bool idle_reported = false;
};

class TerminalActivityDetector {
 public:
  explicit TerminalActivityDetector(std::chrono::nanoseconds quiet);

  // One observed capture of a window, at wall-clock `now_ms`. Returns the report to send, if any: idle once
  // the signature has stayed the same for the quiet time, active at the first change after that.
  std::optional<ServerMessage::TerminalActivityState> observe_signature(std::uint64_t window_id,
                                                                       std::uint64_t now_ms,
                                                                       std::uint64_t signature);

  std::uint64_t quiet_ms() const { return quiet_ms_; }

 private:
  std::uint64_t quiet_ms_;
  std::unordered_map<std::uint64_t, WindowActivityState> windows_;
};

}  // namespace korvel::core
