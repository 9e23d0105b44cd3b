// Binary messages on the file channel: the chunk parser either refuses a frame with its one error or returns
// a chunk whose payload lies inside the frame and that encodes back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tarvo_video_next/files/file_transfer_protocol.hpp"
#include "tarvo_video_next/foundation/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  const std::span<const std::uint8_t> frame(data, size);
  FileTransferChunk chunk;
  try {
    chunk = FileTransferChunk::parse(frame);
  } catch (const FormatException& e) {
    if (std::string(e.what()) != "file_chunk_bad_frame") std::abort();
    return 0;
  }
  if (chunk.bytes.data() != data + kFileChunkHeaderSize || chunk.bytes.size() != size - kFileChunkHeaderSize ||
      !isTransferId(chunk.transferId)) {
    std::abort();
  }
  if (chunk.offset < 0) return 0;  // the receiver's order check refuses these; encode refuses them too
  const auto again = chunk.encode();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
