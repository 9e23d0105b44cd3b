// The file channel beside the raw libraries doing the same work, measured in the same run.
//
// FileTransfer/ChunkAndDigest: 64 MiB cut into 16,384-byte slices, each encoded as a chunk frame, parsed
// back (the payload a view into the frame) and fed to the streaming SHA-256 with its currency test and
// progress; beside one OpenSSL SHA-256 over the same 64 MiB.
//
// FileTransfer/WholeTransfer: a 64 MiB file offered by one channel and received by another over the in-memory
// data channel pair (hash the source, send it in frames with acknowledgements, write the staging file, verify
// it); beside a plain loop with read/write and OpenSSL doing the same file work (hash the source, copy it to a
// staging file, hash the copy).
//
// Each iteration runs ours and the raw work once, alternating which goes first. The benchmark's time is
// ours; the counter `speed` is the raw time over ours (1 = as fast as the raw libraries), `floor` the least
// it may be.

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include "bench/video/paired.hpp"
#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/files/file_transfer_io.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "testing/video/data_channel_pair.hpp"
#include "testing/video/scripted_pickers.hpp"
#include "testing/video/temp_folder.hpp"

namespace {

using namespace tarvo;
using tarvo::testing::Bytes;

constexpr std::size_t kSize = std::size_t{64} << 20;

const Bytes& content() {
  static const Bytes bytes = tarvo::testing::randomBytes(kSize, 42);
  return bytes;
}

void measure(benchmark::State& state, double floor, const std::function<void()>& ours,
             const std::function<void()>& raw) {
  const auto times = tarvo::bench::timePaired(state, ours, raw);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["speed"] = times.ours > 0 ? times.raw / times.ours : 0;
  state.counters["floor"] = floor;
}

std::string rawSha256(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), n);
}

// ---- chunk frames and the streaming digest ----

// The payloads of the content's chunk frames, each frame encoded and parsed as it is read.
class FramedStream : public ByteStream {
 public:
  FramedStream(const Bytes& content, std::string id) : content_(content), id_(std::move(id)) {}
  Task<std::optional<std::span<const std::uint8_t>>> next() override {
    if (at_ >= content_.size()) co_return std::nullopt;
    const auto n = std::min(kFileChunkMaxPayload, content_.size() - at_);
    FileTransferChunk out{id_, static_cast<std::int64_t>(at_), std::span(content_.data() + at_, n)};
    frame_ = out.encode();
    const auto in = FileTransferChunk::parse(frame_);
    at_ += n;
    co_return in.bytes;
  }

 private:
  const Bytes& content_;
  std::string id_;
  Bytes frame_;
  std::size_t at_ = 0;
};

void ChunkAndDigest(benchmark::State& state) {
  const Bytes& bytes = content();
  const std::string id = newTransferId();
  std::string ours;
  std::string raw;
  measure(
      state, 0.8,
      [&] {
        FramedStream stream(bytes, id);
        std::int64_t seen = 0;
        auto task = streamingSha256(stream, static_cast<std::int64_t>(bytes.size()), [] { return true; },
                                    [&](std::int64_t n) { seen = n; });
        task.start();
        ours = task.result();
        benchmark::DoNotOptimize(seen);
      },
      [&] { raw = rawSha256(bytes); });
  if (ours.size() != 64) state.SkipWithError("no digest");
}
BENCHMARK(ChunkAndDigest)->Name("FileTransfer/ChunkAndDigest/64MiB")->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- a whole transfer ----

void rawFileWork(const std::string& source, const std::string& tempRoot) {
  std::vector<std::uint8_t> buffer(kFileBlockSize);
  const auto hashFile = [&](const std::string& path) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
    ::close(fd);
    std::uint8_t digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<const char*>(digest), len);
  };
  const auto before = hashFile(source);
  std::string folder = tempRoot + "/raw-XXXXXX";
  ::mkdtemp(folder.data());
  const std::string copy = folder + "/copy";
  const int in = ::open(source.c_str(), O_RDONLY);
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ssize_t n;
  while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
    if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) break;
  }
  ::close(in);
  ::close(out);
  const auto after = hashFile(copy);
  if (before != after) std::abort();
  std::filesystem::remove_all(folder);
}

void WholeTransfer(benchmark::State& state) {
  tarvo::testing::TempFolder tmp;
  const std::string source = tmp / "source.bin";
  {
    FileWriter w = FileWriter::createNew(source);
    w.write(content());
    w.close();
  }
  const std::string staging = tmp / "staging";
  std::filesystem::create_directory(staging);
  bool ok = true;
  measure(
      state, 0.4,
      [&] {
        VirtualTime time;
        tarvo::testing::DataChannelPair pair(time);
        const auto channel = [&](std::shared_ptr<FilePicker> picker) {
          FileTransferChannel::Dependencies d;
          d.filePicker = std::move(picker);
          d.history = std::make_shared<FileTransferHistoryModel>(
              std::make_shared<SecureFileTransferHistoryStore>(std::make_shared<InMemorySecureStore>()), &time);
          d.clock = &time;
          d.timers = &time;
          d.tempFolder = staging;
          return std::make_unique<FileTransferChannel>(std::move(d));
        };
        auto picker = std::make_shared<tarvo::testing::ScriptedFilePicker>();
        picker->pick(pickedFileAt(source));
        auto sender = channel(picker);
        auto receiver = channel(nullptr);
        sender->bind(pair.a(), true);
        receiver->bind(pair.b(), true);
        auto offering = sender->pickAndSend();
        offering.start();
        time.runDue();
        auto accepting = receiver->acceptIncoming();
        accepting.start();
        time.runDue();
        ok = ok && receiver->phase() == FileTransferPhase::received && sender->phase() == FileTransferPhase::complete;
        receiver->cancel();  // removes the staging folder
      },
      [&] { rawFileWork(source, staging); });
  if (!ok) state.SkipWithError("the transfer did not complete");
}
BENCHMARK(WholeTransfer)->Name("FileTransfer/WholeTransfer/64MiB")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
