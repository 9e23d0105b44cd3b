// tarvo_video_next: the video agent app. Makes the app's objects through `startAgentProgram` with the
// machine's own parts (the keychain, the preferences file, the WebSocket and the account service's address of
// the build, trusting the system's store and the authorities of SSL_CERT_FILE and SSL_CERT_DIR), shows the
// window and starts the bootstrap, then runs the event loop. On this machine the native bridge is the fake
// bridge program beside this one.

#include <cstdio>
#include <exception>
#include <memory>

#include <QApplication>

#include <openssl/crypto.h>

#include "tarvo_video_next/agent/agent_program.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "testing/video/fake_desktop_channel.hpp"

// The desktop's accessibility bus keeps a block for the whole run on purpose; the sanitizer build should not
// call it a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

// The Mac's desktop methods and its screen capture on this machine: a scripted runner answering as a Mac
// with both permissions and one main display, and test patterns in place of the screen.
struct StandInDesktop {
  std::shared_ptr<tarvo::DesktopChannel> desktop;
  std::shared_ptr<tarvo::CaptureProvider> capture;
};

StandInDesktop standInDesktop() {
  return {std::make_shared<tarvo::testing::FakeDesktopChannel>(), std::make_shared<tarvo::CaptureProvider>()};
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tarvo Agent");
  std::unique_ptr<tarvo::AgentProgram> program;
  try {
    const auto machine = standInDesktop();
    tarvo::AgentProgramOptions options;
    options.baseUrl = tarvo::AuthApiClient::defaultBaseUrl();
    options.desktop = machine.desktop;
    options.capture = machine.capture;
    options.peers = tarvo::gst::makeGstPeerConnectionFactory();
    program = tarvo::startAgentProgram(std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo_video_next: cannot start: %s\n", e.what());
    return 1;
  }
  const int status = QApplication::exec();
  program.reset();
  return status;
}
