#include "korvel-agent/frames/activity.hpp"

#include <array>

namespace korvel::core {

namespace {

constexpr std::size_t kStep = 8;

constexpr std::array<std::uint64_t, kStep + 1> powers_of_31() {
  std::array<std::uint64_t, kStep + 1> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 31;
  return p;
}

constexpr auto kPow = powers_of_31();

std::uint64_t pow31(std::uint64_t e) {
  std::uint64_t result = 1, base = 31;
  for (; e; e >>= 1, base *= base) {
    if (e & 1) result *= base;
  }
  return result;
}

// s * 31^8 + (b0 * 31^7 + ... + b7) for each eight bytes: the same as eight single steps (arithmetic mod 2^64
// is a ring). Each half of the block fits 32 bits and is built with shifts; two 64-bit multiplies per eight
// bytes remain.
inline std::uint32_t horner4(const std::uint8_t* p) {
  std::uint32_t x = p[0];
  x = (x << 5) - x + p[1];
  x = (x << 5) - x + p[2];
  x = (x << 5) - x + p[3];
  return x;
}

inline std::uint64_t step8(std::uint64_t s, const std::uint8_t* p) {
  const std::uint64_t block = std::uint64_t{horner4(p)} * kPow[4] + horner4(p + 4);
  return s * kPow[kStep] + block;
}

}  // namespace

std::uint64_t content_signature(std::span<const std::uint8_t> pixels) {
  // Four independent chains over four equal parts, joined as s = s * 31^part + h.
  constexpr std::size_t kChains = 4;
  const std::uint8_t* p = pixels.data();
  const std::size_t part = pixels.size() / (kChains * kStep) * kStep;
  std::uint64_t h[kChains] = {};
  for (std::size_t i = 0; i < part; i += kStep) {
    for (std::size_t c = 0; c < kChains; ++c) h[c] = step8(h[c], p + c * part + i);
  }
  std::uint64_t s = pixels.size();
  const std::uint64_t shift = pow31(part);
  for (std::size_t c = 0; c < kChains; ++c) s = s * shift + h[c];
  for (std::size_t i = kChains * part; i < pixels.size(); ++i) s = s * 31 + p[i];
  return s;
}

std::uint64_t picture_signature(const CapturedFrame& frame) {
  return frame.picture_id != 0 ? frame.picture_id : content_signature(frame.pixels);
}

TerminalActivityDetector::TerminalActivityDetector(std::chrono::nanoseconds quiet) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(quiet);
  const auto nanos = quiet - secs;
  quiet_ms_ = static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::optional<ServerMessage::TerminalActivityState> TerminalActivityDetector::observe_signature(
    std::uint64_t window_id, std::uint64_t now_ms, std::uint64_t signature) {
  auto [it, inserted] = windows_.try_emplace(window_id, WindowActivityState{signature, now_ms, false});
  if (inserted) return std::nullopt;
  WindowActivityState& w = it->second;
  if (w.signature == signature) {
    const std::uint64_t quiet = now_ms > w.since_ms ? now_ms - w.since_ms : 0;
    if (!w.idle_reported && quiet >= quiet_ms_) {
      w.idle_reported = true;
      return ServerMessage::TerminalActivityState{window_id, false, w.since_ms, quiet};
    }
    return std::nullopt;
  }
  const bool was_idle = w.idle_reported;
  w = {signature, now_ms, false};
  if (was_idle) return ServerMessage::TerminalActivityState{window_id, true, now_ms, 0};
  return std::nullopt;
}

}  // namespace korvel::core
