#pragma once

// The app's WebRTC stack: peer connections on GStreamer's webrtcbin, one pipeline per peer with max-bundle.
// Every webrtcbin signal and promise is handed to the app's event loop and acts only while its peer still
// lives; nothing ever waits on a promise inside a webrtcbin callback. Nothing of GStreamer in this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// Tests: pauses (true) or resumes the peer's pipeline, as a far side that stops reading does: nothing more is
// read or acknowledged. False when `peer` is not a peer of this stack or is closed.
bool setPipelinePaused(PeerConnection& peer, bool paused);

// Tests: what feeds a peer's video sender. The picture sources running in its pipeline (a screen capture, a
// test pattern), the frames they handed to the send branch, how many of those were timed before a frame the
// branch already had, and the frames encoded. Nothing when `peer` is not a peer of this stack. The frames in
// are counted only by senders whose branch was built after `countSendSourceFrames(true)`.
struct SendSourceFigures {
  int videoSources = 0;
  std::uint64_t framesIn = 0;
  std::uint64_t framesFromThePast = 0;
  std::uint64_t framesEncoded = 0;
};
std::optional<SendSourceFigures> sendSourceFigures(PeerConnection& peer);
// Tests: whether send branches built from now on in this process count the frames their sources hand them
// (a probe on every frame, off unless a test turns it on).
void countSendSourceFrames(bool on);
// Tests: counting while it lives.
struct CountingSendSourceFrames {
  CountingSendSourceFrames() { countSendSourceFrames(true); }
  ~CountingSendSourceFrames() { countSendSourceFrames(false); }
  CountingSendSourceFrames(const CountingSendSourceFrames&) = delete;
  CountingSendSourceFrames& operator=(const CountingSendSourceFrames&) = delete;
};

// Peers of this stack not yet destroyed (each holds its pipeline until it is closed).
int liveGstPeers();

// Pipelines of closed peers not yet stopped. A peer's close returns at once and its pipeline stops on a stop
// thread of the stack: at most four at once, the others wait their turn, and while eight have not stopped no
// new peer is made (its creation fails with a StateError that says so).
int stoppingGstPipelines();

// The program's exit: waits at most `limit` for closed peers' pipelines to stop, then closes the way from the
// stack's threads to the app's event loop, so that nothing a pipeline still stopping does reaches the app
// (its application object, its posting function or what it would run) and no new peer is made. False when
// some are still stopping; a program then ends without the destructors those could still run into.
bool finishForExit(std::chrono::milliseconds limit);

// Tests: how many deliveries to the app's event loop came after `finishForExit` and were dropped.
std::uint64_t postsRefusedAfterExit();

}  // namespace tarvo::gst
