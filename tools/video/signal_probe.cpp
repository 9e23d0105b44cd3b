// tarvo-signal-probe: opens a signalling connection as the app does, against the fake relay started
// in-process on 127.0.0.1 with a test certificate authority made for the run, and prints both sides: the
// relay's challenge, the proof text the agent signs, the relay's check of the proof, `auth_ok`, and the
// session_ping / session_pong exchange of a session the relay asks the agent to track. The device key is a
// development key made for the run in an in-memory store. Tokens and signatures show as "***".
//
// Usage: tarvo-signal-probe --role agent [--seconds N] [--drop-relay]
//   --seconds N    how long the session runs before the agent closes (default 9)
//   --drop-relay   the relay drops the connection instead; the agent reports its closed notification

#include <chrono>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QTimer>

#include <openssl/crypto.h>

#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/rtc/signal.hpp"
#include "testing/ca/test_authority.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "tools/video/stamped_console.hpp"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
using tarvo::testing::FakeSignalRelay;

struct Options {
  std::chrono::seconds run{9};
  bool dropRelay = false;
};

class Probe {
 public:
  explicit Probe(Options options) : options_(options), authority_("tarvo-signal-probe CA"), relay_(authority_) {
    relay_.setLogSink([this](const std::string& line) { print("relay", line); });
  }

  Task<int> run() {
    const std::string publicKey = co_await identity_.publicKeyBase64();
    relay_.registerDevice({kAccount, kDevice, kDeviceToken, publicKey});
    testing::RelayScript script;
    script.afterAuth.push_back(
        Json{{"type", "session_requested"}, {"session_id", kSession}, {"generation", 1}, {"route_epoch", 1}});
    relay_.setScript(script);
    print("probe", "relay " + relay_.signalUrl() + " on 127.0.0.1:" + std::to_string(relay_.port()) +
                       ", device " + kDevice + " with a development Ed25519 key (public " + publicKey + ")");

    SignalEnvironment env;
    env.clock = &clock_;
    env.timers = &timers_;
    env.connect = relay_.channelFactory();
    const Json auth{{"account_id", kAccount}, {"device_id", kDevice}, {"device_token", kDeviceToken},
                    {"presence_role", "primary"}};
    auto opening = Signal::open(
        relay_.signalUrl(), auth, [this] { closed(); }, [this](Json m) { return onMessage(std::move(m)); }, "agent",
        [this](std::string text) { return sign(std::move(text)); }, std::move(env));
    signal_ = co_await std::move(opening);
    print("agent", "connected; waiting for the relay's challenge");

    co_await sleepFor(timers_, options_.run);
    if (options_.dropRelay) {
      print("probe", "the relay drops the connection");
      relay_.drop(0);
      co_await sleepFor(timers_, 3s);
      print("probe", "closed notifications: " + std::to_string(closedCount_));
    } else {
      print("agent", "closing");
      co_await signal_->close();
      co_await sleepFor(timers_, 200ms);
      print("probe", "closed notifications: " + std::to_string(closedCount_) + " (close gives none)");
    }
    const bool ok = relay_.proofsVerified() == 1 && pongs_ > 0 && leasesLost_ == 0 &&
                    closedCount_ == (options_.dropRelay ? 1 : 0);
    print("probe", ok ? "ok" : "FAILED");
    co_return ok ? 0 : 1;
  }

 private:
  static constexpr const char* kAccount = "acct-dev";
  static constexpr const char* kDevice = "dev-probe";
  static constexpr const char* kDeviceToken = "dt-dev-probe";
  static constexpr const char* kSession = "sess-probe";

  void print(const std::string& who, const std::string& line) { console_.print(who, line); }

  Task<std::string> sign(std::string text) {
    std::string shown;
    for (const char c : text) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    print("agent", "proof text: \"" + shown + "\"");
    auto signing = identity_.signDeviceChallenge(std::move(text));
    co_return co_await std::move(signing);
  }

  Task<void> onMessage(Json m) {
    const std::string type = m.value("type", "");
    if (type == "session_pong") {
      ++pongs_;
      const auto* lease = signal_ ? signal_->trackedSession(m.value("session_id", "")) : nullptr;
      const auto left = lease ? std::chrono::duration_cast<std::chrono::milliseconds>(lease->leaseExpiry -
                                                                                       clock_.monotonic())
                              : 0ms;
      print("agent", "session_pong " + dumpJson(m) + ": lease renewed, " + std::to_string(left.count()) + " ms left");
      co_return;
    }
    print("agent", "<- " + dumpJson(m));
    if (type == "session_requested" && signal_) {
      const std::string id = m.value("session_id", "");
      signal_->trackSession({id, m.value("generation", std::int64_t{1}), m.value("route_epoch", std::int64_t{1}),
                             [this, id] {
                               ++leasesLost_;
                               print("agent", "lease of " + id + " lost");
                             }});
      print("agent", "tracking " + id + ": session_ping every 2 s");
    }
  }

  void closed() {
    ++closedCount_;
    print("agent", "closed notification #" + std::to_string(closedCount_));
    if (signal_) spawn(signal_->close());
  }

  Options options_;
  tools::StampedConsole console_{5};
  korvel::testing::TestAuthority authority_;
  FakeSignalRelay relay_;
  SystemClock clock_;
  QtTimerSource timers_;
  std::shared_ptr<InMemorySecureStore> keychain_ = std::make_shared<InMemorySecureStore>();
  DeviceIdentity identity_{keychain_};
  std::shared_ptr<Signal> signal_;
  int closedCount_ = 0;
  int pongs_ = 0;
  int leasesLost_ = 0;
};

Task<void> runProbe(Probe& probe, int& status) {
  auto run = probe.run();
  const int result = co_await std::move(run);
  status = result;
}

int usage() {
  std::cerr << "usage: tarvo-signal-probe --role agent [--seconds N] [--drop-relay]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  QCoreApplication app(argc, argv);
  Options options;
  std::string role;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--role" && i + 1 < argc) {
      role = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      options.run = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (arg == "--drop-relay") {
      options.dropRelay = true;
    } else {
      return usage();
    }
  }
  if (role != "agent") return usage();

  Probe probe(options);
  int status = 1;
  QTimer::singleShot(0, [&] {
    spawn(runProbe(probe, status), [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::cout << "FAILED: " << ex.what() << std::endl;
        }
        status = 1;
      }
      QCoreApplication::exit(status);
    });
  });
  app.exec();
  return status;
}
