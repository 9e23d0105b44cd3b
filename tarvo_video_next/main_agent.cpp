// tarvo_video_next: the video agent app. Makes the app's objects in their fixed order, shows the window and
// starts the bootstrap, then runs the event loop. On this machine the Mac's desktop methods, its screen
// capture and the native bridge are the Linux stand-ins: a scripted runner answering as a Mac with both
// permissions and one main display, test patterns in place of the screen, and the fake bridge program beside
// this one.

#include <cstdio>
#include <exception>

#include <QApplication>

#include <openssl/crypto.h>

#include "tarvo_video_next/agent/agent_program.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"
#include "testing/video/fake_desktop_channel.hpp"

// The desktop's accessibility bus keeps a block for the whole run on purpose; the sanitizer build should not
// call it a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tarvo Agent");
  std::unique_ptr<tarvo::AgentProgram> program;
  try {
    tarvo::AgentProgramOptions options;
    options.baseUrl = tarvo::AuthApiClient::defaultBaseUrl();
    options.desktop = std::make_shared<tarvo::testing::FakeDesktopChannel>();
    options.capture = std::make_shared<tarvo::CaptureProvider>();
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
