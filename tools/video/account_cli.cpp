// tarvo-account-cli: runs the account-service client against the fake service, started in-process on
// 127.0.0.1 with a test certificate authority made for the run, and prints what passed: every request the
// service saw, every result, and the secure-store entries. Tokens and secrets show only as short
// fingerprints (the first 8 hex digits of their SHA-256).
//
// Usage: tarvo-account-cli [email|restore|qr|claim|relays|logout|all]...   (default: all)

#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include <openssl/sha.h>

#include "tarvo_video_next/auth/auth_api_client.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "testing/ca/test_authority.hpp"
#include "testing/video/fake_account_service.hpp"

namespace {

using namespace tarvo;
using tarvo::testing::FakeAccountService;

const std::set<std::string> kSecretKeys = {"access_token", "refresh_token", "device_token", "claim_secret",
                                           "poll_secret",  "approval_secret", "id_token",   "signature",
                                           "scan_token",   "confirmation_code"};

std::string fingerprint(const std::string& secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "#";
  for (int i = 0; i < 4; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The JSON with every secret value replaced by its fingerprint.
Json masked(Json j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (kSecretKeys.count(key) && value.is_string()) {
        value = fingerprint(value.get<std::string>());
      } else {
        value = masked(value);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = masked(v);
  }
  return j;
}

std::string maskedText(const std::string& text) {
  if (text.empty()) return "";
  try {
    return dumpJson(masked(parseJson(text)));
  } catch (const std::exception&) {
    return fingerprint(text);
  }
}

class Cli {
 public:
  Cli() : authority_("tarvo-account-cli CA"), fake_(authority_) {
    fake_.addAccount("acct-ann", "ann@example.com", "Ann");
    fake_.withState([](tarvo::testing::FakeState& s) {
      s.relays.push_back(Json{{"relay_id", "relay-fra"},
                              {"signal_url", "wss://relay-fra.example/v2/signal"},
                              {"route_epoch", 1},
                              {"prewarm_ticket", "pt-1"}});
      s.relays.push_back(Json{{"relay_id", "relay-sin"}, {"signal_url", "wss://relay-sin.example/v2/signal"}});
      return 0;
    });
    client_ = makeClient();
  }

  Task<void> run(std::vector<std::string> scenarios) {
    std::cout << "account service (fake): " << fake_.baseUrl() << "\n";
    for (const auto& name : scenarios) {
      std::cout << "\n== " << name << "\n";
      std::exception_ptr error;
      try {
        auto step = scenario(name);
        co_await std::move(step);
      } catch (...) {
        error = std::current_exception();
      }
      printRequests();
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          std::cout << "  FAILED: " << e.what() << "\n";
          failed_ = true;
        }
      }
      printStore();
    }
  }

  bool failed() const { return failed_; }

 private:
  std::unique_ptr<AuthApiClient> makeClient() {
    AuthApiClient::Dependencies d;
    d.credentials = std::make_shared<SecureCredentialStore>(keychain_);
    d.identity = std::make_shared<DeviceIdentity>(keychain_);
    d.clock = &clock_;
    d.timers = &timers_;
    d.trustedCaPem = authority_.ca_pem();
    return std::make_unique<AuthApiClient>(fake_.baseUrl(), std::move(d));
  }

  static void result(const std::string& text) { std::cout << "  result: " << text << "\n"; }

  static std::string accountText(const std::optional<Account>& a) {
    return a ? dumpJson(a->toJson()) : std::string("none");
  }

  Task<void> scenario(const std::string& name) {
    if (name == "email") {
      const auto challenge = co_await client_->startEmailLogin("  ann@example.com ");
      result("EmailChallenge " + challenge.challengeId);
      const auto account = co_await client_->verifyEmail(challenge.challengeId, "246810");
      result("Account " + accountText(account));
    } else if (name == "restore") {
      // As at the next start: a new client over the same keychain.
      client_ = makeClient();
      const auto account = co_await client_->restoreSession();
      result("restored " + accountText(account));
    } else if (name == "qr") {
      // The phone approves a little later; the QR login's access token lives 30 s, so the next
      // authenticated calls must refresh it first.
      fake_.withState([](tarvo::testing::FakeState& s) { return s.accessExpiresInS = 30; });
      const auto challenge = co_await client_->startQrLogin("Ann's MacBook", "macos");
      result("QrLoginChallenge " + challenge.challengeId + ", QR text " + maskedText(challenge.qrText()));
      auto cancel = std::make_shared<QrLoginCancellation>();
      auto first = co_await client_->pollQrLogin(cancel, challenge.challengeId, challenge.pollSecret);
      result(std::string("poll: ") + (first ? accountText(first) : "not yet"));
      fake_.approveQrLogin(challenge.challengeId, "acct-ann");
      auto second = co_await client_->pollQrLogin(cancel, challenge.challengeId, challenge.pollSecret);
      result("poll: " + accountText(second));
      fake_.withState([](tarvo::testing::FakeState& s) { return s.accessExpiresInS = 900; });
    } else if (name == "claim") {
      const auto claim = co_await client_->startDeviceClaim("Mac-cli", "macos", Json::object());
      result("DeviceClaim " + claim.claimId + ", QR payload " + maskedText(dumpJson(claim.qrPayload)));
      const auto claimId = claim.claimId;
      QTimer::singleShot(500, [this, claimId] { fake_.approveClaim(claimId, "acct-ann"); });
      const auto approval = co_await client_->waitForDeviceClaimApproval(claim.claimId, claim.claimSecret);
      result(approval ? "approved by the phone" : "no approval");
      const auto credentials =
          co_await client_->confirmDeviceClaim(claim.claimId, claim.claimSecret, claim.confirmationCode);
      result("DeviceCredentials " + maskedText(dumpJson(credentials.toJson())));
    } else if (name == "relays") {
      // Two calls at once with the access token near expiry: they share one refresh.
      auto devices = client_->listDevices();
      auto relays = client_->listRelays();
      Completion<void> both;
      int left = 2;
      auto done = [&](std::exception_ptr) {
        if (--left == 0) both.set();
      };
      std::vector<Device> deviceList;
      std::vector<RelayRoute> relayList;
      spawn([](Task<std::vector<Device>> t, std::vector<Device>& out) -> Task<void> { out = co_await std::move(t); }(
                std::move(devices), deviceList),
            done);
      spawn([](Task<std::vector<RelayRoute>> t, std::vector<RelayRoute>& out) -> Task<void> {
        out = co_await std::move(t);
      }(std::move(relays), relayList),
            done);
      co_await both;
      result(std::to_string(deviceList.size()) + " device(s), " + std::to_string(relayList.size()) + " relay(s)");
      const auto config = co_await client_->loadAgentDeviceConfig();
      std::string routes;
      for (const auto& r : config ? config->routes : std::vector<RelayRoute>{}) {
        routes += " " + r.relayId + " " + r.signalUrl + (r.ticket ? " ticket " + fingerprint(*r.ticket) : "");
      }
      result(config ? "AgentDeviceConfig:" + routes : std::string("no device config"));
    } else if (name == "logout") {
      co_await client_->logout();
      result("logged out");
    } else {
      throw ArgumentError("scenario", name, "Unknown scenario");
    }
  }

  void printRequests() {
    const auto all = fake_.requests();
    for (std::size_t i = printed_; i < all.size(); ++i) {
      const auto& r = all[i];
      const auto bearer = r.bearer();
      std::cout << "  service saw: " << r.method << " " << r.path << "  "
                << (bearer ? "authorization: Bearer " + fingerprint(*bearer) : std::string("(no bearer)"));
      if (!r.body.empty()) std::cout << "  " << maskedText(r.body);
      std::cout << "\n";
    }
    printed_ = all.size();
  }

  void printStore() {
    std::cout << "  secure store:";
    if (keychain_->keychain()->entries.empty()) std::cout << " (empty)";
    std::cout << "\n";
    for (const auto& [key, value] : keychain_->keychain()->entries) {
      const bool opaque = key.rfind("tarvo.v2.device_token.", 0) == 0 || key == "tarvo.v2.device_ed25519_seed";
      std::cout << "    " << key << " = " << (opaque ? fingerprint(value) : maskedText(value)) << "\n";
    }
  }

  korvel::testing::TestAuthority authority_;
  FakeAccountService fake_;
  SystemClock clock_;
  QtTimerSource timers_;
  std::shared_ptr<InMemorySecureStore> keychain_ = std::make_shared<InMemorySecureStore>();
  std::unique_ptr<AuthApiClient> client_;
  std::size_t printed_ = 0;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<std::string> scenarios;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "all") {
      for (const char* s : {"email", "restore", "qr", "claim", "relays", "logout"}) scenarios.emplace_back(s);
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: tarvo-account-cli [email|restore|qr|claim|relays|logout|all]...\n";
      return 0;
    } else {
      scenarios.push_back(arg);
    }
  }
  if (scenarios.empty()) scenarios = {"email", "restore", "qr", "claim", "relays", "logout"};

  Cli cli;
  int status = 0;
  spawn(cli.run(scenarios), [&](std::exception_ptr e) {
    status = e || cli.failed() ? 1 : 0;
    QCoreApplication::exit(status);
  });
  app.exec();
  return status;
}
