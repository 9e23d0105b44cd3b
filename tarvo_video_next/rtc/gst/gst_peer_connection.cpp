#include "tarvo_video_next/rtc/gst/gst_peer_connection.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/rtc/data_channel.hpp"
#include "tarvo_video_next/rtc/gst/gst_log.hpp"
#include "tarvo_video_next/rtc/gst/gst_stats.hpp"
#include "tarvo_video_next/rtc/gst/gst_support.hpp"
#include "tarvo_video_next/rtc/gst/pipeline_stops.hpp"
#include "tarvo_video_next/rtc/gst/received_video.hpp"
#include "tarvo_video_next/rtc/gst/send_branch.hpp"
#include "tarvo_video_next/rtc/ice_servers.hpp"

namespace tarvo::gst {

namespace {

Q_LOGGING_CATEGORY(lcWebrtc, "tarvo.webrtc", QtInfoMsg)

std::atomic<int> livePeers{0};

using Post = std::function<void(std::function<void()>)>;

constexpr std::size_t kMaxSdpBytes = 256 * 1024;
constexpr std::size_t kMaxCandidateBytes = 4096;
constexpr std::uint64_t kMaxMediaLines = 16;
constexpr const char* kH264Fmtp = "packetization-mode=1;profile-level-id=42e01f";

Post defaultPost() {
  return [](std::function<void()> fn) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }
  };
}

// The one way from the stack's threads to the app's event loop. The program's exit closes it once its wait
// for closed peers' pipelines ends: a pipeline still stopping then reaches nothing of the app (the application
// object, the posting function, what it would run). A post in progress when it closes ends first. Never
// destroyed: stop threads may post until the process ends.
struct PostGate {
  std::atomic<bool> open{true};
  std::atomic<int> posting{0};
  std::atomic<std::uint64_t> refused{0};
};

PostGate& postGate() {
  static auto* gate = new PostGate();
  return *gate;
}

Post throughGate(Post post) {
  return [post = std::move(post)](std::function<void()> fn) {
    PostGate& gate = postGate();
    gate.posting.fetch_add(1);
    if (gate.open.load()) {
      post(std::move(fn));
    } else {
      gate.refused.fetch_add(1);
    }
    gate.posting.fetch_sub(1);
  };
}

void closePostGate() {
  PostGate& gate = postGate();
  gate.open.store(false);
  while (gate.posting.load() > 0) std::this_thread::yield();
}

PeerConnectionState mapState(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::initial;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::closed;
  }
  return PeerConnectionState::initial;
}

DataChannelState mapChannelState(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
      return DataChannelState::connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannelState::closed;
  }
  return DataChannelState::connecting;  // before the association comes up the state has no name
}

// The value of the "a=mid:" attribute of media `index`, when the description has one.
std::optional<std::string> midOf(const GstWebRTCSessionDescription* description, guint index) {
  if (description == nullptr || description->sdp == nullptr || index >= gst_sdp_message_medias_len(description->sdp)) {
    return std::nullopt;
  }
  const GstSDPMedia* media = gst_sdp_message_get_media(description->sdp, index);
  const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
  return mid != nullptr ? std::optional<std::string>(mid) : std::nullopt;
}

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d) gst_webrtc_session_description_free(d);
  }
};
using DescriptionRef = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

DescriptionRef property(GstElement* webrtc, const char* name) {
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(webrtc, name, &description, nullptr);
  return DescriptionRef(description);
}

// A statistics structure as a report map: numbers, texts, flags and enumerations by their names.
Json report(const GstStructure* s) {
  Json out = Json::object();
  gst_structure_foreach(
      s,
      [](GQuark field, const GValue* value, gpointer data) -> gboolean {
        Json& map = *static_cast<Json*>(data);
        const char* name = g_quark_to_string(field);
        const GType type = G_VALUE_TYPE(value);
        if (type == G_TYPE_INT) {
          map[name] = g_value_get_int(value);
        } else if (type == G_TYPE_UINT) {
          map[name] = g_value_get_uint(value);
        } else if (type == G_TYPE_INT64) {
          map[name] = g_value_get_int64(value);
        } else if (type == G_TYPE_UINT64) {
          map[name] = g_value_get_uint64(value);
        } else if (type == G_TYPE_DOUBLE) {
          map[name] = g_value_get_double(value);
        } else if (type == G_TYPE_BOOLEAN) {
          map[name] = g_value_get_boolean(value) != FALSE;
        } else if (type == G_TYPE_STRING) {
          const gchar* text = g_value_get_string(value);
          if (text != nullptr && g_utf8_validate(text, -1, nullptr)) map[name] = text;
        } else if (G_TYPE_IS_ENUM(type)) {
          GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
          if (const GEnumValue* v = g_enum_get_value(klass, g_value_get_enum(value))) map[name] = v->value_nick;
          g_type_class_unref(klass);
        }
        return TRUE;
      },
      &out);
  return out;
}

// ---- what the streaming threads write: the received video ----

// A decoded sample kept mapped for as long as a frame handed out points into it.
struct MappedSample {
  explicit MappedSample(GstSample* s) : sample(s) {}
  ~MappedSample() {
    if (mapped) gst_video_frame_unmap(&frame);
    gst_sample_unref(sample);
  }
  MappedSample(const MappedSample&) = delete;
  MappedSample& operator=(const MappedSample&) = delete;
  GstSample* sample;
  GstVideoFrame frame{};
  bool mapped = false;
};

class ReceivedVideoImpl : public ReceivedVideo, public std::enable_shared_from_this<ReceivedVideoImpl> {
 public:
  ReceivedVideoImpl(std::string id, Post post) : id_(std::move(id)), post_(std::move(post)) {}
  ~ReceivedVideoImpl() override {
    if (pending_ != nullptr) gst_sample_unref(pending_);
    if (last_ != nullptr) gst_sample_unref(last_);
  }

  std::string id() const override { return id_; }

  std::optional<DecodedFrame> takeFrame() override {
    GstSample* sample = nullptr;
    {
      std::lock_guard lock(mutex_);
      std::swap(sample, pending_);
    }
    if (sample == nullptr) return std::nullopt;
    auto held = std::make_shared<MappedSample>(sample);
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer == nullptr || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRx || !gst_video_frame_map(&held->frame, &info, buffer, GST_MAP_READ)) {
      return std::nullopt;
    }
    held->mapped = true;
    DecodedFrame frame;
    frame.width = GST_VIDEO_FRAME_WIDTH(&held->frame);
    frame.height = GST_VIDEO_FRAME_HEIGHT(&held->frame);
    frame.stride = GST_VIDEO_FRAME_PLANE_STRIDE(&held->frame, 0);
    frame.pixels = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&held->frame, 0));
    frame.hold = std::move(held);
    return frame;
  }

  DecodeCounters counters() const override {
    DecodeCounters c;
    c.framesReceived = received_.load();
    c.framesDecoded = decoded_.load();
    c.framesDropped = dropped_.load();
    c.width = width_.load();
    c.height = height_.load();
    c.decoding = decoding_.load();
    std::lock_guard lock(mutex_);
    c.framesPerSecond = fps_;
    return c;
  }

  void setFrameListener(std::function<void()> listener) override {
    listening_ = static_cast<bool>(listener);
    listener_ = std::move(listener);
  }

  // The newest decoded picture as packed RGB, whether or not a renderer took it.
  std::optional<VideoFrameImage> lastFrame() const {
    GstSample* sample = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (last_ != nullptr) sample = gst_sample_ref(last_);
    }
    if (sample == nullptr) return std::nullopt;
    std::optional<VideoFrameImage> out;
    GstVideoInfo info;
    GstVideoFrame frame;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer != nullptr && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGRx && gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
      VideoFrameImage image;
      image.width = GST_VIDEO_FRAME_WIDTH(&frame);
      image.height = GST_VIDEO_FRAME_HEIGHT(&frame);
      const auto stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
      const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
      image.rgb.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
      std::uint8_t* out3 = image.rgb.data();
      for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* row = data + stride * static_cast<std::size_t>(y);
        for (int x = 0; x < image.width; ++x, out3 += 3) {
          out3[0] = row[x * 4 + 2];
          out3[1] = row[x * 4 + 1];
          out3[2] = row[x * 4];
        }
      }
      gst_video_frame_unmap(&frame);
      out = std::move(image);
    }
    gst_sample_unref(sample);
    return out;
  }

  // ---- the streaming threads ----

  void frameEnteredDecoder() {
    decoding_ = true;
    received_.fetch_add(1);
  }

  void frameDecoded(GstSample* sample) {
    const GstCaps* caps = gst_sample_get_caps(sample);
    if (caps != nullptr && gst_caps_get_size(caps) > 0) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      int width = 0;
      int height = 0;
      gst_structure_get_int(s, "width", &width);
      gst_structure_get_int(s, "height", &height);
      width_ = width;
      height_ = height;
    }
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (pending_ != nullptr) {
        gst_sample_unref(pending_);
        if (listening_) dropped_.fetch_add(1);
      }
      pending_ = gst_sample_ref(sample);
      if (last_ != nullptr) gst_sample_unref(last_);
      last_ = sample;
      if (windowFrames_ == 0) windowStart_ = now;
      ++windowFrames_;
      const double seconds = std::chrono::duration<double>(now - windowStart_).count();
      if (seconds >= 1.0) {
        fps_ = static_cast<double>(windowFrames_ - 1) / seconds;
        windowFrames_ = 1;
        windowStart_ = now;
      }
    }
    decoded_.fetch_add(1);
    if (noticePending_.exchange(true)) return;
    post_([weak = weak_from_this()] {
      const auto self = weak.lock();
      if (!self) return;
      self->noticePending_ = false;
      if (self->listener_) self->listener_();
    });
  }

 private:
  const std::string id_;
  const Post post_;
  mutable std::mutex mutex_;
  GstSample* pending_ = nullptr;  // the newest picture nobody took
  GstSample* last_ = nullptr;     // the newest picture
  std::chrono::steady_clock::time_point windowStart_{};
  std::int64_t windowFrames_ = 0;
  double fps_ = 0;
  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> decoded_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  std::atomic<bool> decoding_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> noticePending_{false};
  std::function<void()> listener_;  // the app's thread only
};

// What the streaming threads and the app's thread share about the received video: the first video pad
// claims it; later pads go to a sink unseen.
struct ReceiveState {
  std::mutex mutex;
  std::shared_ptr<ReceivedVideoImpl> video;
  GstElement* valve = nullptr;  // owned reference
  std::string mimeType;
  bool valveDropping = false;
  ~ReceiveState() {
    if (valve != nullptr) gst_object_unref(valve);
  }
};

// ---- data channels ----

class GstDataChannel : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  static std::shared_ptr<GstDataChannel> wrap(GstWebRTCDataChannel* channel, Post post) {
    std::shared_ptr<GstDataChannel> self(new GstDataChannel(channel, std::move(post)));
    self->connect();
    return self;
  }
  ~GstDataChannel() override {
    for (const gulong id : handlers_) {
      if (g_signal_handler_is_connected(channel_, id)) g_signal_handler_disconnect(channel_, id);
    }
    g_object_unref(channel_);
  }

  std::string label() const override { return label_; }
  DataChannelState state() const override {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_, "ready-state", &state, nullptr);
    return mapChannelState(state);
  }
  // A channel that is closing or closed refuses the message here: the stack would only complain about it.
  void sendText(const std::string& text) override {
    if (state() != DataChannelState::open) throw TransportException("Data channel is not open");
    GError* error = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error)) fail(error);
  }
  void sendBinary(std::vector<std::uint8_t> bytes) override {
    if (state() != DataChannelState::open) throw TransportException("Data channel is not open");
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
    g_bytes_unref(data);
    if (!sent) fail(error);
  }
  std::uint64_t bufferedAmount() override {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }
  void close() override { gst_webrtc_data_channel_close(channel_); }
  std::optional<std::uint64_t> maxMessageSize() const override { return sizeLimit_ ? sizeLimit_() : std::nullopt; }
  // Where the far side's message limit is read from.
  void setSizeLimit(std::function<std::optional<std::uint64_t>()> limit) { sizeLimit_ = std::move(limit); }
  void setStateHandler(std::function<void(DataChannelState)> handler) override { onState_ = std::move(handler); }
  void setMessageHandler(std::function<void(DataChannelMessage)> handler) override { onMessage_ = std::move(handler); }

 private:
  struct Box {
    std::weak_ptr<GstDataChannel> self;
    Post post;
  };

  GstDataChannel(GstWebRTCDataChannel* channel, Post post) : channel_(channel), post_(std::move(post)) {
    g_object_ref(channel_);
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    label_ = label != nullptr ? label : "";
    g_free(label);
  }

  [[noreturn]] static void fail(GError* error) {
    const std::string text = error != nullptr ? error->message : "the data channel refused the message";
    if (error != nullptr) g_error_free(error);
    throw TransportException(text);
  }

  template <typename Callback>
  void on(const char* signal, Callback callback) {
    auto* box = new Box{weak_from_this(), post_};
    handlers_.push_back(g_signal_connect_data(channel_, signal, G_CALLBACK(callback), box,
                                              [](gpointer data, GClosure*) { delete static_cast<Box*>(data); },
                                              GConnectFlags(0)));
  }

  // Hands a state or a message to the app's thread, where it reaches the handler if the channel still lives.
  static void deliverState(Box* box, DataChannelState state) {
    box->post([self = box->self, state] {
      if (const auto channel = self.lock(); channel && channel->onState_) channel->onState_(state);
    });
  }
  static void deliverMessage(Box* box, DataChannelMessage message) {
    box->post([self = box->self, message = std::move(message)]() mutable {
      if (const auto channel = self.lock(); channel && channel->onMessage_) channel->onMessage_(std::move(message));
    });
  }

  void connect() {
    on("on-open", +[](GstWebRTCDataChannel*, Box* box) { deliverState(box, DataChannelState::open); });
    on("on-close", +[](GstWebRTCDataChannel*, Box* box) { deliverState(box, DataChannelState::closed); });
    on("on-error", +[](GstWebRTCDataChannel* channel, GError*, Box* box) {
      GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      g_object_get(channel, "ready-state", &state, nullptr);
      deliverState(box, mapChannelState(state));
    });
    on("on-message-string", +[](GstWebRTCDataChannel*, gchar* text, Box* box) {
      DataChannelMessage message;
      message.text = text != nullptr ? text : "";
      deliverMessage(box, std::move(message));
    });
    on("on-message-data", +[](GstWebRTCDataChannel*, GBytes* bytes, Box* box) {
      DataChannelMessage message;
      message.binary = true;
      if (bytes != nullptr) {
        gsize size = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
        message.bytes.assign(data, data + size);
      }
      deliverMessage(box, std::move(message));
    });
  }

  GstWebRTCDataChannel* channel_;
  Post post_;
  std::string label_;
  std::vector<gulong> handlers_;
  std::function<void(DataChannelState)> onState_;
  std::function<void(DataChannelMessage)> onMessage_;
  std::function<std::optional<std::uint64_t>()> sizeLimit_;
};

// ---- the peer ----

class VideoSenderImpl;

struct Core : std::enable_shared_from_this<Core> {
  Core() { livePeers.fetch_add(1); }
  ~Core() {
    closeNow();
    livePeers.fetch_sub(1);
  }

  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  Post post;
  GstPeerOptions options;
  std::shared_ptr<TimerSource> timers;
  std::shared_ptr<ReceiveState> receive = std::make_shared<ReceiveState>();
  std::atomic<bool> closed{false};

  // The app's thread only.
  PeerConnectionState state = PeerConnectionState::initial;
  std::function<void(IceCandidate)> onCandidate;
  std::function<void(PeerConnectionState)> onState;
  std::function<void(std::string)> onMediaError;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel;
  std::function<void(RemoteTrackEvent)> onTrack;
  std::uint64_t nextRequest = 1;
  // A request still waiting: fails it (at close, or when its time is up) and stops its timer.
  struct Waiting {
    std::function<void(std::exception_ptr)> fail;
    TimerId timer = 0;
  };
  std::map<std::uint64_t, Waiting> pending;
  std::vector<std::weak_ptr<VideoSenderImpl>> senders;
  std::vector<std::weak_ptr<GstDataChannel>> channels;
  std::vector<gulong> handlers;

  void closeNow();
  void attachSenders();
  // The waiting request `request`, taken out of `pending` with its timer stopped; nothing when it is gone.
  std::optional<Waiting> takeWaiting(std::uint64_t request);
  StatsFigures statsFigures() const;
};

// What a webrtcbin callback needs: the peer (weakly), the way to the app's thread, and for received video
// the pipeline and what the streaming threads share with the app's thread.
struct SignalBox {
  std::weak_ptr<Core> core;
  Post post;
  GstElement* pipeline = nullptr;
  std::shared_ptr<ReceiveState> receive;
};

template <typename Callback>
void connectSignal(Core& core, const char* signal, Callback callback) {
  auto* box = new SignalBox{core.weak_from_this(), core.post, core.pipeline, core.receive};
  core.handlers.push_back(g_signal_connect_data(core.webrtc, signal, G_CALLBACK(callback), box,
                                                [](gpointer data, GClosure*) { delete static_cast<SignalBox*>(data); },
                                                GConnectFlags(0)));
}

// One promise of webrtcbin: its reply is read on webrtcbin's thread into a plain value, which completes the
// waiting task on the app's thread, if the peer still lives and the request still waits. A request that
// gets no reply in time fails on its own.
template <typename T>
struct PromiseBox {
  std::weak_ptr<Core> core;
  Post post;
  std::uint64_t request = 0;
  Completion<T> completion;
  std::function<T(const GstStructure*)> read;
  bool swallowed = false;  // tests: the reply never arrives
};

template <typename T>
void promiseChanged(GstPromise* promise, gpointer data) {
  auto* box = static_cast<PromiseBox<T>*>(data);
  if (box->swallowed) return;
  std::optional<T> value;
  std::string error;
  // The promise has already changed when this runs, so this returns at once.
  const GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    error = "webrtcbin did not answer";
  } else {
    const GstStructure* reply = gst_promise_get_reply(promise);
    GError* failure = nullptr;
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
      gst_structure_get(reply, "error", G_TYPE_ERROR, &failure, nullptr);
      error = failure != nullptr ? failure->message : "webrtcbin refused";
      if (failure != nullptr) g_error_free(failure);
    } else {
      try {
        value.emplace(box->read(reply));
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
  }
  box->post([core = box->core, request = box->request, completion = box->completion, value = std::move(value),
             error = std::move(error)]() mutable {
    const auto peer = core.lock();
    if (!peer) {
      completion.fail(std::make_exception_ptr(StateError("peer connection closed")));
      return;
    }
    // Closed or out of time: the request has already failed.
    if (!peer->takeWaiting(request)) return;
    if (!error.empty()) {
      completion.fail(std::make_exception_ptr(StateError(error)));
    } else {
      completion.set(std::move(*value));
    }
  });
}

template <typename T>
GstPromise* promiseFor(Core& core, const char* operation, Completion<T> completion,
                       std::function<T(const GstStructure*)> read) {
  const std::uint64_t request = core.nextRequest++;
  Core::Waiting waiting;
  waiting.fail = [completion](std::exception_ptr error) mutable { completion.fail(std::move(error)); };
  waiting.timer = core.timers->singleShot(
      core.options.promiseTimeout, [weak = core.weak_from_this(), request, what = std::string(operation)] {
        const auto peer = weak.lock();
        if (!peer) return;
        const auto it = peer->pending.find(request);
        if (it == peer->pending.end()) return;
        auto fail = std::move(it->second.fail);
        peer->pending.erase(it);
        fail(std::make_exception_ptr(StateError("webrtcbin did not answer " + what + " in time")));
      });
  core.pending[request] = std::move(waiting);
  auto* box = new PromiseBox<T>{core.weak_from_this(), core.post, request, completion, std::move(read)};
  box->swallowed = core.options.swallowReply && core.options.swallowReply(operation);
  return gst_promise_new_with_change_func(&promiseChanged<T>, box,
                                          [](gpointer data) { delete static_cast<PromiseBox<T>*>(data); });
}

std::optional<Core::Waiting> Core::takeWaiting(std::uint64_t request) {
  const auto it = pending.find(request);
  if (it == pending.end()) return std::nullopt;
  Waiting waiting = std::move(it->second);
  pending.erase(it);
  if (timers) timers->cancel(waiting.timer);
  return waiting;
}

class VideoSenderImpl : public VideoSender {
 public:
  VideoSenderImpl(std::weak_ptr<Core> core, GstWebRTCRTPTransceiver* transceiver, std::vector<RtpEncodingParameters> encodings)
      : core_(std::move(core)), transceiver_(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver))) {
    parameters_.encodings = std::move(encodings);
  }
  ~VideoSenderImpl() override {
    detach();
    gst_object_unref(transceiver_);
  }

  std::shared_ptr<MediaTrack> track() const override { return track_; }
  Task<void> replaceTrack(std::shared_ptr<MediaTrack> track) override {
    const auto core = core_.lock();
    if (!core || core->closed) throw StateError("peer connection closed");
    track_ = std::move(track);
    std::string why;
    if (!attach(&why)) throw StateError(why);
    co_return;
  }
  RtpSendParameters getParameters() const override { return parameters_; }
  Task<void> setParameters(RtpSendParameters parameters) override {
    parameters_ = std::move(parameters);
    applyParameters();
    co_return;
  }

  std::uint64_t framesEncoded() const { return branch_ ? branch_->framesEncoded() : 0; }
  std::uint64_t bytesEncoded() const { return branch_ ? branch_->bytesEncoded() : 0; }
  std::optional<SendBranch::Stats> branchStats() const {
    return branch_ ? std::optional<SendBranch::Stats>(branch_->stats()) : std::nullopt;
  }

  // Builds the branch once the transceiver has its pad (after negotiation) and puts the track's source in
  // front of it. True when done or when it must wait for the pad; false with the reason on a failure.
  bool attach(std::string* why) {
    const auto core = core_.lock();
    if (!core || core->closed) return true;
    if (!track_) {
      if (branch_) branch_->clearSource();
      return true;
    }
    if (!branch_) {
      Ref<GstPad> pad(transceiverPad(core->webrtc));
      if (!pad) return true;
      SendBranchOptions options;
      options.encoders = core->options.encoders;
      branch_ = SendBranch::create(GST_BIN(core->pipeline), options, why);
      if (!branch_) return false;
      if (gst_pad_link(branch_->srcPad(), pad.get()) != GST_PAD_LINK_OK) {
        if (why != nullptr) *why = "the send branch does not link to the transceiver";
        return false;
      }
      applyParameters();
    }
    SourceMode live;
    if (!branch_->setSource(track_->source(), live, why)) return false;
    applyParameters();
    return true;
  }

  // Takes the branch's source away before the pipeline goes.
  void detach() {
    if (branch_) branch_->clearSource();
    branch_.reset();
  }

 private:
  GstPad* transceiverPad(GstElement* webrtc) const {
    GstPad* found = nullptr;
    GstIterator* pads = gst_element_iterate_sink_pads(webrtc);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
      auto* pad = GST_PAD(g_value_get_object(&item));
      GstWebRTCRTPTransceiver* owner = nullptr;
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver") != nullptr) {
        g_object_get(pad, "transceiver", &owner, nullptr);
      }
      if (owner == transceiver_ && found == nullptr) found = GST_PAD(gst_object_ref(pad));
      if (owner != nullptr) gst_object_unref(owner);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    return found;
  }

  void applyParameters() {
    if (!branch_ || parameters_.encodings.empty()) return;
    const auto& e = parameters_.encodings.front();
    const int width = track_ ? track_->settings().width : 0;
    const int height = track_ ? track_->settings().height : 0;
    branch_->apply(e.maxFramerate, e.scaleResolutionDownBy, e.active, width, height);
  }

  std::weak_ptr<Core> core_;
  GstWebRTCRTPTransceiver* transceiver_;
  std::unique_ptr<SendBranch> branch_;
  std::shared_ptr<MediaTrack> track_;
  RtpSendParameters parameters_;
};

void Core::attachSenders() {
  for (const auto& weak : senders) {
    if (const auto sender = weak.lock()) {
      std::string why;
      if (!sender->attach(&why)) qCWarning(lcWebrtc, "video sender: %s", why.c_str());
    }
  }
}

// The local candidate of the pair the ICE transport selected, found through the first transceiver's (or the
// data channels') transport.
std::optional<SelectedCandidate> selectedLocalCandidate(GstElement* webrtc) {
  GObject* dtls = nullptr;
  GstWebRTCRTPTransceiver* transceiverRaw = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceiver", 0, &transceiverRaw);
  if (Ref<GstWebRTCRTPTransceiver> transceiver{transceiverRaw}) {
    for (const char* side : {"receiver", "sender"}) {
      GObject* end = nullptr;
      g_object_get(transceiver.get(), side, &end, nullptr);
      if (end != nullptr) {
        g_object_get(end, "transport", &dtls, nullptr);
        gst_object_unref(end);
      }
      if (dtls != nullptr) break;
    }
  }
  if (dtls == nullptr) {
    GObject* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp != nullptr) {
      g_object_get(sctp, "transport", &dtls, nullptr);
      gst_object_unref(sctp);
    }
  }
  if (dtls == nullptr) return std::nullopt;
  GObject* iceTransport = nullptr;
  g_object_get(dtls, "transport", &iceTransport, nullptr);
  gst_object_unref(dtls);
  if (iceTransport == nullptr) return std::nullopt;
  Ref<GObject> transport(iceTransport);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceTransport), "stream") == nullptr) return std::nullopt;
  GstWebRTCICEStream* streamRaw = nullptr;
  g_object_get(iceTransport, "stream", &streamRaw, nullptr);
  Ref<GstWebRTCICEStream> stream(streamRaw);
  GstWebRTCICE* iceRaw = nullptr;
  g_object_get(webrtc, "ice-agent", &iceRaw, nullptr);
  Ref<GstWebRTCICE> ice(iceRaw);
  if (!stream || !ice) return std::nullopt;
  GstWebRTCICECandidateStats* local = nullptr;
  GstWebRTCICECandidateStats* remote = nullptr;
  std::optional<SelectedCandidate> out;
  if (gst_webrtc_ice_get_selected_pair(ice.get(), stream.get(), &local, &remote) && local != nullptr) {
    SelectedCandidate candidate;
    candidate.type = local->type != nullptr ? local->type : "";
    candidate.address = local->ipaddr != nullptr ? local->ipaddr : "";
    candidate.port = local->port;
    out = std::move(candidate);
  }
  if (local != nullptr) gst_webrtc_ice_candidate_stats_free(local);
  if (remote != nullptr) gst_webrtc_ice_candidate_stats_free(remote);
  return out;
}

// The packets webrtcbin's jitter buffers gave up on; nothing without a jitter buffer.
std::optional<std::int64_t> jitterBufferLosses(GstElement* webrtc) {
  std::optional<std::int64_t> lost;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), "rtpjitterbuffer") == 0) {
          GstStructure* stats = nullptr;
          g_object_get(element, "stats", &stats, nullptr);
          guint64 count = 0;
          if (stats != nullptr && gst_structure_get_uint64(stats, "num-lost", &count)) {
            lost = lost.value_or(0) + static_cast<std::int64_t>(count);
          }
          if (stats != nullptr) gst_structure_free(stats);
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(elements);
        lost.reset();
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return lost;
}

StatsFigures Core::statsFigures() const {
  StatsFigures figures;
  figures.connected = state == PeerConnectionState::connected;
  for (const auto& weak : senders) {
    if (const auto sender = weak.lock()) {
      if (const auto branch = sender->branchStats()) {
        figures.send = SendFigures{branch->framesEncoded, branch->bytesEncoded, branch->encodeSeconds,
                                   branch->framesDropped, branch->framesQueued, branch->width, branch->height};
      }
      break;
    }
  }
  {
    std::lock_guard lock(receive->mutex);
    if (receive->video) figures.decode = receive->video->counters();
    figures.receivedMimeType = receive->mimeType;
  }
  if (webrtc != nullptr) {
    if (figures.connected) figures.localCandidate = selectedLocalCandidate(webrtc);
    if (figures.decode) figures.packetsLost = jitterBufferLosses(webrtc);
  }
  return figures;
}

void Core::closeNow() {
  if (closed.exchange(true)) return;
  state = PeerConnectionState::closed;
  auto waiting = std::move(pending);
  pending.clear();
  for (auto& [id, request] : waiting) {
    if (timers) timers->cancel(request.timer);
    request.fail(std::make_exception_ptr(StateError("peer connection closed")));
  }
  if (webrtc != nullptr) {
    for (const gulong id : handlers) {
      if (g_signal_handler_is_connected(webrtc, id)) g_signal_handler_disconnect(webrtc, id);
    }
  }
  handlers.clear();
  for (const auto& weak : senders) {
    if (const auto sender = weak.lock()) sender->detach();
  }
  for (const auto& weak : channels) {
    if (const auto channel = weak.lock()) channel->close();
  }
  if (pipeline != nullptr) {
    if (Ref<GstBus> bus{gst_element_get_bus(pipeline)}) gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    stopPipelineAside(pipeline);
  }
  pipeline = nullptr;
  webrtc = nullptr;
}

class VideoTransceiverImpl : public VideoTransceiver {
 public:
  VideoTransceiverImpl(GstWebRTCRTPTransceiver* transceiver, std::shared_ptr<VideoSenderImpl> sender)
      : transceiver_(transceiver), sender_(std::move(sender)) {}
  ~VideoTransceiverImpl() override { gst_object_unref(transceiver_); }

  std::optional<std::string> mid() const override {
    gchar* mid = nullptr;
    g_object_get(transceiver_, "mid", &mid, nullptr);
    std::optional<std::string> out = mid != nullptr ? std::optional<std::string>(mid) : std::nullopt;
    g_free(mid);
    return out;
  }
  std::shared_ptr<VideoSender> sender() override { return sender_; }
  Task<void> setCodecPreferences(std::vector<RtpCodecCapability> codecs) override {
    CapsRef caps(gst_caps_new_empty());
    int payload = 96;
    for (const auto& codec : codecs) {
      const auto slash = codec.mimeType.find('/');
      if (slash == std::string::npos) throw ArgumentError("mimeType", codec.mimeType, "Invalid codec");
      std::string name = codec.mimeType.substr(slash + 1);
      for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                          G_TYPE_STRING, name.c_str(), "payload", G_TYPE_INT, payload++,
                                          "clock-rate", G_TYPE_INT, codec.clockRate, nullptr);
      std::size_t at = 0;
      while (at < codec.sdpFmtpLine.size()) {
        const auto end = codec.sdpFmtpLine.find(';', at);
        const std::string pair = codec.sdpFmtpLine.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const auto eq = pair.find('=');
        if (eq != std::string::npos) {
          gst_structure_set(s, pair.substr(0, eq).c_str(), G_TYPE_STRING, pair.substr(eq + 1).c_str(), nullptr);
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
      gst_caps_append_structure(caps.get(), s);
    }
    g_object_set(transceiver_, "codec-preferences", caps.get(), nullptr);
    co_return;
  }

 private:
  GstWebRTCRTPTransceiver* transceiver_;
  std::shared_ptr<VideoSenderImpl> sender_;
};

// ---- the received video's decode chain ----

void deleteReceivedVideoRef(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ReceivedVideoImpl>*>(data); }

GstPadProbeReturn countFrameEnteringDecoder(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<std::shared_ptr<ReceivedVideoImpl>*>(data))->frameEnteredDecoder();
  return GST_PAD_PROBE_OK;
}

// decodebin plugged an element: the decoder's input counts the frames received.
void onDecodeElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* klass = factory != nullptr ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  if (klass == nullptr || std::string_view(klass).find("Decoder") == std::string_view::npos) return;
  Ref<GstPad> sink(gst_element_get_static_pad(element, "sink"));
  if (!sink) return;
  const auto& video = *static_cast<std::shared_ptr<ReceivedVideoImpl>*>(data);
  gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, countFrameEnteringDecoder,
                    new std::shared_ptr<ReceivedVideoImpl>(video),
                    [](gpointer p) { delete static_cast<std::shared_ptr<ReceivedVideoImpl>*>(p); });
}

// decodebin's decoded video goes on to the converter.
void onDecodedPad(GstElement*, GstPad* pad, gpointer convert) {
  CapsRef caps(gst_pad_get_current_caps(pad));
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  const gchar* name = caps && gst_caps_get_size(caps.get()) > 0 ? gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)) : nullptr;
  if (name == nullptr || !g_str_has_prefix(name, "video/")) return;
  Ref<GstPad> sink(gst_element_get_static_pad(GST_ELEMENT(convert), "sink"));
  if (gst_pad_is_linked(sink.get())) return;
  if (gst_pad_link(pad, sink.get()) != GST_PAD_LINK_OK) qCWarning(lcWebrtc, "received video cannot be converted");
}

GstFlowReturn onDecodedSample(GstAppSink* sink, gpointer data) {
  if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
    (*static_cast<std::shared_ptr<ReceivedVideoImpl>*>(data))->frameDecoded(sample);
  }
  return GST_FLOW_OK;
}

// Elements added to a running pipeline follow its state, the far end first.
void addAndStart(GstElement* pipeline, const std::vector<GstElement*>& elements) {
  for (GstElement* e : elements) gst_bin_add(GST_BIN(pipeline), e);
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) gst_element_sync_state_with_parent(*it);
}

void discardPad(GstPad* pad, GstElement* pipeline) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink == nullptr) return;
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  addAndStart(pipeline, {sink});
  Ref<GstPad> sinkPad(gst_element_get_static_pad(sink, "sink"));
  gst_pad_link(pad, sinkPad.get());
}

// The first received video pad: valve, decodebin, videoconvert, BGRx, appsink; it is announced as the track
// on the app's thread. Any other pad goes to a sink unseen.
void onPadAdded(GstElement*, GstPad* pad, SignalBox* box) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  CapsRef caps(gst_pad_get_current_caps(pad));
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  std::string media;
  std::string encoding;
  if (caps && gst_caps_get_size(caps.get()) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    if (const gchar* m = gst_structure_get_string(s, "media")) media = m;
    if (const gchar* e = gst_structure_get_string(s, "encoding-name")) encoding = e;
  }
  static std::atomic<unsigned> streams{0};
  std::shared_ptr<ReceivedVideoImpl> video;
  if (media == "video") {
    std::lock_guard lock(box->receive->mutex);
    if (!box->receive->video) {
      video = std::make_shared<ReceivedVideoImpl>("video-" + std::to_string(++streams), box->post);
      box->receive->video = video;
      box->receive->mimeType = encoding.empty() ? std::string() : "video/" + encoding;
    }
  }
  if (!video) {
    discardPad(pad, box->pipeline);
    return;
  }
  GstElement* valve = gst_element_factory_make("valve", nullptr);
  GstElement* decode = gst_element_factory_make("decodebin", nullptr);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (valve == nullptr || decode == nullptr || convert == nullptr || filter == nullptr || sink == nullptr) {
    for (GstElement* e : {valve, decode, convert, filter, sink}) {
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    }
    qCWarning(lcWebrtc, "received video cannot be decoded: an element is missing");
    discardPad(pad, box->pipeline);
    return;
  }
  CapsRef bgrx(gst_caps_from_string("video/x-raw,format=BGRx"));
  g_object_set(filter, "caps", bgrx.get(), nullptr);
  g_object_set(sink, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, "enable-last-sample", FALSE, "qos", FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onDecodedSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<ReceivedVideoImpl>(video),
                             [](gpointer p) { delete static_cast<std::shared_ptr<ReceivedVideoImpl>*>(p); });
  g_signal_connect_data(decode, "deep-element-added", G_CALLBACK(onDecodeElementAdded),
                        new std::shared_ptr<ReceivedVideoImpl>(video), deleteReceivedVideoRef, GConnectFlags(0));
  g_signal_connect(decode, "pad-added", G_CALLBACK(onDecodedPad), convert);
  {
    std::lock_guard lock(box->receive->mutex);
    box->receive->valve = GST_ELEMENT(gst_object_ref(valve));
    g_object_set(valve, "drop", box->receive->valveDropping ? TRUE : FALSE, nullptr);
  }
  addAndStart(box->pipeline, {valve, decode, convert, filter, sink});
  gst_element_link(valve, decode);
  gst_element_link_many(convert, filter, sink, nullptr);
  Ref<GstPad> valveSink(gst_element_get_static_pad(valve, "sink"));
  if (gst_pad_link(pad, valveSink.get()) != GST_PAD_LINK_OK) qCWarning(lcWebrtc, "received video cannot be linked");
  box->post([core = box->core, video] {
    const auto peer = core.lock();
    if (!peer || peer->closed || !peer->onTrack) return;
    RemoteTrackEvent event;
    event.kind = "video";
    event.streams.push_back(video);
    peer->onTrack(std::move(event));
  });
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* box = static_cast<SignalBox*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      // An error of the ICE agent may quote a TURN server's address with its credentials.
      const std::string text = withoutUriCredentials(error != nullptr ? error->message : "pipeline error");
      if (error != nullptr) g_error_free(error);
      box->post([core = box->core, text] {
        const auto peer = core.lock();
        if (!peer || peer->closed) return;
        // A peer's owner that takes media errors decides whether one is a failure (a phone that leaves breaks
        // the media before its departure is known) and reports it; without one it is the failed state.
        if (peer->onMediaError) {
          qCDebug(lcWebrtc, "media pipeline error: %s", text.c_str());
          peer->onMediaError(text);
          return;
        }
        qCWarning(lcWebrtc, "media pipeline failed: %s", text.c_str());
        peer->state = PeerConnectionState::failed;
        if (peer->onState) peer->onState(PeerConnectionState::failed);
      });
      break;
    }
    case GST_MESSAGE_LATENCY:
      box->post([core = box->core] {
        if (const auto peer = core.lock(); peer && !peer->closed) gst_bin_recalculate_latency(GST_BIN(peer->pipeline));
      });
      break;
    default:
      break;
  }
  // A message a sync handler drops is the handler's to release; kept, it would keep its source element
  // (and with it the pipeline, the ICE agent's thread and its sockets) alive.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// The elements of `bin`, at any depth, that make pictures: screen captures and test patterns.
int countVideoSources(GstBin* bin) {
  int count = 0;
  GstIterator* elements = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  for (;;) {
    const GstIteratorResult result = gst_iterator_next(elements, &item);
    if (result == GST_ITERATOR_RESYNC) {
      gst_iterator_resync(elements);
      count = 0;
      continue;
    }
    if (result != GST_ITERATOR_OK) break;
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SOURCE)) {
      GstElementFactory* factory = gst_element_get_factory(element);
      const gchar* klass = factory != nullptr ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
      if (klass != nullptr && std::string_view(klass).find("Source/Video") != std::string_view::npos) ++count;
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return count;
}

class GstPeer : public PeerConnection {
 public:
  explicit GstPeer(std::shared_ptr<Core> core)
      : core_(std::move(core)),
        stats_([this] { return rawStats(); }, [core = std::weak_ptr<Core>(core_)] {
          const auto peer = core.lock();
          return peer && !peer->closed ? peer->statsFigures() : StatsFigures{};
        }) {}
  ~GstPeer() override { core_->closeNow(); }

  Task<std::shared_ptr<VideoTransceiver>> addVideoTransceiver(VideoTransceiverInit init) override {
    ensureOpen();
    GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    switch (init.direction) {
      case TransceiverDirection::sendOnly:
        break;
      case TransceiverDirection::receiveOnly:
        direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
        break;
      case TransceiverDirection::sendReceive:
        direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
        break;
      case TransceiverDirection::inactive:
        direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
        break;
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(core_->webrtc, "add-transceiver", direction, nullptr, &transceiver);
    if (transceiver == nullptr) throw StateError("webrtcbin did not add the transceiver");
    auto sender = std::make_shared<VideoSenderImpl>(core_, transceiver, std::move(init.sendEncodings));
    core_->senders.push_back(sender);
    std::shared_ptr<VideoTransceiver> out = std::make_shared<VideoTransceiverImpl>(transceiver, std::move(sender));
    co_return out;
  }

  std::vector<RtpCodecCapability> videoSenderCapabilities() const override {
    if (firstAvailableFactory(core_->options.encoders).empty() || firstAvailableFactory({"rtph264pay"}).empty() ||
        firstAvailableFactory({"capssetter"}).empty()) {
      return {};
    }
    return {RtpCodecCapability{"video/H264", 90000, kH264Fmtp}};
  }

  Task<std::shared_ptr<DataChannel>> createDataChannel(std::string label, DataChannelInit init) override {
    ensureOpen();
    GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE,
                                              "protocol", G_TYPE_STRING, init.protocol.c_str(), "negotiated",
                                              G_TYPE_BOOLEAN, init.negotiated ? TRUE : FALSE, nullptr);
    if (init.maxRetransmits) gst_structure_set(options, "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
    if (init.maxPacketLifeTime) {
      gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, *init.maxPacketLifeTime, nullptr);
    }
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) throw StateError("webrtcbin did not create the data channel");
    auto wrapped = GstDataChannel::wrap(channel, core_->post);
    g_object_unref(channel);
    wrapped->setSizeLimit([weak = std::weak_ptr<Core>(core_)]() -> std::optional<std::uint64_t> {
      const auto core = weak.lock();
      if (!core || core->closed || core->webrtc == nullptr) return std::nullopt;
      GObject* transport = nullptr;
      g_object_get(core->webrtc, "sctp-transport", &transport, nullptr);
      if (transport == nullptr) return std::nullopt;
      guint64 size = 0;
      g_object_get(transport, "max-message-size", &size, nullptr);
      g_object_unref(transport);
      return size > 0 ? std::optional<std::uint64_t>(size) : std::nullopt;
    });
    core_->channels.push_back(wrapped);
    std::shared_ptr<DataChannel> out = wrapped;
    co_return out;
  }

  Task<SessionDescription> createOffer() override { return create("create-offer", "offer"); }
  Task<SessionDescription> createAnswer() override { return create("create-answer", "answer"); }

  Task<void> setLocalDescription(SessionDescription description) override {
    return describe("set-local-description", std::move(description));
  }
  Task<void> setRemoteDescription(SessionDescription description) override {
    return describe("set-remote-description", std::move(description));
  }

  Task<void> addIceCandidate(IceCandidate candidate) override {
    ensureOpen();
    if (!candidate.candidate || candidate.candidate->empty()) co_return;  // the end of the candidates
    std::string text = *candidate.candidate;
    if (text.rfind("a=", 0) == 0) text.erase(0, 2);
    if (text.size() > kMaxCandidateBytes || text.rfind("candidate:", 0) != 0 ||
        text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos || !g_utf8_validate(text.c_str(), -1, nullptr)) {
      throw FormatException("Invalid ICE candidate");
    }
    const auto remote = property(core_->webrtc, "remote-description");
    const guint medias = remote && remote->sdp != nullptr ? gst_sdp_message_medias_len(remote->sdp) : 0;
    std::optional<guint> line;
    // Before the remote description the index cannot be checked against it; webrtcbin holds such candidates.
    const std::uint64_t lines = medias > 0 ? medias : kMaxMediaLines;
    if (candidate.sdpMLineIndex) {
      if (*candidate.sdpMLineIndex < 0 || static_cast<std::uint64_t>(*candidate.sdpMLineIndex) >= lines) {
        throw FormatException("ICE candidate for an unknown media line");
      }
      line = static_cast<guint>(*candidate.sdpMLineIndex);
    } else if (candidate.sdpMid) {
      for (guint i = 0; i < medias && !line; ++i) {
        if (midOf(remote.get(), i) == candidate.sdpMid) line = i;
      }
    }
    if (!line) throw FormatException("ICE candidate for an unknown media line");
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", *line, text.c_str());
  }

  Task<void> restartIce() override {
    throw StateError("ICE restart is not supported by this WebRTC stack");
    co_return;
  }

  Task<void> close() override {
    core_->closeNow();
    co_return;
  }

  Task<std::vector<Json>> getStats() override { return stats_.getStats(); }

  // webrtcbin's own reports, keys as it names them.
  Task<std::vector<Json>> rawStats() {
    ensureOpen();
    Completion<std::vector<Json>> done;
    GstPromise* promise = promiseFor<std::vector<Json>>(*core_, "get-stats", done, [](const GstStructure* reply) {
      std::vector<Json> reports;
      if (reply == nullptr) return reports;
      const gint fields = gst_structure_n_fields(reply);
      for (gint i = 0; i < fields; ++i) {
        const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
        if (value != nullptr && G_VALUE_TYPE(value) == GST_TYPE_STRUCTURE) reports.push_back(report(gst_value_get_structure(value)));
      }
      return reports;
    });
    g_signal_emit_by_name(core_->webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    std::vector<Json> reports = co_await done;
    ensureOpen();
    co_return reports;
  }

  PeerConnectionState connectionState() const override { return core_->state; }

  tarvo::ReceivedVideo receivedVideo() const override {
    const auto video = receivedStream();
    if (!video) return {};
    const DecodeCounters counters = video->counters();
    return {counters.framesDecoded, counters.width, counters.height};
  }

  std::optional<VideoFrameImage> lastReceivedFrame() const override {
    const auto video = receivedStream();
    return video ? video->lastFrame() : std::nullopt;
  }

  void setTrackHandler(std::function<void(RemoteTrackEvent)> handler) override { core_->onTrack = std::move(handler); }

  // Tests: a closed valve in front of the decoder stops the received video while the packets still arrive.
  void setReceiveValveDropping(bool dropping) {
    std::lock_guard lock(core_->receive->mutex);
    core_->receive->valveDropping = dropping;
    if (core_->receive->valve != nullptr) g_object_set(core_->receive->valve, "drop", dropping ? TRUE : FALSE, nullptr);
  }

  GstElement* webrtcbin() const { return core_->webrtc; }

  SendSourceFigures sendSourceFigures() const {
    SendSourceFigures figures;
    if (core_->pipeline != nullptr) figures.videoSources = countVideoSources(GST_BIN(core_->pipeline));
    for (const auto& weak : core_->senders) {
      const auto sender = weak.lock();
      const auto stats = sender ? sender->branchStats() : std::nullopt;
      if (!stats) continue;
      figures.framesIn += stats->framesIn;
      figures.framesFromThePast += stats->framesFromThePast;
      figures.framesEncoded += stats->framesEncoded;
    }
    return figures;
  }

  void setIceCandidateHandler(std::function<void(IceCandidate)> handler) override { core_->onCandidate = std::move(handler); }
  void setConnectionStateHandler(std::function<void(PeerConnectionState)> handler) override {
    core_->onState = std::move(handler);
  }
  void setMediaErrorHandler(std::function<void(std::string)> handler) override {
    core_->onMediaError = std::move(handler);
  }
  void setDataChannelHandler(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    core_->onChannel = std::move(handler);
  }

 private:
  void ensureOpen() const {
    if (core_->closed) throw StateError("peer connection closed");
  }

  Task<SessionDescription> create(const char* signal, const char* field) {
    ensureOpen();
    Completion<SessionDescription> done;
    const std::string key = field;
    GstPromise* promise = promiseFor<SessionDescription>(*core_, signal, done, [key](const GstStructure* reply) {
      GstWebRTCSessionDescription* description = nullptr;
      if (reply != nullptr) gst_structure_get(reply, key.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
      if (description == nullptr) throw StateError("webrtcbin gave no " + key);
      const DescriptionRef owned(description);
      return SessionDescription{key, sdpText(description)};
    });
    g_signal_emit_by_name(core_->webrtc, signal, nullptr, promise);
    gst_promise_unref(promise);
    SessionDescription description = co_await done;
    co_return description;
  }

  Task<void> describe(const char* signal, SessionDescription description) {
    ensureOpen();
    GstWebRTCSDPType type = GST_WEBRTC_SDP_TYPE_OFFER;
    if (description.type == "answer") {
      type = GST_WEBRTC_SDP_TYPE_ANSWER;
    } else if (description.type != "offer") {
      throw ArgumentError("type", description.type, "Unsupported session description type");
    }
    if (description.sdp.empty() || description.sdp.size() > kMaxSdpBytes || description.sdp.find('\0') != std::string::npos ||
        !g_utf8_validate(description.sdp.c_str(), -1, nullptr)) {
      throw FormatException("Invalid session description");
    }
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
      if (sdp != nullptr) gst_sdp_message_free(sdp);
      throw FormatException("Invalid session description");
    }
    if (gst_sdp_message_medias_len(sdp) == 0) {
      gst_sdp_message_free(sdp);
      throw FormatException("Session description without media");
    }
    const DescriptionRef owned(gst_webrtc_session_description_new(type, sdp));
    Completion<bool> done;
    GstPromise* promise = promiseFor<bool>(*core_, signal, done, [](const GstStructure*) { return true; });
    g_signal_emit_by_name(core_->webrtc, signal, owned.get(), promise);
    gst_promise_unref(promise);
    co_await done;
    core_->attachSenders();
  }

  std::shared_ptr<ReceivedVideoImpl> receivedStream() const {
    std::lock_guard lock(core_->receive->mutex);
    return core_->receive->video;
  }

  std::shared_ptr<Core> core_;
  GstStatsSource stats_;
};

class GstPeerFactory : public PeerConnectionFactory {
 public:
  explicit GstPeerFactory(GstPeerOptions options) : options_(std::move(options)) {
    options_.post = throughGate(options_.post ? std::move(options_.post) : defaultPost());
    if (!options_.timers) options_.timers = std::make_shared<QtTimerSource>();
  }

  Task<std::shared_ptr<PeerConnection>> create(PeerConfiguration configuration) override {
    if (const auto why = gstMediaUnavailable()) throw StateError(*why);
    if (!postGate().open.load()) throw StateError("the WebRTC stack has shut down");
    if (const auto why = pipelineStopBacklog()) {
      qCWarning(lcWebrtc, "peer refused: %s", why->c_str());
      throw StateError(*why);
    }
    auto core = std::make_shared<Core>();
    core->options = options_;
    core->post = options_.post;
    core->timers = options_.timers;
    core->pipeline = gst_pipeline_new(nullptr);
    gst_object_ref_sink(core->pipeline);
    core->webrtc = gst_element_factory_make("webrtcbin", "webrtc");
    if (core->webrtc == nullptr) throw StateError("webrtcbin unavailable");
    gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
    const char* bundle = configuration.bundlePolicy == "balanced"    ? "balanced"
                         : configuration.bundlePolicy == "max-compat" ? "max-compat"
                                                                     : "max-bundle";
    gst_util_set_object_arg(G_OBJECT(core->webrtc), "bundle-policy", bundle);
    gst_util_set_object_arg(G_OBJECT(core->webrtc), "ice-transport-policy",
                            configuration.iceTransportPolicy == "relay" ? "relay" : "all");
    rememberLogSecrets(configuration.iceServers);
    const auto addresses = iceServerAddresses(configuration.iceServers);
    if (addresses.stun) g_object_set(core->webrtc, "stun-server", addresses.stun->c_str(), nullptr);
    for (const auto& turn : addresses.turn) {
      gboolean added = FALSE;
      g_signal_emit_by_name(core->webrtc, "add-turn-server", turn.c_str(), &added);
      if (!added) qCWarning(lcWebrtc, "TURN server refused: %s", withoutUriCredentials(turn).c_str());
    }
    if (lcWebrtc().isDebugEnabled()) {
      std::string servers = addresses.stun.value_or("no STUN server");
      for (const auto& turn : addresses.turn) servers += ", " + withoutUriCredentials(turn);
      qCDebug(lcWebrtc, "ICE servers: %s", servers.c_str());
    }
    std::string why;
    if (!configureIceAgent(core->webrtc, options_.localAddresses, options_.iceTcp, &why)) throw StateError(why);

    connectSignal(*core, "on-ice-candidate", +[](GstElement*, guint line, gchar* candidate, SignalBox* box) {
      box->post([core = box->core, line, text = std::string(candidate != nullptr ? candidate : "")] {
        const auto peer = core.lock();
        if (!peer || peer->closed || !peer->onCandidate) return;
        IceCandidate c;
        c.candidate = text;
        c.sdpMLineIndex = line;
        c.sdpMid = midOf(property(peer->webrtc, "local-description").get(), line);
        peer->onCandidate(std::move(c));
      });
    });
    connectSignal(*core, "notify::connection-state", +[](GstElement* webrtc, GParamSpec*, SignalBox* box) {
      GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
      g_object_get(webrtc, "connection-state", &state, nullptr);
      box->post([core = box->core, mapped = mapState(state)] {
        const auto peer = core.lock();
        if (!peer || peer->closed || peer->state == mapped) return;
        peer->state = mapped;
        if (peer->onState) peer->onState(mapped);
      });
    });
    connectSignal(*core, "on-data-channel", +[](GstElement*, GstWebRTCDataChannel* channel, SignalBox* box) {
      auto wrapped = GstDataChannel::wrap(channel, box->post);
      box->post([core = box->core, wrapped] {
        const auto peer = core.lock();
        if (!peer || peer->closed) return;
        peer->channels.push_back(wrapped);
        if (peer->onChannel) peer->onChannel(wrapped);
      });
    });
    connectSignal(*core, "pad-added", &onPadAdded);
    if (Ref<GstBus> bus{gst_element_get_bus(core->pipeline)}) {
      auto* box = new SignalBox{core, core->post, core->pipeline, core->receive};
      gst_bus_set_sync_handler(bus.get(), onBusMessage, box, [](gpointer data) { delete static_cast<SignalBox*>(data); });
    }
    if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      throw StateError("the peer's pipeline does not start");
    }
    std::shared_ptr<PeerConnection> peer = std::make_shared<GstPeer>(std::move(core));
    co_return peer;
  }

 private:
  GstPeerOptions options_;
};

}  // namespace

std::optional<std::string> gstMediaUnavailable() {
  std::string why;
  if (!ensureInitialized(&why)) return why;
  if (firstAvailableFactory({"webrtcbin"}).empty()) return std::string("webrtcbin is not installed");
  return std::nullopt;
}

std::shared_ptr<PeerConnectionFactory> makeGstPeerConnectionFactory(GstPeerOptions options) {
  return std::make_shared<GstPeerFactory>(std::move(options));
}

bool setReceiveValveDropping(PeerConnection& peer, bool dropping) {
  auto* gstPeer = dynamic_cast<GstPeer*>(&peer);
  if (gstPeer == nullptr) return false;
  gstPeer->setReceiveValveDropping(dropping);
  return true;
}

bool postMediaWriteError(PeerConnection& peer, const std::string& text) {
  GstElement* webrtc = webrtcbinOf(peer);
  if (webrtc == nullptr) return false;
  GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, text.c_str());
  const gboolean posted = gst_element_post_message(webrtc, gst_message_new_error(GST_OBJECT(webrtc), error, nullptr));
  g_error_free(error);
  return posted != FALSE;
}

bool setPipelinePaused(PeerConnection& peer, bool paused) {
  GstElement* webrtc = webrtcbinOf(peer);
  if (webrtc == nullptr) return false;
  Ref<GstElement> pipeline(GST_ELEMENT(gst_element_get_parent(webrtc)));
  return pipeline && gst_element_set_state(pipeline.get(), paused ? GST_STATE_PAUSED : GST_STATE_PLAYING) !=
                         GST_STATE_CHANGE_FAILURE;
}

int liveGstPeers() { return livePeers.load(); }

int stoppingGstPipelines() { return unfinishedPipelineStops(); }

bool finishForExit(std::chrono::milliseconds limit) {
  const bool stopped = waitForPipelineStops(limit);
  closePostGate();
  return stopped;
}

std::uint64_t postsRefusedAfterExit() { return postGate().refused.load(); }

void countSendSourceFrames(bool on) { SendBranch::countIncomingFrames(on); }

std::optional<SendSourceFigures> sendSourceFigures(PeerConnection& peer) {
  auto* gstPeer = dynamic_cast<GstPeer*>(&peer);
  if (gstPeer == nullptr) return std::nullopt;
  return gstPeer->sendSourceFigures();
}

GstElement* webrtcbinOf(PeerConnection& peer) {
  auto* gstPeer = dynamic_cast<GstPeer*>(&peer);
  return gstPeer != nullptr ? gstPeer->webrtcbin() : nullptr;
}

}  // namespace tarvo::gst
