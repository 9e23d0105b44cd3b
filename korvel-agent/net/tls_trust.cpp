#include "korvel-agent/net/tls_trust.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace korvel::core {

namespace {

constexpr const char* kPublicRootsDir = "/usr/share/ca-certificates/mozilla";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Expected<std::vector<X509Ptr>> parse_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 &BIO_free);
  if (!bio) return unexpected(Error("cannot read certificates: " + openssl_error_text()));
  std::vector<X509Ptr> certs;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    certs.emplace_back(cert);
  }
  const unsigned long last = ERR_peek_last_error();
  // Running out of PEM blocks is the normal end.
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
  } else if (last != 0) {
    return unexpected(Error("malformed certificate: " + openssl_error_text()));
  }
  if (certs.empty()) return unexpected(Error("no certificate in PEM text"));
  return certs;
}

}  // namespace

struct TrustStore::Impl {
  bool system = false;
  std::vector<X509Ptr> roots;
};

TrustStore::TrustStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrustStore::~TrustStore() = default;

std::shared_ptr<const TrustStore> TrustStore::system() {
  static const std::shared_ptr<const TrustStore> store = [] {
    auto impl = std::make_unique<Impl>();
    impl->system = true;
    return std::shared_ptr<const TrustStore>(new TrustStore(std::move(impl)));
  }();
  return store;
}

std::shared_ptr<const TrustStore> TrustStore::public_web_roots() {
  static const std::shared_ptr<const TrustStore> store = [] {
    auto impl = std::make_unique<Impl>();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kPublicRootsDir, ec)) {
      if (entry.path().extension() != ".crt") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (auto certs = parse_pem(text.str())) {
        for (auto& c : *certs) impl->roots.push_back(std::move(c));
      }
    }
    return std::shared_ptr<const TrustStore>(new TrustStore(std::move(impl)));
  }();
  return store;
}

Expected<std::shared_ptr<const TrustStore>> TrustStore::from_pem(std::string_view pem) {
  auto certs = parse_pem(pem);
  if (!certs) return unexpected(std::move(certs).error());
  auto impl = std::make_unique<Impl>();
  impl->roots = std::move(*certs);
  return std::shared_ptr<const TrustStore>(new TrustStore(std::move(impl)));
}

Expected<void> TrustStore::apply_to(SSL_CTX* ctx) const {
  if (impl_->system) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return unexpected(Error("cannot load the system trust store: " + openssl_error_text()));
    }
    return {};
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& root : impl_->roots) {
    if (X509_STORE_add_cert(store, root.get()) != 1) {
      const unsigned long last = ERR_peek_last_error();
      if (ERR_GET_REASON(last) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return unexpected(Error("cannot add a root certificate: " + openssl_error_text()));
      }
      ERR_clear_error();
    }
  }
  return {};
}

}  // namespace korvel::core
