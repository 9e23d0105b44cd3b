#pragma once

// Where a connection comes from, as the limits per source count it. A source is a host: an IPv4 client is
// its address (also through the dual-stack listener). An IPv6 /64 is one host on a mobile network but a whole
// home or office network on Wi-Fi, so an IPv6 client is counted twice over: by its /64, which holds a host
// with many addresses to one share, and by its address, which tells the hosts of one network apart. An address
// the paired app authenticated from lately is a source of its own (see `PairedAddresses`).

#include <string>

namespace boost::asio::ip {
class address;
}  // namespace boost::asio::ip

namespace korvel::core {

struct PeerSource {
  std::string network;  // IPv4: the address; IPv6: its /64, as "2001:db8:1:2::/64" (a link's scope added)
  std::string address;  // the address itself
  bool paired_app_address = false;  // the paired app authenticated from this address lately

  // The same name twice: a source that is one host by itself (IPv4, or a name of the caller's own).
  static PeerSource single(std::string name) { return PeerSource{name, std::move(name)}; }
  // An address the paired app authenticated from lately: a network of its own.
  static PeerSource paired_app_at(std::string address) {
    PeerSource source = single(std::move(address));
    source.paired_app_address = true;
    return source;
  }
  // Whether the network holds more than this one address's worth (IPv6).
  bool grouped() const { return network != address; }

  friend bool operator==(const PeerSource&, const PeerSource&) = default;
};

PeerSource peer_source(const boost::asio::ip::address& address);

}  // namespace korvel::core
