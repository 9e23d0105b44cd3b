#pragma once

// The app's WebRTC stack: peer connections on GStreamer's webrtcbin, one pipeline per peer with max-bundle.
// Every webrtcbin signal and promise is handed to the app's event loop and acts only while its peer still
// lives; nothing ever waits on a promise inside a webrtcbin callback. Nothing of GStreamer in this header.

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
};

// Nothing when peers can be made here, else why not (GStreamer does not start, webrtcbin is missing).
std::optional<std::string> gstMediaUnavailable();

std::shared_ptr<PeerConnectionFactory> makeGstPeerConnectionFactory(GstPeerOptions options = {});

}  // namespace tarvo::gst
