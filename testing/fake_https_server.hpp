#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_ca.hpp"

namespace korvel::testing {

struct FakeHttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  std::vector<std::string> header_names;
  std::vector<std::pair<std::string, std::string>> headers;  // name and value, in the order sent
  std::string body;                                          // exactly as sent

  // The value of the first header of this name (any letter case); empty when there is none.
  std::string header(std::string_view name) const;
};

struct FakeHttpReply {
  unsigned status = 200;
  std::string body;
  bool hang = false;  // never answer; the connection stays open until the server goes
};

// An HTTPS server on loopback that answers each request with what the handler returns. Runs on threads
// of its own; the handler runs there too and may wait (for the test to script the answer).
class FakeHttpsServer {
 public:
  using Handler = std::function<FakeHttpReply(const FakeHttpRequest&)>;

  explicit FakeHttpsServer(IssuedCert cert, std::string bind_address = "127.0.0.1");
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const;
  // "https://<host>:<port>"
  std::string base(std::string_view host) const;

  void set_handler(Handler handler);
  std::vector<FakeHttpRequest> requests() const;
  std::size_t request_count() const;
  std::size_t request_count(std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::testing
