// The fake account service's default answers, one handler per path.

#include "tarvo_video_next/foundation/text.hpp"
#include "testing/video/fake_account_service.hpp"
#include "testing/video/ed25519_check.hpp"
#include "testing/video/fake_account_service_impl.hpp"

namespace tarvo::testing {

namespace {

using Params = std::vector<std::string>;
using Account = std::optional<std::string>;

std::string str(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Reply ok() { return Reply::json(200, Json::object()); }

Json* findIn(std::vector<Json>& list, const char* key, const std::string& id) {
  for (auto& item : list) {
    if (item.value(key, std::string()) == id) return &item;
  }
  return nullptr;
}

// The public view of a stored device (without the fake's own bookkeeping).
Json publicDevice(const Json& d) {
  Json out = d;
  out.erase("account_id");
  out.erase("device_token");
  out.erase("public_key");
  return out;
}

}  // namespace

void installFakeAccountRoutes(FakeAccountService& fake, const std::function<UtcTime()>& now,
                              const std::function<std::string()>& baseUrl) {
  const auto iso = [now](std::int64_t inSeconds) { return formatIsoUtc(addSecondsSaturating(now(), inSeconds)); };

  // Sign-in.
  fake.route("GET", "auth/providers", false,
             [](const RecordedRequest&, const Params&, const Account&, FakeState& s) { return Reply::json(200, s.providers); });
  fake.route("POST", "auth/email/start", false, [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    const auto email = str(r.json(), "email");
    if (email.empty()) return Reply::error(400, "invalid_email");
    const auto id = s.newId("ec-");
    s.emailChallenges[id] = email;
    return Reply::json(200, Json{{"challenge_id", id}, {"expires_in_s", 600}});
  });
  fake.route("POST", "auth/email/verify", false, [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    const auto body = r.json();
    const auto it = s.emailChallenges.find(str(body, "challenge_id"));
    if (it == s.emailChallenges.end()) return Reply::error(400, "invalid_challenge");
    if (str(body, "code") != s.emailCode) return Reply::error(400, "invalid_code");
    std::string account;
    for (const auto& [id, rec] : s.accounts) {
      if (rec.email == it->second) account = id;
    }
    if (account.empty()) {
      account = s.newId("acct-");
      s.accounts[account] = FakeState::AccountRec{it->second, ""};
    }
    s.emailChallenges.erase(it);
    return Reply::json(200, s.issueLogin(account));
  });
  fake.route("POST", "auth/oidc/challenge", false, [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    const auto nonce = s.newId("nonce-");
    s.oidcNonces[nonce] = str(r.json(), "provider");
    return Reply::json(200, Json{{"nonce", nonce}});
  });
  fake.route("POST", "auth/oidc/{provider}", false,
             [](const RecordedRequest& r, const Params& p, const Account&, FakeState& s) {
               const auto body = r.json();
               const auto it = s.oidcNonces.find(str(body, "nonce"));
               if (it == s.oidcNonces.end() || it->second != p[0]) return Reply::error(400, "invalid_nonce");
               if (str(body, "id_token").empty()) return Reply::error(400, "invalid_id_token");
               s.oidcNonces.erase(it);
               const std::string account = s.accounts.empty() ? s.newId("acct-") : s.accounts.begin()->first;
               s.accounts.try_emplace(account, FakeState::AccountRec{p[0] + "@example.com", ""});
               return Reply::json(200, s.issueLogin(account));
             });
  fake.route("POST", "auth/qr-login/start", false,
             [iso, baseUrl](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
               const auto body = r.json();
               FakeState::QrLogin q{s.newId("poll-secret-"), s.newId("approval-secret-"), str(body, "device_name"),
                                    str(body, "platform"), std::nullopt};
               const auto id = s.newId("qr-challenge-");
               s.qrLogins[id] = q;
               const Json payload{{"service_url", baseUrl()}, {"type", "desktop_login"},  {"challenge_id", id},
                                  {"approval_secret", q.approvalSecret},                  {"device_name", q.deviceName},
                                  {"platform", q.platform},                               {"expires_at", iso(300)}};
               return Reply::json(200, Json{{"challenge_id", id},
                                            {"approval_secret", q.approvalSecret},
                                            {"poll_secret", q.pollSecret},
                                            {"qr_payload", payload},
                                            {"expires_in_s", 300},
                                            {"device_name", q.deviceName},
                                            {"platform", q.platform}});
             });
  fake.route("POST", "auth/qr-login/poll", false, [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    const auto body = r.json();
    const auto it = s.qrLogins.find(str(body, "challenge_id"));
    if (it == s.qrLogins.end() || it->second.pollSecret != str(body, "poll_secret")) {
      return Reply::error(404, "qr_login_not_found");
    }
    if (!it->second.approvedFor) return Reply::json(202, Json{{"status", "pending"}});
    Json login = s.issueLogin(*it->second.approvedFor);
    s.qrLogins.erase(it);
    Json answer{{"status", "approved"}};
    answer.update(login);
    return Reply::json(200, answer);
  });
  fake.route("POST", "auth/refresh", false, [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    const auto it = s.refreshTokens.find(str(r.json(), "refresh_token"));
    if (it == s.refreshTokens.end()) return Reply::error(401, "invalid_credentials");
    const auto account = it->second.accountId;
    s.refreshTokens.erase(it);
    return Reply::json(200, s.issueLogin(account));
  });
  fake.route("POST", "auth/logout", false, [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    s.refreshTokens.erase(str(r.json(), "refresh_token"));
    return ok();
  });

  // The account and its linked identities.
  fake.route("GET", "account", true, [](const RecordedRequest&, const Params&, const Account& a, FakeState& s) {
    return Reply::json(200, Json{{"account", s.accountJson(*a)}});
  });
  fake.route("GET", "account/identities", true, [](const RecordedRequest&, const Params&, const Account&, FakeState& s) {
    Json list = Json::array();
    for (const auto& i : s.identities) list.push_back(i);
    return Reply::json(200, Json{{"identities", list}});
  });
  fake.route("POST", "auth/identities/email/start", true,
             [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
               const auto id = s.newId("ec-");
               s.emailChallenges[id] = str(r.json(), "email");
               return Reply::json(200, Json{{"challenge_id", id}, {"expires_in_s", 600}});
             });
  fake.route("POST", "auth/identities/email/verify", true,
             [iso](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
               const auto body = r.json();
               const auto it = s.emailChallenges.find(str(body, "challenge_id"));
               if (it == s.emailChallenges.end() || str(body, "code") != s.emailCode) {
                 return Reply::error(400, "invalid_code");
               }
               Json identity{{"provider", "email"}, {"email", it->second}, {"linked_at", iso(0)}};
               s.identities.push_back(identity);
               s.emailChallenges.erase(it);
               return Reply::json(200, identity);
             });
  fake.route("POST", "auth/identities/oidc/challenge", true,
             [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
               const auto nonce = s.newId("nonce-");
               s.oidcNonces[nonce] = str(r.json(), "provider");
               return Reply::json(200, Json{{"challenge_id", s.newId("oc-")}, {"nonce", nonce}, {"expires_in_s", 300}});
             });
  fake.route("POST", "auth/identities/oidc/{provider}", true,
             [](const RecordedRequest&, const Params& p, const Account&, FakeState& s) {
               Json identity{{"provider", p[0]}, {"email", p[0] + "@example.com"}};
               s.identities.push_back(identity);
               return Reply::json(200, identity);
             });

  // Devices and their enrolment.
  fake.route("GET", "devices", true, [](const RecordedRequest&, const Params&, const Account& a, FakeState& s) {
    Json list = Json::array();
    for (const auto& d : s.devices) {
      if (d.value("account_id", std::string()) == *a) list.push_back(publicDevice(d));
    }
    return Reply::json(200, Json{{"devices", list}});
  });
  fake.route("POST", "devices/{id}/revoke", true, [](const RecordedRequest&, const Params& p, const Account&, FakeState& s) {
    for (auto it = s.devices.begin(); it != s.devices.end(); ++it) {
      if (it->value("device_id", std::string()) == p[0]) {
        s.devices.erase(it);
        return ok();
      }
    }
    return Reply::error(404, "device_not_found");
  });
  fake.route("POST", "favorites", true, [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    const auto body = r.json();
    Json* d = findIn(s.devices, "device_id", str(body, "device_id"));
    if (!d) return Reply::error(404, "device_not_found");
    (*d)["favorite"] = body.value("favorite", false);
    return ok();
  });
  fake.route("POST", "device-claims/start", false,
             [iso](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
               const auto body = r.json();
               FakeState::Claim claim;
               claim.secret = s.newId("claim-secret-");
               claim.confirmationCode = std::to_string(100000 + s.nextId++);
               claim.name = str(body, "name");
               claim.platform = str(body, "platform");
               claim.publicKey = str(body, "public_key");
               if (claim.publicKey.empty()) return Reply::error(400, "invalid_public_key");
               const auto id = s.newId("claim-");
               const auto scan = s.newId("scan-");
               s.claims[id] = claim;
               return Reply::json(200, Json{{"claim_id", id},
                                            {"claim_secret", claim.secret},
                                            {"scan_token", scan},
                                            {"confirmation_code", claim.confirmationCode},
                                            {"device_fingerprint", "fp-" + claim.publicKey.substr(0, 8)},
                                            {"expires_at", iso(300)},
                                            {"qr_payload", Json{{"claim_id", id}, {"scan_token", scan}, {"version", 2}}}});
             });
  fake.route("POST", "device-claims/status", false, [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    const auto body = r.json();
    const auto it = s.claims.find(str(body, "claim_id"));
    if (it == s.claims.end() || it->second.secret != str(body, "claim_secret")) {
      return Reply::error(404, "claim_not_found");
    }
    const auto& c = it->second;
    Json answer{{"claim_id", it->first}, {"state", c.state}};
    if (c.state == "awaiting_device_confirmation") {
      answer["device_name"] = c.name;
      answer["confirmation_code"] = c.confirmationCode;
      answer["capabilities"] = Json::object();
    }
    return Reply::json(200, answer);
  });
  fake.route("POST", "device-claims/confirm", false, [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    const auto body = r.json();
    const auto it = s.claims.find(str(body, "claim_id"));
    if (it == s.claims.end() || it->second.secret != str(body, "claim_secret")) {
      return Reply::error(404, "claim_not_found");
    }
    auto& c = it->second;
    if (c.state != "awaiting_device_confirmation" || !c.approvedBy) return Reply::error(409, "invalid_claim_state");
    if (str(body, "confirmation_code") != c.confirmationCode) return Reply::error(400, "invalid_confirmation_code");
    c.state = "consumed";
    const auto deviceId = s.newId("dev-");
    const auto token = s.newId("dt-");
    s.devices.push_back(Json{{"device_id", deviceId},
                             {"name", c.name},
                             {"platform", c.platform},
                             {"fingerprint", "fp-" + c.publicKey.substr(0, 8)},
                             {"capabilities", Json::object()},
                             {"status", "offline"},
                             {"owner", true},
                             {"favorite", false},
                             {"account_id", *c.approvedBy},
                             {"device_token", token},
                             {"public_key", c.publicKey}});
    return Reply::json(200, Json{{"device_credentials",
                                  Json{{"account_id", *c.approvedBy}, {"device_id", deviceId}, {"device_token", token}}}});
  });

  // Grants and assist invites.
  fake.route("GET", "grants", true, [](const RecordedRequest&, const Params&, const Account&, FakeState& s) {
    Json list = Json::array();
    for (const auto& g : s.grants) list.push_back(g);
    return Reply::json(200, Json{{"grants", list}});
  });
  fake.route("POST", "grants", true, [iso](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    const auto body = r.json();
    Json grant{{"grant_id", s.newId("grant-")},
               {"device_id", str(body, "device_id")},
               {"grantee_account_id", str(body, "grantee_account_id")},
               {"scopes", body.value("scopes", Json::array())},
               {"version", 1},
               {"expires_at", iso(30 * 24 * 3600)}};
    s.grants.push_back(grant);
    return Reply::json(200, Json{{"grant", grant}});
  });
  fake.route("DELETE", "grants/{id}", true, [](const RecordedRequest&, const Params& p, const Account&, FakeState& s) {
    std::erase_if(s.grants, [&](const Json& g) { return g.value("grant_id", std::string()) == p[0]; });
    return ok();
  });
  fake.route("GET", "assist-invites", true, [](const RecordedRequest&, const Params&, const Account&, FakeState& s) {
    Json list = Json::array();
    for (const auto& i : s.invites) list.push_back(i);
    return Reply::json(200, Json{{"invites", list}});
  });
  for (const char* verdict : {"approve", "reject"}) {
    const std::string state = std::string(verdict) == "approve" ? "approved" : "rejected";
    const std::string verdictWord = verdict;
    fake.route("POST", std::string("assist-invites/{id}/") + verdict, true,
               [state, verdict = verdictWord](const RecordedRequest& r, const Params& p, const Account&, FakeState& s) {
                 const auto body = r.json();
                 if (str(body, "signature").empty() || !body.contains("issued_at") ||
                     !body["issued_at"].is_number_integer()) {
                   return Reply::error(400, "invalid_signature");
                 }
                 Json* invite = findIn(s.invites, "invite_id", p[0]);
                 if (!invite) return Reply::error(404, "invite_not_found");
                 // A device that enrolled with a key must have signed this very decision with it.
                 const std::string deviceId = str(body, "device_id");
                 if (str(*invite, "device_id") != deviceId) return Reply::error(403, "forbidden");
                 const Json* device = findIn(s.devices, "device_id", deviceId);
                 if (device && !str(*device, "public_key").empty()) {
                   const std::string signed_ = "tarvo-v2-assist\n" + deviceId + "\n" + p[0] + "\n" + verdict + "\n" +
                                               std::to_string(body["issued_at"].get<std::int64_t>());
                   if (!verifyEd25519Signature(str(*device, "public_key"), str(body, "signature"), signed_)) {
                     return Reply::error(403, "invalid_signature");
                   }
                 }
                 (*invite)["state"] = state;
                 return ok();
               });
  }

  // Sessions and relays.
  fake.route("POST", "sessions", true, [iso](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    const auto body = r.json();
    Json routes = Json::array();
    for (const auto& relay : s.relays) routes.push_back(relay);
    return Reply::json(200, Json{{"session_id", s.newId("sess-")},
                                 {"device_id", str(body, "device_id")},
                                 {"mode", str(body, "mode")},
                                 {"scopes", body.value("scopes", Json::array())},
                                 {"state", "pending"},
                                 {"expires_at", iso(120)},
                                 {"routes", routes}});
  });
  fake.route("POST", "sessions/{id}/route-ticket", true, [](const RecordedRequest& r, const Params&, const Account&, FakeState& s) {
    const auto body = r.json();
    if (s.relays.empty()) return Reply::error(503, "no_relay_routes");
    Json route = s.relays.front();
    for (const auto& relay : s.relays) {
      if (relay.value("relay_id", std::string()) == str(body, "relay_id")) route = relay;
    }
    return Reply::json(200, Json{{"route", route}, {"generation", s.nextId++}});
  });
  fake.route("GET", "relays", true, [](const RecordedRequest&, const Params&, const Account&, FakeState& s) {
    Json list = Json::array();
    for (const auto& relay : s.relays) list.push_back(relay);
    return Reply::json(200, Json{{"relays", list}});
  });

  // Notifications.
  fake.route("GET", "notifications", true, [](const RecordedRequest&, const Params&, const Account& a, FakeState& s) {
    Json list = Json::array();
    for (const auto& n : s.notifications) {
      if (n.value("account_id", *a) == *a) {
        Json copy = n;
        copy.erase("account_id");
        list.push_back(copy);
      }
    }
    return Reply::json(200, Json{{"notifications", list}});
  });
  fake.route("POST", "notifications/read-all", true, [iso](const RecordedRequest&, const Params&, const Account&, FakeState& s) {
    for (auto& n : s.notifications) {
      if (n.value("read_at", Json()).is_null()) n["read_at"] = iso(0);
    }
    return ok();
  });
  fake.route("POST", "notifications/{id}/read", true, [iso](const RecordedRequest&, const Params& p, const Account&, FakeState& s) {
    Json* n = findIn(s.notifications, "notification_id", p[0]);
    if (!n) return Reply::error(404, "notification_not_found");
    (*n)["read_at"] = iso(0);
    return ok();
  });
}

}  // namespace tarvo::testing
