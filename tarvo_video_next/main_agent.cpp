// tarvo_video_next: the video agent app. Makes the app's objects through `startAgentProgram` with the
// machine's own parts (the keychain, the preferences file, the WebSocket and the account service's address of
// the build, trusting the system's store and the authorities of SSL_CERT_FILE and SSL_CERT_DIR), shows the
// window and starts the bootstrap, then runs the event loop. The Mac's desktop methods and screen capture are
// this machine's: the X display's desktop; without one, the program says it has nothing to share. The native
// bridge is the program `tarvo-video-agent` beside this one. SIGTERM, SIGINT and SIGHUP quit it as closing its
// window does.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <QApplication>

#include <openssl/crypto.h>

#include "tarvo_video_next/agent/agent_program.hpp"
#include "tarvo_video_next/agent/termination_signals.hpp"
#include "tarvo_video_next/platform/linux/linux_desktop.hpp"
#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"

// The desktop's accessibility bus keeps a block for the whole run on purpose, the SRT library the H.264
// decoder's plugin loads keeps one of its start-up at times, and GLib and fontconfig keep their caches to the
// end of a run that quits; the sanitizer build should not call them leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libsrt-gnutls.so\nleak:libglib-2.0.so\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tarvo Agent");
  tarvo::quitOnTerminationSignals();
  std::unique_ptr<tarvo::AgentProgram> program;
  try {
    const auto machine = tarvo::makeLinuxDesktop();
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
  // Quitting, by the window or a signal: the file transfers under way end and the history keeps how.
  tarvo::finishAgentProgram(*program, std::chrono::seconds(3));
  program.reset();
  // Closed peers' pipelines stop on the WebRTC stack's threads; after this bounded wait nothing of them
  // reaches the app. One still stopping is left to the end of the process, which then skips the destructors
  // (the application's, the libraries') it could still run into.
  if (!tarvo::gst::finishForExit(std::chrono::seconds(3))) {
    std::fprintf(stderr, "tarvo_video_next: a closed peer's pipeline is still stopping; leaving it\n");
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
