#pragma once

// Media tests run inside a network namespace of their own that holds nothing but a loopback interface, so
// ICE can find no path off the machine. The test program's main() moves the whole process there before it
// starts any thread; a test that needs it skips with the reason when that was not possible.

#include <optional>
#include <string>

namespace tarvo::testing {

// Unshares the network namespace (inside a new user namespace when not root) and brings `lo` up. Call first
// thing in main(), while the process has one thread. Nothing on success, else why it could not be done.
std::optional<std::string> enterPrivateLoopbackNetwork();

// What the program's main() found: nothing when the process runs in its private network.
const std::optional<std::string>& privateNetworkUnavailable();

// The names of the network interfaces the process sees.
std::string networkInterfaceNames();

}  // namespace tarvo::testing

// Skips the current test when the process could not enter its private network.
#define TARVO_REQUIRE_PRIVATE_NETWORK()                                                  \
  do {                                                                                   \
    if (const auto& why = ::tarvo::testing::privateNetworkUnavailable()) GTEST_SKIP() << *why; \
  } while (false)
