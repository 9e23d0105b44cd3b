#include "korvel-agent/app/qrcode.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <qrencode.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "common/text.hpp"
#include "korvel-agent/base/atomic_file.hpp"
#include "korvel-agent/base/logging.hpp"

namespace korvel::app {

namespace fs = std::filesystem;

namespace {

auto qrcode_log() { return core::logger("korvel_agent::qrcode"); }

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

core::ByteView bytes_of(const std::vector<std::uint8_t>& v) { return core::ByteView(v.data(), v.size()); }

bool exists_by_metadata(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string_view trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_link_local(std::string_view a) { return a.starts_with("fe80:") || a.starts_with("FE80:"); }

bool is_unique_local_v6(std::string_view a) {
  in6_addr addr{};
  const std::string text(a);
  if (::inet_pton(AF_INET6, text.c_str(), &addr) != 1) return false;
  return (addr.s6_addr[0] & 0xFE) == 0xFC;
}

}  // namespace

// ---- Payloads -------------------------------------------------------------------------------------------

std::string connect_host(std::string_view address) {
  if (address.find(':') != std::string_view::npos) return "[" + std::string(address) + "]";
  return std::string(address);
}

std::string direct_payload(std::string_view address, std::uint16_t port, std::string_view token) {
  return connect_host(address) + ":" + std::to_string(port) + "?token=" + std::string(token);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string relay_payload(std::string_view relay_url, std::string_view token, std::string_view public_key_hex,
                          std::string_view device_name, std::optional<std::string_view> backup_url) {
  std::string out = std::string(relay_url) + "?token=" + std::string(token) + "&pk=" + std::string(public_key_hex) +
                    "&name=" + std::string(device_name);
  if (backup_url) {
    const std::string_view backup = common::trim_unicode_space(*backup_url);
    if (!backup.empty()) out += "&backup=" + percent_encode(backup);
  }
  return out;
}

std::string qr_file_name(std::string_view address) {
  std::string name = "qrcode-";
  for (const char c : address) name += (c == '.' || c == ':') ? '-' : c;
  return name + ".png";
}

// ---- Images ---------------------------------------------------------------------------------------------

core::Expected<std::vector<std::uint8_t>> render_bare_qr_png(std::string_view payload) {
  if (payload.find('\0') != std::string_view::npos) {
    return core::unexpected(core::Error("QR payload contains a NUL byte"));
  }
  if (payload.size() > kMaxQrPayloadBytes) {
    return core::unexpected(core::Error("QR payload of " + std::to_string(payload.size()) +
                                        " bytes is more than a QR code holds"));
  }
  const std::string text(payload);
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) {
    const int err = errno;
    return core::unexpected(core::Error(std::string("QR encoding failed: ") + std::strerror(err)));
  }
  const auto modules = static_cast<std::uint32_t>(code->width);
  const std::uint32_t side = (modules + 2 * kQuietZoneModules) * kModulePixels;
  Image image = Image::filled(side, side, 1, 255);
  for (std::uint32_t my = 0; my < modules; ++my) {
    for (std::uint32_t mx = 0; mx < modules; ++mx) {
      if ((code->data[my * modules + mx] & 1) == 0) continue;
      const std::uint32_t px = (mx + kQuietZoneModules) * kModulePixels;
      const std::uint32_t py = (my + kQuietZoneModules) * kModulePixels;
      for (std::uint32_t dy = 0; dy < kModulePixels; ++dy) {
        std::memset(image.at(px, py + dy), 0, kModulePixels);
      }
    }
  }
  QRcode_free(code);
  return encode_png(image);
}

core::Expected<std::vector<std::uint8_t>> compose_card(core::ByteView template_png, core::ByteView qr_png) {
  auto card = decode_png(template_png, 3);
  if (!card) return core::unexpected(card.error().context("card template"));
  auto qr = decode_png(qr_png, 3);
  if (!qr) return core::unexpected(qr.error().context("QR image"));
  const Image scaled = resize_catmull_rom(*qr, kCardQrSide, kCardQrSide);
  draw_image(*card, scaled, kCardQrX, kCardQrY);
  return encode_png(*card);
}

core::Expected<std::vector<std::uint8_t>> generate_qr_png(std::string_view address, std::uint16_t port,
                                                          std::string_view token) {
  auto qr = render_bare_qr_png(direct_payload(address, port, token));
  if (!qr) return qr;
  return compose_card(bytes_of(direct_card_template_png()), bytes_of(*qr));
}

core::Expected<std::vector<std::uint8_t>> generate_relay_qr_png_with_backup(
    std::string_view relay_url, std::string_view token, std::string_view public_key_hex,
    std::string_view device_name, std::optional<std::string_view> backup_url) {
  auto qr = render_bare_qr_png(relay_payload(relay_url, token, public_key_hex, device_name, backup_url));
  if (!qr) return qr;
  return compose_card(bytes_of(relay_card_template_png()), bytes_of(*qr));
}

// ---- Card files -----------------------------------------------------------------------------------------

void write_missing_direct_cards(const fs::path& folder, const std::vector<std::string>& addresses,
                                std::uint16_t port, const std::string& token) {
  for (const auto& address : addresses) {
    const fs::path path = folder / qr_file_name(address);
    if (exists_by_metadata(path)) continue;
    auto png = generate_qr_png(address, port, token);
    if (!png) {
      qrcode_log()->warn("Failed to make QR {}: {}", core::quoted_path(path), png.error());
      continue;
    }
    if (auto written = core::write_file_atomic(path, bytes_of(*png), 0600, 0700); written) {
      qrcode_log()->info("QR code saved: {}", core::quoted_path(path));
    } else {
      qrcode_log()->warn("Failed to write QR {}: {}", core::quoted_path(path), written.error());
    }
  }
}

std::size_t remove_direct_cards(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("qrcode-") || !name.ends_with(".png") || name == kRelayQrFileName) continue;
    std::error_code ignored;
    if (fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

bool write_relay_card(const fs::path& folder, std::string_view relay_url, std::string_view token,
                      std::string_view public_key_hex, std::string_view device_name,
                      std::optional<std::string_view> backup_url) {
  auto png = generate_relay_qr_png_with_backup(relay_url, token, public_key_hex, device_name, backup_url);
  const fs::path path = folder / kRelayQrFileName;
  if (!png) {
    qrcode_log()->warn("Failed to make QR {}: {}", core::quoted_path(path), png.error());
    return false;
  }
  if (auto written = core::write_file_atomic(path, bytes_of(*png), 0600, 0700); !written) {
    qrcode_log()->warn("Failed to write QR {}: {}", core::quoted_path(path), written.error());
    return false;
  }
  return true;
}

// ---- Local addresses ------------------------------------------------------------------------------------

bool is_docker_bridge_ipv4(std::string_view address) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = address.find('.', start);
    parts.push_back(address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return false;
  const auto parse_u8 = [](std::string_view s) -> std::optional<unsigned> {
    if (s.empty() || s.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    return v;
  };
  const auto first = parse_u8(parts[0]);
  const auto second = parse_u8(parts[1]);
  return first && second && *first == 172 && *second >= 16 && *second <= 31;
}

std::optional<std::string> ipv6_prefix64(std::string_view address) {
  in6_addr addr{};
  const std::string text(address);
  if (::inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::nullopt;
  std::string out;
  for (int group = 0; group < 4; ++group) {
    const unsigned value = (unsigned{addr.s6_addr[group * 2]} << 8) | addr.s6_addr[group * 2 + 1];
    if (group) out += ':';
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", value);
    out += buf;
  }
  return out;
}

std::vector<std::string> collect_local_ips(const std::optional<std::string>& route_v4,
                                           const std::optional<std::string>& route_v6,
                                           const std::optional<std::string>& ifconfig_output) {
  std::vector<std::string> list;
  std::set<std::string> prefixes;
  const auto listed = [&](std::string_view a) {
    for (const auto& x : list) {
      if (x == a) return true;
    }
    return false;
  };
  const auto add = [&](std::string_view a) {
    if (!listed(a)) list.emplace_back(a);
  };

  if (route_v4 && !is_docker_bridge_ipv4(*route_v4)) add(*route_v4);
  if (route_v6) {
    const std::string& a = *route_v6;
    if (a != "::1" && !starts_with_link_local(a) && !is_unique_local_v6(a)) {
      if (auto prefix = ipv6_prefix64(a)) prefixes.insert(*prefix);
      add(a);
    }
  }
  if (!ifconfig_output) return list;

  std::string_view text = *ifconfig_output;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    const std::string_view line = trim_ascii(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);

    if (line.starts_with("inet ")) {
      std::string_view rest = line.substr(5);
      rest = trim_ascii(rest.substr(0, rest.find(' ')));
      if (rest.empty() || rest == "127.0.0.1" || is_docker_bridge_ipv4(rest)) continue;
      add(rest);
    } else if (line.starts_with("inet6 ")) {
      std::string_view rest = line.substr(6);
      rest = rest.substr(0, rest.find(' '));
      rest = trim_ascii(rest.substr(0, rest.find('%')));
      if (rest.empty() || rest == "::1" || starts_with_link_local(rest) || is_unique_local_v6(rest)) continue;
      if (listed(rest)) continue;
      if (auto prefix = ipv6_prefix64(rest)) {
        if (prefixes.count(*prefix)) continue;
        prefixes.insert(*prefix);
      }
      add(rest);
    }
  }
  return list;
}

std::optional<std::string> route_local_address(const std::string& resolver, bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  if (ipv6) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(80);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::inet_pton(AF_INET6, resolver.c_str(), &remote.sin6_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
      sockaddr_in6 name{};
      socklen_t len = sizeof name;
      char buf[INET6_ADDRSTRLEN];
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) == 0 &&
          ::inet_ntop(AF_INET6, &name.sin6_addr, buf, sizeof buf)) {
        result = buf;
      }
    }
  } else {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::inet_pton(AF_INET, resolver.c_str(), &remote.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
      sockaddr_in name{};
      socklen_t len = sizeof name;
      char buf[INET_ADDRSTRLEN];
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) == 0 &&
          ::inet_ntop(AF_INET, &name.sin_addr, buf, sizeof buf)) {
        result = buf;
      }
    }
  }
  ::close(fd);
  return result;
}

std::vector<std::string> get_local_ips(const LocalAddressSources& sources) {
  const auto v4 = route_local_address(sources.resolver_v4, false);
  const auto v6 = route_local_address(sources.resolver_v6, true);
  std::optional<std::string> ifconfig;
  if (sources.runner) {
    platform::ProcessSpec command;
    command.program = "ifconfig";
    if (auto out = sources.runner->run(command)) ifconfig = common::decode_utf8_lossy(out->out);
  }
  return collect_local_ips(v4, v6, ifconfig);
}

std::string device_name_from(std::string_view hostname_output) {
  std::string name;
  for (const char c : common::trim_unicode_space(hostname_output)) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.') {
      name += c;
      if (name.size() == 16) break;
    }
  }
  return name.empty() ? "device" : name;
}

std::string device_display_name(platform::ProcessRunner& runner) {
  platform::ProcessSpec command;
  command.program = "hostname";
  auto out = runner.run(command);
  if (!out || !common::is_valid_utf8(out->out)) return device_name_from("");
  return device_name_from(out->out);
}

// ---- IP poller ------------------------------------------------------------------------------------------

IpPoller::IpPoller(Options options) : options_(std::move(options)) {}

IpPoller::~IpPoller() { stop(); }

void IpPoller::start() {
  thread_ = std::thread([this] {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, options_.period, [&] { return stopping_; })) return;
      }
      poll_once();
    }
  });
}

void IpPoller::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool IpPoller::poll_once() {
  std::vector<std::string> found = options_.lookup();
  if (found.empty()) return false;
  {
    std::lock_guard lock(options_.addresses->mutex);
    if (options_.addresses->ips == found) return false;
    options_.addresses->ips = found;
  }
  std::string listed;
  for (const auto& a : found) {
    listed += listed.empty() ? "[" : ", ";
    listed += "\"" + a + "\"";
  }
  listed += "]";
  qrcode_log()->info("Network IPs changed: {}", listed);
  write_missing_direct_cards(options_.folder, found, options_.port, options_.token);
  if (options_.request_rebuild) options_.request_rebuild();
  return true;
}

}  // namespace korvel::app
