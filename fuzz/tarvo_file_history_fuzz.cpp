// The stored transfer history: any stored text loads as at most 20 valid entries (never an error), and what
// is saved of them loads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/files/file_transfer_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  const auto entries = decodeFileTransferHistory(std::string_view(reinterpret_cast<const char*>(data), size));
  if (entries.size() > kFileTransferHistoryLimit) std::abort();
  for (const auto& e : entries) {
    if (!isTransferId(e.transferId) || e.size < 0) std::abort();
  }
  const auto again = decodeFileTransferHistory(encodeFileTransferHistory(entries));
  if (again != entries) std::abort();
  return 0;
}
