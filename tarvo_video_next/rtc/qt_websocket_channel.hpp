#pragma once

// The app's WebSocket channel for `Signal`: QWebSocket with TLS, text frames as UTF-8 with their length in
// UTF-16 units as QString counts it. A message longer than any frame `Signal` accepts ends the connection
// before it is buffered whole.

#include <memory>
#include <string>

#include "tarvo_video_next/rtc/signal.hpp"

namespace tarvo {

// Starts connecting to `uri` (a ws or wss URL), trusting the system's store and the authorities of
// SSL_CERT_FILE and SSL_CERT_DIR. `trustedCaPem` replaces all of them when it is not empty (tests trust their
// own authority this way; nothing switches the checks off).
std::unique_ptr<WebSocketChannel> connectWebSocket(const std::string& uri, const std::string& trustedCaPem = "");

// The app's: system clock, timers on the Qt event loop, QWebSocket with the trust of `connectWebSocket`.
SignalEnvironment systemSignalEnvironment();

}  // namespace tarvo
