// The desktop-login QR: the service's challenge answer and the payload object. Decoding never crashes, and a
// payload that decodes writes a QR text that decodes to the same payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvo_video_next/auth/records.hpp"
#include "tarvo_video_next/foundation/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  static const std::string kBase = "https://accounts.example.com";
  const UtcTime now{std::chrono::seconds{1767225600}};
  Json j;
  try {
    j = parseJson(std::string_view(reinterpret_cast<const char*>(data), size), DuplicateKeys::refuse);
  } catch (const FormatException&) {
    return 0;
  }
  if (!j.is_object()) return 0;
  try {
    const auto challenge = QrLoginChallenge::fromApi(j, kBase, now);
    if (challenge.qrText().empty()) std::abort();
  } catch (const Error&) {
  }
  try {
    const auto payload = DesktopLoginQrPayload::fromMap(j, kBase, now);
    const auto again = DesktopLoginQrPayload::fromMap(parseJson(payload.toQrText()), kBase, now);
    if (again.toQrText() != payload.toQrText() || again.expiresAt != payload.expiresAt) std::abort();
  } catch (const Error&) {
  }
  return 0;
}
