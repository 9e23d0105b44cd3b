#include "korvel-agent/p2p/stun.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvel::p2p::stun {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

const char* class_name(std::uint16_t type) {
  switch (type & 0x0110) {
    case 0x0000:
      return "request";
    case 0x0010:
      return "indication";
    case 0x0100:
      return "success response";
    default:
      return "error response";
  }
}

std::uint16_t method_of(std::uint16_t type) {
  return static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
}

struct Attr {
  std::uint16_t type;
  std::span<const std::uint8_t> value;
};

core::Error decode_error(std::string what) { return core::Error("STUN decode error: " + std::move(what)); }
core::Error broken(std::string what) { return core::Error("STUN broken message: " + std::move(what)); }

// (MAPPED|XOR-MAPPED)-ADDRESS value: reserved byte, family, port, address.
core::Expected<SocketAddr> read_address(const Attr& attr, bool xored, std::span<const std::uint8_t> header) {
  const auto v = attr.value;
  if (v.size() < 4) return core::unexpected(broken(fmt::format("address attribute 0x{:04x} too short", attr.type)));
  const std::uint8_t family = v[1];
  std::uint16_t port = be16(v.data() + 2);
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (family == 0x01) {
    if (v.size() != 8) return core::unexpected(broken(fmt::format("IPv4 address attribute of {} bytes", v.size())));
    std::array<std::uint8_t, 4> ip{v[4], v[5], v[6], v[7]};
    if (xored) {
      for (std::size_t i = 0; i < 4; ++i) ip[i] ^= header[4 + i];
    }
    return SocketAddr::v4(ip[0], ip[1], ip[2], ip[3], port);
  }
  if (family == 0x02) {
    if (v.size() != 20) return core::unexpected(broken(fmt::format("IPv6 address attribute of {} bytes", v.size())));
    std::array<std::uint8_t, 16> ip{};
    for (std::size_t i = 0; i < 16; ++i) ip[i] = v[4 + i];
    if (xored) {
      // The cookie and the transaction id, which follow each other in the header.
      for (std::size_t i = 0; i < 16; ++i) ip[i] ^= header[4 + i];
    }
    return SocketAddr::v6(ip, port);
  }
  return core::unexpected(broken(fmt::format("unknown address family 0x{:02x}", family)));
}

}  // namespace

core::Expected<std::vector<std::uint8_t>> build_binding_request(const TransactionId& id) {
  std::vector<std::uint8_t> out(kHeaderLen);
  out[0] = static_cast<std::uint8_t>(kBindingRequest >> 8);
  out[1] = static_cast<std::uint8_t>(kBindingRequest);
  out[2] = 0;  // no attributes
  out[3] = 0;
  out[4] = static_cast<std::uint8_t>(kMagicCookie >> 24);
  out[5] = static_cast<std::uint8_t>(kMagicCookie >> 16);
  out[6] = static_cast<std::uint8_t>(kMagicCookie >> 8);
  out[7] = static_cast<std::uint8_t>(kMagicCookie);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

core::Expected<SocketAddr> parse_binding_response(std::span<const std::uint8_t> bytes,
                                                  const std::optional<TransactionId>& expected) {
  if (bytes.size() < kHeaderLen) {
    return core::unexpected(decode_error(fmt::format("{} bytes, shorter than the 20-byte header", bytes.size())));
  }
  if ((bytes[0] & 0xC0) != 0) return core::unexpected(decode_error("the first two bits are not zero"));
  const std::uint16_t type = be16(bytes.data());
  const std::size_t length = be16(bytes.data() + 2);
  if (be32(bytes.data() + 4) != kMagicCookie) return core::unexpected(decode_error("no magic cookie"));
  if (length % 4 != 0) return core::unexpected(decode_error(fmt::format("length {} is not a multiple of 4", length)));
  if (kHeaderLen + length != bytes.size()) {
    return core::unexpected(
        decode_error(fmt::format("length {} does not match the {} bytes after the header", length,
                                 bytes.size() - kHeaderLen)));
  }
  std::vector<Attr> attrs;
  for (std::size_t pos = kHeaderLen; pos < bytes.size();) {
    if (bytes.size() - pos < 4) return core::unexpected(decode_error("truncated attribute header"));
    const std::uint16_t atype = be16(bytes.data() + pos);
    const std::size_t alen = be16(bytes.data() + pos + 2);
    const std::size_t padded = (alen + 3) & ~std::size_t{3};
    if (bytes.size() - pos - 4 < padded) {
      return core::unexpected(decode_error(fmt::format("attribute 0x{:04x} runs past the message", atype)));
    }
    attrs.push_back({atype, bytes.subspan(pos + 4, alen)});
    pos += 4 + padded;
  }

  if ((type & 0x0110) != 0x0100) {
    return core::unexpected(
        core::Error(fmt::format("expected STUN Binding success response, got {}", class_name(type))));
  }
  if (method_of(type) != 0x001) {
    return core::unexpected(core::Error(fmt::format("expected STUN Binding method, got 0x{:03x}", method_of(type))));
  }
  if (expected && !std::equal(expected->begin(), expected->end(), bytes.begin() + 8)) {
    return core::unexpected(core::Error("STUN response transaction id mismatch"));
  }
  const auto header = bytes.first(kHeaderLen);
  for (const auto& [wanted, xored] : {std::pair{kAttrXorMappedAddress, true}, std::pair{kAttrXorMappedAddressLegacy, true},
                                     std::pair{kAttrMappedAddress, false}}) {
    for (const auto& a : attrs) {
      if (a.type == wanted) return read_address(a, xored, header);
    }
  }
  return core::unexpected(core::Error("no mapped address attr in STUN response"));
}

}  // namespace korvel::p2p::stun
