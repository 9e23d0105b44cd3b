// What the sharing side and a relay send to the viewer. One viewer is brought to a running session over an
// in-memory signalling channel and a minimal peer connection in virtual time; the input is then a script of
// records separated by 0x1E:
//   'S' json   a signalling text frame          'A' n   n x 100 ms pass (n: one byte)
//   'P' s      the peer connection's state s    'I' op  an input call (move, key, text, release)
//   'T' op     a target or clipboard call        anything else: the whole record as a control-channel text
// Whatever comes, nothing crashes, and the viewer still disconnects cleanly at the end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_video_next/diagnostics/recorder.hpp"
#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/foundation/preferences.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/rtc/video_renderer.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"

namespace {

using namespace tarvo;

class MemoryChannel : public WebSocketChannel {
 public:
  // `current` points at the newest channel while it lives.
  MemoryChannel(TimerSource& timers, MemoryChannel*& current) : timers_(timers), current_(current) { current_ = this; }
  ~MemoryChannel() override {
    if (current_ == this) current_ = nullptr;
  }
  void onReady(std::function<void(std::exception_ptr)> ready) override {
    timers_.singleShot(Duration{0}, [ready] { ready(nullptr); });
  }
  void listen(std::function<void(SignalFrame)> frame, std::function<void(std::exception_ptr)> end) override {
    frame_ = std::move(frame);
    end_ = std::move(end);
  }
  void unlisten() override {
    frame_ = nullptr;
    end_ = nullptr;
  }
  void sendText(const std::string&) override {}
  void close(std::function<void()> closed) override {
    unlisten();
    closed();
  }
  void deliver(const std::string& text) {
    if (frame_) frame_(SignalFrame::fromText(text));
  }

 private:
  TimerSource& timers_;
  MemoryChannel*& current_;
  std::function<void(SignalFrame)> frame_;
  std::function<void(std::exception_ptr)> end_;
};

class MemoryDataChannel : public DataChannel {
 public:
  explicit MemoryDataChannel(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  DataChannelState state() const override { return state_; }
  void sendText(const std::string&) override {
    if (state_ != DataChannelState::open) throw TransportException("Data channel is not open");
  }
  void sendBinary(std::vector<std::uint8_t>) override {}
  std::uint64_t bufferedAmount() override { return 0; }
  void close() override { state_ = DataChannelState::closed; }
  void setStateHandler(std::function<void(DataChannelState)> handler) override { onState_ = std::move(handler); }
  void setMessageHandler(std::function<void(DataChannelMessage)> handler) override { onMessage_ = std::move(handler); }
  void receive(const std::string& text) {
    if (!onMessage_) return;
    DataChannelMessage m;
    m.text = text;
    onMessage_(std::move(m));
  }

 private:
  std::string label_;
  DataChannelState state_ = DataChannelState::open;
  std::function<void(DataChannelState)> onState_;
  std::function<void(DataChannelMessage)> onMessage_;
};

class Stream : public RemoteStream {
 public:
  std::string id() const override { return "s"; }
};

class Peer : public PeerConnection {
 public:
  Task<std::shared_ptr<VideoTransceiver>> addVideoTransceiver(VideoTransceiverInit) override { co_return nullptr; }
  std::vector<RtpCodecCapability> videoSenderCapabilities() const override { return {}; }
  Task<std::shared_ptr<DataChannel>> createDataChannel(std::string, DataChannelInit) override { co_return nullptr; }
  Task<SessionDescription> createOffer() override { co_return SessionDescription{"offer", "v=0"}; }
  Task<SessionDescription> createAnswer() override { co_return SessionDescription{"answer", "v=0"}; }
  Task<void> setLocalDescription(SessionDescription) override { co_return; }
  Task<void> setRemoteDescription(SessionDescription) override { co_return; }
  Task<void> addIceCandidate(IceCandidate) override { co_return; }
  Task<void> restartIce() override { co_return; }
  Task<void> close() override { co_return; }
  Task<std::vector<Json>> getStats() override { co_return stats; }
  PeerConnectionState connectionState() const override { return PeerConnectionState::connected; }
  ReceivedVideo receivedVideo() const override { return {}; }
  std::optional<VideoFrameImage> lastReceivedFrame() const override { return std::nullopt; }
  void setIceCandidateHandler(std::function<void(IceCandidate)>) override {}
  void setConnectionStateHandler(std::function<void(PeerConnectionState)> handler) override { onState = std::move(handler); }
  void setDataChannelHandler(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    onChannel = std::move(handler);
  }
  void setTrackHandler(std::function<void(RemoteTrackEvent)> handler) override { onTrack = std::move(handler); }

  std::vector<Json> stats;
  std::function<void(PeerConnectionState)> onState;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel;
  std::function<void(RemoteTrackEvent)> onTrack;
};

class Peers : public PeerConnectionFactory {
 public:
  Task<std::shared_ptr<PeerConnection>> create(PeerConfiguration) override {
    last = std::make_shared<Peer>();
    co_return last;
  }
  std::shared_ptr<Peer> last;
};

class Renderer : public VideoRenderer {
 public:
  Task<void> initialize() override { co_return; }
  void setSource(std::shared_ptr<RemoteStream> stream) override {
    if (stream && onFirst) onFirst();
  }
  void setFirstFrameHandler(std::function<void()> handler) override { onFirst = std::move(handler); }
  int videoWidth() const override { return 640; }
  int videoHeight() const override { return 480; }
  std::function<void()> onFirst;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VirtualTime time;
  auto preferences = std::make_shared<InMemoryPreferences>();
  Diag::setHookForTesting([&] {
    Diag::Environment e;
    e.preferences = preferences;
    e.clock = &time;
    e.timers = &time;
    return e;
  });
  MemoryChannel* socket = nullptr;
  auto peers = std::make_shared<Peers>();
  auto renderer = std::make_shared<Renderer>();
  {
    ViewerDependencies deps;
    deps.clock = &time;
    deps.timers = &time;
    deps.connect = [&](const std::string&) { return std::make_unique<MemoryChannel>(time, socket); };
    deps.peers = peers;
    deps.renderer = renderer;
    auto keychain = std::make_shared<InMemorySecureStore>();
    deps.files.secureStore = keychain;
    deps.files.history =
        std::make_shared<FileTransferHistoryModel>(std::make_shared<SecureFileTransferHistoryStore>(keychain), &time);
    Viewer viewer(std::move(deps));
    V2Route route{"wss://relay.tarvo.test/v2/signal", "tk", "acct", "mac", "sess-1", "relay-a", 1};
    auto connecting = viewer.connectV2(route, SessionAccessMode::control, nullptr);
    connecting.start();
    time.runDue();
    auto say = [&](const std::string& text) {
      if (socket) socket->deliver(text);
      time.runDue();
    };
    say(R"({"type":"authenticated","ice_servers":[]})");
    say(R"({"type":"paired","session_id":"sess-1","generation":7,"route_epoch":3,"mode":"control","scopes":["view","control","clipboard","file"]})");
    say(R"({"type":"offer","session_id":"sess-1","generation":7,"route_epoch":3,"sdp":"v=0"})");
    auto control = std::make_shared<MemoryDataChannel>("tarvo-control-v2");
    if (peers->last) {
      peers->last->stats = {Json{{"type", "inbound-rtp"}, {"kind", "video"}, {"framesDecoded", 3}, {"codecId", "c"}},
                            Json{{"id", "c"}, {"type", "codec"}, {"mimeType", "video/H264"}}};
      if (peers->last->onChannel) peers->last->onChannel(control);
      if (peers->last->onTrack) peers->last->onTrack(RemoteTrackEvent{"video", {std::make_shared<Stream>()}});
    }
    time.runDue();

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size()) {
      std::size_t end = input.find('\x1e', start);
      if (end == std::string_view::npos) end = input.size();
      const std::string_view record = input.substr(start, end - start);
      start = end + 1;
      const char op = record.empty() ? 0 : record[0];
      const std::string rest(record.size() > 1 ? record.substr(1) : std::string_view());
      const int arg = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
      if (op == 'S') {
        say(rest);
      } else if (op == 'A') {
        time.advance(Duration{arg * 100});
      } else if (op == 'P') {
        if (peers->last && peers->last->onState) peers->last->onState(static_cast<PeerConnectionState>(arg % 6));
      } else if (op == 'I') {
        switch (arg % 5) {
          case 0: viewer.move(arg / 255.0, 0.5); break;
          case 1: viewer.key(arg); break;
          case 2: (void)viewer.text(rest); break;
          case 3: (void)viewer.release(); break;
          default: viewer.keyWithModifiers(arg, {"command", "shift"}); break;
        }
      } else if (op == 'T') {
        switch (arg % 5) {
          case 0: viewer.listTargets(); break;
          case 1: viewer.switchTarget(rest, "window"); break;
          case 2: viewer.showDesktop(); break;
          case 3: viewer.clipboardToMac(rest); break;
          default: viewer.setQuality(arg, arg); break;
        }
      } else {
        control->receive(std::string(record));
      }
      time.runDue();
      if (end == input.size()) break;
    }
    auto ending = viewer.disconnect();
    ending.start();
    time.advance(Duration{2000});
  }
  Diag::setHookForTesting({});
  return 0;
}
