#pragma once

// What both ends of the file channel "tarvo-files-v2" share: the binary chunk frame, the "file_offer"
// message, the file-name check, transfer ids, and the SHA-256 digest taken over a stream of blocks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvo_video_next/foundation/task.hpp"

struct evp_md_ctx_st;

namespace tarvo {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kFileChunkHeaderSize = 30;
inline constexpr std::size_t kFileChunkMaxPayload = 16384;
inline constexpr std::int64_t kFileTransferMaxSize = 1073741824;  // 1 GiB

// 32 lower-case hex characters.
bool isTransferId(std::string_view text);
// 64 lower-case hex characters.
bool isFileDigest(std::string_view text);
// A fresh transfer id: 16 bytes from the system's secure random source.
std::string newTransferId();

// A name that can stand alone as a file name in a folder and cannot pass for another: not empty, not "." or
// "..", no "/" or "\", no control character (C0, DEL, C1), no bidirectional embedding, override or isolate
// character, well-formed UTF-8 of at most 255 bytes.
bool isSafeTransferName(std::string_view name);

// One binary chunk frame: "TVOF", version 1, kind 1, 16 id bytes, 8-byte big-endian offset, 1..16,384
// payload bytes.
struct FileTransferChunk {
  std::string transferId;
  std::int64_t offset = 0;
  // A view: into the frame it was parsed from, or into the caller's buffer when encoding.
  std::span<const std::uint8_t> bytes;

  // The frame; FormatException "file_chunk_invalid" on a bad id, a negative offset or a payload of the
  // wrong length.
  std::vector<std::uint8_t> encode() const;
  // FormatException "file_chunk_bad_frame" on anything but a well-formed frame. An offset with the top bit
  // set reads as negative.
  static FileTransferChunk parse(std::span<const std::uint8_t> frame);
};

// The offer of one file, also the control message "file_offer".
struct FileTransferOffer {
  std::string transferId;
  std::string name;
  std::int64_t size = 0;
  std::string sha256;

  // From the decoded message; FormatException "file_offer_not_object", "file_offer_bad_id",
  // "file_offer_bad_name", "file_offer_bad_size" or "file_offer_bad_hash", checked in that order. The
  // message's "type" and unknown keys are not looked at.
  static FileTransferOffer parse(const Json& message);
  // {"type":"file_offer","transfer_id","name","size","sha256"}
  Json toJson() const;

  bool operator==(const FileTransferOffer&) const = default;
};

// A file's content read block by block.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next block, valid until the next call; nothing at the end. Read errors are thrown.
  virtual Task<std::optional<std::span<const std::uint8_t>>> next() = 0;
  // Stops reading before the end and lets go of the source.
  virtual void cancel() {}
};

// Opens a fresh stream over the same content each time it is called.
using ByteStreamOpener = std::function<std::unique_ptr<ByteStream>()>;

// Incremental SHA-256 (OpenSSL).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  // The digest as 64 lower-case hex characters; the object is spent afterwards.
  std::string finishHex();

 private:
  evp_md_ctx_st* ctx_;
};

// The digest of a stream that must hold exactly `expectedSize` bytes. Before each block `isCurrent` is
// asked (StateError "file_transfer_cancelled" when it says no); a total beyond the expected size fails with
// FormatException "file_too_long" at once, a shorter one with "file_size_mismatch" at the end. `onProgress`
// hears the running total after each block. On any failure the stream is cancelled first.
Task<std::string> streamingSha256(ByteStream& stream, std::int64_t expectedSize, std::function<bool()> isCurrent,
                                  std::function<void(std::int64_t)> onProgress = {});

}  // namespace tarvo
