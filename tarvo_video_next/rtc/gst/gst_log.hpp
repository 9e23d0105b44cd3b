#pragma once

// The WebRTC stack's logs without credentials. GStreamer's debug log (GST_DEBUG, to stderr or GST_DEBUG_FILE)
// and GLib's messages (the ICE library's, with G_MESSAGES_DEBUG) go through one filter: the TURN user names
// and passwords handed to the stack, and the user information of any URI, become "***". It is installed with
// GStreamer; the lines keep GStreamer's own layout.

#include <string>
#include <string_view>
#include <vector>

#include "tarvo_video_next/rtc/peer_connection.hpp"

namespace tarvo::gst {

// Takes over GStreamer's default log function and GLib's log writer. Once per process, after gst_init.
void installLogFilter();

// The credentials of `servers` are masked in every log line from now on (the newest few dozen are kept).
void rememberLogSecrets(const std::vector<IceServer>& servers);

// `text` as the filter writes it.
std::string maskedLogText(std::string_view text);

}  // namespace tarvo::gst
