#include "korvel-agent/settings/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "korvel-agent/base/ring_log.hpp"

namespace korvel::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The file as Python's own TOML reader (tomllib) sees it, as JSON; none when it refuses the file.
std::optional<json> read_with_python(const fs::path& p, std::string* error = nullptr) {
  const std::string script = std::string(KORVEL_SOURCE_DIR) + "/korvel-agent/settings/testdata/toml_to_json.py";
  const std::string command = "/usr/bin/python3 '" + script + "' '" + p.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status != 0) {
    if (error) *error = out;
    return std::nullopt;
  }
  return json::parse(out);
}

// Every field of `c` reads back the same in Python; absent optional fields are absent.
void expect_python_reads(const fs::path& p, const Config& c) {
  std::string error;
  const auto doc = read_with_python(p, &error);
  ASSERT_TRUE(doc) << "tomllib refused " << p << ": " << error << "\n" << read_text(p);
  EXPECT_EQ((*doc)["port"], c.port);
  EXPECT_EQ((*doc)["token"], c.token);
  EXPECT_EQ((*doc)["capture_fps"], c.capture_fps);
  EXPECT_EQ((*doc)["jpeg_quality"], c.jpeg_quality);
  EXPECT_EQ((*doc)["use_tls"], c.use_tls);
  EXPECT_EQ((*doc)["relay_urls"], json(c.relay_urls));
  EXPECT_EQ((*doc)["enable_official_nat"], c.enable_official_nat);
  for (const auto& [key, value] : {std::pair{"relay_url", c.relay_url}, {"preferred_terminal", c.preferred_terminal}}) {
    if (value) {
      EXPECT_EQ((*doc)[key], *value) << key;
    } else {
      EXPECT_FALSE(doc->contains(key)) << key;
    }
  }
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("korvel-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    app_support = root / "Application Support";
    config::set_user_config_dir_lookup([p = app_support] { return std::optional<fs::path>(p); });
    ::unsetenv("TARVO_CONFIG_DIR");
  }
  void TearDown() override {
    config::set_running_settings({}, std::nullopt);
    config::set_user_config_dir_lookup({});
    ::unsetenv("TARVO_CONFIG_DIR");
    fs::remove_all(root);
  }
  fs::path default_folder() const { return app_support / "korvel-ui"; }

  fs::path root;
  fs::path app_support;
};

const std::string kBase = "port = 9876\ntoken = \"0123456789abcdef0123456789abcdef\"\n";

// ---------------------------------------------------------------------------------------------------------
// Loading

TEST_F(ConfigTest, AMissingFileIsCreatedWithSevenLinesAndAFreshToken) {
  const fs::path file = root / "new" / "korvel-ui" / "config.toml";
  auto c = Config::load(file);
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_EQ(c->token.size(), 32u);
  EXPECT_EQ(c->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c->token[12], '4');                                       // version 4
  EXPECT_NE(std::string("89ab").find(c->token[16]), std::string::npos);  // RFC 4122 variant
  EXPECT_EQ(read_text(file), "port = 9876\ntoken = \"" + c->token +
                                 "\"\ncapture_fps = 10\njpeg_quality = 55\nuse_tls = false\nrelay_urls = []\n"
                                 "enable_official_nat = false\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  expect_python_reads(file, *c);

  auto again = Config::load(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  EXPECT_NE(Config::load(root / "other" / "config.toml")->token, c->token);
}

TEST_F(ConfigTest, NormalisesFrameRateAndQualityAndRewritesOnlyWhenNeeded) {
  struct Case {
    std::uint32_t fps, quality;
    std::uint32_t want_fps, want_quality;
  };
  const Case cases[] = {{12, 55, 10, 55}, {30, 85, 30, 85}, {0, 100, 10, 55}, {31, 50, 10, 55},
                        {2, 40, 2, 40},   {20, 65, 20, 65}, {5, 54, 5, 55}};
  for (const auto& c : cases) {
    const fs::path file = root / "config.toml";
    const std::string text = std::string("# my settings\n") + kBase + "capture_fps = " + std::to_string(c.fps) +
                             "\njpeg_quality = " + std::to_string(c.quality) + "\nextra = \"kept?\"\n";
    write_text(file, text);
    auto loaded = Config::load(file);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->capture_fps, c.want_fps) << c.fps;
    EXPECT_EQ(loaded->jpeg_quality, c.want_quality) << c.quality;
    const bool rewritten = c.fps != c.want_fps || c.quality != c.want_quality;
    if (rewritten) {
      EXPECT_EQ(read_text(file), *config::to_toml(*loaded)) << "comments and unknown keys vanish";
      expect_python_reads(file, *loaded);
    } else {
      EXPECT_EQ(read_text(file), text) << "untouched";
    }
  }
}

TEST_F(ConfigTest, RefusesFilesThatDoNotFitTheRecord) {
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;
  };
  const std::string token = "token = \"t\"\n";
  const Case cases[] = {
      {"no port", token, "`port`"},
      {"neither port nor token", "capture_fps = 10\n", "`port`"},
      {"no token", "port = 1\n", "`token`"},
      {"relay_urls as one string", std::string(kBase) + "relay_urls = \"wss://r\"\n", "`relay_urls`"},
      {"relay_urls with a number", std::string(kBase) + "relay_urls = [\"wss://r\", 1]\n", "`relay_urls`"},
      {"port as a string", "port = \"9876\"\n" + token, "`port`"},
      {"port out of range", "port = 65536\n" + token, "`port`"},
      {"negative port", "port = -1\n" + token, "`port`"},
      {"port as a float", "port = 9876.0\n" + token, "`port`"},
      {"fps beyond 32 bits", std::string(kBase) + "capture_fps = 4294967296\n", "`capture_fps`"},
      {"quality as a string", std::string(kBase) + "jpeg_quality = \"55\"\n", "`jpeg_quality`"},
      {"use_tls as a string", std::string(kBase) + "use_tls = \"true\"\n", "`use_tls`"},
      {"token as a number", "port = 1\ntoken = 5\n", "`token`"},
      {"preferred_terminal as a number", std::string(kBase) + "preferred_terminal = 5\n", "`preferred_terminal`"},
      {"relay_url as a table", std::string(kBase) + "[relay_url]\nx = 1\n", "`relay_url`"},
      {"a key given twice", std::string(kBase) + "use_tls = true\nuse_tls = false\n", "use_tls"},
      {"not TOML", "port = = 1\n", "line 1"},
      {"not UTF-8", std::string(kBase) + "preferred_terminal = \"\xC0\xAF\"\n", "UTF-8"},
  };
  for (const auto& c : cases) {
    const fs::path file = root / "config.toml";
    write_text(file, c.text);
    auto loaded = Config::load(file);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_NE(loaded.error().to_string().find(c.error_part), std::string::npos)
        << c.name << ": " << loaded.error().to_string();
    EXPECT_EQ(read_text(file), c.text) << c.name << ": a refused file is left alone";
  }
}

TEST_F(ConfigTest, ValuesAndFilesOverTheirLimitsAreRefusedNamingTheKey) {
  const std::string url = "wss://relay.example/";
  auto urls = [&](std::size_t count, std::size_t length) {
    std::string list = "relay_urls = [";
    for (std::size_t i = 0; i < count; ++i) list += "\"" + url + std::string(length - url.size(), 'a') + "\", ";
    return list + "]\n";
  };
  const std::size_t huge = kMaxSettingsFileBytes + 10;
  const std::string zeros_after_token = "port = 1\ntoken = \"abc\"" + std::string(huge, '\0');
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // none: it loads
  } cases[] = {
      {"token at its limit", "port = 1\ntoken = \"" + std::string(kMaxTokenBytes, 't') + "\"\n", std::nullopt},
      {"token one byte over", "port = 1\ntoken = \"" + std::string(kMaxTokenBytes + 1, 't') + "\"\n",
       "invalid value for `token`: 257 bytes long (at most 256)"},
      {"relay URLs at their limits", kBase + urls(kMaxRelayUrls, kMaxRelayUrlBytes), std::nullopt},
      {"one relay URL too long", kBase + urls(2, kMaxRelayUrlBytes + 1),
       "invalid value for `relay_urls`: entry 1 is 2049 bytes long (at most 2048)"},
      {"too many relay URLs", kBase + urls(kMaxRelayUrls + 1, 30),
       "invalid value for `relay_urls`: 65 entries (at most 64)"},
      {"relay_url too long", kBase + "relay_url = \"" + std::string(kMaxRelayUrlBytes + 1, 'u') + "\"\n",
       "invalid value for `relay_url`: 2049 bytes long (at most 2048)"},
      {"preferred_terminal too long",
       kBase + "preferred_terminal = \"" + std::string(kMaxTerminalNameBytes + 1, 'p') + "\"\n",
       "invalid value for `preferred_terminal`: 257 bytes long (at most 256)"},
      {"a huge relay URL on one line", kBase + "relay_urls = [\"" + std::string(huge, 'a') + "\"]\n",
       "the value of `relay_urls` makes the file larger than 1 MiB (" + std::to_string(kBase.size() + huge + 18) +
           " bytes)"},
      {"a huge relay URL in a list of lines",
       kBase + "relay_urls = [\n  \"wss://a\",\n  \"" + std::string(huge, 'a') + "\",\n]\nuse_tls = true\n",
       "the value of `relay_urls` makes the file larger than 1 MiB"},
      {"a huge quoted key's value", kBase + "\"token\" = \"" + std::string(huge, 't') + "\"\n",
       "the value of `token` makes the file larger than 1 MiB"},
      {"a huge comment", kBase + "# " + std::string(huge, 'c') + "\n", "the file is larger than 1 MiB"},
      {"zero bytes after a short token", zeros_after_token,
       "the file is larger than 1 MiB (" + std::to_string(zeros_after_token.size()) + " bytes)"},
      {"zero bytes after the last line", kBase + std::string(huge, '\0'), "the file is larger than 1 MiB"},
      {"zero bytes after a last bare value without a line end",
       "token = \"0123456789abcdef0123456789abcdef\"\nport = 1234" + std::string(huge, '\0'),
       "invalid settings file \"" + (root / "config.toml").string() + "\": the file is larger than 1 MiB"},
      {"zero bytes after a comment in an open list", kBase + "relay_urls = [ # relays" + std::string(huge, '\0'),
       "invalid settings file \"" + (root / "config.toml").string() + "\": the file is larger than 1 MiB"},
      {"zero bytes inside an open string", kBase + "relay_url = \"wss://a" + std::string(huge, '\0'),
       "invalid settings file \"" + (root / "config.toml").string() + "\": the file is larger than 1 MiB"},
      {"a long comment after a value", kBase + "use_tls = true # " + std::string(huge, 'c'),
       "the file is larger than 1 MiB"},
      {"a huge number", kBase + "capture_fps = " + std::string(huge, '1'),
       "the value of `capture_fps` makes the file larger than 1 MiB"},
      {"a huge inline table", kBase + "t = { a = 1, b = \"" + std::string(huge, 'b'),
       "the value of `t` makes the file larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    const fs::path file = root / "config.toml";
    write_text(file, c.text);
    auto loaded = Config::load(file);
    if (!c.error) {
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().to_string();
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_NE(loaded.error().to_string().find(*c.error), std::string::npos)
        << c.name << ": " << loaded.error().to_string();
    EXPECT_EQ(loaded.error().to_string().rfind("invalid settings file \"" + file.string() + "\": ", 0), 0u)
        << loaded.error().to_string();
    EXPECT_EQ(fs::file_size(file), c.text.size()) << c.name << ": a refused file is left alone";
  }
}

TEST_F(ConfigTest, AnythingButARegularFileIsRefusedWithoutWaitingForIt) {
  const fs::path file = root / "config.toml";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a pipe nobody writes to", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a device that never ends", [&] { fs::create_symlink("/dev/zero", file); }},
      {"a folder", [&] { fs::create_directory(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.make();
    std::promise<Expected<Config>> done;
    auto result = done.get_future();
    std::thread loading([&] { done.set_value(Config::load(file)); });
    const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
      // A reader stuck in opening the pipe is let go by a writer that comes and goes.
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    loading.join();
    ASSERT_TRUE(ended) << "still waiting for the file";
    const auto loaded = result.get();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "reading \"" + file.string() + "\": not a regular file");
  }
}

TEST_F(ConfigTest, IgnoresUnknownKeysAndTablesAndReadsCrlf) {
  const fs::path file = root / "config.toml";
  write_text(file,
             "port = 7000\r\ntoken = \"abc\"\r\nfuture_option = [1, 2]\r\nrelay_url = \"wss://relay.example\"\r\n"
             "relay_urls = [\r\n  \"wss://a\",\r\n  \"wss://b\",\r\n]\r\n[window]\r\nwidth = 3\r\n"
             "[[profiles]]\r\nname = \"x\"\r\n");
  auto c = Config::load(file);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->port, 7000);
  EXPECT_EQ(c->token, "abc");
  EXPECT_EQ(c->relay_url, "wss://relay.example");
  EXPECT_EQ(c->relay_urls, (std::vector<std::string>{"wss://a", "wss://b"}));
  EXPECT_EQ(c->capture_fps, 10u);
  EXPECT_FALSE(c->preferred_terminal);
}

// ---------------------------------------------------------------------------------------------------------
// Saving

TEST_F(ConfigTest, SavedFilesReadBackTheSameHereAndInAnIndependentReader) {
  std::vector<Config> records;
  Config plain = Config::make_default();
  records.push_back(plain);
  Config one = plain;
  one.relay_urls = {"wss://only.example/ws"};
  one.relay_url = "wss://main.example";
  one.use_tls = true;
  one.enable_official_nat = true;
  records.push_back(one);
  Config many = plain;
  many.port = 65535;
  many.capture_fps = 30;
  many.jpeg_quality = 85;
  many.relay_urls = {"wss://a", "wss://b?x=\"q\"", "wss://c\\d"};
  many.preferred_terminal = "iTerm2";
  records.push_back(many);
  Config odd = plain;
  odd.port = 0;
  odd.token = "tab\there \"quoted\" back\\slash";
  odd.preferred_terminal = std::string("ctl \x01\x02\x1F del \x7F bell \a cr \r lf \n ff \f bs \b") + "\xE2\x82\xAC";
  odd.relay_url = "";
  odd.relay_urls = {""};
  records.push_back(odd);

  for (std::size_t i = 0; i < records.size(); ++i) {
    const fs::path file = root / ("c" + std::to_string(i)) / "config.toml";
    ASSERT_TRUE(records[i].save(file));
    auto back = Config::load(file);
    ASSERT_TRUE(back) << i << ": " << back.error().to_string() << "\n" << read_text(file);
    EXPECT_EQ(*back, records[i]) << i;
    expect_python_reads(file, records[i]);
  }
  EXPECT_EQ(*config::to_toml(many),
            "port = 65535\ntoken = \"" + plain.token +
                "\"\ncapture_fps = 30\njpeg_quality = 85\nuse_tls = false\nrelay_urls = [\n    \"wss://a\",\n"
                "    \"wss://b?x=\\\"q\\\"\",\n    \"wss://c\\\\d\",\n]\nenable_official_nat = false\n"
                "preferred_terminal = \"iTerm2\"\n");
  EXPECT_NE(config::to_toml(one)->find("relay_url = \"wss://main.example\"\nrelay_urls = [\"wss://only.example/ws\"]\n"),
            std::string::npos);

  Config bad = plain;
  bad.relay_url = "wss://\xFF";
  EXPECT_FALSE(bad.save(root / "bad" / "config.toml"));
  EXPECT_FALSE(fs::exists(root / "bad" / "config.toml"));
}

TEST_F(ConfigTest, SavingKeepsTheTokenPrivate) {
  const fs::path folder = root / "fresh" / "korvel-ui";
  ASSERT_TRUE(Config::make_default().save(folder / "config.toml"));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "config.toml"), 0600u);

  // A file left readable by others is private again after the next save or rewrite.
  const fs::path file = root / "loose" / "config.toml";
  write_text(file, kBase);
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(config::set_config_string(file.parent_path(), "preferred_terminal", "Terminal"));
  EXPECT_EQ(mode_of(file), 0600u);
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(Config::load(file)->save(file));
  EXPECT_EQ(mode_of(file), 0600u);
}

// "config.toml" as a link: the user's own link to their own file (a dotfiles checkout) stays a link through
// every kind of write, and the file behind it gets the change; a link that leads to no file is refused by
// every reader and writer, and nothing is made in its place or behind it.
TEST_F(ConfigTest, TheUsersOwnLinkIsWrittenThroughAndALinkToNoFileIsRefused) {
  const fs::path folder = root / "settings";
  const fs::path file = folder / "config.toml";
  const fs::path dotfiles = root / "dotfiles" / "korvel.toml";
  fs::create_directories(folder);

  // Kept: a relative link, as a dotfiles manager makes them, through a rewrite of one key, a save that
  // normalises, and a write of the running settings after the file behind the link went.
  write_text(dotfiles, kBase + "capture_fps = 7\n");
  fs::create_symlink("../dotfiles/korvel.toml", file);
  const struct {
    const char* name;
    std::function<Expected<void>()> write;
    std::string expect_in_file;
  } kept[] = {
      {"a rewrite of one key", [&] { return config::set_config_string(folder, "preferred_terminal", "kitty"); },
       "preferred_terminal = \"kitty\"\n"},
      {"a load that normalises", [&] { return Config::load(file) ? Expected<void>() : Expected<void>(unexpected(Error("load"))); },
       "capture_fps = 10\n"},
      {"a save", [&] {
         Config c = *Config::load(file);
         c.jpeg_quality = 85;
         return c.save(file);
       },
       "jpeg_quality = 85\n"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.write());
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), "../dotfiles/korvel.toml");
    EXPECT_NE(read_text(dotfiles).find(c.expect_in_file), std::string::npos) << read_text(dotfiles);
    EXPECT_EQ(mode_of(dotfiles), 0600u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dotfiles.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"korvel.toml"}) << "no temporary file left beside it";
  }
  EXPECT_EQ(Config::load(file)->preferred_terminal, "kitty");

  // Refused, naming the file and why.
  const fs::path loop = folder / "loop";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string why;
  } refused[] = {
      {"a link to a file that is not there", [&] { fs::create_symlink("../dotfiles/gone.toml", file); },
       "a link to \"../dotfiles/gone.toml\", which does not exist"},
      {"a link into a folder that is not there", [&] { fs::create_symlink(root / "unmounted" / "config.toml", file); },
       "a link to \"" + (root / "unmounted" / "config.toml").string() + "\", which does not exist"},
      {"a link to itself", [&] { fs::create_symlink("config.toml", file); },
       "a link that never reaches a file (a loop of links, or more than 40 in a row)"},
      {"two links to each other",
       [&] {
         fs::create_symlink("config.toml", loop);
         fs::create_symlink("loop", file);
       },
       "a link that never reaches a file (a loop of links, or more than 40 in a row)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    fs::remove(loop);
    c.make();
    const std::string target = fs::read_symlink(file);
    auto loaded = Config::load(file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "reading \"" + file.string() + "\": " + c.why);
    auto read = config::read_config_file(file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), loaded.error().to_string());
    // A rewrite, with the running settings known, writes nothing either.
    config::set_running_settings(file, Config::make_default());
    auto rewritten = config::set_config_string(folder, "preferred_terminal", "kitty");
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error().to_string(), loaded.error().to_string());
    auto saved = Config::make_default().save(file);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "writing \"" + file.string() + "\": " + c.why);
    config::set_running_settings({}, std::nullopt);
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), target);
    EXPECT_FALSE(fs::exists(root / "dotfiles" / "gone.toml"));
    EXPECT_FALSE(fs::exists(root / "unmounted"));
  }
}

// A process saves over and over; it is frozen (SIGSTOP) or killed (SIGKILL) at random moments, and the file
// it leaves must always load, here and in Python's reader, as one of the records it was writing.
TEST_F(ConfigTest, AnInterruptedSaveNeverLeavesAnUnloadableFile) {
  const fs::path folder = root / "crash";
  const fs::path file = folder / "config.toml";
  Config a = Config::make_default();
  // Larger files take longer to write.
  a.relay_urls = {"wss://a1/" + std::string(1000, 'a'), "wss://a2/" + std::string(1000, 'a'), "wss://a3"};
  a.preferred_terminal = std::string(kMaxTerminalNameBytes, 'a');
  Config b = Config::make_default();
  b.capture_fps = 30;
  b.relay_url = std::string(kMaxRelayUrlBytes, 'b');
  ASSERT_TRUE(a.save(file));

  auto start_writer = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      for (unsigned i = 0;; ++i) {
        if (i % 3 == 0) {
          (void)a.save(file);
        } else if (i % 3 == 1) {
          (void)b.save(file);
        } else {
          (void)config::set_config_string(folder, "preferred_terminal", i % 2 ? "Ghostty" : "kitty");
        }
      }
    }
    return child;
  };
  auto check = [&](const std::string& when, bool with_python) {
    auto loaded = Config::load(file);
    ASSERT_TRUE(loaded) << when << ": " << loaded.error().to_string();
    EXPECT_TRUE(loaded->token == a.token || loaded->token == b.token) << when;
    if (with_python) {
      std::string error;
      EXPECT_TRUE(read_with_python(file, &error)) << when << ": " << error;
    }
  };

  std::mt19937 rng(1234);
  const pid_t writer = start_writer();
  ASSERT_GT(writer, 0);
  for (int stop = 0; stop < 300; ++stop) {
    std::this_thread::sleep_for(std::chrono::microseconds(50 + rng() % 400));
    ::kill(writer, SIGSTOP);
    int status = 0;
    ::waitpid(writer, &status, WUNTRACED);
    ASSERT_TRUE(WIFSTOPPED(status));
    check("stop " + std::to_string(stop), stop % 30 == 0);
    ::kill(writer, SIGCONT);
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  check("after the kill", true);

  for (int round = 0; round < 6; ++round) {
    const pid_t child = start_writer();
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    check("kill " + std::to_string(round), true);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Rewriting one key

TEST_F(ConfigTest, RewritesTheLinesOfOneKey) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> value;
    std::string after;
  };
  const std::string base = kBase;
  const Case cases[] = {
      {"appended, trimmed", base, "  iTerm2  ", base + "preferred_terminal = \"iTerm2\"\n"},
      {"first replaced, later ones dropped",
       "port = 1\n  preferred_terminal = \"A\" # old\ntoken = \"t\"\npreferred_terminal = \"B\"\n", "iTerm2",
       "port = 1\npreferred_terminal = \"iTerm2\"\ntoken = \"t\"\n"},
      {"absent value removes every line", "port = 1\npreferred_terminal = \"A\"\ntoken = \"t\"\npreferred_terminal=\"B\"\n",
       std::nullopt, "port = 1\ntoken = \"t\"\n"},
      {"blank value removes", base + "preferred_terminal = \"A\"\n", " \t ", base},
      {"no final line feed", "port = 1\ntoken = \"t\"", "X", "port = 1\ntoken = \"t\"\npreferred_terminal = \"X\"\n"},
      {"CRLF becomes LF", "port = 1\r\ntoken = \"t\"\r\n", "X", "port = 1\ntoken = \"t\"\npreferred_terminal = \"X\"\n"},
      {"any blanks before the equals sign",
       base + "preferred_terminal\t= \"A\"\npreferred_terminal  =  \"B\"\n", "C", base + "preferred_terminal = \"C\"\n"},
      {"quoted key", base + "\"preferred_terminal\" = \"A\"\n", "C", base + "preferred_terminal = \"C\"\n"},
      {"a longer key is another key", base + "preferred_terminal_extra = \"keep\"\n", "C",
       base + "preferred_terminal_extra = \"keep\"\npreferred_terminal = \"C\"\n"},
      {"control characters are escaped", base, "Wez\x01Term\x7F", base + "preferred_terminal = \"Wez\\u0001Term\\u007F\"\n"},
      {"a lone carriage return is escaped", base, "Wez\rTerm", base + "preferred_terminal = \"Wez\\rTerm\"\n"},
      {"a new key goes before the first table", base + "# tables\n[window]\nwidth = 3\n", "X",
       base + "# tables\npreferred_terminal = \"X\"\n[window]\nwidth = 3\n"},
      {"only key lines: empty file", "preferred_terminal = \"A\"\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const fs::path folder = root / "rewrite";
    const fs::path file = folder / "config.toml";
    write_text(file, c.before);
    const auto value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    auto r = config::set_config_string(folder, "preferred_terminal", value);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(read_text(file), c.after) << c.name;
    if (c.after.find("port") != std::string::npos) {
      auto loaded = Config::load(file);
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().to_string();
      const std::string_view trimmed = c.value ? std::string_view(*c.value) : std::string_view();
      const bool set = c.value && trimmed.find_first_not_of(" \t") != std::string_view::npos;
      EXPECT_EQ(loaded->preferred_terminal.has_value(), set) << c.name;
      std::string error;
      auto py = read_with_python(file, &error);
      ASSERT_TRUE(py) << c.name << ": " << error;
      if (set) {
        EXPECT_EQ((*py)["preferred_terminal"], *loaded->preferred_terminal) << c.name;
      }
    }
  }
}

TEST_F(ConfigTest, RefusedValuesLeaveTheFileAlone) {
  const fs::path folder = root / "refuse";
  const std::string before = std::string(kBase) + "preferred_terminal = \"Terminal\"\n";
  write_text(folder / "config.toml", before);
  for (const std::string& value : std::vector<std::string>{"say \"hi\"", "back\\slash", "two\nlines", "bad \xC0\xAF"}) {
    auto r = config::set_config_string(folder, "preferred_terminal", value);
    ASSERT_FALSE(r) << value;
    if (value.find('\xC0') == std::string::npos) {
      EXPECT_EQ(r.error().to_string(), "value contains characters not allowed in a TOML basic string");
    }
    EXPECT_EQ(read_text(folder / "config.toml"), before);
  }
}

TEST_F(ConfigTest, AValueTooLongToLoadIsNeverWritten) {
  const fs::path folder = root / "long";
  const std::string before = std::string(kBase) + "preferred_terminal = \"Terminal\"\n";
  write_text(folder / "config.toml", before);
  const std::string at_limit(kMaxTerminalNameBytes, 'x');
  ASSERT_TRUE(config::set_config_string(folder, "preferred_terminal", at_limit));
  EXPECT_EQ(Config::load(folder / "config.toml")->preferred_terminal, at_limit);
  auto refused = config::set_config_string(folder, "preferred_terminal", at_limit + "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "value of `preferred_terminal` is 257 bytes long (at most 256)");
  EXPECT_EQ(Config::load(folder / "config.toml")->preferred_terminal, at_limit);
}

TEST_F(ConfigTest, WritingOneKeyIntoAMissingFileWritesTheRunningSettingsNeverANewToken) {
  const fs::path folder = root / "missing";
  const fs::path file = folder / "config.toml";
  ASSERT_TRUE(config::set_config_string(folder, "preferred_terminal", std::nullopt));
  EXPECT_FALSE(fs::exists(file)) << "removing a key from nothing writes nothing";

  // Without the running agent's settings there is nothing right to write.
  auto refused = config::set_config_string(folder, "preferred_terminal", "Ghostty");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the settings file \"" + file.string() +
                                             "\" is missing and no running agent's settings are known to write in "
                                             "its place");
  EXPECT_FALSE(fs::exists(file));

  // Settings of another file do not count; those of this file are written, with the key changed, each time
  // the file goes again.
  Config running = Config::make_default();
  running.port = 4321;
  running.token = "the-running-token";
  running.relay_urls = {"wss://relay.example/a", "wss://relay.example/b"};
  config::set_running_settings(root / "elsewhere" / "config.toml", running);
  EXPECT_FALSE(config::set_config_string(folder, "preferred_terminal", "Ghostty"));
  config::set_running_settings(folder / "." / "config.toml", running);
  // Every change made since the start stays in what is written back: those made while the file was there
  // too, and the running setting the agent switched without a rewrite.
  const struct {
    const char* key;
    bool removed_before;
    std::function<Expected<void>()> write;
    std::function<void(Config&)> change;
  } cases[] = {
      {"preferred_terminal", true, [&] { return config::set_config_string(folder, "preferred_terminal", " Ghostty "); },
       [](Config& c) { c.preferred_terminal = "Ghostty"; }},
      {"enable_official_nat", true, [&] { return config::set_config_bool(folder, "enable_official_nat", true); },
       [](Config& c) { c.enable_official_nat = true; }},
      {"preferred_terminal while the file is there", false,
       [&] { return config::set_config_string(folder, "preferred_terminal", "kitty"); },
       [](Config& c) { c.preferred_terminal = "kitty"; }},
      {"a refused value", false, [&] { return config::set_config_string(folder, "preferred_terminal", "a\"b"); },
       [](Config&) {}},
      {"a running setting switched", false,
       [&] {
         config::update_running_settings(file, [](Config& c) { c.use_tls = true; });
         return Expected<void>();
       },
       [](Config& c) { c.use_tls = true; }},
      {"enable_official_nat after the file went again", true,
       [&] { return config::set_config_bool(folder, "enable_official_nat", false); },
       [](Config& c) { c.enable_official_nat = false; }},
  };
  Config expected = running;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.removed_before) fs::remove(file);
    (void)c.write();
    c.change(expected);
    if (!c.removed_before) continue;
    auto loaded = Config::load(file);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(*loaded, expected) << read_text(file);
    expect_python_reads(file, *loaded);
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

TEST_F(ConfigTest, WritingTheRunningSettingsBackWritesWhatBelongsWithThemFirst) {
  const fs::path folder = root / "settings";
  const fs::path file = folder / "config.toml";
  Config running = Config::make_default();
  config::set_running_settings(file, running);
  std::vector<fs::path> asked;
  Expected<void> answer;
  config::write_back_with_running_settings([&](const fs::path& where) {
    asked.push_back(where);
    // The settings are not written yet.
    EXPECT_FALSE(fs::exists(where / "config.toml"));
    if (answer) write_text(where / "identity.key", std::string(32, 'k'));
    return answer;
  });

  // The whole folder gone: both back, the other file first.
  ASSERT_TRUE(config::set_config_string(folder, "preferred_terminal", "kitty"));
  EXPECT_EQ(asked, std::vector<fs::path>{folder});
  EXPECT_EQ(read_text(folder / "identity.key"), std::string(32, 'k'));
  EXPECT_EQ(Config::load(file)->token, running.token);
  // With the file there, nothing else is asked for (a key removed on its own is the user's to remove).
  fs::remove(folder / "identity.key");
  ASSERT_TRUE(config::set_config_string(folder, "preferred_terminal", "WezTerm"));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "identity.key"));
  // What cannot be written back stops the settings from being written without it.
  fs::remove_all(folder);
  answer = unexpected(Error("the disk is full"));
  auto refused = config::set_config_string(folder, "preferred_terminal", "Ghostty");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the disk is full");
  EXPECT_FALSE(fs::exists(file));
  config::write_back_with_running_settings({});
}

// ---------------------------------------------------------------------------------------------------------
// Preferred and last terminal, folders

TEST_F(ConfigTest, PreferredAndLastTerminalLiveInTheAgentsOwnFolder) {
  const fs::path elsewhere = root / "elsewhere";
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "TARVO_CONFIG_DIR names a folder" : "the default folder");
    if (named) {
      ::setenv("TARVO_CONFIG_DIR", elsewhere.c_str(), 1);
    } else {
      ::unsetenv("TARVO_CONFIG_DIR");
    }
    const fs::path own = named ? elsewhere : default_folder();
    ASSERT_EQ(config::config_dir().value(), own);
    ASSERT_TRUE(Config::load(own / "config.toml"));
    const std::string token = Config::load(own / "config.toml")->token;

    EXPECT_EQ(config::preferred_terminal_setting(), std::nullopt);
    ASSERT_TRUE(config::set_preferred_terminal("  Ghostty "));
    EXPECT_EQ(config::preferred_terminal_setting(), "Ghostty");
    auto record = Config::load(own / "config.toml");
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->preferred_terminal, "Ghostty");
    EXPECT_EQ(record->token, token) << "the agent's own file, its token kept";
    expect_python_reads(own / "config.toml", *record);

    config::record_last_terminal("WezTerm");
    EXPECT_EQ(read_text(own / "last-terminal"), "WezTerm");
    EXPECT_EQ(config::read_last_terminal(), "WezTerm");
    if (named) {
      EXPECT_FALSE(fs::exists(default_folder())) << "nothing is written outside the agent's folder";
    }

    ASSERT_TRUE(config::set_preferred_terminal(std::nullopt));
    EXPECT_EQ(config::preferred_terminal_setting(), std::nullopt);
    EXPECT_EQ(Config::load(own / "config.toml")->token, token);
  }
}

TEST_F(ConfigTest, ReadingThePreferredTerminalNeverWritesAndIgnoresBrokenFiles) {
  const fs::path file = default_folder() / "config.toml";
  const std::string text = std::string(kBase) + "capture_fps = 7\n# mine\npreferred_terminal = \" kitty \"\n";
  write_text(file, text);
  EXPECT_EQ(config::preferred_terminal_setting(), "kitty");
  EXPECT_EQ(read_text(file), text) << "a read rewrote the file";
  write_text(file, "preferred_terminal = \"kitty\"\n");  // no port: does not load
  EXPECT_EQ(config::preferred_terminal_setting(), std::nullopt);

  // An editor that saves by removing the file and writing it anew, again and again while the preference is
  // read: no read ever puts a file of its own (a new token) in the gap.
  const std::string saved = kBase + "preferred_terminal = \"Ghostty\"\n";
  write_text(file, saved);
  std::atomic<bool> editing{true};
  std::atomic<int> minted{0};
  std::thread editor([&] {
    for (int i = 0; i < 3000; ++i) {
      fs::remove(file);
      std::this_thread::yield();
      if (fs::exists(file)) ++minted;
      write_text(file, saved);
    }
    editing = false;
  });
  int reads = 0;
  while (editing) {
    const auto read = config::preferred_terminal_setting();
    EXPECT_TRUE(!read || *read == "Ghostty") << *read;
    ++reads;
  }
  editor.join();
  EXPECT_EQ(minted.load(), 0) << "files made by " << reads << " reads";
  EXPECT_EQ(read_text(file), saved);
}

TEST_F(ConfigTest, LastTerminal) {
  EXPECT_EQ(config::read_last_terminal(), std::nullopt);
  config::record_last_terminal("  WezTerm ");
  EXPECT_EQ(read_text(default_folder() / "last-terminal"), "  WezTerm ");
  EXPECT_EQ(config::read_last_terminal(), "WezTerm");
  for (const char* text : {"", "   \n", "\t"}) {
    write_text(default_folder() / "last-terminal", text);
    EXPECT_EQ(config::read_last_terminal(), std::nullopt) << text;
  }
  write_text(default_folder() / "last-terminal", "  Terminal\n");
  EXPECT_EQ(config::read_last_terminal(), "Terminal");
}

TEST_F(ConfigTest, AFailedLastTerminalRecordIsOnlyLogged) {
  write_text(app_support, "a file where the folder should be");
  config::record_last_terminal("Terminal");
  EXPECT_NE(ring_log::snapshot().find("WARN core::config: failed to record last-used terminal: "), std::string::npos);
}

TEST_F(ConfigTest, WithoutAUserConfigurationFolder) {
  config::set_user_config_dir_lookup([] { return std::optional<fs::path>(); });
  EXPECT_EQ(config::default_config_dir(), std::nullopt);
  // No folder relative to wherever the program started: an error, and the functions of the preference do
  // without one.
  const auto dir = config::config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().to_string(),
            "cannot find the settings folder (set HOME to your home folder, or TARVO_CONFIG_DIR to the settings "
            "folder): no user configuration folder");
  const fs::path started_in = fs::current_path();
  fs::current_path(root);
  EXPECT_EQ(config::set_preferred_terminal("Terminal").error().to_string(), "no config dir");
  EXPECT_EQ(config::preferred_terminal_setting(), std::nullopt);
  config::record_last_terminal("Terminal");
  EXPECT_EQ(config::read_last_terminal(), std::nullopt);
  EXPECT_FALSE(fs::exists(root / "korvel-ui")) << "written relative to the current folder";
  fs::current_path(started_in);
  // The agent's folder named by TARVO_CONFIG_DIR holds the preferences all the same.
  ::setenv("TARVO_CONFIG_DIR", (root / "own").c_str(), 1);
  ASSERT_TRUE(Config::load(root / "own" / "config.toml"));
  ASSERT_TRUE(config::set_preferred_terminal("Terminal"));
  EXPECT_EQ(config::preferred_terminal_setting(), "Terminal");
  config::record_last_terminal("Terminal");
  EXPECT_EQ(config::read_last_terminal(), "Terminal");
}

TEST_F(ConfigTest, ConfigDirFollowsTarvoConfigDir) {
  EXPECT_EQ(config::config_dir().value(), default_folder());
  ::setenv("TARVO_CONFIG_DIR", "", 1);
  EXPECT_EQ(config::config_dir().value(), default_folder()) << "empty counts as unset";
  ::setenv("TARVO_CONFIG_DIR", "relative/dir", 1);
  EXPECT_EQ(config::config_dir().value(), fs::path("relative/dir"));
}

TEST(ConfigDefaults, HomeBasedLookupAndValues) {
  config::set_user_config_dir_lookup({});
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(config::user_config_dir(), fs::path(home) / "Library" / "Application Support");
  }
  EXPECT_EQ(config::normalize_capture_fps(12), 10u);
  EXPECT_EQ(config::normalize_jpeg_quality(100), 55u);
  Config c;
  c.preferred_terminal = "\xE3\x80\x80 Alacritty\t";
  EXPECT_EQ(c.effective_preferred_terminal(), "Alacritty");
  c.preferred_terminal = " \n ";
  EXPECT_EQ(c.effective_preferred_terminal(), std::nullopt);
  Config copy = c.clone();
  copy.port = 1;
  EXPECT_NE(copy.port, c.port);
}

}  // namespace
}  // namespace korvel::core
