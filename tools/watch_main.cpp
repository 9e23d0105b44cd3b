// korvel-watch: a look at what the agent serves. It connects as the phone app does, lists the windows,
// watches one and keeps its latest picture in a PNG file; it can type a line into the window.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/settings/config.hpp"
#include "korvel-agent/wire/crypto.hpp"
#include "testing/test_client.hpp"
#include "tools/watch_picture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvel::core::ClientMessage;
using korvel::core::Error;
using korvel::core::Expected;
using korvel::core::ServerMessage;
using korvel::core::unexpected;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(usage: korvel-watch [options]

Connects to the agent as the phone app does, lists its windows, watches one (the first terminal unless
--window says which) and keeps its latest picture in a PNG file, until Ctrl-C.

  --port N           the agent's port (default: `port` in the settings)
  --token TEXT       the token (default: `token` in the settings)
  --host ADDRESS     the agent's address (default 127.0.0.1)
  --list             list the windows and stop
  --window ID        watch this window
  --out FILE         where the picture goes (default korvel-watch.png)
  --type LINE        once the first picture is in, type LINE into the window and press Return
  --until-still MS   stop once the picture has not changed for MS milliseconds (with --type: once the
                     typing has changed it and it then has not changed for MS milliseconds)
  --exit-after S     stop after S seconds

The settings are "config.toml" in the agent's settings folder: TARVO_CONFIG_DIR when set, else
$XDG_CONFIG_HOME/korvel-ui or ~/.config/korvel-ui.
)";

struct Options {
  bool help = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  std::string host = "127.0.0.1";
  bool list_only = false;
  std::optional<std::uint64_t> window;
  fs::path out = "korvel-watch.png";
  std::optional<std::string> type_line;
  std::optional<std::chrono::milliseconds> until_still;
  std::optional<std::chrono::seconds> exit_after;
};

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The options, or the message for a bad command line.
Expected<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--list") {
      o.list_only = true;
      continue;
    }
    static constexpr std::string_view kWithValue[] = {"--port", "--token", "--host", "--window", "--out",
                                                      "--type", "--until-still", "--exit-after"};
    if (std::find(std::begin(kWithValue), std::end(kWithValue), arg) == std::end(kWithValue)) {
      return unexpected(Error(fmt::format("unknown option {}", arg)));
    }
    if (i + 1 >= argc) return unexpected(Error(fmt::format("{} needs a value", arg)));
    const std::string_view value = argv[++i];
    const auto number = [&](std::uint64_t max) -> Expected<std::uint64_t> {
      auto n = parse_number(value, max);
      if (!n) return unexpected(Error(fmt::format("{}: not a number up to {}: {}", arg, max, value)));
      return *n;
    };
    if (arg == "--port") {
      auto n = number(65535);
      if (!n || *n == 0) return unexpected(Error(fmt::format("--port: not a port: {}", value)));
      o.port = static_cast<std::uint16_t>(*n);
    } else if (arg == "--token") {
      o.token = std::string(value);
    } else if (arg == "--host") {
      o.host = std::string(value);
    } else if (arg == "--window") {
      auto n = number(UINT64_MAX);
      if (!n) return unexpected(n.error());
      o.window = *n;
    } else if (arg == "--out") {
      o.out = fs::path(value);
    } else if (arg == "--type") {
      if (!korvel::common::is_valid_utf8(value)) return unexpected(Error("--type: the line is not UTF-8"));
      o.type_line = std::string(value);
    } else if (arg == "--until-still") {
      auto n = number(86'400'000);
      if (!n) return unexpected(n.error());
      o.until_still = std::chrono::milliseconds(*n);
    } else {  // --exit-after
      auto n = number(86'400);
      if (!n) return unexpected(n.error());
      o.exit_after = std::chrono::seconds(*n);
    }
  }
  return o;
}

// Port and token from "config.toml" in the agent's settings folder, for what the command line left out. The
// file is read as the agent reads it: a pipe, a device, another user's file or one too large is refused at
// once, in the agent's words.
Expected<void> read_settings(Options& o) {
  if (o.port && o.token) return {};
  korvel::core::config::set_user_config_dir_lookup(korvel::core::config::desktop_user_config_dir);
  auto folder = korvel::core::config::config_dir();
  if (!folder) return unexpected(std::move(folder).error());
  const fs::path path = *folder / korvel::core::kConfigFileName;
  auto config = korvel::core::config::read_config_file(path);
  if (!config) return unexpected(std::move(config).error());
  if (!*config) {
    return unexpected(Error(fmt::format("cannot read {} (start the agent once, or give --port and --token)",
                                        korvel::core::quoted_path(path))));
  }
  if (!o.port) o.port = (*config)->port;
  if (!o.token) o.token = (*config)->token;
  return {};
}

volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_stop_signal(int) { g_stop = 1; }

void print_windows(const std::vector<korvel::core::WindowInfo>& windows) {
  std::printf("%-8s %-11s %-8s %s\n", "id", "size", "terminal", "app: title");
  for (const auto& w : windows) {
    const std::string size = fmt::format("{}x{}", w.width, w.height);
    const std::string name = korvel::common::log_text(w.app_name, {.quoted = false}) + ": " +
                             korvel::common::log_text(w.title, {.quoted = false});
    std::printf("%-8llu %-11s %-8s %s\n", static_cast<unsigned long long>(w.id), size.c_str(),
                w.is_terminal ? "yes" : "", name.c_str());
  }
  std::fflush(stdout);
}

Expected<void> write_picture(const korvel::testing::WatchPicture& picture, const fs::path& out) {
  auto png = korvel::testing::encode_rgb_png(picture.width(), picture.height(), picture.rgb());
  if (!png) return unexpected(png.error());
  auto written = korvel::core::write_file_atomic(out, korvel::core::ByteView(png->data(), png->size()), 0600, 0700);
  if (!written) return unexpected(written.error().context("writing " + korvel::core::quoted_path(out)));
  return {};
}

// Each character of the line as a key of its own, then Return: what the app sends for typed text.
Expected<void> type_line(korvel::testing::TestClient& client, std::uint64_t window, std::string_view line) {
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t start = pos;
    (void)korvel::common::next_code_point(line, pos);
    ClientMessage::InputKey key{window, std::string(line.substr(start, pos - start)), {}};
    if (auto sent = client.send(key); !sent) return sent;
  }
  ClientMessage::InputKey enter{window, "Return", {}};
  return client.send(enter);
}

int fail(const Error& e) {
  std::fprintf(stderr, "korvel-watch: %s\n", e.to_string().c_str());
  return 1;
}

int run(Options o) {
  if (auto settings = read_settings(o); !settings) return fail(settings.error());

  korvel::core::Key32 app_key{};
  if (!korvel::core::random_bytes(app_key)) return fail(Error("no random source for the app key"));
  korvel::testing::TestClient client(*o.port, o.host);
  auto auth = client.authenticate(*o.token, app_key, 10s);
  if (!auth) return fail(auth.error().context(fmt::format("connecting to {}:{}", o.host, *o.port)));
  if (!auth->success) {
    return fail(Error(fmt::format("the agent refused the authentication: {}", auth->error.value_or("?"))));
  }

  if (auto sent = client.send(ClientMessage::ListWindows{}); !sent) return fail(sent.error());
  auto list = client.recv_until<ServerMessage::WindowList>(10s);
  if (!list) return fail(list.error().context("listing the windows"));
  print_windows(list->windows);
  if (o.list_only) {
    client.close(2s);
    return 0;
  }

  const korvel::core::WindowInfo* chosen = nullptr;
  for (const auto& w : list->windows) {
    if (o.window ? w.id == *o.window : w.is_terminal) {
      chosen = &w;
      break;
    }
  }
  if (!chosen) {
    return fail(o.window ? Error(fmt::format("no window {} in the list", *o.window)) : Error("no terminal window"));
  }
  const std::uint64_t id = chosen->id;
  if (auto sent = client.send(ClientMessage::ConnectWindow{id, false}); !sent) return fail(sent.error());

  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  const auto started = Clock::now();
  korvel::testing::WatchPicture picture;
  bool unsaved = false;
  bool full_frame_asked = false;
  std::size_t pictures = 0;
  std::optional<Clock::time_point> last_change;
  std::optional<Clock::time_point> last_write;
  std::optional<std::string> line = o.type_line;

  const auto save = [&]() -> Expected<void> {
    if (!unsaved) return {};
    if (auto written = write_picture(picture, o.out); !written) return written;
    unsaved = false;
    last_write = Clock::now();
    std::printf("frame %llu: %ux%u -> %s\n", static_cast<unsigned long long>(picture.seq()), picture.width(),
                picture.height(), o.out.c_str());
    std::fflush(stdout);
    return {};
  };

  int status = 0;
  while (!g_stop) {
    const auto now = Clock::now();
    if (o.exit_after && now - started >= *o.exit_after) {
      if (pictures == 0) status = fail(Error(fmt::format("no picture within {} s", o.exit_after->count())));
      break;
    }
    if (o.until_still && !line && last_change && now - *last_change >= *o.until_still) break;
    // At most four files a second; the last picture is written when the watch ends.
    if (unsaved && (!last_write || now - *last_write >= 250ms)) {
      if (auto saved = save(); !saved) return fail(saved.error());
    }

    auto message = client.recv(100ms);
    if (!message) {
      if (client.is_closed()) {
        status = fail(Error("the agent closed the connection"));
        break;
      }
      continue;
    }
    if (const auto* failed = message->get_if<ServerMessage::WindowConnectFailed>(); failed && failed->window_id == id) {
      return fail(Error(fmt::format("window {} cannot be watched: {}", id, failed->reason)));
    }
    if (const auto* gone = message->get_if<ServerMessage::WindowDisconnected>(); gone && gone->window_id == id) {
      status = fail(Error(fmt::format("window {} went away: {}", id, gone->reason)));
      break;
    }
    const auto* connected = message->get_if<ServerMessage::WindowConnected>();
    if (connected && connected->window_id == id) {
      std::printf("watching window %llu (%ux%u)\n", static_cast<unsigned long long>(id), connected->width,
                  connected->height);
      std::fflush(stdout);
      continue;
    }
    Expected<void> applied;
    if (const auto* full = message->get_if<ServerMessage::FrameFull>(); full && full->window_id == id) {
      applied = picture.apply(*full);
      if (applied) full_frame_asked = false;
    } else if (const auto* diff = message->get_if<ServerMessage::FrameDiff>(); diff && diff->window_id == id) {
      if (full_frame_asked) continue;  // diffs on a picture we no longer have
      applied = picture.apply(*diff);
    } else {
      continue;
    }
    if (!applied) {
      std::fprintf(stderr, "korvel-watch: %s; asking for a whole frame\n", applied.error().to_string().c_str());
      if (auto sent = client.send(ClientMessage::RequestFullFrame{id}); !sent) return fail(sent.error());
      full_frame_asked = true;
      continue;
    }
    ++pictures;
    unsaved = true;
    last_change = Clock::now();
    if (pictures == 1) {
      if (auto saved = save(); !saved) return fail(saved.error());
    }
    if (line) {
      if (auto typed = type_line(client, id, *line); !typed) return fail(typed.error().context("typing"));
      line.reset();
      last_change.reset();  // still only counts once a picture after the typing came
    }
  }
  if (auto saved = save(); !saved) return fail(saved.error());
  client.close(2s);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (options && options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!options) {
    std::fprintf(stderr, "korvel-watch: %s\n\n%s", options.error().to_string().c_str(), kUsage);
    return 2;
  }
  return run(std::move(*options));
}
