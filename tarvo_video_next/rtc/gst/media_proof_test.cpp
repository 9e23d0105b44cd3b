// What the screen sharing relies on in the WebRTC stack, shown on two bare webrtcbin peers in one process,
// inside the test program's private network (loopback only). Each case is one point the adapter builds on;
// when an upgrade changes one of them, its case says which.

#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvo_video_next/rtc/gst/gst_support.hpp"
#include "testing/video/private_network.hpp"

namespace tarvo::gst {
namespace {

using namespace std::chrono_literals;

constexpr const char* kH264Preference =
    "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f";

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The value of every "a=<attribute>:" line of an SDP text, in order.
std::vector<std::string> attributes(const std::string& sdp, const std::string& attribute) {
  std::vector<std::string> out;
  const std::string key = "a=" + attribute + ":";
  std::size_t at = 0;
  while ((at = sdp.find(key, at)) != std::string::npos) {
    const std::size_t end = sdp.find_first_of("\r\n", at);
    out.push_back(sdp.substr(at + key.size(), end - at - key.size()));
    at = end;
  }
  return out;
}

// A webrtcbin in a pipeline of its own, whose callbacks record what arrives (they run on GStreamer's threads).
class Peer {
 public:
  explicit Peer(const char* name) : name_(name) {
    pipeline_ = gst_pipeline_new(name);
    webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    iceConfigured_ = configureIceAgent(webrtc_, {"127.0.0.1"}, false, &iceProblem_);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&Peer::onCandidate), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&Peer::onPad), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&Peer::onDataChannel), this);
    g_signal_connect(webrtc_, "on-negotiation-needed", G_CALLBACK(&Peer::onNegotiationNeeded), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Peer() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (GObject* c : channels_) g_object_unref(c);
    gst_object_unref(pipeline_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void connectTo(Peer& other) { other_ = &other; }
  GstElement* webrtc() const { return webrtc_; }
  GstElement* pipeline() const { return pipeline_; }
  bool iceConfigured() const { return iceConfigured_; }
  const std::string& iceProblem() const { return iceProblem_; }

  GstWebRTCPeerConnectionState state() const {
    GstWebRTCPeerConnectionState s{};
    g_object_get(webrtc_, "connection-state", &s, nullptr);
    return s;
  }

  std::vector<std::string> candidates() const {
    std::lock_guard lock(mutex_);
    return candidates_;
  }
  int frames() const { return frames_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int negotiationNeeded() const { return negotiationNeeded_; }
  std::vector<GObject*> channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<std::vector<std::uint8_t>> binaries() const {
    std::lock_guard lock(mutex_);
    return binaries_;
  }

  // Runs one negotiation step and hands back its description.
  GstWebRTCSessionDescription* create(const char* what) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, what == std::string("offer") ? "create-offer" : "create-answer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* description = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(promise)) {
      gst_structure_get(reply, what, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    }
    gst_promise_unref(promise);
    return description;
  }
  void setDescription(const char* which, GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, which, description, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
  }

 private:
  static void onCandidate(GstElement*, guint mline, gchar* candidate, Peer* self) {
    {
      std::lock_guard lock(self->mutex_);
      self->candidates_.emplace_back(candidate);
    }
    if (self->other_ != nullptr) g_signal_emit_by_name(self->other_->webrtc_, "add-ice-candidate", mline, candidate);
  }

  static GstPadProbeReturn countFrame(GstPad* pad, GstPadProbeInfo*, Peer* self) {
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      int w = 0;
      int h = 0;
      gst_structure_get_int(s, "width", &w);
      gst_structure_get_int(s, "height", &h);
      self->width_ = w;
      self->height_ = h;
      gst_caps_unref(caps);
    }
    ++self->frames_;
    return GST_PAD_PROBE_OK;
  }

  // Received video: depayload, parse, decode, count.
  static void onPad(GstElement*, GstPad* pad, Peer* self) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* decode = gst_parse_bin_from_description(
        "rtph264depay ! h264parse ! avdec_h264 ! fakesink name=frames sync=false", TRUE, nullptr);
    gst_bin_add(GST_BIN(self->pipeline_), decode);
    gst_element_sync_state_with_parent(decode);
    Ref<GstPad> sink(gst_element_get_static_pad(decode, "sink"));
    gst_pad_link(pad, sink.get());
    Ref<GstElement> frames(gst_bin_get_by_name(GST_BIN(decode), "frames"));
    Ref<GstPad> framesSink(gst_element_get_static_pad(frames.get(), "sink"));
    gst_pad_add_probe(framesSink.get(), GST_PAD_PROBE_TYPE_BUFFER, reinterpret_cast<GstPadProbeCallback>(&Peer::countFrame),
                      self, nullptr);
  }

  static void onDataChannel(GstElement*, GObject* channel, Peer* self) { self->watch(channel); }
  static void onNegotiationNeeded(GstElement*, Peer* self) { ++self->negotiationNeeded_; }

 public:
  void watch(GObject* channel) {
    g_object_ref(channel);
    {
      std::lock_guard lock(mutex_);
      channels_.push_back(channel);
    }
    g_signal_connect(channel, "on-message-string", G_CALLBACK(+[](GObject*, gchar* text, Peer* self) {
                       std::lock_guard lock(self->mutex_);
                       self->texts_.emplace_back(text);
                     }),
                     this);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(+[](GObject*, GBytes* bytes, Peer* self) {
                       gsize size = 0;
                       const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
                       std::lock_guard lock(self->mutex_);
                       self->binaries_.emplace_back(data, data + size);
                     }),
                     this);
  }

 private:
  const char* name_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  Peer* other_ = nullptr;
  bool iceConfigured_ = false;
  std::string iceProblem_;
  mutable std::mutex mutex_;
  std::vector<std::string> candidates_;
  std::vector<GObject*> channels_;
  std::vector<std::string> texts_;
  std::vector<std::vector<std::uint8_t>> binaries_;
  std::atomic<int> frames_{0};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  std::atomic<int> negotiationNeeded_{0};
};

// A test-pattern source of one size, in a bin whose one pad is "src".
GstElement* patternSource(int width, int height, int pattern) {
  const std::string description = "videotestsrc is-live=true pattern=" + std::to_string(pattern) +
                                  " ! capsfilter caps=video/x-raw,width=" + std::to_string(width) +
                                  ",height=" + std::to_string(height) + ",framerate=15/1";
  return gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
}

// The encoder branch, from its open "sink" pad to its "src" pad.
GstElement* encoderBranch() {
  return gst_parse_bin_from_description(
      "videoconvert name=head ! videoscale ! videorate ! video/x-raw,format=I420,framerate=15/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! video/x-h264,profile=constrained-baseline ! "
      "h264parse ! rtph264pay config-interval=-1 pt=96 ! "
      "capssetter caps=\"application/x-rtp,profile-level-id=(string)42e01f\"",
      TRUE, nullptr);
}

class MediaProof : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_REQUIRE_PRIVATE_NETWORK();
    std::string why;
    ASSERT_TRUE(ensureInitialized(&why)) << why;
    for (const char* element : {"webrtcbin", "x264enc", "rtph264pay", "rtph264depay", "avdec_h264", "capssetter"}) {
      ASSERT_FALSE(firstAvailableFactory({element}).empty()) << element << " is not installed";
    }
    sender = std::make_unique<Peer>("sender");
    receiver = std::make_unique<Peer>("receiver");
    ASSERT_TRUE(sender->iceConfigured()) << sender->iceProblem();
    ASSERT_TRUE(receiver->iceConfigured()) << receiver->iceProblem();
    sender->connectTo(*receiver);
    receiver->connectTo(*sender);
  }

  // A send-only transceiver with H.264 preferences and nothing linked to it.
  void addVideoTransceiver() {
    CapsRef caps(gst_caps_from_string(kH264Preference));
    GstWebRTCRTPTransceiver* added = nullptr;
    g_signal_emit_by_name(sender->webrtc(), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                          caps.get(), &added);
    transceiver.reset(added);
  }

  // The sink pad webrtcbin made for the transceiver during negotiation.
  GstPad* transceiverPad() {
    GstPad* found = nullptr;
    GstIterator* pads = gst_element_iterate_sink_pads(sender->webrtc());
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
      auto* pad = GST_PAD(g_value_get_object(&item));
      GstWebRTCRTPTransceiver* owner = nullptr;
      g_object_get(pad, "transceiver", &owner, nullptr);
      if (owner == transceiver.get() && found == nullptr) found = GST_PAD(gst_object_ref(pad));
      if (owner != nullptr) gst_object_unref(owner);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    return found;
  }

  GObject* createChannel(const char* label) {
    GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, "protocol", G_TYPE_STRING,
                                              "sctp", "negotiated", G_TYPE_BOOLEAN, FALSE, nullptr);
    GObject* channel = nullptr;
    g_signal_emit_by_name(sender->webrtc(), "create-data-channel", label, options, &channel);
    gst_structure_free(options);
    return channel;
  }

  // Offer, answer, both descriptions set; the offer's SDP text.
  std::string negotiate() {
    GstWebRTCSessionDescription* offer = sender->create("offer");
    EXPECT_NE(offer, nullptr);
    if (offer == nullptr) return {};
    const std::string text = sdpText(offer);
    sender->setDescription("set-local-description", offer);
    receiver->setDescription("set-remote-description", offer);
    GstWebRTCSessionDescription* answer = receiver->create("answer");
    EXPECT_NE(answer, nullptr);
    if (answer != nullptr) {
      receiver->setDescription("set-local-description", answer);
      sender->setDescription("set-remote-description", answer);
      gst_webrtc_session_description_free(answer);
    }
    gst_webrtc_session_description_free(offer);
    return text;
  }

  // Links source -> branch -> pad in the sender's pipeline; the source.
  GstElement* startSending(GstPad* transceiverPad, int width, int height) {
    branch = encoderBranch();
    GstElement* source = patternSource(width, height, 0);
    gst_bin_add_many(GST_BIN(sender->pipeline()), branch, source, nullptr);
    Ref<GstPad> out(gst_element_get_static_pad(branch, "src"));
    EXPECT_EQ(gst_pad_link(out.get(), transceiverPad), GST_PAD_LINK_OK);
    EXPECT_TRUE(gst_element_link(source, branch));
    gst_element_sync_state_with_parent(branch);
    gst_element_sync_state_with_parent(source);
    return source;
  }

  // A negotiated video transceiver sending 320x240 frames the receiver decodes.
  void streamVideo() {
    addVideoTransceiver();
    negotiate();
    Ref<GstPad> pad(transceiverPad());
    ASSERT_TRUE(pad);
    ASSERT_TRUE(connected());
    startSending(pad.get(), 320, 240);
    ASSERT_TRUE(waitUntil([&] { return receiver->frames() >= 5; }));
  }

  bool connected() {
    return waitUntil([&] {
      return sender->state() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED &&
             receiver->state() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    });
  }

  std::unique_ptr<Peer> sender;
  std::unique_ptr<Peer> receiver;
  Ref<GstWebRTCRTPTransceiver> transceiver;
  GstElement* branch = nullptr;
};

// 1. The offer of a send-only transceiver with H.264 preferences carries H.264 only; the encoder branch
//    linked to the transceiver's pad after the answer delivers decodable frames.
TEST_F(MediaProof, ASourcelessH264TransceiverOffersH264AndSendsOnceTheBranchIsLinked) {
  addVideoTransceiver();
  const std::string offer = negotiate();
  Ref<GstPad> pad(transceiverPad());
  ASSERT_TRUE(pad) << "the transceiver has no sink pad of its own";
  EXPECT_FALSE(gst_pad_is_linked(pad.get()));
  EXPECT_NE(offer.find("m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"), std::string::npos) << offer;
  EXPECT_EQ(attributes(offer, "rtpmap"), std::vector<std::string>{"96 H264/90000"});
  EXPECT_EQ(attributes(offer, "fmtp"), std::vector<std::string>{"96 packetization-mode=1;profile-level-id=42e01f"});
  ASSERT_TRUE(connected());

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(receiver->frames(), 0) << "frames without a source";
  startSending(pad.get(), 320, 240);
  ASSERT_TRUE(waitUntil([&] { return receiver->frames() >= 10; })) << receiver->frames() << " frames";
  EXPECT_EQ(receiver->width(), 320);
  EXPECT_EQ(receiver->height(), 240);
}

// 2. Another source of another size in front of the running branch: no new offer, and the receiver decodes
//    the new size.
TEST_F(MediaProof, ASourceOfAnotherSizeIsSwappedInWithoutANewOffer) {
  addVideoTransceiver();
  negotiate();
  Ref<GstPad> pad(transceiverPad());
  ASSERT_TRUE(pad);
  ASSERT_TRUE(connected());
  GstElement* first = startSending(pad.get(), 320, 240);
  ASSERT_TRUE(waitUntil([&] { return receiver->frames() >= 5 && receiver->width() == 320; }));
  const int negotiations = sender->negotiationNeeded();

  gst_element_set_state(first, GST_STATE_NULL);
  gst_element_unlink(first, branch);
  gst_bin_remove(GST_BIN(sender->pipeline()), first);
  GstElement* second = patternSource(240, 160, 18);
  gst_bin_add(GST_BIN(sender->pipeline()), second);
  ASSERT_TRUE(gst_element_link(second, branch));
  gst_element_sync_state_with_parent(second);

  ASSERT_TRUE(waitUntil([&] { return receiver->width() == 240 && receiver->height() == 160; }))
      << receiver->width() << "x" << receiver->height();
  const int before = receiver->frames();
  ASSERT_TRUE(waitUntil([&] { return receiver->frames() >= before + 5; }));
  EXPECT_EQ(sender->negotiationNeeded(), negotiations) << "the swap asked for a new offer";
}

// 3. The two channels, created before the offer: the receiver sees their labels and protocol; text and
//    16 KiB binary messages arrive intact; the buffered amount can be read at any time.
TEST_F(MediaProof, ChannelsCreatedBeforeTheOfferCarryTextAndLargeBinaryMessages) {
  GObject* control = createChannel("tarvo-control-v2");
  GObject* files = createChannel("tarvo-files-v2");
  ASSERT_TRUE(control && files);
  negotiate();
  ASSERT_TRUE(connected());
  ASSERT_TRUE(waitUntil([&] { return receiver->channels().size() == 2; }));
  std::vector<std::string> labels;
  for (GObject* channel : receiver->channels()) {
    gchar* label = nullptr;
    gchar* protocol = nullptr;
    gboolean ordered = FALSE;
    gboolean negotiated = TRUE;
    gint retransmits = 0;
    gint lifetime = 0;
    g_object_get(channel, "label", &label, "protocol", &protocol, "ordered", &ordered, "negotiated", &negotiated,
                 "max-retransmits", &retransmits, "max-packet-lifetime", &lifetime, nullptr);
    labels.emplace_back(label);
    EXPECT_STREQ(protocol, "sctp");
    EXPECT_TRUE(ordered);
    EXPECT_FALSE(negotiated);
    EXPECT_EQ(retransmits, -1) << "not reliable";
    EXPECT_EQ(lifetime, -1) << "not reliable";
    g_free(label);
    g_free(protocol);
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"tarvo-control-v2", "tarvo-files-v2"}));

  GstWebRTCDataChannelState state{};
  ASSERT_TRUE(waitUntil([&] {
    g_object_get(files, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }));
  std::vector<std::uint8_t> big(16384);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 1);
  g_signal_emit_by_name(control, "send-string", R"({"type":"keepalive"})");
  for (int i = 0; i < 4; ++i) {
    GBytes* bytes = g_bytes_new(big.data(), big.size());
    g_signal_emit_by_name(files, "send-data", bytes);
    g_bytes_unref(bytes);
  }
  guint64 buffered = 0;
  g_object_get(files, "buffered-amount", &buffered, nullptr);
  EXPECT_LE(buffered, 4 * big.size());
  ASSERT_TRUE(waitUntil([&] { return receiver->binaries().size() == 4 && receiver->texts().size() == 1; }));
  EXPECT_EQ(receiver->texts()[0], R"({"type":"keepalive"})");
  for (const auto& received : receiver->binaries()) EXPECT_EQ(received, big);
  ASSERT_TRUE(waitUntil([&] {
    g_object_get(files, "buffered-amount", &buffered, nullptr);
    return buffered == 0;
  }));
  g_object_unref(control);
  g_object_unref(files);
}

// 4. ICE inside a namespace that holds only `lo`: every local candidate is a UDP host candidate on
//    127.0.0.1 (the agent skips loopback unless told), none over TCP, and the peers connect.
TEST_F(MediaProof, IceConnectsOverLoopbackOnlyWithoutTcpOrStun) {
  EXPECT_EQ(tarvo::testing::networkInterfaceNames(), "lo");
  GObject* control = createChannel("tarvo-control-v2");
  negotiate();
  ASSERT_TRUE(connected());
  for (const Peer* peer : {sender.get(), receiver.get()}) {
    const auto candidates = peer->candidates();
    ASSERT_FALSE(candidates.empty());
    for (const auto& candidate : candidates) {
      EXPECT_NE(candidate.find(" UDP "), std::string::npos) << candidate;
      EXPECT_NE(candidate.find(" 127.0.0.1 "), std::string::npos) << candidate;
      EXPECT_NE(candidate.find(" typ host"), std::string::npos) << candidate;
    }
  }
  g_object_unref(control);
}

// 5. ICE restart: a new offer made after the peers connected carries the same ICE credentials, so
//    webrtcbin 1.22 cannot restart ICE; the adapter's restartIce refuses and the session takes its own
//    failure path.
TEST_F(MediaProof, ANewOfferKeepsTheIceCredentialsSoIceCannotRestart) {
  GObject* control = createChannel("tarvo-control-v2");
  const std::string first = negotiate();
  ASSERT_TRUE(connected());
  GstWebRTCSessionDescription* again = sender->create("offer");
  ASSERT_NE(again, nullptr);
  const std::string second = sdpText(again);
  gst_webrtc_session_description_free(again);
  ASSERT_FALSE(attributes(first, "ice-ufrag").empty());
  EXPECT_EQ(attributes(second, "ice-ufrag"), attributes(first, "ice-ufrag"))
      << "webrtcbin now makes new ICE credentials: PeerConnection::restartIce may use them";
  EXPECT_EQ(attributes(second, "ice-pwd"), attributes(first, "ice-pwd"));
  g_object_unref(control);
}

// 6. A re-offer with new ICE credentials on a live answering webrtcbin: it is taken and answered, but the
//    answer keeps the answerer's own credentials and the path in use stays: no ICE restart happens on
//    either side. (The viewer answers such an offer on its peer; the publisher cannot make one.)
TEST_F(MediaProof, AReOfferWithNewIceCredentialsIsAnsweredWithoutARestart) {
  ASSERT_NO_FATAL_FAILURE(streamVideo());
  GstWebRTCSessionDescription* firstAnswer = nullptr;
  g_object_get(receiver->webrtc(), "current-local-description", &firstAnswer, nullptr);
  ASSERT_NE(firstAnswer, nullptr);
  const std::string before = sdpText(firstAnswer);
  gst_webrtc_session_description_free(firstAnswer);

  GstWebRTCSessionDescription* again = sender->create("offer");
  ASSERT_NE(again, nullptr);
  std::string text = sdpText(again);
  gst_webrtc_session_description_free(again);
  const std::string ufrag = attributes(text, "ice-ufrag").at(0);
  const std::string pwd = attributes(text, "ice-pwd").at(0);
  for (const auto& [from, to] : {std::pair{ufrag, std::string("NewUfragOfTheRestart1234")},
                                 std::pair{pwd, std::string("NewPasswordOfTheRestart0123456789")}}) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) text.replace(at, from.size(), to);
  }
  GstSDPMessage* sdp = nullptr;
  ASSERT_EQ(gst_sdp_message_new_from_text(text.c_str(), &sdp), GST_SDP_OK);
  GstWebRTCSessionDescription* restart = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(receiver->webrtc(), "set-remote-description", restart, promise);
  ASSERT_EQ(gst_promise_wait(promise), GST_PROMISE_RESULT_REPLIED);
  const GstStructure* reply = gst_promise_get_reply(promise);
  EXPECT_TRUE(reply == nullptr || !gst_structure_has_field(reply, "error")) << "the re-offer was refused";
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(restart);
  GstWebRTCSessionDescription* answer = receiver->create("answer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(attributes(sdpText(answer), "ice-ufrag"), attributes(before, "ice-ufrag"))
      << "webrtcbin now answers a restart with new credentials";
  receiver->setDescription("set-local-description", answer);
  gst_webrtc_session_description_free(answer);
  const int frames = receiver->frames();
  EXPECT_TRUE(waitUntil([&] { return receiver->frames() >= frames + 10; })) << "the path stopped";
  EXPECT_EQ(receiver->state(), GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED);
}

// 7. What get-stats of a receive-only video peer holds: an "inbound-rtp" with hyphenated RTP counters and no
//    frame counters, a codec report without its MIME type, and a candidate pair without state or round trip.
//    The adapter completes them from its decode chain, the received caps and the ICE transport.
TEST_F(MediaProof, AReceivingPeersStatisticsLackFramesCodecNameAndPairState) {
  ASSERT_NO_FATAL_FAILURE(streamVideo());
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(receiver->webrtc(), "get-stats", nullptr, promise);
  ASSERT_EQ(gst_promise_wait(promise), GST_PROMISE_RESULT_REPLIED);
  const GstStructure* reply = gst_promise_get_reply(promise);
  std::map<std::string, std::vector<const GstStructure*>> byType;
  for (gint i = 0; i < gst_structure_n_fields(reply); ++i) {
    const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) continue;
    const GstStructure* s = gst_value_get_structure(value);
    byType[gst_structure_get_name(s)].push_back(s);
  }
  ASSERT_EQ(byType["inbound-rtp"].size(), 1u);
  const GstStructure* inbound = byType["inbound-rtp"][0];
  EXPECT_TRUE(gst_structure_has_field(inbound, "packets-received"));
  EXPECT_TRUE(gst_structure_has_field(inbound, "bytes-received"));
  for (const char* absent : {"frames-decoded", "frames-received", "frame-width", "packets-lost", "jitter-buffer-delay"}) {
    EXPECT_FALSE(gst_structure_has_field(inbound, absent)) << "webrtcbin now reports " << absent;
  }
  const gchar* codecId = gst_structure_get_string(inbound, "codec-id");
  ASSERT_NE(codecId, nullptr);
  for (const GstStructure* codec : byType["codec"]) {
    if (g_strcmp0(gst_structure_get_string(codec, "id"), codecId) == 0) {
      EXPECT_FALSE(gst_structure_has_field(codec, "mime-type")) << "webrtcbin now names the received codec";
    }
  }
  ASSERT_EQ(byType["candidate-pair"].size(), 1u);
  for (const char* absent : {"state", "nominated", "current-round-trip-time"}) {
    EXPECT_FALSE(gst_structure_has_field(byType["candidate-pair"][0], absent)) << "webrtcbin now reports " << absent;
  }
  gst_promise_unref(promise);
}

}  // namespace
}  // namespace tarvo::gst
