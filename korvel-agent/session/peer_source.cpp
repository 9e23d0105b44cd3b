#include "korvel-agent/session/peer_source.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace korvel::core {

PeerSource peer_source(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  if (address.is_v4()) return PeerSource::single(address.to_string());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return PeerSource::single(ip::make_address_v4(ip::v4_mapped, v6).to_string());
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  std::string network = ip::address_v6(bytes).to_string() + "/64";
  // Link-local networks of different links are different networks.
  if (v6.scope_id() != 0) network += "%" + std::to_string(v6.scope_id());
  std::string text = ip::address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() != 0) text += "%" + std::to_string(v6.scope_id());
  return PeerSource{std::move(network), std::move(text)};
}

}  // namespace korvel::core
