// Text messages on the file channel: any text read as JSON and then as an offer either fails with a format
// error or gives an offer whose fields keep their rules and whose message reads back to the same offer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvo_video_next/files/file_transfer_protocol.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  Json message;
  try {
    message = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const FormatException&) {
    return 0;
  }
  FileTransferOffer offer;
  try {
    offer = FileTransferOffer::parse(message);
  } catch (const FormatException&) {
    return 0;
  }
  if (!isTransferId(offer.transferId) || !isSafeTransferName(offer.name) || offer.size < 0 ||
      offer.size > kFileTransferMaxSize || !isFileDigest(offer.sha256)) {
    std::abort();
  }
  if (!(FileTransferOffer::parse(parseJson(dumpJson(offer.toJson()))) == offer)) std::abort();
  return 0;
}
