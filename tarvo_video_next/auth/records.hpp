#pragma once

// The account service's records: decoded from its snake_case JSON answers, or stored. A decoder returns a
// whole record or fails on the first bad field, in the order of its fields, with a TypeError (missing or of
// the wrong type) or a FormatException (a value that does not read). Free of Qt so the fuzz targets can
// exercise it with Qt Core alone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_video_next/foundation/iso_time.hpp"
#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo {

// The shared coercion helpers.
namespace records {
// An object, else FormatException("Invalid " + what + " payload").
const Json& map(const Json& value, const std::string& what);
// The text elements of a list, in order; anything else gives an empty list.
std::vector<std::string> strings(const Json& value);
// A text that reads as an ISO time, else nothing (never an error).
std::optional<UtcTime> date(const Json& value);
// A text of at least 8 UTF-16 units once trimmed and at most 256 as it is, returned untrimmed; else
// FormatException("Invalid " + name).
std::string requiredSecret(const Json& value, const std::string& name);
// A required ISO time field: TypeError when not text, FormatException when it does not read.
UtcTime isoTime(const Json& object, const std::string& key);
}  // namespace records

struct Account {
  std::string accountId;
  std::optional<std::string> email;
  std::optional<std::string> displayName;

  static Account fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const Account&) const = default;
};

struct AuthSession {
  Account account;
  std::string accessToken;
  UtcTime accessExpiresAt;
  std::string refreshToken;
  UtcTime refreshExpiresAt;

  // A login or refresh answer, with durations counted from `now`.
  static AuthSession fromApi(const Json& answer, UtcTime now);
  static AuthSession fromStoredJson(const Json& stored);
  Json toStoredJson() const;
  std::string toStoredValue() const;
};

struct DeviceCredentials {
  std::string accountId;
  std::string deviceId;
  std::string deviceToken;

  static DeviceCredentials fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const DeviceCredentials&) const = default;
};

struct Device {
  std::string deviceId;
  std::string name;
  std::string platform;
  std::string fingerprint;
  Json capabilities;
  std::string status;
  std::optional<UtcTime> lastSeenAt;
  bool owner = false;
  bool favorite = false;

  static Device fromJson(const Json& json);
  bool isOnline() const { return status == "online"; }
  Device copyWith(std::optional<bool> newFavorite) const;
};

struct DeviceClaim {
  std::string claimId;
  std::string claimSecret;
  std::string confirmationCode;
  UtcTime expiresAt;
  Json qrPayload;

  static DeviceClaim fromJson(const Json& json);
};

// The phone approved the claim; the record only marks it.
struct DeviceClaimApproval {
  static DeviceClaimApproval fromJson(const Json& json);
};

struct AssistInvite {
  std::string inviteId;
  std::string deviceId;
  std::string deviceName;
  std::vector<std::string> scopes;
  UtcTime expiresAt;
  std::string state;
  std::optional<std::string> redeemedBy;

  static AssistInvite fromJson(const Json& json);
  bool needsApproval() const { return state == "awaiting_approval"; }
};

struct AccountNotification {
  std::string notificationId;
  std::string kind;
  std::string title;
  std::string body;
  UtcTime createdAt;
  std::optional<UtcTime> readAt;

  static AccountNotification fromJson(const Json& json);
};

struct AccessGrant {
  std::string grantId;
  std::string deviceId;
  std::string granteeAccountId;
  std::vector<std::string> scopes;

  static AccessGrant fromJson(const Json& json);
};

struct RelayRoute {
  std::string relayId;
  std::string signalUrl;  // a URL that parsed
  std::optional<std::int64_t> routeEpoch;
  std::optional<std::string> ticket;
  std::optional<std::int64_t> generation;

  static RelayRoute fromJson(const Json& json);
};

struct SessionRequest {
  std::string sessionId;
  std::vector<RelayRoute> routes;

  static SessionRequest fromJson(const Json& json);
};

struct AgentDeviceConfig {
  std::vector<RelayRoute> routes;  // never empty
};

struct EmailChallenge {
  std::string challengeId;
  static EmailChallenge fromJson(const Json& json);
};

struct OidcIdentityLinkChallenge {
  std::string challengeId;
  std::string nonce;
  static OidcIdentityLinkChallenge fromJson(const Json& json);
};

struct LinkedIdentity {
  std::string provider;
  std::optional<std::string> email;
  static LinkedIdentity fromJson(const Json& json);
};

struct AuthProviderAvailability {
  bool emailOtp = false;
  bool desktopQrLogin = false;
  bool appleOidc = false;
  bool googleOidc = false;
  bool demoPasscode = false;

  static AuthProviderAvailability fromJson(const Json& json);
  AuthProviderAvailability copyWith(std::optional<bool> apple, std::optional<bool> google) const;
};

struct DesktopLoginQrPayload {
  std::string serviceUrl;
  std::string challengeId;
  std::string approvalSecret;
  std::string deviceName;
  std::string platform;
  UtcTime expiresAt;

  // `configuredBaseUrl` is the client's https base; `now` the decoding time.
  static DesktopLoginQrPayload fromMap(const Json& object, const std::string& configuredBaseUrl, UtcTime now);
  Json toQrJson() const;
  std::string toQrText() const;
};

struct QrLoginChallenge {
  std::string challengeId;
  std::string pollSecret;
  DesktopLoginQrPayload payload;

  static QrLoginChallenge fromApi(const Json& answer, const std::string& configuredBaseUrl, UtcTime now);
  std::string qrText() const { return payload.toQrText(); }
};

// Whether a QR's service URL names the configured service (exposed for its tests).
bool matchesConfiguredService(const std::string& serviceUrl, const std::string& configuredBaseUrl);

}  // namespace tarvo
