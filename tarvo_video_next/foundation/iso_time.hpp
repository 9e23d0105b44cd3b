#pragma once

// ISO-8601 times. The account service and the stored records use UTC; a text without a zone designator
// means local time. Times are kept as UTC with microseconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// "2024-05-01T12:30:00Z", "2024-05-01 12:30:00.250+02:00", "2024-05-01T12:30" (local), "2024-05-01"
// (local midnight), basic forms without separators too. Fractions beyond microseconds are cut off.
// Nothing on anything else, out-of-range fields included.
std::optional<UtcTime> parseIsoTime(std::string_view text);

// "2024-05-01T12:30:00.250Z"; with microseconds ("…00.250125Z") when they are not zero.
std::string formatIsoUtc(UtcTime t);

// Local time without a zone designator, milliseconds always: "2024-05-01T14:30:00.250".
std::string formatIsoLocal(UtcTime t);

// `t` plus `seconds`, held at the range's ends instead of overflowing.
UtcTime addSecondsSaturating(UtcTime t, std::int64_t seconds);

}  // namespace tarvo
