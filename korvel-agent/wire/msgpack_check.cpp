#include "korvel-agent/wire/msgpack_check.hpp"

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
    } else if (c == 0xc1) {
      return unexpected(std::string("reserved MessagePack byte 0xc1"));
    } else if (c <= 0xc6) {  // bin 8, 16, 32
      header = 1u << (c - 0xc4);
    } else if (c <= 0xc9) {  // ext 8, 16, 32: length, then a type byte
      header = 1u << (c - 0xc7);
      skip = 1;
    } else if (c <= 0xcb) {  // float 32, 64
      skip = c == 0xca ? 4 : 8;
    } else if (c <= 0xd3) {  // uint 8..64, int 8..64
      skip = 1u << ((c - 0xcc) & 3);
    } else if (c <= 0xd8) {  // fixext 1..16 and a type byte
      skip = 1 + (1u << (c - 0xd4));
    } else if (c <= 0xdb) {  // str 8, 16, 32
      header = 1u << (c - 0xd9);
    } else {  // array 16, 32; map 16, 32
      container = true;
      header = (c == 0xdc || c == 0xde) ? 2 : 4;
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
