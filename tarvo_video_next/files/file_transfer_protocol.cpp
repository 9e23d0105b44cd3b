#include "tarvo_video_next/files/file_transfer_protocol.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/hex.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{0x54, 0x56, 0x4F, 0x46};  // "TVOF"
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kKindData = 1;

bool isLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::uint8_t nibble(char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

// Control characters and the invisible marks that reorder how a name is shown.
bool refusedCodePoint(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

bool isTransferId(std::string_view text) { return isLowerHex(text, 32); }

bool isFileDigest(std::string_view text) { return isLowerHex(text, 64); }

std::string newTransferId() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw StateError("Secure random source unavailable");
  }
  return korvel::common::to_hex(bytes);
}

bool isSafeTransferName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto cp = text::nextCodePoint(name, i);
    if (!cp || *cp == '/' || *cp == '\\' || refusedCodePoint(*cp)) return false;
  }
  return true;
}

// ---- chunk frame ----

std::vector<std::uint8_t> FileTransferChunk::encode() const {
  if (!isTransferId(transferId) || offset < 0 || bytes.empty() || bytes.size() > kFileChunkMaxPayload) {
    throw FormatException("file_chunk_invalid");
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(kFileChunkHeaderSize + bytes.size());
  frame.insert(frame.end(), kMagic.begin(), kMagic.end());
  frame.push_back(kVersion);
  frame.push_back(kKindData);
  for (std::size_t i = 0; i < 32; i += 2) {
    frame.push_back(static_cast<std::uint8_t>(nibble(transferId[i]) << 4 | nibble(transferId[i + 1])));
  }
  const auto value = static_cast<std::uint64_t>(offset);
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(value >> shift));
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  return frame;
}

FileTransferChunk FileTransferChunk::parse(std::span<const std::uint8_t> frame) {
  if (frame.size() < kFileChunkHeaderSize + 1 || frame.size() > kFileChunkHeaderSize + kFileChunkMaxPayload ||
      !std::equal(kMagic.begin(), kMagic.end(), frame.begin()) || frame[4] != kVersion || frame[5] != kKindData) {
    throw FormatException("file_chunk_bad_frame");
  }
  FileTransferChunk chunk;
  chunk.transferId = korvel::common::to_hex(frame.subspan(6, 16));
  std::uint64_t value = 0;
  for (std::size_t i = 22; i < 30; ++i) value = value << 8 | frame[i];
  chunk.offset = static_cast<std::int64_t>(value);
  chunk.bytes = frame.subspan(kFileChunkHeaderSize);
  return chunk;
}

// ---- offer ----

FileTransferOffer FileTransferOffer::parse(const Json& message) {
  if (!message.is_object()) throw FormatException("file_offer_not_object");
  FileTransferOffer offer;
  const Json* id = json::find(message, "transfer_id");
  if (!id || !id->is_string() || !isTransferId(id->get_ref<const std::string&>())) {
    throw FormatException("file_offer_bad_id");
  }
  offer.transferId = id->get<std::string>();
  const Json* name = json::find(message, "name");
  if (!name || !name->is_string() || !isSafeTransferName(name->get_ref<const std::string&>())) {
    throw FormatException("file_offer_bad_name");
  }
  offer.name = name->get<std::string>();
  const Json* size = json::find(message, "size");
  const bool sizeOk =
      size && ((size->is_number_unsigned() && size->get<std::uint64_t>() <= std::uint64_t{kFileTransferMaxSize}) ||
               (size->is_number_integer() && !size->is_number_unsigned() && size->get<std::int64_t>() >= 0 &&
                size->get<std::int64_t>() <= kFileTransferMaxSize));
  if (!sizeOk) throw FormatException("file_offer_bad_size");
  offer.size = size->is_number_unsigned() ? static_cast<std::int64_t>(size->get<std::uint64_t>()) : size->get<std::int64_t>();
  const Json* sha = json::find(message, "sha256");
  if (!sha || !sha->is_string() || !isFileDigest(sha->get_ref<const std::string&>())) {
    throw FormatException("file_offer_bad_hash");
  }
  offer.sha256 = sha->get<std::string>();
  return offer;
}

Json FileTransferOffer::toJson() const {
  Json j = Json::object();
  j["type"] = "file_offer";
  j["transfer_id"] = transferId;
  j["name"] = name;
  j["size"] = size;
  j["sha256"] = sha256;
  return j;
}

// ---- digest ----

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw StateError("SHA-256 unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
    throw StateError("SHA-256 failed");
  }
}

std::string Sha256::finishHex() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size()) {
    throw StateError("SHA-256 failed");
  }
  return korvel::common::to_hex(digest);
}

Task<std::string> streamingSha256(ByteStream& stream, std::int64_t expectedSize, std::function<bool()> isCurrent,
                                  std::function<void(std::int64_t)> onProgress) {
  Sha256 hash;
  std::int64_t total = 0;
  try {
    for (;;) {
      const auto block = co_await stream.next();
      if (!block) break;
      if (isCurrent && !isCurrent()) throw StateError("file_transfer_cancelled");
      total += static_cast<std::int64_t>(block->size());
      if (total > expectedSize) throw FormatException("file_too_long");
      hash.update(*block);
      if (onProgress) onProgress(total);
    }
    if (total != expectedSize) throw FormatException("file_size_mismatch");
  } catch (...) {
    stream.cancel();
    throw;
  }
  co_return hash.finishHex();
}

}  // namespace tarvo
