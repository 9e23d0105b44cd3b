#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvel::testing {

// A certificate and its private key, both PEM.
struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate authority made for one test run (EC P-256, valid for a day). OpenSSL only, so the tests of
// either program can link it.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name = "Korvel Test CA");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  // A server certificate for these DNS names and IP addresses, signed by this authority.
  IssuedCert issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips = {}) const;
  // Writes the authority's certificate to `path` (for SSL_CERT_FILE).
  void write_ca(const std::filesystem::path& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string ca_pem_;
};

}  // namespace korvel::testing
