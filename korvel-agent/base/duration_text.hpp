#pragma once

#include <chrono>
#include <string>

namespace korvel::core {

// A duration for log lines, with its unit and every significant digit: "15.2s", "80ms", "1.5ms", "250µs",
// "15s", "0ns".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace korvel::core
