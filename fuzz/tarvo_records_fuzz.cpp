// The account service's answers and the stored records: every decoder must either return a record or fail
// with its own format or type error, never crash; a decoded session must survive its stored form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/errors.hpp"

namespace {

const tarvo::UtcTime kNow{std::chrono::seconds{1767225600}};

template <typename F>
void attempt(F&& decode) {
  try {
    decode();
  } catch (const tarvo::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  Json j;
  try {
    j = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const FormatException&) {
    return 0;
  }
  // Each decoder on the whole answer and on every object one level down.
  std::vector<const Json*> objects{&j};
  if (j.is_object() || j.is_array()) {
    for (const auto& v : j) {
      if (v.is_object()) objects.push_back(&v);
    }
  }
  for (const Json* o : objects) {
    if (!o->is_object()) continue;
    attempt([&] { Account::fromJson(*o).toJson(); });
    attempt([&] { DeviceCredentials::fromJson(*o).toJson(); });
    attempt([&] { Device::fromJson(*o).copyWith(true); });
    attempt([&] { DeviceClaim::fromJson(*o); });
    attempt([&] { DeviceClaimApproval::fromJson(*o); });
    attempt([&] { AssistInvite::fromJson(*o); });
    attempt([&] { AccountNotification::fromJson(*o); });
    attempt([&] { AccessGrant::fromJson(*o); });
    attempt([&] { SessionRequest::fromJson(*o); });
    attempt([&] { RelayRoute::fromJson(*o); });
    attempt([&] { EmailChallenge::fromJson(*o); });
    attempt([&] { OidcIdentityLinkChallenge::fromJson(*o); });
    attempt([&] { LinkedIdentity::fromJson(*o); });
    attempt([&] { AuthProviderAvailability::fromJson(*o); });
    attempt([&] { AuthSession::fromStoredJson(*o); });
    try {
      const auto session = AuthSession::fromApi(*o, kNow);
      // What is stored reads back the same.
      const auto back = AuthSession::fromStoredJson(parseJson(session.toStoredValue()));
      if (back.accessToken != session.accessToken || back.refreshToken != session.refreshToken ||
          back.account != session.account || back.accessExpiresAt != session.accessExpiresAt ||
          back.refreshExpiresAt != session.refreshExpiresAt) {
        std::abort();
      }
    } catch (const Error&) {
    }
  }
  return 0;
}
