// korvel-typing-probe: what watching and typing cost a running agent. It connects as the phone app does,
// watches one window, and measures the agent's CPU time (from /proc/<pid>/stat) while the window sits
// still and while it types one character at a time, with the time from each key to the picture's update.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "korvel-agent/wire/crypto.hpp"
#include "testing/test_client.hpp"
#include "tools/watch_picture.hpp"

namespace {

using namespace std::chrono_literals;
using korvel::core::ClientMessage;
using korvel::core::Error;
using korvel::core::Expected;
using korvel::core::ServerMessage;
using korvel::core::unexpected;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(usage: korvel-typing-probe --port N --token TEXT --pid PID [options]

Watches a window of the agent at 127.0.0.1:N (the first terminal unless --window says which) and prints the
agent's CPU time per second while nothing changes, its CPU time per typed character above that, and the time
from each typed character to the update of the picture.

  --window ID     watch this window
  --settle S      seconds to wait after the first picture before measuring (default 3)
  --idle S        seconds of the still window (default 20)
  --chars N       characters to type, one at a time (default 100)
  --gap MS        pause after each update before the next character (default 250)
)";

struct Options {
  bool help = false;
  std::uint16_t port = 0;
  std::string token;
  int pid = 0;
  std::optional<std::uint64_t> window;
  double settle_s = 3;
  double idle_s = 20;
  int chars = 100;
  int gap_ms = 250;
};

Expected<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return o;
    }
    if (i + 1 >= argc) return unexpected(Error(fmt::format("{} needs a value", arg)));
    const std::string value = argv[++i];
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(value.c_str(), &end);
    const bool numeric = errno == 0 && end && *end == '\0' && number >= 0;
    if (arg == "--token") {
      o.token = value;
      continue;
    }
    if (!numeric) return unexpected(Error(fmt::format("{}: not a number: {}", arg, value)));
    if (arg == "--port") {
      o.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--pid") {
      o.pid = static_cast<int>(number);
    } else if (arg == "--window") {
      o.window = static_cast<std::uint64_t>(number);
    } else if (arg == "--settle") {
      o.settle_s = number;
    } else if (arg == "--idle") {
      o.idle_s = number;
    } else if (arg == "--chars") {
      o.chars = static_cast<int>(number);
    } else if (arg == "--gap") {
      o.gap_ms = static_cast<int>(number);
    } else {
      return unexpected(Error(fmt::format("unknown option {}", arg)));
    }
  }
  if (o.port == 0 || o.token.empty() || o.pid <= 0) return unexpected(Error("--port, --token and --pid are needed"));
  return o;
}

// User plus system time of every thread of the process, in milliseconds.
std::optional<double> cpu_ms(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size() - 1),
                                                           p / 100.0 * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

int fail(const Error& e) {
  std::fprintf(stderr, "korvel-typing-probe: %s\n", e.to_string().c_str());
  return 1;
}

class Watch {
 public:
  Watch(korvel::testing::TestClient& client, std::uint64_t window) : client_(client), window_(window) {}

  // Takes messages until one changes the picture or `limit` passes: true when the picture changed.
  Expected<bool> next_update(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return false;
      auto m = client_.recv(left);
      if (!m) {
        if (client_.is_closed()) return unexpected(Error("the agent closed the connection"));
        return false;
      }
      Expected<void> applied;
      if (const auto* full = m->get_if<ServerMessage::FrameFull>(); full && full->window_id == window_) {
        applied = picture_.apply(*full);
      } else if (const auto* diff = m->get_if<ServerMessage::FrameDiff>(); diff && diff->window_id == window_) {
        applied = picture_.apply(*diff);
      } else {
        continue;
      }
      if (!applied) return unexpected(applied.error());
      ++updates_;
      return true;
    }
  }
  // Takes every message for `d`; the number of picture updates among them.
  Expected<int> drain_for(Clock::duration d) {
    const auto end = Clock::now() + d;
    int n = 0;
    while (Clock::now() < end) {
      auto got = next_update(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + 1ms);
      if (!got) return unexpected(got.error());
      n += *got;
    }
    return n;
  }
  int updates() const { return updates_; }

 private:
  korvel::testing::TestClient& client_;
  std::uint64_t window_;
  korvel::testing::WatchPicture picture_;
  int updates_ = 0;
};

int run(const Options& o) {
  korvel::core::Key32 app_key{};
  if (!korvel::core::random_bytes(app_key)) return fail(Error("no random source for the app key"));
  korvel::testing::TestClient client(o.port, "127.0.0.1");
  auto auth = client.authenticate(o.token, app_key, 10s);
  if (!auth) return fail(auth.error());
  if (!auth->success) return fail(Error("the agent refused the token"));
  if (auto sent = client.send(ClientMessage::ListWindows{}); !sent) return fail(sent.error());
  auto list = client.recv_until<ServerMessage::WindowList>(10s);
  if (!list) return fail(list.error());
  std::optional<korvel::core::WindowInfo> chosen;
  for (const auto& w : list->windows) {
    if (o.window ? w.id == *o.window : w.is_terminal) {
      chosen = w;
      break;
    }
  }
  if (!chosen) return fail(Error("no such window"));
  if (auto sent = client.send(ClientMessage::ConnectWindow{chosen->id, false}); !sent) return fail(sent.error());
  Watch watch(client, chosen->id);
  auto first = watch.next_update(10s);
  if (!first || !*first) return fail(Error("no first picture"));
  if (auto d = watch.drain_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.settle_s)));
      !d) {
    return fail(d.error());
  }

  // The still window.
  const auto idle_start = Clock::now();
  const auto idle_cpu0 = cpu_ms(o.pid);
  auto idle_updates = watch.drain_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.idle_s)));
  if (!idle_updates) return fail(idle_updates.error());
  const auto idle_cpu1 = cpu_ms(o.pid);
  const double idle_secs = seconds_since(idle_start);
  if (!idle_cpu0 || !idle_cpu1) return fail(Error("cannot read the agent's CPU time"));
  const double idle_rate = (*idle_cpu1 - *idle_cpu0) / idle_secs;

  // Typing, one character at a time.
  static constexpr std::string_view kText = "thequickbrownfoxjumpsoverthelazydog";
  std::vector<double> latencies;
  int missed = 0;
  const auto type_start = Clock::now();
  const auto type_cpu0 = cpu_ms(o.pid);
  for (int i = 0; i < o.chars; ++i) {
    const std::string key(1, kText[static_cast<std::size_t>(i) % kText.size()]);
    const auto sent_at = Clock::now();
    if (auto sent = client.send(ClientMessage::InputKey{chosen->id, key, {}}); !sent) return fail(sent.error());
    auto updated = watch.next_update(2s);
    if (!updated) return fail(updated.error());
    if (*updated) {
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
    } else {
      ++missed;
    }
    if (auto d = watch.drain_for(std::chrono::milliseconds(o.gap_ms)); !d) return fail(d.error());
  }
  const auto type_cpu1 = cpu_ms(o.pid);
  const double type_secs = seconds_since(type_start);
  if (!type_cpu0 || !type_cpu1) return fail(Error("cannot read the agent's CPU time"));
  const double per_char = (*type_cpu1 - *type_cpu0 - idle_rate * type_secs) / o.chars;

  std::printf("window %llu %ux%u\n", static_cast<unsigned long long>(chosen->id), chosen->width, chosen->height);
  std::printf("idle_cpu_ms_per_s %.2f (%.1f s, %d updates)\n", idle_rate, idle_secs, *idle_updates);
  std::printf("typing_cpu_ms_per_s %.2f (%.1f s)\n", (*type_cpu1 - *type_cpu0) / type_secs, type_secs);
  std::printf("cpu_ms_per_char_above_idle %.2f (%d chars, %d without update)\n", per_char, o.chars, missed);
  std::printf("key_to_update_ms p50 %.2f p95 %.2f p99 %.2f max %.2f\n", percentile(latencies, 50),
              percentile(latencies, 95), percentile(latencies, 99), percentile(latencies, 100));
  client.close(2s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (options && options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!options) {
    std::fprintf(stderr, "korvel-typing-probe: %s\n\n%s", options.error().to_string().c_str(), kUsage);
    return 2;
  }
  return run(*options);
}
