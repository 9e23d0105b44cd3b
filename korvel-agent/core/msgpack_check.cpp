#include "korvel-agent/core/msgpack_check.hpp"

#include <vector>

#include <fmt/format.h>

namespace korvel::core {
namespace {

std::uint32_t load_be(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Result<std::size_t, std::string> check_msgpack_value(ByteView in, std::size_t max_depth) {
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = in.data() + in.size();
  std::vector<std::uint64_t> pending;  // elements still to walk, per open container
  std::uint64_t todo = 1;              // elements left at the current level
  const auto truncated = [] { return unexpected(std::string("payload ends inside a MessagePack value")); };

  for (;;) {
    while (todo == 0) {
      if (pending.empty()) return static_cast<std::size_t>(p - in.data());
      todo = pending.back();
      pending.pop_back();
    }
    --todo;
    if (p >= end) return truncated();
    const std::uint8_t c = *p++;
    const auto remaining = [&] { return static_cast<std::uint64_t>(end - p); };
    std::uint64_t skip = 0;    // bytes of body after the header
    std::uint64_t header = 0;  // bytes of length field
    std::uint64_t children = 0;
    bool container = false;
    if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) {
      // fixint, nil, bool
    } else if (c >= 0xa0 && c <= 0xbf) {
      skip = c & 0x1f;
    } else if (c >= 0x90 && c <= 0x9f) {
      container = true;
      children = c & 0x0f;
    } else if (c >= 0x80 && c <= 0x8f) {
      container = true;
      children = 2u * (c & 0x0f);
    } else {
      switch (c) {
        case 0xc1: return unexpected(std::string("reserved MessagePack byte 0xc1"));
        case 0xc4: case 0xd9: header = 1; break;             // bin 8, str 8
        case 0xc5: case 0xda: header = 2; break;             // bin 16, str 16
        case 0xc6: case 0xdb: header = 4; break;             // bin 32, str 32
        case 0xc7: header = 1; skip = 1; break;              // ext 8 (+ type)
        case 0xc8: header = 2; skip = 1; break;              // ext 16
        case 0xc9: header = 4; skip = 1; break;              // ext 32
        case 0xca: skip = 4; break;                          // float 32
        case 0xcb: skip = 8; break;                          // float 64
        case 0xcc: case 0xd0: skip = 1; break;
        case 0xcd: case 0xd1: skip = 2; break;
        case 0xce: case 0xd2: skip = 4; break;
        case 0xcf: case 0xd3: skip = 8; break;
        case 0xd4: skip = 2; break;                          // fixext 1..16 (+ type)
        case 0xd5: skip = 3; break;
        case 0xd6: skip = 5; break;
        case 0xd7: skip = 9; break;
        case 0xd8: skip = 17; break;
        case 0xdc: container = true; header = 2; break;     // array 16
        case 0xdd: container = true; header = 4; break;     // array 32
        case 0xde: container = true; header = 2; break;     // map 16
        case 0xdf: container = true; header = 4; break;     // map 32
        default: return truncated();                         // unreachable: every byte is covered above
      }
      if (header) {
        if (remaining() < header) return truncated();
        const std::uint64_t n = load_be(p, header);
        p += header;
        if (container) {
          children = (c == 0xde || c == 0xdf) ? 2 * n : n;
        } else {
          skip += n;
        }
      }
    }
    if (container) {
      if (pending.size() >= max_depth) {
        return unexpected(fmt::format("MessagePack nesting deeper than {} levels", max_depth));
      }
      if (children > remaining()) return truncated();  // each element takes at least one byte
      if (children) {
        pending.push_back(todo);
        todo = children;
      }
    } else {
      if (skip > remaining()) return truncated();
      p += skip;
    }
  }
}

}  // namespace korvel::core
