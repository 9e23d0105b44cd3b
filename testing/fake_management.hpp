#pragma once

// A fake of the management service for tests: HTTPS on 127.0.0.1 with a certificate from a test authority made
// for it. Each path answers as the test scripts it (status, body, delay); other paths answer 404. Every request
// is kept with its path, headers and exact body.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/net/tls_trust.hpp"
#include "korvel-agent/runtime/clock.hpp"
#include "testing/fake_https_server.hpp"

namespace korvel::testing {

class FakeManagementService {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
    core::Duration delay{};  // how long the answer takes, on the service's clock
  };

  // Delays run on `clock` (virtual time) when one is given, else in real time.
  explicit FakeManagementService(core::ManualClock* clock = nullptr);
  ~FakeManagementService();
  FakeManagementService(const FakeManagementService&) = delete;
  FakeManagementService& operator=(const FakeManagementService&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base() const;
  // Trusts the service's certificate authority.
  std::shared_ptr<const core::TrustStore> trust() const;

  // How every later request for `path` is answered.
  void script(std::string path, Answer answer);

  std::vector<FakeHttpRequest> requests() const;
  std::vector<FakeHttpRequest> requests(std::string_view path) const;
  std::size_t request_count(std::string_view path) const;
  // Every request received has its answer under way: given, or waiting on the clock for its delay. A test
  // that moves the clock after a request came waits for this first, or the delay would start after the move.
  bool every_answer_begun() const;
  // The largest number of requests that were being answered at the same time.
  std::size_t max_in_flight() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  TestCa ca_;
  std::unique_ptr<FakeHttpsServer> server_;
};

}  // namespace korvel::testing
