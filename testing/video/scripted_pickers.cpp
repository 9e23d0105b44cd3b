#include "testing/video/scripted_pickers.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include <openssl/evp.h>

#include "common/hex.hpp"
#include "tarvo_video_next/files/file_transfer_io.hpp"

namespace tarvo::testing {

namespace {

class MemoryStream : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<const Bytes> content, std::size_t blockSize)
      : content_(std::move(content)), blockSize_(std::max<std::size_t>(blockSize, 1)) {}

  Task<std::optional<std::span<const std::uint8_t>>> next() override {
    if (cancelled_ || at_ >= content_->size()) co_return std::nullopt;
    const auto n = std::min(blockSize_, content_->size() - at_);
    const std::span<const std::uint8_t> block(content_->data() + at_, n);
    at_ += n;
    co_return block;
  }
  void cancel() override { cancelled_ = true; }

 private:
  std::shared_ptr<const Bytes> content_;
  std::size_t blockSize_;
  std::size_t at_ = 0;
  bool cancelled_ = false;
};

// Gives the first `stallAt` bytes, then waits until cancelled (and ends then).
class StallingStream : public ByteStream {
 public:
  StallingStream(std::shared_ptr<const Bytes> content, std::size_t stallAt, std::size_t blockSize)
      : inner_(std::move(content), blockSize), left_(stallAt) {}

  Task<std::optional<std::span<const std::uint8_t>>> next() override {
    if (left_ == 0) {
      const auto released = released_;
      co_await released;
      co_return std::nullopt;
    }
    auto reading = inner_.next();
    auto block = co_await std::move(reading);
    if (block && block->size() > left_) block = block->first(left_);
    left_ -= block ? block->size() : left_;
    co_return block;
  }
  void cancel() override {
    inner_.cancel();
    if (!released_.done()) released_.set();
  }

 private:
  MemoryStream inner_;
  std::size_t left_;
  Completion<void> released_;
};

}  // namespace

Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    const auto v = gen();
    out[i] = static_cast<std::uint8_t>(v);
    out[i + 1] = static_cast<std::uint8_t>(v >> 8);
    out[i + 2] = static_cast<std::uint8_t>(v >> 16);
    out[i + 3] = static_cast<std::uint8_t>(v >> 24);
  }
  for (; i < size; ++i) out[i] = static_cast<std::uint8_t>(gen());
  return out;
}

Bytes readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string sha256Of(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return korvel::common::to_hex(std::span<const std::uint8_t>(digest, length));
}

ByteStreamOpener memoryContent(std::shared_ptr<const Bytes> content, std::size_t blockSize) {
  return [content = std::move(content), blockSize] { return std::make_unique<MemoryStream>(content, blockSize); };
}

ByteStreamOpener changingContent(Bytes first, Bytes later, std::size_t blockSize) {
  auto a = std::make_shared<const Bytes>(std::move(first));
  auto b = std::make_shared<const Bytes>(std::move(later));
  auto opened = std::make_shared<int>(0);
  return [a, b, opened, blockSize]() -> std::unique_ptr<ByteStream> {
    return std::make_unique<MemoryStream>((*opened)++ == 0 ? a : b, blockSize);
  };
}

ByteStreamOpener stallingContent(std::shared_ptr<const Bytes> content, std::size_t stallAt, std::size_t blockSize) {
  auto opened = std::make_shared<int>(0);
  return [content = std::move(content), stallAt, blockSize, opened]() -> std::unique_ptr<ByteStream> {
    if ((*opened)++ == 0) return std::make_unique<MemoryStream>(content, blockSize);
    return std::make_unique<StallingStream>(content, stallAt, blockSize);
  };
}

ByteStreamOpener unreadableContent() {
  return []() -> std::unique_ptr<ByteStream> { throw FileIoException("Cannot open the file", EACCES); };
}

PickedFile pickedBytes(std::string name, Bytes content, std::size_t blockSize, std::optional<std::int64_t> reportedSize) {
  PickedFile file;
  file.name = std::move(name);
  file.size = reportedSize.value_or(static_cast<std::int64_t>(content.size()));
  file.open = memoryContent(std::make_shared<const Bytes>(std::move(content)), blockSize);
  return file;
}

void ScriptedFilePicker::hold() {
  if (!gate_) gate_.emplace();
}

void ScriptedFilePicker::release() {
  if (!gate_) return;
  auto gate = *gate_;
  gate_.reset();
  gate.set();
}

Task<std::optional<PickedFile>> ScriptedFilePicker::pickFile() {
  ++calls_;
  if (gate_) {
    const auto gate = *gate_;
    co_await gate;
  }
  if (script_.empty()) co_return std::nullopt;
  auto answer = std::move(script_.front());
  script_.pop_front();
  co_return answer;
}

void ScriptedFolderPicker::hold() {
  if (!gate_) gate_.emplace();
}

void ScriptedFolderPicker::release() {
  if (!gate_) return;
  auto gate = *gate_;
  gate_.reset();
  gate.set();
}

Task<std::optional<std::string>> ScriptedFolderPicker::pickFolder() {
  ++calls_;
  if (gate_) {
    ++open_;
    const auto gate = *gate_;
    co_await gate;
    --open_;
  }
  if (script_.empty()) co_return std::nullopt;
  auto answer = std::move(script_.front());
  script_.pop_front();
  co_return answer;
}

}  // namespace tarvo::testing
