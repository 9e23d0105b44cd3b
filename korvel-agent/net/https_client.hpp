#pragma once

// A small HTTPS client for the management services: one request per connection, time limits on the
// injectable clock, servers verified against an injectable trust store.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel-agent/base/result.hpp"
#include "korvel-agent/net/host_resolver.hpp"
#include "korvel-agent/net/tls_trust.hpp"
#include "korvel-agent/runtime/awaitable.hpp"
#include "korvel-agent/runtime/clock.hpp"

namespace korvel::core {

struct HttpsNet {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<HostResolver> resolver;
  std::shared_ptr<const TrustStore> trust;

  // The steady clock, the system resolver and the public web roots.
  static HttpsNet public_web();
};

struct HttpsLimits {
  std::optional<Duration> connect;  // name resolution and TCP connect
  Duration total = std::chrono::seconds(30);
  std::size_t max_body = 1024 * 1024;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
};

struct HttpsRequest {
  std::string method = "GET";
  std::string url;  // "https://host[:port]/path?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with its Content-Length when the method is not GET
};

// Sends `request` over a fresh connection. Any status is a response; transport failures, refused
// certificates and time-outs are errors.
Awaitable<Expected<HttpResponse>> https_request(HttpsRequest request, HttpsLimits limits, HttpsNet net);
// GET `url` with no extra headers.
Awaitable<Expected<HttpResponse>> https_get(std::string url, HttpsLimits limits, HttpsNet net);

// A status for log lines: the code and its standard reason phrase ("503 Service Unavailable"), or the code
// alone when it has none.
std::string http_status_text(unsigned status);

}  // namespace korvel::core
