#pragma once

#include <cstddef>
#include <string>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/wire/crypto.hpp"

namespace korvel::core {

// Nesting of arrays and maps deeper than this is refused.
inline constexpr std::size_t kMaxMsgpackDepth = 1024;

// Bounds check of the first MessagePack value of `in`, before anything is decoded: every header and every
// length fits inside `in`, every array or map element takes at least one byte, no reserved byte (0xc1)
// occurs, and arrays and maps nest at most `max_depth` deep. Returns the value's length; MsgPuck's mp_decode_*
// and mp_next may then walk that range without further checks. (MsgPuck's own mp_check keeps its element
// count in an int, which a 32-bit array or map length overflows, so it can accept a truncated value.)
Result<std::size_t, std::string> check_msgpack_value(ByteView in, std::size_t max_depth = kMaxMsgpackDepth);

}  // namespace korvel::core
