#pragma once

// Network namespaces made by a test and removed when it ends: named namespaces joined by veth pairs,
// routes, sysctls and nftables rules, and runtimes whose threads live inside one of them (sockets belong to
// the namespace of the thread that makes them). Needs root; `error()` says why a set-up failed, so that the
// test can skip with the reason.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel-agent/runtime/runtime.hpp"

namespace korvel::testing {

struct CommandResult {
  int status = -1;
  std::string output;
  bool ok() const { return status == 0; }
};

// Runs a shell command line with the system folders on PATH; output and errors together.
CommandResult run_command(const std::string& command);

// nftables rules of a NAT box with a firewall, its outside interface named "wan": outbound flows are mapped,
// unsolicited inbound is dropped before it can leave a connection-tracking entry behind. A cone NAT keeps the
// source port for every destination; a symmetric one picks a random port per flow. The map "cone" (table
// "nat") takes full-cone entries: public port -> inside address and port, open to any sender.
std::string nat_firewall_rules(bool symmetric);

class NetNamespaces;
// The internet of two NATs: agent (10.0.1.2) -- nat_a (198.51.100.2) == inet (198.51.100.1, 203.0.113.1) ==
// nat_b (203.0.113.2) -- app (10.0.2.2), each NAT cone or symmetric. An empty text when it stands, else why not.
std::string make_two_nat_internet(NetNamespaces& ns, bool agent_symmetric, bool app_symmetric);

class NetNamespaces {
 public:
  NetNamespaces();
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // A namespace with its loopback up; false (and `error()`) when it cannot be made.
  bool add(const std::string& name);
  // Runs `command` inside the namespace.
  bool exec(const std::string& name, const std::string& command);
  CommandResult output_of(const std::string& name, const std::string& command);
  // A veth pair between two namespaces, each end addressed ("10.0.1.1/24") and up.
  bool link(const std::string& a, const std::string& a_if, const std::string& a_addr, const std::string& b,
            const std::string& b_if, const std::string& b_addr);
  // Loads an nftables rule set into the namespace.
  bool nft(const std::string& name, const std::string& rules);
  // Runs `fn` on a thread inside the namespace (sockets it makes belong there); false when it cannot enter.
  bool run_in(const std::string& name, const std::function<void()>& fn);
  // A runtime whose worker and blocking threads are inside the namespace.
  std::unique_ptr<core::Runtime> runtime_in(const std::string& name, unsigned workers = 2);

  // The system name of a namespace of this set (unique per process).
  std::string full(const std::string& name) const { return prefix_ + name; }
  const std::string& error() const { return error_; }

 private:
  bool check(const CommandResult& r, const std::string& what);
  std::string prefix_;
  std::vector<std::string> made_;
  std::string error_;
};

}  // namespace korvel::testing
