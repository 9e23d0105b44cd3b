// The WebRTC stack behind the peer connection facade: two peers in one process over loopback, inside the
// test program's private network, driven the way the publisher and the viewer drive them.

#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/rtc/gst/gst_support.hpp"
#include "tarvo_video_next/rtc/gst/pipeline_stops.hpp"
#include "testing/video/temp_folder.hpp"
#include "testing/video/event_loop.hpp"
#include "testing/video/private_network.hpp"
#include "testing/video/process_threads.hpp"

namespace tarvo::gst {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::await;
using tarvo::testing::ProcessThreads;
using tarvo::testing::spinUntil;
using tarvo::testing::threadsOf;

std::shared_ptr<MediaTrack> pattern(int width, int height, int which = 0) {
  TrackSource source;
  source.width = width;
  source.height = height;
  source.frameRate = 15;
  source.pattern = which;
  TrackSettings settings;
  settings.width = width;
  settings.height = height;
  return std::make_shared<MediaTrack>("track-" + std::to_string(width), settings, source);
}

// Pictures of one colour, as a capture that follows its target grabs them: their size may change between two
// (`sizes` in turn, each for `each` grabs).
class ColourGrabber : public PictureGrabber {
 public:
  ColourGrabber(std::uint32_t rgb, std::vector<CaptureSize> sizes, int each) : rgb_(rgb), sizes_(std::move(sizes)), each_(each) {}
  bool grab(GrabbedPicture& out) override {
    const CaptureSize size = sizes_[(grabs_++ / each_) % sizes_.size()];
    pixels_.resize(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 4);
    for (std::size_t i = 0; i < pixels_.size(); i += 4) {
      pixels_[i] = rgb_ & 0xff;
      pixels_[i + 1] = rgb_ >> 8 & 0xff;
      pixels_[i + 2] = rgb_ >> 16 & 0xff;
      pixels_[i + 3] = 0;
    }
    out.width = size.width;
    out.height = size.height;
    out.stride = size.width * 4;
    out.blueFirst = true;
    out.pixels = pixels_.data();
    return true;
  }

 private:
  std::uint32_t rgb_;
  std::vector<CaptureSize> sizes_;
  int each_;
  int grabs_ = 0;
  std::vector<std::uint8_t> pixels_;
};

// A track of grabbed pictures scaled into `width` x `height`.
std::shared_ptr<MediaTrack> grabbed(int width, int height, std::uint32_t rgb, std::vector<CaptureSize> sizes, int each = 1) {
  TrackSource source;
  source.kind = TrackSource::Kind::grabbed;
  source.width = width;
  source.height = height;
  source.frameRate = 15;
  source.grabber = [rgb, sizes, each](CaptureSize) { return std::make_unique<ColourGrabber>(rgb, sizes, each); };
  TrackSettings settings;
  settings.width = width;
  settings.height = height;
  return std::make_shared<MediaTrack>("grabbed-" + std::to_string(width), settings, source);
}

// Whether the decoded pixel at (x, y) is near `rgb`.
bool shows(const VideoFrameImage& frame, int x, int y, std::uint32_t rgb) {
  if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) return false;
  const std::uint8_t* p = &frame.rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width) + x) * 3];
  const int expected[3] = {static_cast<int>(rgb >> 16 & 0xff), static_cast<int>(rgb >> 8 & 0xff), static_cast<int>(rgb & 0xff)};
  for (int c = 0; c < 3; ++c) {
    if (std::abs(p[c] - expected[c]) > 40) return false;
  }
  return true;
}

// The pipeline a peer of this stack runs in.
GstElement* pipelineOf(PeerConnection& peer) { return GST_ELEMENT(gst_element_get_parent(webrtcbinOf(peer))); }

// Holds the first buffer that reaches an input of the peer's element made by `factory` once this is made, and
// with it the streaming thread that brought it, until released (or a minute has passed). A stop of the peer's
// pipeline waits for that thread, as it waits for an element that does not return; held at the SCTP
// encoder's input, it waits where a stop waits for a far side that stopped reading.
class HeldInput {
 public:
  HeldInput(PeerConnection& peer, const char* factory) : state_(std::make_shared<State>()) {
    Ref<GstElement> pipeline(pipelineOf(peer));
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline.get()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* made = gst_element_get_factory(element);
      if (made != nullptr && g_strcmp0(GST_OBJECT_NAME(made), factory) == 0) {
        GstIterator* pads = gst_element_iterate_sink_pads(element);
        GValue pad = G_VALUE_INIT;
        while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
          gst_pad_add_probe(GST_PAD(g_value_get_object(&pad)),
                            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), hold,
                            new std::shared_ptr<State>(state_),
                            [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
          ++inputs_;
          g_value_reset(&pad);
        }
        g_value_unset(&pad);
        gst_iterator_free(pads);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
  }
  ~HeldInput() { release(); }
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  int inputs() const { return inputs_; }
  bool holding() const {
    std::lock_guard lock(state_->mutex);
    return state_->holding;
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
  };
  static GstPadProbeReturn hold(GstPad*, GstPadProbeInfo*, gpointer data) {
    State& state = **static_cast<std::shared_ptr<State>*>(data);
    std::unique_lock lock(state.mutex);
    if (state.released || state.holding) return GST_PAD_PROBE_REMOVE;
    state.holding = true;
    state.changed.wait_for(lock, std::chrono::minutes(1), [&] { return state.released; });
    return GST_PAD_PROBE_REMOVE;
  }
  std::shared_ptr<State> state_;
  int inputs_ = 0;
};

class GstPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_REQUIRE_PRIVATE_NETWORK();
    if (const auto why = gstMediaUnavailable()) GTEST_SKIP() << *why;
    GstPeerOptions options;
    options.localAddresses = {"127.0.0.1"};
    factory = makeGstPeerConnectionFactory(options);
    newPair();
  }
  void TearDown() override {
    if (sender) await(sender->close());
    if (receiver) await(receiver->close());
  }

  // A sender and a receiver of `factory`, not yet negotiated, in place of the last two (let go of, not closed).
  void newPair() {
    remoteChannels.clear();
    received.clear();
    held.clear();
    negotiated = false;
    sender = await(factory->create(PeerConfiguration{}));
    receiver = await(factory->create(PeerConfiguration{}));
    sender->setIceCandidateHandler([this](IceCandidate c) { trickle(receiver, std::move(c)); });
    receiver->setIceCandidateHandler([this](IceCandidate c) { trickle(sender, std::move(c)); });
    receiver->setDataChannelHandler([this](std::shared_ptr<DataChannel> channel) {
      channel->setMessageHandler([this](DataChannelMessage m) { received.push_back(std::move(m)); });
      remoteChannels.push_back(std::move(channel));
    });
  }

  // Candidates wait until their peer has the other's description, as the publisher and the viewer hold them.
  void trickle(const std::shared_ptr<PeerConnection>& to, IceCandidate candidate) {
    if (!negotiated) {
      held.emplace_back(to, std::move(candidate));
      return;
    }
    tasks.start([](std::shared_ptr<PeerConnection> peer, IceCandidate c) -> Task<void> {
      try {
        auto adding = peer->addIceCandidate(std::move(c));
        co_await std::move(adding);
      } catch (const std::exception&) {
      }
    }(to, std::move(candidate)));
  }

  std::shared_ptr<VideoTransceiver> addVideo() {
    VideoTransceiverInit init;
    RtpEncodingParameters encoding;
    encoding.maxFramerate = 60;
    init.sendEncodings.push_back(encoding);
    auto transceiver = await(sender->addVideoTransceiver(init));
    await(transceiver->setCodecPreferences(sender->videoSenderCapabilities()));
    return transceiver;
  }

  std::shared_ptr<DataChannel> channel(const std::string& label) {
    DataChannelInit init;
    init.protocol = "sctp";
    return await(sender->createDataChannel(label, init));
  }

  // Offer, answer, both set; the offer's SDP.
  std::string negotiate() {
    SessionDescription offer = await(sender->createOffer());
    const std::string sdp = offer.sdp;
    await(sender->setLocalDescription(offer));
    await(receiver->setRemoteDescription(offer));
    SessionDescription answer = await(receiver->createAnswer());
    await(receiver->setLocalDescription(answer));
    await(sender->setRemoteDescription(answer));
    negotiated = true;
    auto waiting = std::move(held);
    for (auto& [to, candidate] : waiting) trickle(to, std::move(candidate));
    return sdp;
  }

  // The control channel of a connected pair, open.
  std::shared_ptr<DataChannel> openControl() {
    auto control = channel("tarvo-control-v2");
    negotiate();
    EXPECT_TRUE(connected());
    EXPECT_TRUE(spinUntil([&] { return control->state() == DataChannelState::open; }));
    return control;
  }

  // The receiver stops reading (its pipeline pauses, so nothing more is read or acknowledged) while megabytes
  // wait to be sent to it on `control`. The receiver's pipeline, to be let go of.
  Ref<GstElement> stopFarSideWithMuchQueued(DataChannel& control) {
    Ref<GstElement> far(pipelineOf(*receiver));
    gst_element_set_state(far.get(), GST_STATE_PAUSED);
    const std::string block(60 * 1024, 'x');
    for (int i = 0; i < 64; ++i) control.sendText(block);
    tarvo::testing::spinFor(500ms);
    EXPECT_GT(control.bufferedAmount(), 0u);
    return far;
  }

  bool connected() {
    return spinUntil([&] {
      return sender->connectionState() == PeerConnectionState::connected &&
             receiver->connectionState() == PeerConnectionState::connected;
    });
  }

  std::shared_ptr<PeerConnectionFactory> factory;
  std::shared_ptr<PeerConnection> sender;
  std::shared_ptr<PeerConnection> receiver;
  std::vector<std::shared_ptr<DataChannel>> remoteChannels;
  std::vector<DataChannelMessage> received;
  bool negotiated = false;
  std::vector<std::pair<std::shared_ptr<PeerConnection>, IceCandidate>> held;
  TaskSet tasks;
};

TEST_F(GstPeerTest, TheVideoStartsWithTheTrackAndFollowsItsReplacement) {
  const auto video = addVideo();
  const std::string offer = negotiate();
  EXPECT_NE(offer.find("a=rtpmap:96 H264/90000"), std::string::npos);
  EXPECT_EQ(offer.find("VP8"), std::string::npos);
  EXPECT_EQ(video->mid(), "video0");
  ASSERT_TRUE(connected());
  tarvo::testing::spinFor(300ms);
  EXPECT_EQ(receiver->receivedVideo().framesDecoded, 0) << "video without a track";

  await(video->sender()->replaceTrack(pattern(320, 240)));
  ASSERT_TRUE(spinUntil([&] { return receiver->receivedVideo().framesDecoded >= 5; }));
  EXPECT_EQ(receiver->receivedVideo().width, 320);
  await(video->sender()->replaceTrack(pattern(240, 160, 18)));
  ASSERT_TRUE(spinUntil([&] { return receiver->receivedVideo().width == 240 && receiver->receivedVideo().height == 160; }));
  const auto frame = receiver->lastReceivedFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->rgb.size(), 240u * 160u * 3u);

  const auto framesEncoded = [&]() -> std::uint64_t {
    const auto reports = await(sender->getStats());
    const auto outbound = std::find_if(reports.begin(), reports.end(), [](const Json& r) { return r.value("type", "") == "outbound-rtp"; });
    return outbound != reports.end() ? (*outbound)["framesEncoded"].get<std::uint64_t>() : 0;
  };
  EXPECT_GT(framesEncoded(), 0u);
  EXPECT_EQ(sendSourceFigures(*sender)->framesIn, 0u) << "no probe counts each frame unless a test asks for it";

  // None while inactive: the source goes on, but past the frames already beyond the gate (three in the
  // encoder's queue, one in the encoder, one passing the gate as it closes) nothing is encoded, and the
  // receiver decodes no frame the sender did not encode.
  RtpSendParameters parameters = video->sender()->getParameters();
  parameters.encodings.at(0).active = false;
  await(video->sender()->setParameters(parameters));
  const auto paused = framesEncoded();
  tarvo::testing::spinFor(800ms);
  const auto decoded = receiver->receivedVideo().framesDecoded;
  const auto encoded = framesEncoded();
  EXPECT_LE(encoded, paused + 5);
  EXPECT_LE(static_cast<std::uint64_t>(decoded), encoded);
}

// Each replacement of the track (the same track again, as after a retarget, or another one, as after a switch)
// puts one source in front of the encoder in place of the last, which starts at the pipeline's present: one
// picture source runs, and no frame reaches the branch timed before one it already had. The grabbed sources
// are the screen capture's (its element, scaler and rate element, with pictures of another size than the
// stream's); the rate element of a source put in late must not make up frames for the time before it.
TEST_F(GstPeerTest, EveryReplacementLeavesOnePictureSourceStartingFromNow) {
  const CountingSendSourceFrames counting;
  const auto video = addVideo();
  negotiate();
  ASSERT_TRUE(connected());
  const auto first = grabbed(320, 240, 0x2050d0, {{400, 300}});
  const auto second = grabbed(240, 160, 0xf0c020, {{200, 200}});
  const auto third = pattern(240, 160, 18);
  await(video->sender()->replaceTrack(first));
  const auto figures = [&] { return sendSourceFigures(*sender).value(); };
  const auto sourcesGrow = [&](std::uint64_t more) {
    const std::uint64_t before = figures().framesIn;
    return spinUntil([&] { return figures().framesIn >= before + more; }, 20s);
  };
  // Long enough for a source started from the pipeline's beginning to have much to make up.
  ASSERT_TRUE(sourcesGrow(15));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const auto& track : {first, first, second, third, first}) {
      await(video->sender()->replaceTrack(track));
      ASSERT_TRUE(sourcesGrow(3));
      EXPECT_EQ(figures().videoSources, 1);
      EXPECT_EQ(figures().framesFromThePast, 0u);
    }
  }
  EXPECT_EQ(figures().framesFromThePast, 0u);
  EXPECT_GT(receiver->receivedVideo().framesDecoded, 0);
  EXPECT_FALSE(sendSourceFigures(*receiver)->videoSources) << "the receiving side makes no pictures";
}

// A grabbed picture of another size than the stream's is scaled into the stream's picture with its aspect kept,
// where `fitInside` says, the rest black; as its size changes, the stream's does not. Put in again at another
// size (a stream configured anew), the picture takes that size.
TEST_F(GstPeerTest, AGrabbedPictureIsScaledIntoTheStreamsSizeWithItsAspectKept) {
  const auto video = addVideo();
  negotiate();
  ASSERT_TRUE(connected());
  constexpr std::uint32_t kColour = 0x2050d0;
  // 200 x 100 and 100 x 200 in turn, each for 15 pictures (a second).
  const auto track = grabbed(160, 120, kColour, {{200, 100}, {100, 200}}, 15);
  await(video->sender()->replaceTrack(track));
  const auto placedAsFitted = [&](int width, int height, CaptureSize from) {
    const CaptureArea in = fitInside(from.width, from.height, width, height);
    return [=](const VideoFrameImage& f) {
      if (f.width != width || f.height != height) return false;
      const int midX = in.x + in.width / 2;
      const int midY = in.y + in.height / 2;
      // Inside the area 3 pixels from its edges: the colour; 3 pixels beyond them: black.
      return shows(f, midX, in.y + 3, kColour) && shows(f, midX, in.y + in.height - 4, kColour) &&
             shows(f, in.x + 3, midY, kColour) && shows(f, in.x + in.width - 4, midY, kColour) &&
             (in.y < 4 || (shows(f, midX, in.y - 4, 0) && shows(f, midX, in.y + in.height + 3, 0))) &&
             (in.x < 4 || (shows(f, in.x - 4, midY, 0) && shows(f, in.x + in.width + 3, midY, 0)));
    };
  };
  const auto decodedShows = [&](const std::function<bool(const VideoFrameImage&)>& holds) {
    return spinUntil([&] {
      const auto frame = receiver->lastReceivedFrame();
      return frame && holds(*frame);
    }, 20s);
  };
  // Wide: bars above and below; tall: bars beside. The stream stays 160 x 120.
  EXPECT_TRUE(decodedShows(placedAsFitted(160, 120, {200, 100})));
  EXPECT_TRUE(decodedShows(placedAsFitted(160, 120, {100, 200})));
  EXPECT_TRUE(decodedShows(placedAsFitted(160, 120, {200, 100})));
  // The stream configured anew at 320 x 320.
  track->setPictureSize(320, 320);
  await(video->sender()->replaceTrack(track));
  EXPECT_TRUE(decodedShows(placedAsFitted(320, 320, {100, 200})));
  EXPECT_TRUE(decodedShows(placedAsFitted(320, 320, {200, 100})));
}

// A grabber that can never take a picture (its display does not open) fails the media as a capture that breaks
// down does: the peer's owner hears of it with the grabber's reason.
TEST_F(GstPeerTest, AGrabberThatCannotGoOnFailsTheMedia) {
  std::vector<std::string> errors;
  sender->setMediaErrorHandler([&](std::string text) { errors.push_back(std::move(text)); });
  const auto video = addVideo();
  negotiate();
  ASSERT_TRUE(connected());
  struct Broken : PictureGrabber {
    bool grab(GrabbedPicture&) override { throw std::runtime_error("cannot open the X display \":77\" to capture"); }
  };
  TrackSource source;
  source.kind = TrackSource::Kind::grabbed;
  source.width = 160;
  source.height = 120;
  source.grabber = [](CaptureSize) { return std::make_unique<Broken>(); };
  await(video->sender()->replaceTrack(std::make_shared<MediaTrack>("broken", TrackSettings{160, 120, 15, ""}, source)));
  ASSERT_TRUE(spinUntil([&] { return !errors.empty(); }, 20s));
  EXPECT_EQ(errors.front(), "cannot open the X display \":77\" to capture");
}

TEST_F(GstPeerTest, ChannelsCarryTextAndBinaryAndReportTheirBuffer) {
  const auto control = channel("tarvo-control-v2");
  const auto files = channel("tarvo-files-v2");
  std::vector<DataChannelState> states;
  control->setStateHandler([&](DataChannelState s) { states.push_back(s); });
  EXPECT_EQ(control->state(), DataChannelState::connecting);
  negotiate();
  // Each channel opens on its own acknowledgement: both must be open before either is written to.
  ASSERT_TRUE(spinUntil([&] {
    return control->state() == DataChannelState::open && files->state() == DataChannelState::open &&
           remoteChannels.size() == 2;
  }));
  ASSERT_TRUE(spinUntil([&] { return !states.empty(); }));
  EXPECT_EQ(states.front(), DataChannelState::open);
  control->sendText(R"({"type":"keepalive"})");
  std::vector<std::uint8_t> chunk(16384, 0x5a);
  files->sendBinary(chunk);
  EXPECT_LE(files->bufferedAmount(), chunk.size());
  ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
  const auto text = std::find_if(received.begin(), received.end(), [](const auto& m) { return !m.binary; });
  const auto binary = std::find_if(received.begin(), received.end(), [](const auto& m) { return m.binary; });
  ASSERT_TRUE(text != received.end() && binary != received.end());
  EXPECT_EQ(text->text, R"({"type":"keepalive"})");
  EXPECT_EQ(binary->bytes, chunk);
  std::vector<std::string> labels;
  for (const auto& c : remoteChannels) labels.push_back(c->label());
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"tarvo-control-v2", "tarvo-files-v2"}));
  files->close();  // closing: a send is refused with an error
  EXPECT_THROW(files->sendBinary(chunk), TransportException);
  EXPECT_THROW(files->sendText("closing"), TransportException);
  await(sender->close());
  EXPECT_THROW(control->sendText("late"), TransportException);
}

// A peer closed with megabytes queued on a data channel whose far side stopped reading returns to the event
// loop at once, and its pipeline stops without waiting for the association to give up (minutes later).
TEST_F(GstPeerTest, APeerClosedWithMuchQueuedForAFarSideThatStoppedReadingStopsAtOnce) {
  const auto control = openControl();
  ASSERT_FALSE(HasFailure());
  const auto far = stopFarSideWithMuchQueued(*control);

  int ticks = 0;
  QTimer timer;
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start();
  const int stoppingBefore = stoppingGstPipelines();
  await(sender->close());
  const int ticksAtClose = ticks;
  EXPECT_TRUE(spinUntil([&] { return ticks >= ticksAtClose + 5; })) << "the event loop stood still";
  EXPECT_NE(control->state(), DataChannelState::open);
  EXPECT_TRUE(spinUntil([&] { return stoppingGstPipelines() <= stoppingBefore; }))
      << "the closed peer's pipeline is still stopping";
  gst_element_set_state(far.get(), GST_STATE_PLAYING);
}

// A phone that connects again and again to a far side that stops reading: every closed peer's pipeline
// stops, the process keeps no thread of them, and the next pair connects each time while the last one's
// stops may still run.
TEST_F(GstPeerTest, TwentyClosesOfPeersWhoseFarSideStoppedReadingLeaveNoThreadBehind) {
  constexpr int kRounds = 20;
  const ProcessThreads before = threadsOf();  // two peers made, not yet connected
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) newPair();
    const auto control = openControl();
    ASSERT_FALSE(HasFailure());
    const auto far = stopFarSideWithMuchQueued(*control);
    await(sender->close());
    await(receiver->close());
  }
  tarvo::testing::spinFor(1s);
  const ProcessThreads afterCloses = threadsOf();
  std::printf("threads before the first pair connected: %s\n1 s after %d closes: %s (%d pipelines stopping)\n",
              before.text().c_str(), kRounds, afterCloses.text().c_str(), stoppingGstPipelines());
  EXPECT_TRUE(spinUntil([&] { return stoppingGstPipelines() == 0; })) << stoppingGstPipelines() << " still stopping";
  const ProcessThreads stopped = threadsOf();
  std::printf("once the stops ended: %s\n", stopped.text().c_str());
  // A stop left behind keeps about seven threads; GStreamer keeps a few idle ones for reuse.
  EXPECT_LE(stopped.count, before.count + 4) << before.text() << "\n" << stopped.text();
  EXPECT_EQ(stopped.named("peer-stop"), 0);
}

// Stops that do not end (a streaming thread held inside an element) take at most four stop threads; the
// pipelines closed after them wait their turn, and once eight have not stopped a new peer is refused rather
// than adding another pipeline that might not stop either. When they end, the stop threads go and peers
// connect again.
TEST_F(GstPeerTest, StopsThatDoNotEndKeepTheirThreadsBoundedAndRefuseNewPeersUntilTheyEnd) {
  ASSERT_TRUE(spinUntil([&] { return stoppingGstPipelines() == 0; }));
  std::vector<std::unique_ptr<HeldInput>> holds;
  std::optional<std::string> refusal;
  int rounds = 0;
  int mostStopThreads = 0;
  for (; rounds < kMaxUnfinishedPipelineStops + 2 && !refusal; ++rounds) {
    SCOPED_TRACE(rounds);
    if (rounds > 0) {
      try {
        newPair();
      } catch (const StateError& e) {
        refusal = e.what();
        break;
      }
    }
    const auto control = openControl();
    ASSERT_FALSE(HasFailure());
    holds.push_back(std::make_unique<HeldInput>(*sender, "sctpenc"));
    ASSERT_GT(holds.back()->inputs(), 0);
    control->sendText("acknowledge me");
    ASSERT_TRUE(spinUntil([&] { return holds.back()->holding(); }));
    await(sender->close());
    await(receiver->close());
    tarvo::testing::spinFor(200ms);
    mostStopThreads = std::max(mostStopThreads, threadsOf().named("peer-stop"));
  }
  ASSERT_TRUE(refusal) << "no peer was refused after " << rounds << " stops that do not end";
  EXPECT_NE(refusal->find("have not stopped"), std::string::npos) << *refusal;
  EXPECT_GE(stoppingGstPipelines(), kMaxUnfinishedPipelineStops);
  EXPECT_LE(mostStopThreads, kPipelineStopThreads);
  // Refused again, and nothing more is made meanwhile.
  const int peersAtRefusal = liveGstPeers();
  const int stoppingAtRefusal = stoppingGstPipelines();
  EXPECT_THROW(newPair(), StateError);
  EXPECT_EQ(liveGstPeers(), peersAtRefusal);
  EXPECT_EQ(stoppingGstPipelines(), stoppingAtRefusal);

  for (const auto& hold : holds) hold->release();
  ASSERT_TRUE(spinUntil([&] { return stoppingGstPipelines() == 0; })) << stoppingGstPipelines() << " still stopping";
  ASSERT_TRUE(spinUntil([&] { return threadsOf().named("peer-stop") == 0; }));
  newPair();
  openControl();
}

// Holds the first emission of a data channel's "on-close" (any channel's, on the webrtcbin thread of its
// peer) before the handlers run, until released: a stop of that peer's pipeline then waits for the thread.
class HeldChannelClose {
 public:
  HeldChannelClose() {
    signal_ = g_signal_lookup("on-close", GST_TYPE_WEBRTC_DATA_CHANNEL);
    hook_ = g_signal_add_emission_hook(signal_, 0, hold, this, nullptr);
  }
  ~HeldChannelClose() {
    release();
    g_signal_remove_emission_hook(signal_, hook_);
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  static gboolean hold(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    auto& self = *static_cast<HeldChannelClose*>(data);
    std::unique_lock lock(self.mutex_);
    if (self.holding_ || self.released_) return TRUE;
    self.holding_ = true;
    self.changed_.wait_for(lock, std::chrono::minutes(1), [&] { return self.released_; });
    return TRUE;
  }
  guint signal_ = 0;
  gulong hook_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
};

// The program's exit: after its bounded wait, a stop that was still waiting ends later, and what its pipeline
// then reports (a data channel has closed) reaches nothing of the app, which is gone by then: the stack drops
// it. Run in a process of its own, since the exit closes the stack for good.
TEST_F(GstPeerTest, AfterTheExitsWaitAStopStillRunningReachesNothingOfTheApp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::atomic<bool> appGone{false};
  static std::atomic<int> postsToTheGoneApp{0};
  EXPECT_EXIT(
      {
        GstPeerOptions options;
        options.localAddresses = {"127.0.0.1"};
        options.post = [](std::function<void()> fn) {
          if (appGone.load()) {
            postsToTheGoneApp.fetch_add(1);
            return;
          }
          QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
        };
        factory = makeGstPeerConnectionFactory(options);
        newPair();
        const auto control = openControl();
        const bool open = spinUntil([&] {
          return remoteChannels.size() == 1 && remoteChannels[0]->state() == DataChannelState::open;
        });
        // The channel closes; the news of it waits on its peer's webrtcbin thread, which the peer's stop, once
        // closed, waits for in turn.
        HeldChannelClose closing;
        control->close();
        const bool holding = spinUntil([&] { return closing.holding(); });
        await(sender->close());
        await(receiver->close());
        const bool stoppedInTime = finishForExit(300ms);
        appGone = true;  // the application object is destroyed after the wait
        closing.release();
        for (int i = 0; i < 2000 && stoppingGstPipelines() > 0; ++i) std::this_thread::sleep_for(10ms);
        const auto refused = postsRefusedAfterExit();
        std::fprintf(stderr,
                     "open %d, held %d, stopped in time %d, still stopping %d, refused %llu, posts to the gone app %d\n",
                     open, holding, stoppedInTime, stoppingGstPipelines(), static_cast<unsigned long long>(refused),
                     postsToTheGoneApp.load());
        std::fflush(stderr);
        const bool stuckThenStopped = open && holding && !stoppedInTime && stoppingGstPipelines() == 0;
        std::_Exit(stuckThenStopped && refused > 0 && postsToTheGoneApp.load() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "posts to the gone app 0");
}

// What a phone may send as an answer or a candidate: refused with an error or ignored, never a crash.
TEST_F(GstPeerTest, HostileDescriptionsAndCandidatesAreRefused) {
  addVideo();
  channel("tarvo-control-v2");
  SessionDescription offer = await(sender->createOffer());
  await(sender->setLocalDescription(offer));
  const std::vector<std::string> answers = {
      "",
      "garbage",
      "v=0\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n",
      std::string("v=0\r\n\0m=video", 13),
      std::string(300 * 1024, 'v'),
      "\xff\xfe",
  };
  for (const auto& sdp : answers) {
    SCOPED_TRACE(sdp.substr(0, 30));
    SessionDescription answer{"answer", sdp};
    EXPECT_ANY_THROW(await(sender->setRemoteDescription(answer)));
  }
  EXPECT_THROW(await(sender->setRemoteDescription(SessionDescription{"pranswer", offer.sdp})), ArgumentError);
  // The real answer still goes through afterwards.
  await(receiver->setRemoteDescription(offer));
  SessionDescription answer = await(receiver->createAnswer());
  await(receiver->setLocalDescription(answer));
  await(sender->setRemoteDescription(answer));
  negotiated = true;
  for (auto& [to, candidate] : held) trickle(to, candidate);

  struct Case {
    IceCandidate candidate;
    bool refused;
  };
  const std::vector<Case> candidates = {
      {{std::nullopt, std::nullopt, std::nullopt}, false},
      {{"", "video0", 0}, false},
      {{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", std::nullopt, std::nullopt}, true},
      {{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "nope", std::nullopt}, true},
      {{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", std::nullopt, 2}, true},
      {{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", std::nullopt, -1}, true},
      {{"not a candidate", std::nullopt, 0}, true},
      {{"candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\na=evil", std::nullopt, 0}, true},
      {{"candidate:" + std::string(5000, 'x'), std::nullopt, 0}, true},
      {{"candidate:garbage that does not parse", "video0", std::nullopt}, false},
      {{"a=candidate:1 1 UDP 1 127.0.0.1 9 typ host", std::nullopt, 0}, false},
  };
  for (const auto& c : candidates) {
    SCOPED_TRACE(c.candidate.candidate.value_or("(none)").substr(0, 40));
    if (c.refused) {
      EXPECT_THROW(await(sender->addIceCandidate(c.candidate)), FormatException);
    } else {
      EXPECT_NO_THROW(await(sender->addIceCandidate(c.candidate)));
    }
  }
  ASSERT_TRUE(connected());
}

TEST_F(GstPeerTest, IceCannotRestartAndAClosedPeerRefusesWork) {
  addVideo();
  negotiate();
  try {
    await(sender->restartIce());
    FAIL() << "restarted";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "ICE restart is not supported by this WebRTC stack");
  }
  await(sender->close());
  EXPECT_EQ(sender->connectionState(), PeerConnectionState::closed);
  EXPECT_THROW(await(sender->createOffer()), StateError);
}

TEST_F(GstPeerTest, WithoutAnH264EncoderNothingIsOfferedToSend) {
  GstPeerOptions options;
  options.localAddresses = {"127.0.0.1"};
  options.encoders = {"no-such-encoder"};
  const auto peer = await(makeGstPeerConnectionFactory(options)->create(PeerConfiguration{}));
  EXPECT_TRUE(peer->videoSenderCapabilities().empty());
  EXPECT_EQ(sender->videoSenderCapabilities().size(), 1u);
  EXPECT_EQ(sender->videoSenderCapabilities()[0].mimeType, "video/H264");
  await(peer->close());
}

// Everything the process writes to its standard output and error while it lives (GLib writes its debug
// messages to the former).
class OutputCapture {
 public:
  explicit OutputCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    for (int i = 0; i < 2; ++i) {
      saved_[i] = ::dup(i + 1);
      ::dup2(fd, i + 1);
    }
    ::close(fd);
  }
  ~OutputCapture() { restore(); }
  // What was written so far, while the capture goes on.
  std::string sofar() const {
    std::fflush(stdout);
    std::fflush(stderr);
    std::ifstream in(path_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string text() {
    restore();
    return sofar();
  }

 private:
  void restore() {
    if (saved_[0] < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      ::dup2(saved_[i], i + 1);
      ::close(saved_[i]);
      saved_[i] = -1;
    }
  }
  std::string path_;
  int saved_[2] = {-1, -1};
};

// With GST_DEBUG and the ICE library's debug messages on, a peer that gathers through a TURN server logs its
// address with the credentials masked, and never the user name or the password.
TEST(GstLogTest, TurnCredentialsNeverReachTheStacksLog) {
  TARVO_REQUIRE_PRIVATE_NETWORK();
  if (const auto why = gstMediaUnavailable()) GTEST_SKIP() << *why;
  GstPeerOptions options;
  options.localAddresses = {"127.0.0.1"};
  const auto factory = makeGstPeerConnectionFactory(options);
  IceServer turn;
  turn.urls = {"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349?transport=tcp"};
  turn.username = "1767225600:tarvo-phone-7f3a";
  turn.credential = "pa55/w0rd+zq9=";
  PeerConfiguration configuration;
  configuration.iceServers = {turn};

  tarvo::testing::TempFolder folder;
  const GstDebugLevel threshold = gst_debug_get_default_threshold();
  const gboolean active = gst_debug_is_active();
  void* nice = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
  auto niceDebug = nice != nullptr ? reinterpret_cast<void (*)(gboolean)>(dlsym(nice, "nice_debug_enable")) : nullptr;
  std::string log;
  {
    OutputCapture capture(folder / "output.log");
    gst_debug_set_active(TRUE);
    gst_debug_set_threshold_from_string("*:6", TRUE);
    g_setenv("G_MESSAGES_DEBUG", "all", TRUE);
    if (niceDebug != nullptr) niceDebug(TRUE);
    const auto peer = await(factory->create(configuration));
    int candidates = 0;
    peer->setIceCandidateHandler([&](IceCandidate) { ++candidates; });
    DataChannelInit init;
    (void)await(peer->createDataChannel("probe", init));
    await(peer->setLocalDescription(await(peer->createOffer())));
    // The ICE library says which relay servers it was given once it gathers through them.
    EXPECT_TRUE(spinUntil([&] { return candidates > 0 && capture.sofar().find("added relay server") != std::string::npos; }, 20s));
    await(peer->close());
    if (niceDebug != nullptr) niceDebug(FALSE);
    g_unsetenv("G_MESSAGES_DEBUG");
    gst_debug_set_threshold_from_string(("*:" + std::to_string(static_cast<int>(threshold))).c_str(), TRUE);
    gst_debug_set_active(active);
    log = capture.text();
  }
  if (nice != nullptr) dlclose(nice);
  ASSERT_FALSE(log.empty()) << "the stack logged nothing";
  EXPECT_NE(log.find("***@127.0.0.1"), std::string::npos) << "the TURN servers' addresses, masked";
  EXPECT_NE(log.find("with user/pass : *** -- ***"), std::string::npos) << "the ICE library's word on them, masked";
  for (const std::string secret : {"pa55/w0rd+zq9=", "pa55%2Fw0rd%2Bzq9%3D", "tarvo-phone-7f3a"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tarvo::gst
