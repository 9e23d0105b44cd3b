#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-agent/base/result.hpp"

namespace korvel::core {

inline constexpr char kConfigFileName[] = "config.toml";
inline constexpr char kLastTerminalFileName[] = "last-terminal";
inline constexpr char kConfigFolderName[] = "korvel-ui";

// Limits of "config.toml": a larger file is refused as a whole, a longer value with an error naming its key.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxTokenBytes = 256;
inline constexpr std::size_t kMaxRelayUrlBytes = 2048;
inline constexpr std::size_t kMaxRelayUrls = 64;
inline constexpr std::size_t kMaxTerminalNameBytes = 256;

// The settings of "config.toml". The field order is the key order of a saved file; each field's name is
// its key. A plain value: every user holds its own copy.
struct Config {
  std::uint16_t port = 9876;
  std::string token;
  std::uint32_t capture_fps = 10;   // 2, 5, 10, 15, 20 or 30
  std::uint32_t jpeg_quality = 55;  // 40, 55, 65 or 85
  bool use_tls = false;
  std::optional<std::string> relay_url;
  std::vector<std::string> relay_urls;
  bool enable_official_nat = false;
  std::optional<std::string> preferred_terminal;

  // The record of a new file, with a fresh token: a random UUID v4 as 32 lower-case hex digits.
  static Config make_default();

  // Reads "config.toml" at `path`. Where nothing stands at the path, a file is created with `make_default`. A
  // `capture_fps` or `jpeg_quality` outside its allowed set becomes the default and the file is saved again.
  // `port` and `token` are required; other keys and tables are ignored. A file over `kMaxSettingsFileBytes`
  // is refused without being read further than the limit, and anything but a regular file (a pipe, a device,
  // a folder, a link that leads to no file) without being opened for longer than a check.
  static Expected<Config> load(const std::filesystem::path& path);

  // Writes the whole record to `path`: a missing folder is created 0700, the file is 0600 and replaced
  // atomically (temporary file in the same folder, fsync, rename), so it is never left half written. Where
  // `path` is the user's own link to their own file, that file is replaced and the link stays; any other link
  // is refused (see `settings_write_target`).
  Expected<void> save(const std::filesystem::path& path) const;

  Config clone() const { return *this; }

  // `preferred_terminal` trimmed of white space; none when that leaves nothing.
  std::optional<std::string> effective_preferred_terminal() const;

  // Relay URL lists (relay_urls.cpp).
  // The relays the user configured: `relay_urls` as written, then `relay_url` trimmed unless already
  // listed; when that leaves nothing, `TARVO_RELAY_URL` trimmed.
  std::vector<std::string> explicit_relay_urls() const;
  // `enable_official_nat`, or `TARVO_ENABLE_OFFICIAL_NAT` set to 1, on, yes or true.
  bool official_nat_enabled() const;
  // The explicit list with the official relays applied when they are switched on: official URLs whose host
  // left `effective_official` are dropped, and every entry of `effective_official` is appended once.
  std::vector<std::string> relay_urls_with_official(const std::vector<std::string>& effective_official) const;
  // The relays the agent uses: `relay_urls_with_official` over the fleet's effective official list.
  std::vector<std::string> all_relay_urls() const;

  friend bool operator==(const Config&, const Config&) = default;
};

namespace config {

// The value when allowed, else the default (no rounding to the nearest allowed value).
std::uint32_t normalize_capture_fps(std::uint32_t fps);
std::uint32_t normalize_jpeg_quality(std::uint32_t quality);

// Reads a "config.toml" text into the record by the reading rules (no normalisation): `port` and `token`
// required, known keys of their own type and within their length limits, other keys and tables ignored.
Expected<Config> parse_toml(std::string_view text);
// Reads "config.toml" at `path` as `Config::load` does, with its refusals and words (a pipe, a device, a
// folder, another user's file or link, a file over the limit), but creates and rewrites nothing: none when
// there is no file, and frame rate and quality normalised in the record only. For programs beside the agent.
Expected<std::optional<Config>> read_config_file(const std::filesystem::path& path);
// The text `Config::save` writes; an error when a text field is not valid UTF-8.
Expected<std::string> to_toml(const Config& config);
// `text` as a TOML basic string, every control character escaped. `text` must be valid UTF-8.
std::string toml_basic_string(std::string_view text);

// Records the settings the running agent uses, loaded from `file` ("config.toml" in its folder); none forgets
// them. When that file has gone (deleted, or caught between an editor's steps), a rewrite of one key in it
// writes these settings with the key changed, so the file keeps the port and token the agent serves with;
// without them such a rewrite is refused rather than writing a new token. Every rewrite of a key of that file
// changes the key in these settings too.
void set_running_settings(const std::filesystem::path& file, std::optional<Config> config);
// Changes the recorded settings of `file` (when they are recorded) for a setting the agent now runs with.
void update_running_settings(const std::filesystem::path& file, const std::function<void(Config&)>& change);
// What else a rewrite writes back, before the settings, when it finds their file gone: `write` is called with
// the folder (made again where it had gone as a whole) and writes the files that belong with the running
// settings (the agent's identity key). Its error stops the rewrite. An empty function writes nothing else.
void write_back_with_running_settings(std::function<Expected<void>(const std::filesystem::path& folder)> write);

// Sets or removes one key of "config.toml" in `folder`, keeping every other line as written. The value is
// trimmed; an absent or blank value removes every line of the key. A value with a double quotation mark,
// a backslash or a line feed, or one longer than its key's limit, is refused before anything is touched. A
// missing file is written from the running settings (see `set_running_settings`), or not at all.
Expected<void> set_config_string(const std::filesystem::path& folder, std::string_view key,
                                 std::optional<std::string_view> value);
// Sets one boolean key the same way: the first line of the key becomes "key = true" (or false), later lines
// of it are dropped; a missing key is added before the first table header.
Expected<void> set_config_bool(const std::filesystem::path& folder, std::string_view key, bool value);

// The preferred terminal in the agent's own "config.toml" (in `config_dir`, so `TARVO_CONFIG_DIR` counts).
// An absent value clears it; "no config dir" without a settings folder.
Expected<void> set_preferred_terminal(std::optional<std::string_view> value);
// Read again from the file on every call, never creating or rewriting it; none when there is no file, it does
// not load, or no value is set.
std::optional<std::string> preferred_terminal_setting();

// "last-terminal" in `config_dir`: the name of the last terminal opened.
std::optional<std::string> read_last_terminal();
// Records `name`; failures are logged (target core::config), never reported.
void record_last_terminal(std::string_view name);

// The user's configuration folder (a Mac's "~/Library/Application Support"); none when it cannot be found.
std::optional<std::filesystem::path> user_config_dir();
// Replaces the lookup behind `user_config_dir`: the shell installs the platform's, tests a temporary folder.
// An empty function restores the lookup through the home folder (`home_folder`).
void set_user_config_dir_lookup(std::function<std::optional<std::filesystem::path>()> lookup);
// The user's configuration folder on this system: XDG_CONFIG_HOME when absolute, else ".config" in the home
// folder (HOME, or the password database's, see `home_folder`).
std::optional<std::filesystem::path> desktop_user_config_dir();
// "korvel-ui" in the user's configuration folder; none without one.
std::optional<std::filesystem::path> default_config_dir();
// The length limit of a text value of `key` ("token", "relay_url", "relay_urls", "preferred_terminal"); none
// for other keys.
std::optional<std::size_t> value_length_limit(std::string_view key);
// `TARVO_RELAY_URL` within the relay URL limit (an error naming it otherwise).
Expected<void> check_environment();

// The agent's configuration folder: `TARVO_CONFIG_DIR` unchanged when it is set and not empty, else the
// default folder; an error saying why when there is neither (no home folder). Neither creates nor checks it.
Expected<std::filesystem::path> config_dir();

}  // namespace config

}  // namespace korvel::core
