#pragma once

// Where a fake service listens: an address, a port (0: one the system chooses) and the host name its
// certificate and its URL carry. By default 127.0.0.1 and a free port; a test that runs a program as it is
// built puts the fakes on the names and the port the program dials (addresses of its private network).

#include <string>

namespace tarvo::testing {

struct FakeEndpoint {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string hostName;  // empty: the fake's own default
};

}  // namespace tarvo::testing
