#pragma once

// The app's WebRTC stack: peer connections on GStreamer's webrtcbin, one pipeline per peer with max-bundle.
// Every webrtcbin signal and promise is handed to the app's event loop and acts only while its peer still
// lives; nothing ever waits on a promise inside a webrtcbin callback. Nothing of GStreamer in this header.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/rtc/peer_connection.hpp"

namespace tarvo::gst {

struct GstPeerOptions {
  // The addresses ICE gathers host candidates on; empty: every interface the agent finds (loopback never).
  std::vector<std::string> localAddresses;
  bool iceTcp = false;
  // The H.264 encoders to use, in order of preference.
  std::vector<std::string> encoders = {"x264enc", "openh264enc"};
  // Runs a function on the app's event loop (from any thread); empty: Qt's event loop of the application.
  std::function<void(std::function<void()>)> post;
  // The app thread's timers; none: Qt timers of the thread that makes the factory.
  std::shared_ptr<TimerSource> timers;
  // How long a webrtcbin promise (description, answer, statistics) may stay unanswered before it fails.
  Duration promiseTimeout{10000};
  // Tests: the reply to an operation ("create-answer", "set-remote-description", "get-stats", ...) for which
  // this returns true never arrives.
  std::function<bool(std::string_view operation)> swallowReply;
};

// Nothing when peers can be made here, else why not (GStreamer does not start, webrtcbin is missing).
std::optional<std::string> gstMediaUnavailable();

std::shared_ptr<PeerConnectionFactory> makeGstPeerConnectionFactory(GstPeerOptions options = {});

// Tests: closes (true) or opens the valve in front of the peer's video decoder; the packets keep arriving,
// the decoder gets none. Holds for the video received later too. False when `peer` is not a peer of this stack.
bool setReceiveValveDropping(PeerConnection& peer, bool dropping);

// Tests: an element of the peer's pipeline reports a write error with `text`, as one does when the other side
// has gone. False when `peer` is not a peer of this stack or is closed.
bool postMediaWriteError(PeerConnection& peer, const std::string& text);

// Peers of this stack not yet destroyed (each holds its pipeline until it is closed).
int liveGstPeers();

}  // namespace tarvo::gst
