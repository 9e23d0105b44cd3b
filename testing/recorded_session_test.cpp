// A scripted session on the simulated Mac, recorded message by message: the window's capture loop on the
// macOS platform, in virtual time, through typing, large changes, scrolling, a requested whole frame, a quiet
// spell, a resize, a minimised window, a failing capture, the direct path's refresh, slow frame
// acknowledgements and a window wider than the largest picture. Every message the session would send and every line of the frame pipeline's loggers is
// compared with the recording in testdata/recorded_session.txt. KORVEL_UPDATE_RECORDING=1 writes the file
// instead.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <gtest/gtest.h>

#include "korvel-agent/base/logging.hpp"
#include "korvel-agent/frames/capture_loop.hpp"
#include "korvel-agent/macos-sim/scene.hpp"
#include "korvel-agent/macos-sim/sim_platform.hpp"
#include "korvel-agent/settings/config.hpp"
#include "korvel-agent/wire/crypto.hpp"
#include "testing/test_runtime.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using core::ServerMessage;

constexpr std::uint64_t kEpochMs = 1'760'000'000'000;
constexpr std::uint64_t kMain = 4001;
constexpr std::uint64_t kSide = 4002;
constexpr std::uint64_t kWide = 4003;
constexpr std::int32_t kTermPid = 700;

constexpr std::string_view kScene = R"({
  "applications": [{"name": "Terminal", "bundle_id": "com.apple.Terminal", "pid": 700,
                    "command": "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal"}],
  "processes": [{"pid": 701, "ppid": 700, "tty": "ttys001", "command": "-zsh"},
                {"pid": 702, "ppid": 700, "tty": "ttys002", "command": "-zsh"},
                {"pid": 703, "ppid": 700, "tty": "ttys003", "command": "-zsh"}],
  "windows": [
    {"id": 4001, "owner": "Terminal", "title": "main", "bounds": [40, 60, 900, 560],
     "tabs": [{"title": "zsh", "tty": "ttys001", "lines": ["dev@mac ~ % make", "ok", "dev@mac ~ % "]}]},
    {"id": 4002, "owner": "Terminal", "title": "side", "bounds": [300, 200, 420, 260],
     "colors": {"background": [250, 250, 245], "foreground": [30, 30, 90]},
     "tabs": [{"title": "zsh", "tty": "ttys002", "lines": ["dev@mac ~ % tail -f log"]}]},
    {"id": 4003, "owner": "Terminal", "title": "wide", "bounds": [0, 0, 2500, 300],
     "tabs": [{"title": "zsh", "tty": "ttys003", "lines": ["dev@mac ~ % tail -f wide.log"]}]}
  ]
})";

std::string hex8(core::ByteView bytes) {
  const auto digest = core::sha256(bytes);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

// One line for a message: its fields, with the JPEG bytes and the whole encoded message as short digests.
std::string describe(const ServerMessage& m) {
  auto payload = m.encode_payload();
  const std::string whole = payload ? hex8(*payload) : std::string("unencodable");
  if (const auto* f = m.get_if<ServerMessage::FrameFull>()) {
    return fmt::format("FrameFull window={} seq={} {}x{} jpeg={}:{} msg={}", f->window_id, f->seq, f->width,
                       f->height, f->data.size(), hex8(f->data), whole);
  }
  if (const auto* d = m.get_if<ServerMessage::FrameDiff>()) {
    std::string regions;
    std::size_t bytes = 0;
    for (const auto& r : d->regions) regions += fmt::format(" {},{},{},{}", r.x, r.y, r.width, r.height);
    for (const auto& data : d->region_data) bytes += data.size();
    return fmt::format("FrameDiff window={} seq={} base_seq={} {}x{} block={} regions=[{} ] patches={} msg={}",
                       d->window_id, d->seq, d->base_seq, d->width, d->height, d->block_size, regions, bytes, whole);
  }
  if (const auto* a = m.get_if<ServerMessage::TerminalActivityState>()) {
    return fmt::format("TerminalActivityState window={} active={} last_active_at_ms={} quiet_duration_ms={} msg={}",
                       a->window_id, a->active, a->last_active_at_ms, a->quiet_duration_ms, whole);
  }
  return fmt::format("message msg={}", whole);
}

// Messages and log lines in the order they happen, each with its virtual time.
class Recording {
 public:
  explicit Recording(TestRuntime& rt) : rt_(rt), start_(rt.clock().now()) {}
  void note(const std::string& line) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt_.clock().now() - start_).count();
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{:>7} {}", ms, line));
  }
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(rt_.clock().now() - start_).count());
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  TestRuntime& rt_;
  core::TimePoint start_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Notes every line of one logger at its default level, for the life of the object.
class RecordedLog {
 public:
  RecordedLog(std::string_view target, Recording& recording)
      : logger_(core::logger(target)), sink_(std::make_shared<Sink>(std::string(target), recording)),
        old_level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::info);
  }
  ~RecordedLog() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  RecordedLog(const RecordedLog&) = delete;
  RecordedLog& operator=(const RecordedLog&) = delete;

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    Sink(std::string target, Recording& recording) : target_(std::move(target)), recording_(recording) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      recording_.note(fmt::format("log {} {} {}", target_, spdlog::level::to_string_view(msg.level),
                                  std::string_view(msg.payload.data(), msg.payload.size())));
    }
    void flush_() override {}

   private:
    std::string target_;
    Recording& recording_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

// The session around one capture loop at a time: the platform behind its async mutex, the server's cells, a
// writer that takes every committed frame at once, the outbound queue, and the recording.
class RecordingHost final : public core::CaptureHost {
 public:
  RecordingHost(TestRuntime& rt, core::Platform& platform, Recording& recording)
      : rt_(rt), platform_(platform), recording_(recording) {}

  core::Clock& clock() override { return rt_.clock(); }
  core::BlockingPool& blocking() override { return rt_.blocking(); }
  std::uint64_t wall_clock_ms() override { return kEpochMs + recording_.elapsed_ms(); }
  std::uint32_t active_fps() override { return 10; }
  std::uint32_t active_jpeg_quality() override { return quality_; }
  void set_active_jpeg_quality(std::uint32_t q) override { quality_ = q; }
  std::uint32_t jpeg_quality_ceiling() override { return 55; }
  bool p2p_active() override { return p2p; }
  core::RelaySignals relay_signals() override {
    core::RelaySignals s;
    s.backpressure = [] { return std::uint64_t{0}; };
    s.active_relay_url = [] { return std::optional<std::string>(); };
    s.leg_rtt_ms = [](std::string_view) { return std::optional<std::uint64_t>(); };
    return s;
  }
  core::Awaitable<core::Expected<core::CapturedFrame>> capture_window(std::uint64_t window_id) override {
    auto guard = co_await lock_.lock();
    co_return platform_.capture->capture_window(window_id);
  }
  std::unique_ptr<core::FrameSlot> reserve_frame_slot(std::uint64_t window_id) override {
    std::lock_guard lock(mutex_);
    if (slots_.count(window_id)) return nullptr;
    slots_[window_id] = ++next_lease_;
    return std::make_unique<Slot>(this, window_id, next_lease_);
  }
  void notify_writer() override {}
  void record_skip(std::uint64_t, core::TimePoint) override {}
  core::Awaitable<bool> queue_message(ServerMessage message) override {
    note(describe(message));
    co_return true;
  }

  void note(const std::string& line) { recording_.note(line); }
  // The sequence numbers of the frames sent, oldest first.
  std::vector<std::uint64_t> sent_seqs;
  bool p2p = false;

 private:
  class Slot final : public core::FrameSlot {
   public:
    Slot(RecordingHost* host, std::uint64_t window, std::uint64_t lease) : host_(host), window_(window), lease_(lease) {}
    ~Slot() override {
      std::lock_guard lock(host_->mutex_);
      if (auto it = host_->slots_.find(window_); it != host_->slots_.end() && it->second == lease_) {
        host_->slots_.erase(it);
      }
    }
    // The writer sends the frame at once, which frees the slot.
    bool commit(ServerMessage message) override {
      host_->note(describe(message));
      if (const auto* f = message.get_if<ServerMessage::FrameFull>()) host_->sent_seqs.push_back(f->seq);
      if (const auto* d = message.get_if<ServerMessage::FrameDiff>()) host_->sent_seqs.push_back(d->seq);
      return true;
    }

   private:
    RecordingHost* host_;
    std::uint64_t window_;
    std::uint64_t lease_;
  };

  TestRuntime& rt_;
  core::Platform& platform_;
  Recording& recording_;
  core::AsyncMutex lock_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> slots_;
  std::uint64_t next_lease_ = 0;
  std::uint32_t quality_ = 55;
};

class RecordedSession {
 public:
  RecordedSession()
      : sim_(sim::create_simulated_platform(core::Config::make_default(), *sim::parse_scene(kScene), mac_clock_)),
        recording_(rt_),
        transport_log_("core::frame_transport", recording_),
        capture_log_("core::capture", recording_),
        platform_log_("platform::macos", recording_),
        host_(std::make_shared<RecordingHost>(rt_, sim_.platform, recording_)),
        sequence_(core::make_sequence_counter()) {}
  ~RecordedSession() { stop(); }

  // ConnectWindow: one capture for the window's size, then its capture loop.
  void connect(std::uint64_t window_id, bool frame_ack) {
    stop();
    auto captured = rt_.run(host_->capture_window(window_id));
    const auto& frame = captured->value();
    host_->note(frame ? fmt::format("WindowConnected window={} {}x{}", window_id, frame->width, frame->height)
                      : fmt::format("WindowConnectFailed window={}: {}", window_id, frame.error().to_string()));
    window_ = {};
    window_.window_id = window_id;
    window_.full_frame_requested = std::make_shared<std::atomic<bool>>(false);
    window_.burst = std::make_shared<core::InputCaptureBurst>();
    if (frame_ack) window_.credit = core::FrameCredit::create();
    acked_ = host_->sent_seqs.size();
    window_.sequence = sequence_;
    loop_ = core::spawn_capture_loop(rt_.executor(), host_, window_);
    rt_.run_ready();
  }
  void stop() {
    if (!window_.burst) return;
    window_.token.cancel();
    rt_.run_ready();
    window_ = {};
  }

  // What the input handlers do after a key: the change reaches the window, then the burst.
  void type(std::string_view text) {
    mac().type_into_window(window_.window_id, text);
    window_.burst->trigger();
    rt_.run_ready();
  }
  void request_full_frame() { window_.full_frame_requested->store(true); }
  // The app confirms the oldest frame not yet confirmed, if there is one.
  void acknowledge_next() {
    if (acked_ >= host_->sent_seqs.size()) return;
    const std::uint64_t seq = host_->sent_seqs[acked_++];
    if (window_.credit->applied(seq, rt_.clock().now()) && window_.burst->remaining.load() > 0) {
      window_.burst->notify.notify_one();
    }
    rt_.run_ready();
  }
  void wait(core::Duration d) { rt_.run_for(d); }

  sim::SimMac& mac() { return sim_.mac->mac(); }
  sim::SimSystem& system() { return *sim_.mac; }
  RecordingHost& host() { return *host_; }
  std::vector<std::string> record() const { return recording_.lines(); }

 private:
  TestRuntime rt_;
  platform::ManualClock mac_clock_;
  sim::SimulatedPlatform sim_;
  Recording recording_;
  RecordedLog transport_log_;
  RecordedLog capture_log_;
  RecordedLog platform_log_;
  std::shared_ptr<RecordingHost> host_;
  core::SequenceCounter sequence_;
  core::CaptureWindow window_;
  core::JoinHandle<void> loop_;
  std::size_t acked_ = 0;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(RecordedSession, SendsWhatTheRecordingHolds) {
  std::vector<std::string> record;
  {
    RecordedSession s;

    // Watching the main window, typing a command one key at a time with pauses between the keys.
    s.connect(kMain, false);
    s.wait(1s);
    for (const char c : std::string_view("ls -la")) {
      s.type(std::string(1, c));
      s.wait(170ms);
    }
    // A command whose output fills half the window, then one that scrolls it.
    s.type("\n");
    for (int i = 0; i < 16; ++i) s.mac().type_into_window(kMain, fmt::format("drwxr-xr-x  {:>3} dev  staff  file-{}\n", i * 7, i));
    s.wait(1s);
    for (int i = 0; i < 40; ++i) s.mac().type_into_window(kMain, fmt::format("line {} of the long listing\n", i));
    s.wait(600ms);
    // Long lines over the whole window: too large a change for a diff, then whole frames until it settles.
    for (int i = 0; i < 34; ++i) s.mac().type_into_window(kMain, fmt::format("\n{:=<72}", i));
    s.wait(250ms);
    // The screen is cleared, then keys scattered over it: too many regions for a diff; a key right after it
    // still finds the burst.
    s.mac().with_state([](sim::MacState& m) { m.window(kMain)->active().grid.clear(); });
    s.wait(250ms);
    for (int i = 0; i < 16; ++i) {
      s.mac().type_into_window(kMain, "x       x       x       x       x       x       x       x       x\n");
    }
    s.wait(100ms);
    s.type("k");
    s.wait(400ms);
    s.type("clear");
    s.wait(400ms);
    s.request_full_frame();
    s.wait(300ms);
    // A quiet spell long enough to count as idle, then a key.
    s.wait(31s);
    s.type("x");
    s.wait(500ms);
    // The window grows; then it is minimised and restored by the next capture.
    s.system().accessibility().set_size(kTermPid, platform::AxWindow{kMain, kMain}, 960, 600);
    s.wait(400ms);
    s.mac().with_state([](sim::MacState& m) { m.window(kMain)->minimized = true; });
    s.type("y");
    s.wait(400ms);
    // The window server fails twice, then draws again.
    s.mac().inject(sim::ImageFault{kMain, sim::ImageFault::Mode::Null});
    s.wait(250ms);
    s.mac().clear_faults();
    s.type("z");
    s.wait(400ms);
    // On the direct path a whole frame comes every 3 s.
    s.host().p2p = true;
    s.wait(7s);
    s.type("q");
    s.wait(300ms);
    s.host().p2p = false;

    // The side window with frame acknowledgements: slow ones make the stream compact.
    s.connect(kSide, true);
    s.wait(1200ms);
    s.acknowledge_next();
    for (int i = 0; i < 15; ++i) {
      s.mac().type_into_window(kSide, fmt::format("{:02} #@%&$*+=/<>[]{{}}?!~ {:04} handled\n", i, 37 * i + 1));
    }
    for (int round = 0; round < 6; ++round) {
      s.wait(1100ms);
      s.acknowledge_next();
      if (round % 2 == 1) s.type(std::string(1, static_cast<char>('a' + round)));
    }
    for (int round = 0; round < 5; ++round) {
      s.wait(120ms);
      s.acknowledge_next();
    }
    s.type("done");
    s.wait(200ms);
    s.acknowledge_next();
    s.wait(500ms);

    // A window wider than the largest picture: scaled on every capture.
    s.connect(kWide, false);
    s.wait(300ms);
    s.type("w");
    s.wait(300ms);
    for (int i = 0; i < 3; ++i) s.mac().type_into_window(kWide, fmt::format("\n{:-<200}", i));
    s.wait(300ms);
    s.stop();

    record = s.record();
  }

  const std::string path = std::string(KORVEL_SOURCE_DIR) + "/testing/testdata/recorded_session.txt";
  if (const char* update = std::getenv("KORVEL_UPDATE_RECORDING"); update && std::string_view(update) == "1") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& line : record) out << line << '\n';
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no recording at " << path;
  const std::vector<std::string> want = lines_of(std::string(std::istreambuf_iterator<char>(in), {}));
  for (std::size_t i = 0; i < std::max(want.size(), record.size()); ++i) {
    const std::string got_line = i < record.size() ? record[i] : "(nothing)";
    const std::string want_line = i < want.size() ? want[i] : "(nothing)";
    ASSERT_EQ(got_line, want_line) << "line " << i + 1 << " of the recording";
  }
}

}  // namespace
}  // namespace korvel::testing
