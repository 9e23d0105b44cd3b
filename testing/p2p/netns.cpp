#include "testing/p2p/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace korvel::testing {

CommandResult run_command(const std::string& command) {
  CommandResult r;
  const std::string line = "PATH=/usr/sbin:/sbin:/usr/bin:/bin " + command + " 2>&1";
  FILE* p = popen(line.c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p)) r.output += buf.data();
  r.status = pclose(p);
  return r;
}

std::string nat_firewall_rules(bool symmetric) {
  return std::string(
             "table ip nat {\n"
             "  map cone { type inet_service : ipv4_addr . inet_service; }\n"
             "  chain pre {\n"
             "    type nat hook prerouting priority -100;\n"
             "    iifname \"wan\" dnat ip addr . port to udp dport map @cone\n"
             "  }\n"
             "  chain post {\n"
             "    type nat hook postrouting priority 100;\n") +
         (symmetric ? "    oifname \"wan\" masquerade fully-random\n" : "    oifname \"wan\" masquerade\n") +
         "  }\n"
         "}\n"
         "table ip firewall {\n"
         "  chain forwarding {\n"
         "    type filter hook forward priority 0;\n"
         "    iifname \"wan\" ct status dnat accept\n"
         "    iifname \"wan\" ct state new drop\n"
         "  }\n"
         "  chain incoming {\n"
         "    type filter hook input priority 0;\n"
         "    iifname \"wan\" ct state new drop\n"
         "  }\n"
         "}\n";
}

std::string make_two_nat_internet(NetNamespaces& ns, bool agent_symmetric, bool app_symmetric) {
  if (!run_command("command -v nft").ok()) return "nftables is not installed (scripts/install-deps installs it)";
  const bool made = ns.add("inet") && ns.add("nat_a") && ns.add("nat_b") && ns.add("agent") && ns.add("app") &&
                    ns.link("inet", "to_a", "198.51.100.1/24", "nat_a", "wan", "198.51.100.2/24") &&
                    ns.link("inet", "to_b", "203.0.113.1/24", "nat_b", "wan", "203.0.113.2/24") &&
                    ns.link("nat_a", "lan", "10.0.1.1/24", "agent", "eth0", "10.0.1.2/24") &&
                    ns.link("nat_b", "lan", "10.0.2.1/24", "app", "eth0", "10.0.2.2/24") &&
                    ns.exec("inet", "sysctl -qw net.ipv4.ip_forward=1") &&
                    ns.exec("nat_a", "sysctl -qw net.ipv4.ip_forward=1 && ip route add default via 198.51.100.1") &&
                    ns.exec("nat_b", "sysctl -qw net.ipv4.ip_forward=1 && ip route add default via 203.0.113.1") &&
                    ns.exec("agent", "ip route add default via 10.0.1.1") &&
                    ns.exec("app", "ip route add default via 10.0.2.1") &&
                    ns.nft("nat_a", nat_firewall_rules(agent_symmetric)) &&
                    ns.nft("nat_b", nat_firewall_rules(app_symmetric));
  if (!made) return "cannot make the test's network namespaces (needs root): " + ns.error();
  return {};
}

namespace {
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
}  // namespace

NetNamespaces::NetNamespaces() : prefix_("kv" + std::to_string(::getpid()) + "-") {}

NetNamespaces::~NetNamespaces() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)run_command("ip netns del " + *it);
}

bool NetNamespaces::check(const CommandResult& r, const std::string& what) {
  if (r.ok()) return true;
  if (error_.empty()) error_ = what + ": " + r.output;
  return false;
}

bool NetNamespaces::add(const std::string& name) {
  const auto full_name = full(name);
  if (!check(run_command("ip netns add " + full_name), "ip netns add")) return false;
  made_.push_back(full_name);
  return exec(name, "ip link set lo up");
}

bool NetNamespaces::exec(const std::string& name, const std::string& command) {
  return check(output_of(name, command), command);
}

CommandResult NetNamespaces::output_of(const std::string& name, const std::string& command) {
  return run_command("ip netns exec " + full(name) + " sh -c " + quoted(command));
}

bool NetNamespaces::link(const std::string& a, const std::string& a_if, const std::string& a_addr,
                         const std::string& b, const std::string& b_if, const std::string& b_addr) {
  if (!check(run_command("ip link add name " + a_if + " netns " + full(a) + " type veth peer name " + b_if + " netns " +
                         full(b)),
             "ip link add")) {
    return false;
  }
  return exec(a, "ip addr add " + a_addr + " dev " + a_if + " && ip link set " + a_if + " up") &&
         exec(b, "ip addr add " + b_addr + " dev " + b_if + " && ip link set " + b_if + " up");
}

bool NetNamespaces::nft(const std::string& name, const std::string& rules) {
  const std::string file = "/tmp/" + full(name) + "-rules.nft";
  {
    std::ofstream out(file);
    out << rules;
  }
  const bool ok = exec(name, "nft -f " + file);
  std::remove(file.c_str());
  return ok;
}

bool NetNamespaces::run_in(const std::string& name, const std::function<void()>& fn) {
  bool entered = false;
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + full(name)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error_ = "cannot enter namespace " + name + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    entered = true;
    fn();
  }).join();
  return entered;
}

std::unique_ptr<core::Runtime> NetNamespaces::runtime_in(const std::string& name, unsigned workers) {
  std::unique_ptr<core::Runtime> rt;
  // Its threads start here, inside the namespace.
  run_in(name, [&] { rt = std::make_unique<core::Runtime>(workers, 4); });
  return rt;
}

}  // namespace korvel::testing
