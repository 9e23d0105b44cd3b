// fake-relay: the test relay as a program, to try the agent's relay tunnel by hand.
//
//   fake-relay [--bind ADDRESS] [--agent-port N] [--app-port N] [--ca-file PATH]
//
// Several relays on distinct hosts: one program each, bound to 127.0.0.2 ... 127.0.0.6.
//
// Writes its test authority's certificate to PATH (default "fake-relay-ca.pem") for the agent's
// SSL_CERT_FILE, prints the agent URL and the app port, and serves until Ctrl-C.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

#include "testing/fake_relay.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  korvel::testing::FakeRelay::Options options;
  std::string ca_file = "fake-relay-ca.pem";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--bind" && has_value) {
      options.bind_address = argv[++i];
    } else if (arg == "--agent-port" && has_value) {
      options.agent_port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--app-port" && has_value) {
      options.app_port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--ca-file" && has_value) {
      ca_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake-relay [--bind ADDRESS] [--agent-port N] [--app-port N] [--ca-file PATH]\n");
      return 2;
    }
  }
  korvel::testing::TestCa ca("Fake Relay Test CA");
  korvel::testing::FakeRelay relay(ca, options);
  std::ofstream(ca_file) << ca.ca_pem();
  const std::string agent_url = relay.agent_url(options.bind_address);
  std::printf("agent URL: %s\napp port: %u\nCA certificate: %s\n", agent_url.c_str(), relay.app_port(),
              ca_file.c_str());
  std::fflush(stdout);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::size_t seen = 0;
  while (!g_stop) {
    ::usleep(100 * 1000);
    const auto regs = relay.registrations();
    for (; seen < regs.size(); ++seen) {
      std::printf("agent connection %llu registered with %s\n", static_cast<unsigned long long>(regs[seen].conn),
                  regs[seen].key_kind.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
