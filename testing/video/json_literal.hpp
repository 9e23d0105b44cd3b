#pragma once

#include <string_view>

#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo::testing {

// A JSON value written as text, for tables of messages.
inline Json J(std::string_view text) { return parseJson(text); }

}  // namespace tarvo::testing
