// The app's WebSocket against the fake relay over TLS on loopback: it trusts the system's store and, beside it,
// the authorities that SSL_CERT_FILE and SSL_CERT_DIR name; a test authority handed over replaces them all.

#include "tarvo_video_next/rtc/qt_websocket_channel.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/video/account_harness.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/fake_signal_relay.hpp"
#include "testing/video/scoped_environment.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo {
namespace {

// Whether a connection to `uri` comes up; the failure's text when it does not.
std::string connectOutcome(const std::string& uri, const std::string& trustedCaPem = "") {
  auto channel = connectWebSocket(uri, trustedCaPem);
  std::optional<std::string> outcome;
  channel->onReady([&](std::exception_ptr error) {
    if (!error) {
      outcome = "";
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  });
  EXPECT_TRUE(testing::spinUntil([&] { return outcome.has_value(); }));
  bool closed = false;
  channel->close([&] { closed = true; });
  testing::spinUntil([&] { return closed; });
  return outcome.value_or("no outcome");
}

TEST(QtWebSocketChannelTest, TrustsTheAuthoritiesOfSslCertFileAndSslCertDir) {
  testing::FakeSignalRelay relay(testing::testAuthority());
  const std::string uri = "wss://127.0.0.1:" + std::to_string(relay.port()) + "/v2/signal";
  testing::TempFolder folder;
  std::filesystem::create_directories(folder / "certs");
  std::ofstream(folder / "ca.pem") << testing::testAuthority().ca_pem();
  std::ofstream(folder / "certs/tarvo-test.pem") << testing::testAuthority().ca_pem();
  std::ofstream(folder / "stranger.pem") << korvel::testing::TestAuthority("Someone Else").ca_pem();

  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> dirs;
    bool trusted;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE", folder / "ca.pem", std::nullopt, true},
      {"SSL_CERT_DIR", std::nullopt, folder / "missing:" + folder / "certs", true},
      {"another authority", folder / "stranger.pem", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnvironment env;
    env.set("SSL_CERT_FILE", c.file);
    env.set("SSL_CERT_DIR", c.dirs);
    const std::string outcome = connectOutcome(uri);
    if (c.trusted) {
      EXPECT_EQ(outcome, "");
    } else {
      EXPECT_NE(outcome.find("TLS"), std::string::npos) << outcome;
    }
  }

  // A test authority handed over is the only one trusted.
  testing::ScopedEnvironment env;
  env.set("SSL_CERT_FILE", folder / "ca.pem");
  EXPECT_NE(connectOutcome(uri, korvel::testing::TestAuthority("Someone Else").ca_pem()), "");
  EXPECT_EQ(connectOutcome(uri, testing::testAuthority().ca_pem()), "");
}

}  // namespace
}  // namespace tarvo
