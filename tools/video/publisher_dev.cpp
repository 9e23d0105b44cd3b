// tarvo-publisher-dev: the publisher online as the app runs it, against two fake relays started in this
// process on 127.0.0.1 (a primary and a standby, with a certificate authority made for the run), a scripted
// desktop runner, and development device credentials in an in-memory keychain. It prints every status record
// the runner receives, every line the publisher appends to its diagnostic file, and what the relays see
// (keepalives left out), and takes commands on standard input:
//
//   stop primary|standby       the relay goes away: its connections drop and new ones find nobody
//   start primary|standby      the relay comes back on the same host
//   standby primary|standby    the relay confirms the live connection in the role "standby" (auth_ok)
//   session primary|standby    the relay asks for a session (session_requested)
//   routes                     prints the routes
//   quit                       takes the publisher offline and ends (so does the end of the input)
//
// Usage: tarvo-publisher-dev [--diag-folder DIR]   (default: the private runtime folder)

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <openssl/crypto.h>

#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "testing/ca/test_authority.hpp"
#include "testing/video/fake_desktop_channel.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "tools/video/stamped_console.hpp"

namespace {

using namespace tarvo;
using tarvo::testing::FakeSignalRelay;

constexpr const char* kAccount = "acct-dev";
constexpr const char* kDevice = "dev-publisher";
constexpr const char* kDeviceToken = "dt-dev-publisher";

class Dev {
 public:
  explicit Dev(std::string diagFolder) : authority_("tarvo-publisher-dev CA") {
    desktop_->setCallListener([this](const testing::FakeDesktopChannel::Call& call) {
      if (call.method == "status") {
        console_.print("runner", "status " + call.argument.get<std::string>());
        printRoutes();
      } else {
        console_.print("runner", call.method);
      }
    });
    PublisherEnvironment env;
    env.desktop = desktop_;
    env.connect = network_.factory();
    env.diagnosticFolder = std::move(diagFolder);
    env.fileTransfer.secureStore = keychain_;
    publisher_ = std::make_unique<Publisher>(std::move(env));
    publisher_->bindDeviceAuth(identity_, credentials_);
  }

  Task<void> run() {
    publicKey_ = co_await identity_->publicKeyBase64();
    const DeviceCredentials device{kAccount, kDevice, kDeviceToken};
    co_await credentials_->writeDeviceCredentials(device);
    startRelay("primary");
    startRelay("standby");
    diagOffset_ = fileSize(publisher_->diagnosticFile());
    console_.print("dev", "diagnostic file " + publisher_->diagnosticFile());
    console_.print("dev", "device " + std::string(kDevice) + " with a development Ed25519 key; commands: stop|start|"
                          "standby|session primary|standby, routes, quit");
    auto tail = [this] { tailDiagnostics(); };
    QObject::connect(&diagTimer_, &QTimer::timeout, &diagTimer_, tail);
    diagTimer_.start(100);
    auto starting = publisher_->startV2(urlOf("primary"), urlOf("standby"));
    co_await std::move(starting);
  }

  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    std::string which;
    in >> verb >> which;
    if (verb.empty()) return;
    console_.print("you", line);
    if (verb == "quit") {
      quit();
    } else if (verb == "routes") {
      printRoutes();
    } else if (which != "primary" && which != "standby") {
      console_.print("dev", "which relay: primary or standby?");
    } else if (verb == "stop") {
      network_.detach(hostOf(which));
      relays_.erase(which);
      console_.print("dev", which + " relay stopped");
    } else if (verb == "start") {
      startRelay(which);
    } else if (!relays_.count(which) || relays_[which]->openConnections() == 0) {
      console_.print("dev", "the " + which + " relay has no live connection");
    } else if (verb == "standby") {
      relays_[which]->send(0, Json{{"type", "auth_ok"}, {"presence_role", "standby"}});
    } else if (verb == "session") {
      Json request{{"type", "session_requested"}, {"session_id", "sess-" + std::to_string(++sessions_)},
                   {"generation", 1}, {"route_epoch", 1}, {"mode", "control"}, {"recovery", false}};
      relays_[which]->send(0, request);
    } else {
      console_.print("dev", "unknown command");
    }
  }

  void quit() {
    if (quitting_) return;
    quitting_ = true;
    spawn(publisher_->stop(), [this](std::exception_ptr) {
      tailDiagnostics();
      console_.print("dev", "offline");
      QCoreApplication::exit(0);
    });
  }

 private:
  static std::string hostOf(const std::string& which) {
    return which == "primary" ? "relay.tarvo.test" : "standby.tarvo.test";
  }
  static std::string urlOf(const std::string& which) { return "wss://" + hostOf(which) + "/v2/signal"; }
  static std::uint64_t fileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::uint64_t>(in.tellg()) : 0;
  }

  void startRelay(const std::string& which) {
    auto relay = std::make_unique<FakeSignalRelay>(authority_, hostOf(which));
    relay->registerDevice({kAccount, kDevice, kDeviceToken, publicKey_});
    relay->setLogSink([this, which](const std::string& line) {
      if (line.find("ping") == std::string::npos && line.find("pong") == std::string::npos) {
        console_.print(which == "primary" ? "relay-a" : "relay-b", line);
      }
    });
    network_.attach(*relay);
    console_.print("dev", which + " relay " + urlOf(which) + " on 127.0.0.1:" + std::to_string(relay->port()));
    relays_[which] = std::move(relay);
  }

  void tailDiagnostics() {
    const std::string path = publisher_->diagnosticFile();
    if (fileSize(path) < diagOffset_) diagOffset_ = 0;  // moved aside
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(diagOffset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      diagOffset_ += line.size() + 1;
      console_.print("diag", line);
    }
  }

  void printRoutes() {
    std::string text;
    const auto& router = publisher_->router();
    for (const auto& route : publisher_->routes()) {
      const std::string role = route == router.primary ? "primary" : (route == router.standby ? "standby" : "?");
      const std::string state = route->link ? "connected"
                                : route->connecting ? "connecting"
                                : route->retryTimer ? "waiting (attempt " + std::to_string(route->attempt) + ")"
                                                    : "idle";
      text += (text.empty() ? "" : "; ") + role + " " + route->uri + " (presence " + route->presenceRole + ", " +
              state + ")";
    }
    console_.print("routes", text.empty() ? "none" : text);
  }

  tools::StampedConsole console_{7};
  korvel::testing::TestAuthority authority_;
  testing::FakeRelayNetwork network_;
  std::map<std::string, std::unique_ptr<FakeSignalRelay>> relays_;
  std::shared_ptr<testing::FakeDesktopChannel> desktop_ = std::make_shared<testing::FakeDesktopChannel>();
  std::shared_ptr<InMemorySecureStore> keychain_ = std::make_shared<InMemorySecureStore>();
  std::shared_ptr<SecureCredentialStore> credentials_ = std::make_shared<SecureCredentialStore>(keychain_);
  std::shared_ptr<DeviceIdentity> identity_ = std::make_shared<DeviceIdentity>(keychain_);
  std::unique_ptr<Publisher> publisher_;
  std::string publicKey_;
  QTimer diagTimer_;
  std::uint64_t diagOffset_ = 0;
  int sessions_ = 0;
  bool quitting_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  QCoreApplication app(argc, argv);
  std::string diagFolder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--diag-folder" && i + 1 < argc) {
      diagFolder = argv[++i];
    } else {
      std::cerr << "usage: tarvo-publisher-dev [--diag-folder DIR]\n";
      return 2;
    }
  }

  Dev dev(diagFolder);
  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
    char chunk[1024];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      input.setEnabled(false);
      dev.quit();
      return;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      dev.command(line);
    }
  });
  QTimer::singleShot(0, [&] {
    spawn(dev.run(), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::cerr << "tarvo-publisher-dev: " << ex.what() << std::endl;
      }
      QCoreApplication::exit(1);
    });
  });
  return app.exec();
}
