#include "tarvo_video_next/auth/records.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

const UtcTime kNow = UtcTime{std::chrono::seconds{1767225600}};  // 2026-01-01T00:00:00Z
const std::string kBase = "https://accounts.example.com";

// The exception type and message a decoding fails with ("" when it succeeds).
template <typename F>
std::string failure(F&& decode) {
  try {
    decode();
    return "";
  } catch (const TypeError& e) {
    return std::string("type: ") + e.what();
  } catch (const FormatException& e) {
    return std::string("format: ") + e.what();
  }
}

TEST(Records, DeviceDefaultsAndFlags) {
  const auto d = Device::fromJson(parseJson(R"({"device_id":"d1","owner":"true","favorite":true})"));
  EXPECT_EQ(d.name, "设备");
  EXPECT_EQ(d.platform, "unknown");
  EXPECT_EQ(d.fingerprint, "");
  EXPECT_EQ(d.capabilities, Json::object());
  EXPECT_EQ(d.status, "offline");
  EXPECT_FALSE(d.isOnline());
  EXPECT_FALSE(d.owner);  // only JSON true counts
  EXPECT_TRUE(d.favorite);
  EXPECT_FALSE(d.lastSeenAt.has_value());
  EXPECT_FALSE(d.copyWith(false).favorite);
  EXPECT_TRUE(d.copyWith(std::nullopt).favorite);
  const auto online = Device::fromJson(parseJson(R"({"device_id":"d2","status":"online","last_seen_at":"nonsense"})"));
  EXPECT_TRUE(online.isOnline());
  EXPECT_FALSE(online.lastSeenAt.has_value());  // an unreadable optional time is no error
}

TEST(Records, DecodersFailOnTheFirstBadFieldInFieldOrder) {
  const struct {
    const char* json;
    std::function<void(const Json&)> decode;
    const char* want;
  } cases[] = {
      {R"({"device_id":1,"name":2,"capabilities":[]})", [](const Json& j) { Device::fromJson(j); },
       "type: Invalid type for 'device_id': expected text"},
      {R"({"device_id":"d","name":2,"capabilities":[]})", [](const Json& j) { Device::fromJson(j); },
       "type: Invalid type for 'name': expected text or nothing"},
      {R"({"device_id":"d","capabilities":[],"status":5})", [](const Json& j) { Device::fromJson(j); },
       "format: Invalid capabilities payload"},
      {R"({"account_id":"a","device_id":7,"device_token":null})", [](const Json& j) { DeviceCredentials::fromJson(j); },
       "type: Invalid type for 'device_id': expected text"},
      {R"({"claim_id":"c","claim_secret":"s","scan_token":null,"expires_at":"x"})",
       [](const Json& j) { DeviceClaim::fromJson(j); }, "type: Invalid type for 'scan_token': expected text"},
      {R"({"claim_id":"c","claim_secret":"s","scan_token":"t","confirmation_code":"1","device_fingerprint":"f","expires_at":"soon","qr_payload":{}})",
       [](const Json& j) { DeviceClaim::fromJson(j); }, "format: Invalid ISO time for 'expires_at'"},
      {R"({"claim_id":"c","device_name":"n","confirmation_code":"1","state":"s"})",
       [](const Json& j) { DeviceClaimApproval::fromJson(j); }, "format: Invalid capabilities payload"},
      {R"({"invite_id":"i","device_id":"d","scopes":"x","expires_at":"bad","grant_id":3})",
       [](const Json& j) { AssistInvite::fromJson(j); }, "format: Invalid ISO time for 'expires_at'"},
      {R"({"invite_id":"i","device_id":"d","expires_at":"2026-01-01T00:00:00Z","grant_id":3})",
       [](const Json& j) { AssistInvite::fromJson(j); }, "type: Invalid type for 'grant_id': expected text or nothing"},
      {R"({"notification_id":"n","kind":"k","title":"t","body":"b","created_at":"2026-01-01T00:00:00Z","device_id":1})",
       [](const Json& j) { AccountNotification::fromJson(j); },
       "type: Invalid type for 'device_id': expected text or nothing"},
      {R"({"grant_id":"g","device_id":"d","grantee_account_id":"a","version":"1","expires_at":"bad"})",
       [](const Json& j) { AccessGrant::fromJson(j); }, "type: Invalid type for 'version': expected number or nothing"},
      {R"({"relay_id":"r","signal_url":"wss://[::1","priority":"x"})", [](const Json& j) { RelayRoute::fromJson(j); },
       "format: Invalid signal_url"},
      {R"({"relay_id":"r","signal_url":"wss://relay.example/v2/signal","ticket_expires_in_s":null,"expires_in_s":"x"})",
       [](const Json& j) { RelayRoute::fromJson(j); }, "type: Invalid type for 'expires_in_s': expected number or nothing"},
      {R"({"session_id":"s","device_id":"d","mode":"view","expires_at":"not a time","routes":[]})",
       [](const Json& j) { SessionRequest::fromJson(j); }, "format: Invalid ISO time for 'expires_at'"},
      {R"({"session_id":"s","device_id":"d","mode":"view","expires_at":"2026-01-01T00:00:00Z","routes":[1]})",
       [](const Json& j) { SessionRequest::fromJson(j); }, "format: Invalid route payload"},
      {R"({"email_otp":true,"desktop_qr_login":"yes","apple_oidc":1})",
       [](const Json& j) { AuthProviderAvailability::fromJson(j); },
       "format: Invalid auth provider capability: desktop_qr_login"},
      {R"({"access_expires_in_s":"60","account":{"account_id":"a"}})",
       [](const Json& j) { AuthSession::fromApi(j, kNow); },
       "type: Invalid type for 'access_expires_in_s': expected number or nothing"},
      {R"({"account":[],"access_token":1})", [](const Json& j) { AuthSession::fromApi(j, kNow); },
       "format: Invalid account payload"},
      {R"({"account":{"account_id":"a"},"access_token":"t","access_expires_at":"2026-01-01T00:00:00Z","refresh_token":"r"})",
       [](const Json& j) { AuthSession::fromStoredJson(j); }, "type: Invalid type for 'refresh_expires_at': expected text"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure([&] { c.decode(parseJson(c.json)); }), c.want) << c.json;
}

TEST(Records, SessionFromApiCountsFromTheDecodingTimeAndRoundTripsStored) {
  const auto s = AuthSession::fromApi(
      parseJson(R"({"refresh_expires_in_s":86400.9,"account":{"account_id":"a","email":"e@x"},"access_token":"at","refresh_token":"rt"})"),
      kNow);
  EXPECT_EQ(s.accessExpiresAt, kNow);  // absent counts as 0
  EXPECT_EQ(s.refreshExpiresAt, kNow + 86400s);
  EXPECT_EQ(s.toStoredValue(),
            R"({"account":{"account_id":"a","email":"e@x","display_name":null},"access_token":"at","access_expires_at":"2026-01-01T00:00:00.000Z","refresh_token":"rt","refresh_expires_at":"2026-01-02T00:00:00.000Z"})");
  const auto back = AuthSession::fromStoredJson(s.toStoredJson());
  EXPECT_EQ(back.account, s.account);
  EXPECT_EQ(back.refreshExpiresAt, s.refreshExpiresAt);
  EXPECT_EQ(back.accessToken, "at");
}

TEST(Records, RequiredSecretCountsUtf16UnitsTrimmedAtTheLowerEndOnly) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const struct {
    std::string value;
    bool ok;
  } cases[] = {
      {std::string(8, 'a'), true},
      {std::string(256, 'a'), true},
      {"  " + std::string(7, 'a') + "  ", false},  // 7 once trimmed
      {std::string(257, 'a'), false},
      {emoji + emoji + emoji + emoji, true},              // 8 units
      {std::string(254, 'a') + emoji, true},              // 256 units
      {std::string(255, 'a') + emoji, false},             // 257 units
      {" " + std::string(255, 'a'), true},                // 256 units untrimmed, kept as it is
  };
  for (const auto& c : cases) {
    const auto f = failure([&] { EXPECT_EQ(records::requiredSecret(Json(c.value), "poll_secret"), c.value); });
    EXPECT_EQ(f.empty(), c.ok) << c.value.size() << " " << f;
    if (!c.ok) {
      EXPECT_EQ(f, "format: Invalid poll_secret");
    }
  }
  EXPECT_EQ(failure([] { records::requiredSecret(Json(12345678), "challenge_id"); }), "format: Invalid challenge_id");
}

TEST(Records, RelayRouteTicketsAndOptionalNumbers) {
  const auto both = RelayRoute::fromJson(parseJson(
      R"({"relay_id":"r","signal_url":"wss://relay.example/v2/signal","viewer_ticket":"v","prewarm_ticket":"p","route_epoch":3.7,"generation":null})"));
  EXPECT_EQ(both.ticket, "v");
  EXPECT_EQ(both.routeEpoch, 3);
  EXPECT_FALSE(both.generation.has_value());
  const auto prewarm = RelayRoute::fromJson(
      parseJson(R"({"relay_id":"r","signal_url":"wss://relay.example/v2/signal","prewarm_ticket":"p"})"));
  EXPECT_EQ(prewarm.ticket, "p");
  const auto none = RelayRoute::fromJson(parseJson(R"({"relay_id":"r","signal_url":"wss://relay.example/v2/signal"})"));
  EXPECT_FALSE(none.ticket.has_value());
}

// A valid desktop QR-login answer, adjustable per case.
Json qrAnswer(std::int64_t expiresIn = 300, std::chrono::seconds payloadExpiry = 300s) {
  Json payload{{"service_url", kBase},   {"type", "desktop_login"}, {"challenge_id", "challenge-0001"},
               {"approval_secret", "approval-secret-1"}, {"device_name", "Ann's Mac"}, {"platform", "macos"},
               {"expires_at", formatIsoUtc(kNow + payloadExpiry)}};
  return Json{{"challenge_id", "challenge-0001"}, {"approval_secret", "approval-secret-1"},
              {"poll_secret", "poll-secret-0001"}, {"qr_payload", payload},
              {"expires_in_s", expiresIn},         {"device_name", "Ann's Mac"},
              {"platform", "macos"}};
}

TEST(Records, QrLoginChallengeChecksItsAnswerStrictly) {
  const auto ok = QrLoginChallenge::fromApi(qrAnswer(), kBase, kNow);
  EXPECT_EQ(ok.challengeId, "challenge-0001");
  EXPECT_EQ(ok.pollSecret, "poll-secret-0001");
  EXPECT_EQ(ok.qrText(),
            R"({"service_url":"https://accounts.example.com","type":"desktop_login","challenge_id":"challenge-0001","approval_secret":"approval-secret-1","device_name":"Ann's Mac","platform":"macos","expires_at":"2026-01-01T00:05:00.000Z"})");

  const struct {
    std::function<void(Json&)> change;
    const char* want;
  } cases[] = {
      {[](Json& a) { a["extra"] = 1; }, "format: Invalid desktop login challenge fields"},
      {[](Json& a) { a.erase("platform"); }, "format: Invalid desktop login challenge fields"},
      {[](Json& a) { a["poll_secret"] = "short"; }, "format: Invalid poll_secret"},
      {[](Json& a) { a["expires_in_s"] = 0; }, "format: Invalid desktop login challenge"},
      {[](Json& a) { a["expires_in_s"] = 3601; }, "format: Invalid desktop login challenge"},
      {[](Json& a) { a["device_name"] = " \xE3\x80\x80 "; }, "format: Invalid desktop login challenge"},
      {[](Json& a) { a["platform"] = "ios"; }, "format: Invalid desktop login challenge"},
      {[](Json& a) { a["qr_payload"] = "text"; }, "format: Invalid desktop login QR payload"},
      {[](Json& a) { a = qrAnswer(300, 311s); }, "format: Desktop login QR does not match challenge"},
      {[](Json& a) { a = qrAnswer(300, 310s); }, ""},
      {[](Json& a) { a["qr_payload"]["challenge_id"] = "challenge-0002"; },
       "format: Desktop login QR does not match challenge"},
      {[](Json& a) { a["qr_payload"]["scan_token"] = "x"; }, "format: 这是设备绑定二维码，请使用设备绑定流程"},
      {[](Json& a) { a["qr_payload"]["type"] = "device_claim"; }, "format: 二维码不是桌面登录请求"},
      {[](Json& a) { a["qr_payload"]["extra"] = 1; }, "format: 二维码字段不符合桌面登录安全格式"},
      {[](Json& a) { a["qr_payload"]["service_url"] = 5; }, "format: 二维码服务地址无效"},
      {[](Json& a) { a["qr_payload"]["service_url"] = "https://other.example.com"; }, "format: 二维码服务地址与当前配置不一致"},
      {[](Json& a) { a["qr_payload"]["approval_secret"] = "1234567"; }, "format: Invalid approval_secret"},
      {[](Json& a) { a["qr_payload"]["device_name"] = std::string(101, 'n'); }, "format: 桌面登录二维码已过期或内容无效"},
      {[](Json& a) { a["qr_payload"]["expires_at"] = formatIsoUtc(kNow); }, "format: 桌面登录二维码已过期或内容无效"},
      {[](Json& a) { a["qr_payload"]["expires_at"] = "tomorrow"; }, "format: 桌面登录二维码已过期或内容无效"},
  };
  for (const auto& c : cases) {
    Json answer = qrAnswer();
    c.change(answer);
    EXPECT_EQ(failure([&] { QrLoginChallenge::fromApi(answer, kBase, kNow); }), c.want) << dumpJson(answer);
  }
}

TEST(Records, QrServiceUrlMatchesTheConfiguredOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"https://accounts.example.com", true},
      {"https://ACCOUNTS.Example.com/", true},
      {"https://accounts.example.com:443", true},
      {"https://accounts.example.com:8443", false},
      {"https://accounts.example.com/v2", false},
      {"https://accounts.example.com/?q=1", false},
      {"https://accounts.example.com/#f", false},
      {"https://user@accounts.example.com", false},
      {"http://accounts.example.com", false},
      {"http://localhost", false},  // a local form, but the configured base is https
  };
  for (const auto& [url, match] : cases) EXPECT_EQ(matchesConfiguredService(url, kBase), match) << url;
  EXPECT_TRUE(matchesConfiguredService("https://127.0.0.1:8443", "https://127.0.0.1:8443"));
}

}  // namespace
}  // namespace tarvo
