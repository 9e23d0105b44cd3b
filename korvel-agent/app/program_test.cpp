// The korvel-agent program as a user runs it: started in a fresh settings folder, reached by the test client
// over loopback with the token from "config.toml", and ended with SIGINT.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel-agent/app/png_image.hpp"
#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/settings/config.hpp"
#include "testing/agent_process.hpp"
#include "testing/jpeg_decode.hpp"
#include "testing/test_client.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AgentProcess;
using test::file_mode;
using test::free_port;
using test::read_text;

class AgentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-agent-program-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The settings the program finds at start: the defaults on a free port.
    core::Config config = core::Config::make_default();
    port_ = free_port();
    config.port = port_;
    auto text = core::config::to_toml(config);
    ASSERT_TRUE(text);
    ASSERT_TRUE(core::write_file_atomic(dir_ / "config.toml",
                                        core::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()),
                                                       text->size())));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The token as the user finds it: in "config.toml".
  std::string token_from_file() {
    auto loaded = core::Config::load(dir_ / "config.toml");
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().to_string());
    return loaded ? loaded->token : std::string();
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
};

TEST_F(AgentProgram, ServesTheSimulatedMacAndQuitsCleanlyOnSigint) {
  AgentProcess agent(dir_, "agent");
  ASSERT_TRUE(agent.wait_for_err("WebSocket server listening on port " + std::to_string(port_), 60s))
      << agent.err();

  // The banner (the main thread prints it once the runtime thread runs, so it may follow the listening line),
  // and the token nowhere in what the program printed or logged.
  const std::string token = token_from_file();
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(agent.wait_for_out("=== Tarvo-Agent ===\nPort: " + std::to_string(port_) + "\nToken: ***\n", 60s))
      << agent.out();
  EXPECT_TRUE(agent.wait_for_out(std::string(29, '=') + "\n", 60s)) << agent.out();
  EXPECT_EQ(agent.out().find(token), std::string::npos);
  EXPECT_EQ(agent.err().find(token), std::string::npos);

  // The identity key: 32 private bytes; the pairing cards (they carry the token) private too.
  EXPECT_EQ(fs::file_size(dir_ / "identity.key"), 32u);
  EXPECT_EQ(file_mode(dir_ / "identity.key"), 0600u);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("qrcode-")) {
      EXPECT_EQ(file_mode(entry.path()), 0600u) << name;
    }
  }

  // A second instance steps aside with status 0 and leaves the first one serving.
  {
    AgentProcess second(dir_, "second");
    const auto status = second.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(second.err().find("Another agent instance already holds"), std::string::npos) << second.err();
  }

  // The app's way in: token from the file, the simulated windows, frames of one.
  {
    testing::TestClient client(port_);
    auto auth = client.authenticate(token);
    ASSERT_TRUE(auth) << auth.error().to_string();
    ASSERT_TRUE(auth->success);

    ASSERT_TRUE(client.send(core::ClientMessage::ListWindows{}));
    auto list = client.recv_until<core::ServerMessage::WindowList>(10s);
    ASSERT_TRUE(list) << list.error().to_string();
    ASSERT_FALSE(list->windows.empty());
    for (const auto& w : list->windows) EXPECT_NE(w.app_name, "Google Chrome") << w.title;

    const std::uint64_t id = list->windows.front().id;
    ASSERT_TRUE(client.send(core::ClientMessage::ConnectWindow{id, false}));
    auto connected = client.recv_until<core::ServerMessage::WindowConnected>(10s);
    ASSERT_TRUE(connected) << connected.error().to_string();
    EXPECT_EQ(connected->window_id, id);
    auto frame = client.recv_until<core::ServerMessage::FrameFull>(20s);
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->window_id, id);
    auto picture = testing::decode_jpeg(std::span<const std::uint8_t>(frame->data.data(), frame->data.size()));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, frame->width);
    EXPECT_EQ(picture->height, frame->height);

    client.close();
  }

  // Ctrl-C: a clean end with status 0, and nothing of the program left running.
  agent.signal(SIGINT);
  const auto status = agent.wait_exit(30s);
  ASSERT_TRUE(status) << agent.err();
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.err();
  EXPECT_FALSE(agent.group_alive());
  EXPECT_NE(agent.err().find("Stopping WebSocket server and quitting from tray request"), std::string::npos)
      << agent.err();
}

TEST_F(AgentProgram, KeyIsKeptAcrossStartsAndBadSettingsStopStartUp) {
  {
    AgentProcess agent(dir_, "first");
    ASSERT_TRUE(agent.wait_for_err("Generated new identity key", 60s)) << agent.err();
    ASSERT_TRUE(agent.wait_for_err("WebSocket server listening", 60s)) << agent.err();
    agent.signal(SIGTERM);
    const auto status = agent.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.err();
  }
  const std::string key = read_text(dir_ / "identity.key");
  {
    AgentProcess agent(dir_, "again");
    ASSERT_TRUE(agent.wait_for_err("Loaded identity key", 60s)) << agent.err();
    agent.signal(SIGINT);
    const auto status = agent.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.err();
  }
  EXPECT_EQ(read_text(dir_ / "identity.key"), key);

  // Settings that do not load: "Error: " and status 1, before any lock or key.
  test::write_text(dir_ / "config.toml", "port = \"not a number\"\n");
  AgentProcess broken(dir_, "broken");
  const auto status = broken.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(broken.err().find("Error: "), std::string::npos) << broken.err();
}


// korvel-watch against the running program, with the port and token it finds in the settings folder.
TEST_F(AgentProgram, WatchWritesThePictureOfATerminalAndTypesIntoIt) {
  AgentProcess agent(dir_, "agent");
  ASSERT_TRUE(agent.wait_for_err("WebSocket server listening on port " + std::to_string(port_), 60s))
      << agent.err();

  // The terminal korvel-watch picks, and its size, as the app sees them.
  core::WindowInfo terminal;
  std::uint32_t width = 0, height = 0;
  {
    testing::TestClient client(port_);
    auto auth = client.authenticate(token_from_file());
    ASSERT_TRUE(auth && auth->success);
    ASSERT_TRUE(client.send(core::ClientMessage::ListWindows{}));
    auto list = client.recv_until<core::ServerMessage::WindowList>(10s);
    ASSERT_TRUE(list) << list.error().to_string();
    const auto found = std::find_if(list->windows.begin(), list->windows.end(),
                                    [](const core::WindowInfo& w) { return w.is_terminal; });
    ASSERT_NE(found, list->windows.end());
    terminal = *found;
    ASSERT_TRUE(client.send(core::ClientMessage::ConnectWindow{terminal.id, false}));
    auto connected = client.recv_until<core::ServerMessage::WindowConnected>(10s);
    ASSERT_TRUE(connected) << connected.error().to_string();
    width = connected->width;
    height = connected->height;
    client.close();
  }

  // Runs korvel-watch to its end: its exit status (-1 when it did not end) and its output.
  struct Run {
    int status = -1;
    std::string out, err;
  };
  const auto watch = [&](const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), KORVEL_WATCH_BIN);
    AgentProcess run(dir_, name, std::move(args));
    Run r;
    if (const auto status = run.wait_exit(60s); status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
    r.out = run.out();
    r.err = run.err();
    return r;
  };
  const auto picture = [&](const std::string& file) -> std::optional<Image> {
    const auto bytes = test::read_bytes(dir_ / file);
    auto image = decode_png(core::ByteView(bytes.data(), bytes.size()), 3);
    if (!image) return std::nullopt;
    return std::move(*image);
  };

  const Run list = watch("list", {"--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(std::to_string(terminal.id) + " "), std::string::npos) << list.out;

  const Run first = watch("first", {"--out", (dir_ / "first.png").string(), "--until-still", "1000"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("watching window " + std::to_string(terminal.id)), std::string::npos) << first.out;
  const auto before = picture("first.png");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->width, width);
  EXPECT_EQ(before->height, height);
  EXPECT_EQ(file_mode(dir_ / "first.png"), 0600u);

  // A typed line changes the picture, which korvel-watch builds from the whole frame and the diffs after it:
  // a fresh whole frame of the window shows the same.
  const Run typed = watch("typed", {"--out", (dir_ / "typed.png").string(), "--type", "echo watched",
                                    "--until-still", "1500"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  const Run fresh = watch("fresh", {"--out", (dir_ / "fresh.png").string(), "--until-still", "1000"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const auto after = picture("typed.png");
  const auto whole = picture("fresh.png");
  ASSERT_TRUE(after && whole);
  ASSERT_EQ(after->width, width);
  ASSERT_EQ(after->height, height);
  ASSERT_EQ(whole->pixels.size(), after->pixels.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < after->pixels.size(); ++i) changed += std::abs(after->pixels[i] - before->pixels[i]) > 96;
  EXPECT_GT(changed, 100u);
  EXPECT_GT(testing::psnr(after->pixels, whole->pixels), 35.0);

  // A token the agent does not know: a clear refusal and status 1.
  const Run refused = watch("refused", {"--token", "wrong", "--list"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the agent refused the authentication: Invalid token"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace korvel::app
