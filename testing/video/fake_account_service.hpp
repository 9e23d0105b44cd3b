#pragma once

// A fake of the account service for the video app's tests and dev tools: HTTPS on 127.0.0.1 on a thread of
// its own, with a certificate from the run's test authority. It serves the service's paths below "/v2/"
// from a small state, records every request (headers and body), lets a test override any answer, and
// injects faults: never answer, headers then a body the test trickles, a body of N bytes, any status, content
// type and body, and a paused accept (the TLS handshake never completes).
//
// Extending it: `route` adds a handler for a method and a path pattern ("devices/{id}/revoke"); handlers run
// on the fake's thread with the state locked.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/iso_time.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "testing/video/fake_endpoint.hpp"

namespace korvel::testing {
class TestAuthority;
}

namespace tarvo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, "/v2/..." percent-encoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  // The token of "authorization: Bearer <token>", if any.
  std::optional<std::string> bearer() const;
  // The path below "/v2/".
  std::string apiPath() const;
  Json json() const;
};

// The body the test feeds piece by piece after the headers went out. Thread-safe.
class Trickle {
 public:
  Trickle();
  void push(std::string bytes);
  // Closes the connection.
  void close();
  std::size_t pushed() const;
  // The client went away (closed or aborted the connection).
  bool peerClosed() const;

  struct Impl;
  std::shared_ptr<Impl> impl;
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool neverAnswer = false;        // keep the connection and send nothing
  std::optional<Trickle> trickle;  // send the headers (Content-Length: declaredLength) now, the body as pushed
  std::size_t declaredLength = 0;

  static Reply json(int status, const Json& body);
  static Reply error(int status, const std::string& code);
  static Reply raw(int status, std::string contentType, std::string body);
  static Reply never();
  static Reply trickled(Trickle trickle, std::size_t declaredLength, int status = 200);
};

// A JSON object whose text is exactly `bytes` long (at least 10).
std::string jsonOfSize(std::size_t bytes);

// The service's state. Tokens are "at-N" (access) and "rt-N" (refresh).
struct FakeState {
  struct AccountRec {
    std::string email;
    std::string displayName;
  };
  struct Tokens {
    std::string accountId;
  };
  struct QrLogin {
    std::string pollSecret;
    std::string approvalSecret;
    std::string deviceName;
    std::string platform;
    std::optional<std::string> approvedFor;  // account id once the phone approved
  };
  struct Claim {
    std::string secret;
    std::string confirmationCode;
    std::string name;
    std::string platform;
    std::string publicKey;
    std::string state = "pending";
    std::optional<std::string> approvedBy;
  };

  std::map<std::string, AccountRec> accounts;
  std::map<std::string, Tokens> accessTokens;
  std::map<std::string, Tokens> refreshTokens;
  std::map<std::string, std::string> emailChallenges;  // challenge id -> e-mail
  std::string emailCode = "246810";
  std::map<std::string, std::string> oidcNonces;  // nonce -> provider
  std::map<std::string, QrLogin> qrLogins;
  std::map<std::string, Claim> claims;
  std::vector<Json> devices;        // Device objects, plus "account_id"
  std::vector<Json> relays;         // RelayRoute objects for GET relays
  std::vector<Json> grants;
  std::vector<Json> invites;
  std::vector<Json> notifications;  // plus "account_id"
  std::vector<Json> identities;     // LinkedIdentity objects
  Json providers = Json{{"email_otp", true}, {"desktop_qr_login", true}, {"apple_oidc", true},
                        {"google_oidc", true}, {"demo_passcode", false}};
  std::int64_t accessExpiresInS = 900;
  std::int64_t refreshExpiresInS = 30 * 24 * 3600;
  int nextId = 1;

  std::string newId(const std::string& prefix) { return prefix + std::to_string(nextId++); }
  // A login answer for `accountId` with fresh tokens.
  Json issueLogin(const std::string& accountId);
  Json accountJson(const std::string& accountId) const;
};

class FakeAccountService {
 public:
  // Starts listening on 127.0.0.1 (port chosen by the system) with a certificate of `authority`, or where
  // `at` says, with a certificate that also names its host.
  explicit FakeAccountService(const korvel::testing::TestAuthority& authority, FakeEndpoint at = {});
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  // "https://127.0.0.1:<port>", or "https://<host name>[:<port>]" with a host name.
  std::string baseUrl() const;
  int port() const;

  // The fake's wall clock (for expiry times it writes); the system clock until set.
  void setNow(UtcTime now);
  UtcTime now() const;

  // Every request seen so far, oldest first.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& apiPath) const;
  std::size_t requestCount() const;
  void clearRequests();

  // Answers the next `times` requests to (method, path below "/v2/") with `reply`; -1 for every one. The
  // newest override of a path wins.
  void override(const std::string& method, const std::string& apiPath, Reply reply, int times = -1);
  void overrideWith(const std::string& method, const std::string& apiPath,
                    std::function<Reply(const RecordedRequest&)> responder, int times = -1);
  void clearOverrides();
  // Hears every request with its answer before the answer goes out, on the fake's thread with the state
  // locked (a demo makes what the service just created known elsewhere).
  void setAnswerObserver(std::function<void(const RecordedRequest&, const Reply&, FakeState&)> observer);

  // Stops completing new connections (their TLS handshake hangs) until resumed.
  void pauseAccepting();
  void resumeAccepting();

  using Handler = std::function<Reply(const RecordedRequest&, const std::vector<std::string>& params,
                                      const std::optional<std::string>& accountId, FakeState& state)>;
  // Adds or replaces the handler of `method` and `pattern` (below "/v2/"; "{x}" matches one segment).
  // `authenticated` handlers answer 401 "unauthorized" without a valid access token.
  void route(const std::string& method, const std::string& pattern, bool authenticated, Handler handler);

  // Runs `fn` on the state with it locked.
  template <typename F>
  auto withState(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }

  // Conveniences over the state.
  void addAccount(const std::string& id, const std::string& email, const std::string& displayName = "");
  // Approves the QR login as the phone would.
  void approveQrLogin(const std::string& challengeId, const std::string& accountId);
  // The phone approved the claim: its status becomes "awaiting_device_confirmation".
  void approveClaim(const std::string& claimId, const std::string& accountId);
  // Makes every issued access token invalid (the next authenticated request gets 401 "unauthorized").
  void revokeAccessTokens();

  struct Impl;

 private:
  friend struct Impl;
  mutable std::mutex mutex_;
  FakeState state_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::testing
