#include "korvel-agent/base/duration_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace korvel::core {

namespace {

// `whole` units and `fraction` of a unit in parts of `scale`, the fraction's trailing zeros trimmed.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, std::uint64_t scale, const char* unit) {
  std::string out = fmt::format("{}", whole);
  if (fraction != 0) {
    int digits = 0;
    for (std::uint64_t s = scale; s > 1; s /= 10) ++digits;
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  return fmt::format("{}ns", ns);
}

}  // namespace korvel::core
