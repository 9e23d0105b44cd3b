#include "tarvo_video_next/auth/records.hpp"

#include <QString>
#include <QUrl>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

using namespace json;

namespace records {

const Json& map(const Json& value, const std::string& what) {
  if (!value.is_object()) throw FormatException("Invalid " + what + " payload");
  return value;
}

std::vector<std::string> strings(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<UtcTime> date(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return parseIsoTime(value.get_ref<const std::string&>());
}

std::string requiredSecret(const Json& value, const std::string& name) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (text::utf16Units(text::trim(s)) >= 8 && text::utf16Units(s) <= 256) return s;
  }
  throw FormatException("Invalid " + name);
}

UtcTime isoTime(const Json& object, const std::string& key) {
  const auto t = parseIsoTime(json::text(object, key));
  if (!t) throw FormatException("Invalid ISO time for '" + key + "'");
  return *t;
}

}  // namespace records

namespace {

const Json kNull;

const Json& field(const Json& object, const char* key) {
  const Json* v = find(object, key);
  return v ? *v : kNull;
}

std::optional<UtcTime> dateField(const Json& object, const char* key) { return records::date(field(object, key)); }

std::string textOr(const Json& object, const char* key, const char* fallback) {
  auto v = textOrAbsent(object, key);
  return v ? std::move(*v) : std::string(fallback);
}

bool parsesAsUrl(const std::string& s) { return QUrl(QString::fromStdString(s), QUrl::StrictMode).isValid(); }

}  // namespace

Account Account::fromJson(const Json& j) {
  Account a;
  a.accountId = json::text(j, "account_id");
  a.email = textOrAbsent(j, "email");
  a.displayName = textOrAbsent(j, "display_name");
  return a;
}

Json Account::toJson() const {
  Json j;
  j["account_id"] = accountId;
  j["email"] = email ? Json(*email) : Json();
  j["display_name"] = displayName ? Json(*displayName) : Json();
  return j;
}

AuthSession AuthSession::fromApi(const Json& answer, UtcTime now) {
  const auto accessIn = numberOrAbsent(answer, "access_expires_in_s").value_or(0);
  const auto refreshIn = numberOrAbsent(answer, "refresh_expires_in_s").value_or(0);
  AuthSession s;
  s.accessExpiresAt = addSecondsSaturating(now, accessIn);
  s.refreshExpiresAt = addSecondsSaturating(now, refreshIn);
  s.account = Account::fromJson(records::map(field(answer, "account"), "account"));
  s.accessToken = json::text(answer, "access_token");
  s.refreshToken = json::text(answer, "refresh_token");
  return s;
}

AuthSession AuthSession::fromStoredJson(const Json& stored) {
  AuthSession s;
  s.account = Account::fromJson(records::map(field(stored, "account"), "account"));
  s.accessToken = json::text(stored, "access_token");
  s.accessExpiresAt = records::isoTime(stored, "access_expires_at");
  s.refreshToken = json::text(stored, "refresh_token");
  s.refreshExpiresAt = records::isoTime(stored, "refresh_expires_at");
  return s;
}

Json AuthSession::toStoredJson() const {
  Json j;
  j["account"] = account.toJson();
  j["access_token"] = accessToken;
  j["access_expires_at"] = formatIsoUtc(accessExpiresAt);
  j["refresh_token"] = refreshToken;
  j["refresh_expires_at"] = formatIsoUtc(refreshExpiresAt);
  return j;
}

std::string AuthSession::toStoredValue() const { return dumpJson(toStoredJson()); }

DeviceCredentials DeviceCredentials::fromJson(const Json& j) {
  DeviceCredentials c;
  c.accountId = json::text(j, "account_id");
  c.deviceId = json::text(j, "device_id");
  c.deviceToken = json::text(j, "device_token");
  return c;
}

Json DeviceCredentials::toJson() const {
  Json j;
  j["account_id"] = accountId;
  j["device_id"] = deviceId;
  j["device_token"] = deviceToken;
  return j;
}

Device Device::fromJson(const Json& j) {
  Device d;
  d.deviceId = json::text(j, "device_id");
  d.name = textOr(j, "name", "设备");
  d.platform = textOr(j, "platform", "unknown");
  d.fingerprint = textOr(j, "fingerprint", "");
  d.capabilities = absent(j, "capabilities") ? Json::object() : records::map(field(j, "capabilities"), "capabilities");
  d.status = textOr(j, "status", "offline");
  d.lastSeenAt = dateField(j, "last_seen_at");
  d.owner = isTrue(j, "owner");
  d.favorite = isTrue(j, "favorite");
  return d;
}

Device Device::copyWith(std::optional<bool> newFavorite) const {
  Device d = *this;
  if (newFavorite) d.favorite = *newFavorite;
  return d;
}

DeviceClaim DeviceClaim::fromJson(const Json& j) {
  DeviceClaim c;
  c.claimId = json::text(j, "claim_id");
  c.claimSecret = json::text(j, "claim_secret");
  json::text(j, "scan_token");
  c.confirmationCode = json::text(j, "confirmation_code");
  json::text(j, "device_fingerprint");
  c.expiresAt = records::isoTime(j, "expires_at");
  c.qrPayload = records::map(field(j, "qr_payload"), "qr_payload");
  return c;
}

DeviceClaimApproval DeviceClaimApproval::fromJson(const Json& j) {
  json::text(j, "claim_id");
  json::text(j, "device_name");
  json::text(j, "confirmation_code");
  json::text(j, "state");
  records::map(field(j, "capabilities"), "capabilities");
  return {};
}

AssistInvite AssistInvite::fromJson(const Json& j) {
  AssistInvite i;
  i.inviteId = json::text(j, "invite_id");
  i.deviceId = json::text(j, "device_id");
  i.deviceName = textOr(j, "device_name", "设备");
  i.scopes = records::strings(field(j, "scopes"));
  i.expiresAt = records::isoTime(j, "expires_at");
  i.state = textOr(j, "state", "expired");
  i.redeemedBy = textOrAbsent(j, "redeemed_by");
  textOrAbsent(j, "grant_id");
  return i;
}

AccountNotification AccountNotification::fromJson(const Json& j) {
  AccountNotification n;
  n.notificationId = json::text(j, "notification_id");
  n.kind = json::text(j, "kind");
  n.title = json::text(j, "title");
  n.body = json::text(j, "body");
  n.createdAt = records::isoTime(j, "created_at");
  textOrAbsent(j, "device_id");
  n.readAt = dateField(j, "read_at");
  return n;
}

AccessGrant AccessGrant::fromJson(const Json& j) {
  AccessGrant g;
  g.grantId = json::text(j, "grant_id");
  g.deviceId = json::text(j, "device_id");
  g.granteeAccountId = json::text(j, "grantee_account_id");
  g.scopes = records::strings(field(j, "scopes"));
  numberOrAbsent(j, "version");
  dateField(j, "expires_at");
  return g;
}

RelayRoute RelayRoute::fromJson(const Json& j) {
  RelayRoute r;
  r.relayId = json::text(j, "relay_id");
  r.signalUrl = json::text(j, "signal_url");
  if (!parsesAsUrl(r.signalUrl)) throw FormatException("Invalid signal_url");
  numberOrAbsent(j, "priority");
  textOrAbsent(j, "route_role");
  r.routeEpoch = numberOrAbsent(j, "route_epoch");
  const auto viewer = textOrAbsent(j, "viewer_ticket");
  const auto prewarm = textOrAbsent(j, "prewarm_ticket");
  r.ticket = viewer ? viewer : prewarm;
  if (!numberOrAbsent(j, "ticket_expires_in_s")) numberOrAbsent(j, "expires_in_s");
  r.generation = numberOrAbsent(j, "generation");
  return r;
}

SessionRequest SessionRequest::fromJson(const Json& j) {
  SessionRequest s;
  s.sessionId = json::text(j, "session_id");
  json::text(j, "device_id");
  json::text(j, "mode");
  records::strings(field(j, "scopes"));
  textOrAbsent(j, "state");
  records::isoTime(j, "expires_at");
  const Json& routes = field(j, "routes");
  if (!routes.is_null()) {
    if (!routes.is_array()) throw TypeError("Invalid type for 'routes': expected a list");
    for (const auto& item : routes) s.routes.push_back(RelayRoute::fromJson(records::map(item, "route")));
  }
  return s;
}

EmailChallenge EmailChallenge::fromJson(const Json& j) {
  EmailChallenge c;
  c.challengeId = json::text(j, "challenge_id");
  numberOrAbsent(j, "expires_in_s");
  return c;
}

OidcIdentityLinkChallenge OidcIdentityLinkChallenge::fromJson(const Json& j) {
  OidcIdentityLinkChallenge c;
  c.challengeId = json::text(j, "challenge_id");
  c.nonce = json::text(j, "nonce");
  numberOrAbsent(j, "expires_in_s");
  return c;
}

LinkedIdentity LinkedIdentity::fromJson(const Json& j) {
  LinkedIdentity l;
  l.provider = json::text(j, "provider");
  l.email = textOrAbsent(j, "email");
  dateField(j, "linked_at");
  return l;
}

AuthProviderAvailability AuthProviderAvailability::fromJson(const Json& j) {
  const auto flag = [&](const char* key) {
    const Json& v = field(j, key);
    if (!v.is_boolean()) throw FormatException(std::string("Invalid auth provider capability: ") + key);
    return v.get<bool>();
  };
  AuthProviderAvailability a;
  a.emailOtp = flag("email_otp");
  a.desktopQrLogin = flag("desktop_qr_login");
  a.appleOidc = flag("apple_oidc");
  a.googleOidc = flag("google_oidc");
  a.demoPasscode = flag("demo_passcode");
  return a;
}

AuthProviderAvailability AuthProviderAvailability::copyWith(std::optional<bool> apple,
                                                            std::optional<bool> google) const {
  AuthProviderAvailability a = *this;
  if (apple) a.appleOidc = *apple;
  if (google) a.googleOidc = *google;
  return a;
}

// ---- the desktop-login QR ----

namespace {

bool isSupportedPlatform(const Json& v) {
  if (!v.is_string()) return false;
  const auto& p = v.get_ref<const std::string&>();
  return p == "macos" || p == "windows" || p == "linux";
}

bool hasExactKeys(const Json& object, std::initializer_list<const char*> keys) {
  if (object.size() != keys.size()) return false;
  for (const char* k : keys) {
    if (!object.contains(k)) return false;
  }
  return true;
}

int defaultPort(const QString& scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : -1; }

}  // namespace

bool matchesConfiguredService(const std::string& serviceUrl, const std::string& configuredBaseUrl) {
  const QUrl service(QString::fromStdString(serviceUrl), QUrl::StrictMode);
  const QUrl base(QString::fromStdString(configuredBaseUrl), QUrl::StrictMode);
  if (!service.isValid() || !base.isValid()) return false;
  const QString scheme = service.scheme().toLower();
  const QString host = service.host().toLower();
  const bool local = scheme == "http" && (host == "localhost" || host == "127.0.0.1");
  if (!service.userInfo().isEmpty() || service.hasQuery() || service.hasFragment()) return false;
  if (scheme != "https" && !local) return false;
  if (scheme != base.scheme().toLower()) return false;
  if (host != base.host().toLower()) return false;
  if (service.port(defaultPort(scheme)) != base.port(defaultPort(base.scheme().toLower()))) return false;
  const QString path = service.path();
  return path.isEmpty() || path == "/";
}

DesktopLoginQrPayload DesktopLoginQrPayload::fromMap(const Json& o, const std::string& configuredBaseUrl, UtcTime now) {
  if (o.contains("scan_token") || o.contains("version")) {
    throw FormatException("这是设备绑定二维码，请使用设备绑定流程");
  }
  if (field(o, "type") != Json("desktop_login")) throw FormatException("二维码不是桌面登录请求");
  if (!hasExactKeys(o, {"service_url", "type", "challenge_id", "approval_secret", "device_name", "platform",
                        "expires_at"})) {
    throw FormatException("二维码字段不符合桌面登录安全格式");
  }
  const Json& url = field(o, "service_url");
  if (!url.is_string()) throw FormatException("二维码服务地址无效");
  DesktopLoginQrPayload p;
  p.serviceUrl = url.get<std::string>();
  if (!matchesConfiguredService(p.serviceUrl, configuredBaseUrl)) {
    throw FormatException("二维码服务地址与当前配置不一致");
  }
  p.challengeId = records::requiredSecret(field(o, "challenge_id"), "challenge_id");
  p.approvalSecret = records::requiredSecret(field(o, "approval_secret"), "approval_secret");
  const Json& name = field(o, "device_name");
  const Json& platform = field(o, "platform");
  const auto expires = records::date(field(o, "expires_at"));
  const bool nameOk = name.is_string() && !text::trim(name.get_ref<const std::string&>()).empty() &&
                      text::utf16Units(name.get_ref<const std::string&>()) <= 100;
  if (!nameOk || !isSupportedPlatform(platform) || !expires || *expires <= now) {
    throw FormatException("桌面登录二维码已过期或内容无效");
  }
  p.deviceName = name.get<std::string>();
  p.platform = platform.get<std::string>();
  p.expiresAt = *expires;
  return p;
}

Json DesktopLoginQrPayload::toQrJson() const {
  Json j;
  j["service_url"] = serviceUrl;
  j["type"] = "desktop_login";
  j["challenge_id"] = challengeId;
  j["approval_secret"] = approvalSecret;
  j["device_name"] = deviceName;
  j["platform"] = platform;
  j["expires_at"] = formatIsoUtc(expiresAt);
  return j;
}

std::string DesktopLoginQrPayload::toQrText() const { return dumpJson(toQrJson()); }

QrLoginChallenge QrLoginChallenge::fromApi(const Json& a, const std::string& configuredBaseUrl, UtcTime now) {
  if (!a.is_object() || !hasExactKeys(a, {"challenge_id", "approval_secret", "poll_secret", "qr_payload",
                                          "expires_in_s", "device_name", "platform"})) {
    throw FormatException("Invalid desktop login challenge fields");
  }
  const auto challengeId = records::requiredSecret(field(a, "challenge_id"), "challenge_id");
  const auto approvalSecret = records::requiredSecret(field(a, "approval_secret"), "approval_secret");
  const auto pollSecret = records::requiredSecret(field(a, "poll_secret"), "poll_secret");
  const auto expiresIn = numberOrAbsent(a, "expires_in_s").value_or(0);
  const Json& name = field(a, "device_name");
  const Json& platform = field(a, "platform");
  if (expiresIn < 1 || expiresIn > 3600 || !name.is_string() ||
      text::trim(name.get_ref<const std::string&>()).empty() || !isSupportedPlatform(platform)) {
    throw FormatException("Invalid desktop login challenge");
  }
  auto payload = DesktopLoginQrPayload::fromMap(records::map(field(a, "qr_payload"), "desktop login QR"),
                                                configuredBaseUrl, now);
  if (payload.challengeId != challengeId || payload.approvalSecret != approvalSecret ||
      payload.deviceName != name.get_ref<const std::string&>() ||
      payload.platform != platform.get_ref<const std::string&>() ||
      payload.expiresAt > addSecondsSaturating(now, expiresIn + 10)) {
    throw FormatException("Desktop login QR does not match challenge");
  }
  QrLoginChallenge c;
  c.challengeId = challengeId;
  c.pollSecret = pollSecret;
  c.payload = std::move(payload);
  return c;
}

}  // namespace tarvo
