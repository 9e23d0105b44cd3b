#include "korvel-agent/app/qrcode.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testing/app_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/server_harness.hpp"

namespace korvel::app {
namespace {

using testing::TempDir;

const std::string kQrToken = "0123456789abcdef0123456789abcdef";
const std::string kPk(64, 'a');

TEST(QrPayload, DirectAndRelayFormats) {
  struct Case {
    std::string name, got, want;
  };
  const std::vector<Case> cases = {
      {"ipv4", direct_payload("192.168.1.20", 9876, "tok"), "192.168.1.20:9876?token=tok"},
      {"ipv6 in brackets", direct_payload("2001:db8::5", 9876, "tok"), "[2001:db8::5]:9876?token=tok"},
      {"relay, no backup", relay_payload("wss://r.example/ws", "tok", "ab", "My-Mac", std::nullopt),
       "wss://r.example/ws?token=tok&pk=ab&name=My-Mac"},
      {"relay, blank backup", relay_payload("wss://r", "tok", "ab", "n", std::string_view("  \t ")),
       "wss://r?token=tok&pk=ab&name=n"},
      {"relay, backup encoded and trimmed", relay_payload("wss://r", "tok", "ab", "n", std::string_view(" wss://b:443/x?y=1 ")),
       "wss://r?token=tok&pk=ab&name=n&backup=wss%3A%2F%2Fb%3A443%2Fx%3Fy%3D1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(percent_encode("aZ09-._~ /\xC3\xA9"), "aZ09-._~%20%2F%C3%A9");
}

TEST(QrPayload, FileNames) {
  EXPECT_EQ(qr_file_name("192.168.1.20"), "qrcode-192-168-1-20.png");
  EXPECT_EQ(qr_file_name("2001:db8::5"), "qrcode-2001-db8--5.png");
}

// The cards decode, with an independent reader, to the exact payloads.
TEST(QrCard, DecodesToThePayloadWithAnIndependentReader) {
  TempDir dir;
  struct Case {
    std::string name;
    core::Expected<std::vector<std::uint8_t>> png;
    std::string payload;
  };
  std::vector<Case> cases;
  cases.push_back({"ipv4", generate_qr_png("192.168.1.20", 9876, kQrToken), "192.168.1.20:9876?token=" + kQrToken});
  cases.push_back({"ipv6", generate_qr_png("2001:db8::5", 9876, kQrToken), "[2001:db8::5]:9876?token=" + kQrToken});
  cases.push_back({"relay with backup",
                   generate_relay_qr_png_with_backup("wss://relay.example.net/agent", kQrToken, kPk, "My-Mac.local",
                                                     std::string_view("wss://backup.example.org:8443/a b")),
                   "wss://relay.example.net/agent?token=" + kQrToken + "&pk=" + kPk +
                       "&name=My-Mac.local&backup=wss%3A%2F%2Fbackup.example.org%3A8443%2Fa%20b"});
  for (auto& c : cases) {
    ASSERT_TRUE(c.png) << c.name << ": " << c.png.error().to_string();
    auto image = decode_png(core::ByteView(c.png->data(), c.png->size()), 3);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->width, kCardWidth) << c.name;
    EXPECT_EQ(image->height, kCardHeight) << c.name;
    const auto path = dir.path() / (c.name + ".png");
    test::write_text(path, std::string(c.png->begin(), c.png->end()));
    EXPECT_EQ(test::zbar_decode(path), c.payload) << c.name;
  }
}

TEST(QrCard, BareCodeGeometry) {
  auto png = render_bare_qr_png("192.168.1.20:9876?token=" + kQrToken);
  ASSERT_TRUE(png);
  auto image = decode_png(core::ByteView(png->data(), png->size()), 1);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, image->height);
  ASSERT_EQ(image->width % kModulePixels, 0u);
  // Quiet zone white, the finder pattern's corner black at module 4.
  for (std::uint32_t i = 0; i < kQuietZoneModules * kModulePixels; ++i) {
    EXPECT_EQ(*image->at(i, i), 255);
  }
  EXPECT_EQ(*image->at(4 * kModulePixels, 4 * kModulePixels), 0);
  EXPECT_EQ(*image->at(4 * kModulePixels + 7, 4 * kModulePixels + 7), 0);
  // A payload past any QR version is an error, not a crash.
  EXPECT_FALSE(render_bare_qr_png(std::string(8000, 'x')));
}

TEST(QrCard, APayloadNoQrCodeCanHoldIsRefusedBeforeTheEncoder) {
  const struct {
    std::string payload;
    bool encodes;
  } cases[] = {
      {std::string(kMaxQrPayloadBytes, '7'), true},  // digits: the densest a code holds
      {std::string(kMaxQrPayloadBytes + 1, '7'), false},
      {std::string(50'000'000, 'a'), false},
  };
  for (const auto& c : cases) {
    auto png = render_bare_qr_png(c.payload);
    EXPECT_EQ(png.has_value(), c.encodes) << c.payload.size();
    if (!c.encodes && !png) {
      EXPECT_EQ(png.error().to_string(),
                "QR payload of " + std::to_string(c.payload.size()) + " bytes is more than a QR code holds");
    }
  }
}

TEST(QrFiles, CardsThatCannotBeMadeAreReportedAndNotWritten) {
  TempDir dir;
  testing::LogCapture log("korvel_agent::qrcode");
  const std::string long_token(kMaxQrPayloadBytes, 't');
  write_missing_direct_cards(dir.path(), {"192.168.1.20"}, 9876, long_token);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "qrcode-192-168-1-20.png"));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to make QR \"" + (dir.path() / "qrcode-192-168-1-20.png").string() +
                                                    "\": QR payload of"));
  EXPECT_FALSE(write_relay_card(dir.path(), "wss://r", long_token, kPk, "dev", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kRelayQrFileName));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to make QR \"" + (dir.path() / kRelayQrFileName).string()));
  EXPECT_EQ(log.count(long_token), 0u) << "the token stays out of the log";
}

TEST(QrFiles, RemovingDirectCardsLeavesTheRelayCardAndOtherFiles) {
  TempDir dir;
  write_missing_direct_cards(dir.path(), {"192.168.1.20", "2001:db8::5"}, 0, kQrToken);
  ASSERT_TRUE(write_relay_card(dir.path(), "wss://r", kQrToken, kPk, "dev", std::nullopt));
  test::write_text(dir.path() / "config.toml", "port = 0\n");
  test::write_text(dir.path() / "qrcode-notes.txt", "x");
  EXPECT_EQ(remove_direct_cards(dir.path()), 2u);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"config.toml", "qrcode-notes.txt", kRelayQrFileName}));
  EXPECT_EQ(remove_direct_cards(dir.path() / "missing"), 0u);
}

TEST(QrCard, ResamplingKeepsFlatAreasAndEdges) {
  Image img = Image::filled(40, 40, 1, 255);
  for (std::uint32_t y = 0; y < 40; ++y) {
    for (std::uint32_t x = 0; x < 20; ++x) *img.at(x, y) = 0;
  }
  const Image half = resize_catmull_rom(img, 20, 20);
  EXPECT_EQ(*half.at(2, 10), 0);
  EXPECT_EQ(*half.at(17, 10), 255);
  const Image up = resize_catmull_rom(img, 100, 100);
  EXPECT_EQ(*up.at(10, 50), 0);
  EXPECT_EQ(*up.at(90, 50), 255);
}

TEST(QrFiles, DirectCardsAreWrittenOnceAndPrivately) {
  TempDir dir;
  const auto folder = dir.path() / "cfg";
  testing::LogCapture log("korvel_agent::qrcode");
  write_missing_direct_cards(folder, {"192.168.1.20", "2001:db8::5"}, 9876, kQrToken);
  const auto v4 = folder / "qrcode-192-168-1-20.png";
  const auto v6 = folder / "qrcode-2001-db8--5.png";
  EXPECT_EQ(test::file_mode(folder), 0700u);
  EXPECT_EQ(test::file_mode(v4), 0600u);
  EXPECT_EQ(test::file_mode(v6), 0600u);
  EXPECT_EQ(log.count("QR code saved: \"" + v4.string() + "\""), 1u);

  // A changed token does not rewrite an existing card; a deleted one comes back with the new token.
  const auto before = test::read_bytes(v4);
  std::filesystem::remove(v6);
  write_missing_direct_cards(folder, {"192.168.1.20", "2001:db8::5"}, 9876, "new-token-value-new-token");
  EXPECT_EQ(test::read_bytes(v4), before);
  EXPECT_EQ(test::zbar_decode(v6), "[2001:db8::5]:9876?token=new-token-value-new-token");
  // No temporary files are left behind.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST(QrFiles, RelayCardReplacedAndFailuresReported) {
  TempDir dir;
  ASSERT_TRUE(write_relay_card(dir.path(), "wss://one.example", kQrToken, kPk, "dev", std::nullopt));
  ASSERT_TRUE(write_relay_card(dir.path(), "wss://two.example", kQrToken, kPk, "dev", std::nullopt));
  EXPECT_EQ(test::zbar_decode(dir.path() / kRelayQrFileName),
            "wss://two.example?token=" + kQrToken + "&pk=" + kPk + "&name=dev");
  EXPECT_EQ(test::file_mode(dir.path() / kRelayQrFileName), 0600u);

  // A folder that is a file: the write fails with a warning.
  test::write_text(dir.path() / "blocker", "x");
  testing::LogCapture log("korvel_agent::qrcode");
  EXPECT_FALSE(write_relay_card(dir.path() / "blocker", "wss://r", kQrToken, kPk, "dev", std::nullopt));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to write QR"));
}

TEST(LocalAddresses, ContainerBridgeRange) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"172.20.0.1", true},  {"172.16.0.1", true},   {"172.31.255.255", true}, {"172.15.0.1", false},
      {"172.32.0.1", false}, {"10.0.0.1", false},    {"172.20.0", false},      {"172.20.0.1.5", false},
      {"172.x.0.1", false},  {"300.20.0.1", false}, {"", false},
  };
  for (const auto& [address, bridge] : cases) EXPECT_EQ(is_docker_bridge_ipv4(address), bridge) << address;
}

TEST(LocalAddresses, CollectedFromRoutesAndInterfaces) {
  const std::string ifconfig =
      "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
      "\tinet 127.0.0.1 netmask 0xff000000\n"
      "\tinet6 ::1 prefixlen 128\n"
      "\tinet6 fe80::1%lo0 prefixlen 64 scopeid 0x1\n"
      "en0: flags=8863<UP,BROADCAST> mtu 1500\n"
      "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
      "\tinet6 2001:db8:1:2::10 prefixlen 64 autoconf secured\n"
      "\tinet6 2001:db8:1:2::99 prefixlen 64 autoconf temporary\n"
      "\tinet6 fd12:3456::1 prefixlen 64\n"
      "bridge100: flags=8863<UP>\n"
      "\tinet 172.20.0.1 netmask 0xffff0000\n"
      "\tinet 169.254.3.4 netmask 0xffff0000\n"
      "utun3: flags=8051<UP>\n"
      "\tinet6 2001:db8:9::7%utun3 prefixlen 64\n"
      "\tinet 10.0.0.1 --> 10.0.0.2\n";
  // The IPv6 route address takes its /64 first; the interface list keeps printed order.
  EXPECT_EQ(collect_local_ips("192.168.1.20", "2001:db8:1:2::55", ifconfig),
            (std::vector<std::string>{"192.168.1.20", "2001:db8:1:2::55", "169.254.3.4", "2001:db8:9::7",
                                      "10.0.0.1"}));
  // No route at all: only the interfaces.
  EXPECT_EQ(collect_local_ips(std::nullopt, std::nullopt, ifconfig),
            (std::vector<std::string>{"192.168.1.20", "2001:db8:1:2::10", "169.254.3.4", "2001:db8:9::7",
                                      "10.0.0.1"}));
  // Route addresses that are never listed.
  EXPECT_TRUE(collect_local_ips("172.18.0.2", "fd00::1", std::nullopt).empty());
  EXPECT_TRUE(collect_local_ips(std::nullopt, "fe80::1", std::nullopt).empty());
  EXPECT_TRUE(collect_local_ips(std::nullopt, "::1", "").empty());
  EXPECT_EQ(ipv6_prefix64("2001:0db8:0000:00ff::1"), "2001:db8:0:ff");
  EXPECT_EQ(ipv6_prefix64("10.0.0.1"), std::nullopt);
}

TEST(LocalAddresses, LoopbackRouteNeedsNoNetwork) {
  // Connecting a UDP socket only picks a route; towards loopback that is the loopback address.
  EXPECT_EQ(route_local_address("127.0.0.1", false), "127.0.0.1");
  EXPECT_EQ(route_local_address("not-an-address", false), std::nullopt);
}

TEST(DeviceName, FromHostname) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My-Mac.local\n", "My-Mac.local"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnop"},
      {"\xC3\xA9\xC3\xA8\xC3\xA0", "device"},
      {"  my host_1 \n", "myhost_1"},
      {"", "device"},
  };
  for (const auto& [out, name] : cases) EXPECT_EQ(device_name_from(out), name) << out;
}

TEST(IpPoller, StoresChangesWritesCardsAndAsksForARebuild) {
  TempDir dir;
  auto shared = std::make_shared<SharedAddresses>();
  shared->ips = {"192.168.1.20"};
  std::vector<std::vector<std::string>> answers = {{}, {"192.168.1.20"}, {"192.168.1.20", "10.0.0.7"}};
  std::size_t next = 0;
  int rebuilds = 0;
  IpPoller::Options options;
  options.addresses = shared;
  options.lookup = [&] { return answers[next++]; };
  options.folder = dir.path();
  options.port = 9876;
  options.token = kQrToken;
  options.request_rebuild = [&] { ++rebuilds; };
  IpPoller poller(options);
  testing::LogCapture log("korvel_agent::qrcode");

  EXPECT_FALSE(poller.poll_once());  // an empty answer changes nothing
  EXPECT_FALSE(poller.poll_once());  // the same list
  EXPECT_EQ(rebuilds, 0);
  EXPECT_TRUE(poller.poll_once());
  EXPECT_EQ(shared->copy(), (std::vector<std::string>{"192.168.1.20", "10.0.0.7"}));
  EXPECT_EQ(rebuilds, 1);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Network IPs changed: [\"192.168.1.20\", \"10.0.0.7\"]"));
  EXPECT_EQ(test::zbar_decode(dir.path() / "qrcode-10-0-0-7.png"), "10.0.0.7:9876?token=" + kQrToken);
}

}  // namespace
}  // namespace korvel::app
