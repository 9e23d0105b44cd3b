#pragma once

// Pairing QR cards and the machine's local addresses. A direct card per local address reaches the agent's own
// server on the local network; the relay card reaches it through a relay and carries the agent's public key
// and the device name. Cards are PNG files in the configuration folder; they carry the token, so they are
// written 0600 through a temporary file and a rename.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvel-agent/app/png_image.hpp"
#include "korvel-agent/base/result.hpp"
#include "korvel-agent/platform-macos/system.hpp"

namespace korvel::app {

inline constexpr char kRelayQrFileName[] = "qrcode-relay.png";

// ---- Payloads and file names ---------------------------------------------------------------------------

// "addr:port?token=T", or "[addr]:port?token=T" when the address contains ":".
std::string direct_payload(std::string_view address, std::uint16_t port, std::string_view token);
// "url?token=T&pk=HEX&name=NAME", then "&backup=" and the trimmed, percent-encoded backup when it is not blank.
std::string relay_payload(std::string_view relay_url, std::string_view token, std::string_view public_key_hex,
                          std::string_view device_name, std::optional<std::string_view> backup_url);
// Letters, digits, "-", ".", "_" and "~" stay; every other byte becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// "qrcode-" + the address with "." and ":" replaced by "-" + ".png".
std::string qr_file_name(std::string_view address);
// The host part of a connect line: the address, in square brackets when it contains ":".
std::string connect_host(std::string_view address);

// ---- Images ---------------------------------------------------------------------------------------------

inline constexpr std::uint32_t kModulePixels = 8;
inline constexpr std::uint32_t kQuietZoneModules = 4;
inline constexpr std::uint32_t kCardWidth = 780;
inline constexpr std::uint32_t kCardHeight = 680;
inline constexpr std::uint32_t kCardQrSide = 420;
inline constexpr std::uint32_t kCardQrX = 180;
inline constexpr std::uint32_t kCardQrY = 160;

// The most text a QR code holds at level M (the largest version, digits only): longer payloads are refused
// before the encoder sees them.
inline constexpr std::size_t kMaxQrPayloadBytes = 5596;

// The QR code of `payload` (level M, smallest version, automatic segment modes) as a grey PNG: 8 x 8 pixels a
// module, black on white, 4 modules of quiet zone.
core::Expected<std::vector<std::uint8_t>> render_bare_qr_png(std::string_view payload);
// The card: the template with the QR scaled to 420 x 420 (Catmull-Rom) at x 180, y 160.
core::Expected<std::vector<std::uint8_t>> compose_card(core::ByteView template_png, core::ByteView qr_png);
// The card templates (780 x 680 RGB PNG): logo, title and caption around an empty white field.
const std::vector<std::uint8_t>& direct_card_template_png();
const std::vector<std::uint8_t>& relay_card_template_png();

core::Expected<std::vector<std::uint8_t>> generate_qr_png(std::string_view address, std::uint16_t port,
                                                          std::string_view token);
core::Expected<std::vector<std::uint8_t>> generate_relay_qr_png_with_backup(
    std::string_view relay_url, std::string_view token, std::string_view public_key_hex,
    std::string_view device_name, std::optional<std::string_view> backup_url);

// ---- Card files -----------------------------------------------------------------------------------------

// Removes the per-address cards ("qrcode-<address>.png", not the relay card) of earlier runs: when the port is
// chosen anew at each start, they name a port nobody listens on. Returns how many went.
std::size_t remove_direct_cards(const std::filesystem::path& folder);
// The direct card of each address whose file is missing; an existing file is never rewritten.
void write_missing_direct_cards(const std::filesystem::path& folder, const std::vector<std::string>& addresses,
                                std::uint16_t port, const std::string& token);
// The relay card, replacing any earlier one. True when the file was written.
bool write_relay_card(const std::filesystem::path& folder, std::string_view relay_url, std::string_view token,
                      std::string_view public_key_hex, std::string_view device_name,
                      std::optional<std::string_view> backup_url);

// ---- Local addresses ------------------------------------------------------------------------------------

bool is_docker_bridge_ipv4(std::string_view address);
// The /64 prefix of an IPv6 address: its first four groups, lower-case hex without leading zeros, joined by
// ":"; none when the text is not an IPv6 address.
std::optional<std::string> ipv6_prefix64(std::string_view address);

// The address list from its three sources: the IPv4 and IPv6 route addresses and the output of `ifconfig`.
std::vector<std::string> collect_local_ips(const std::optional<std::string>& route_v4,
                                           const std::optional<std::string>& route_v6,
                                           const std::optional<std::string>& ifconfig_output);

// Where the address lookup looks; the resolvers are only used to pick a route (no packet is sent).
struct LocalAddressSources {
  std::string resolver_v4 = "8.8.8.8";
  std::string resolver_v6 = "2001:4860:4860::8888";
  platform::ProcessRunner* runner = nullptr;  // runs `ifconfig`; none: that step is skipped
};

// The local address of a UDP socket connected towards `resolver` port 80; none when there is no route.
std::optional<std::string> route_local_address(const std::string& resolver, bool ipv6);
std::vector<std::string> get_local_ips(const LocalAddressSources& sources);

// The device name from the output of `hostname`: trimmed, only ASCII letters, digits, "-", "_" and ".",
// at most 16 of them; "device" when nothing is left.
std::string device_name_from(std::string_view hostname_output);
std::string device_display_name(platform::ProcessRunner& runner);

// ---- IP poller ------------------------------------------------------------------------------------------

// The current local addresses, shared by the menu and the poller.
struct SharedAddresses {
  std::mutex mutex;  // guards ips
  std::vector<std::string> ips;

  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return ips;
  }
};

// Every 10 s: looks up the addresses; when the list changed (and is not empty) stores it, writes the missing
// direct cards and asks for a menu rebuild.
class IpPoller {
 public:
  struct Options {
    std::shared_ptr<SharedAddresses> addresses;
    std::function<std::vector<std::string>()> lookup;
    std::filesystem::path folder;
    std::uint16_t port = 0;
    std::string token;
    std::function<void()> request_rebuild;
    std::chrono::milliseconds period = std::chrono::seconds(10);
  };

  explicit IpPoller(Options options);
  ~IpPoller();
  IpPoller(const IpPoller&) = delete;
  IpPoller& operator=(const IpPoller&) = delete;

  void start();
  void stop();
  // One check; true when the list changed.
  bool poll_once();

 private:
  Options options_;
  std::mutex mutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvel::app
