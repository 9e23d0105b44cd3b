#pragma once

#include <memory>
#include <string_view>

#include <openssl/types.h>

#include "korvel-agent/base/result.hpp"

namespace korvel::core {

// The root certificates a TLS client verifies servers against. Relays are verified against the system
// trust store; the management-service requests against the public web roots. Tests make a store from
// the PEM of a test authority.
class TrustStore {
 public:
  // The operating system's trust store (OpenSSL's default locations, which honour SSL_CERT_FILE and
  // SSL_CERT_DIR).
  static std::shared_ptr<const TrustStore> system();
  // The public web roots: the Mozilla root set as shipped by the ca-certificates package, without the
  // authorities an administrator added locally. Loaded once.
  static std::shared_ptr<const TrustStore> public_web_roots();
  // The certificates of a PEM text (one or more); an error when it holds none or is malformed.
  static Expected<std::shared_ptr<const TrustStore>> from_pem(std::string_view pem);

  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes `ctx` verify peers against these roots.
  Expected<void> apply_to(SSL_CTX* ctx) const;

  struct Impl;

 private:
  explicit TrustStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::core
