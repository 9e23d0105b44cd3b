#pragma once

// Certificate authorities trusted beside the system's store, as the platform's convention names them: the
// PEM file in SSL_CERT_FILE and the files in the folders of SSL_CERT_DIR (separated by ':'). The account
// service's client and the signalling connections add them to their TLS set-up.

#include <string>
#include <vector>

namespace tarvo {

struct EnvironmentAuthorities {
  std::string pem;                    // every PEM text read, one after another
  std::vector<std::string> problems;  // what could not be read, one sentence each
};

// Read anew whenever the two variables change (the problems are logged then); nothing when neither is set.
EnvironmentAuthorities environmentAuthorities();

}  // namespace tarvo
