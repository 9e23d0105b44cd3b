#include "tarvo_video_next/files/file_transfer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <string_view>

#include "tarvo_video_next/files/file_transfer_io.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/keychain_store.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

namespace {

constexpr std::int64_t kWindowBytes = 262144;
constexpr std::size_t kMaxControlLength = 4096;  // UTF-16 code units
constexpr int kBackpressureAttempts = 200;
constexpr Duration kBackpressurePoll{10};
constexpr Duration kAckTimeout{30000};
constexpr const char* kReceivedFileGone = "接收的文件已不存在，无法保存";
constexpr const char* kChannelGone = "文件通道已断开";
constexpr const char* kControlSendFailed = "文件控制消息发送失败";

// History results of a transfer that has not ended yet: in flight, or verified and waiting to be saved.
constexpr std::array<std::string_view, 5> kOpenResults{"等待接收端确认", "传输中", "等待确认", "接收中",
                                                       "校验完成，待保存"};

struct Changed {};

Json control(const char* type, const std::string& transferId) {
  Json message = Json::object();
  message["type"] = type;
  message["transfer_id"] = transferId;
  return message;
}

std::optional<std::string> transferIdOf(const Json& message) {
  const Json* id = json::find(message, "transfer_id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> integerOf(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

double fraction(std::int64_t done, std::int64_t total) {
  return total <= 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
}

}  // namespace

const char* toString(FileTransferPhase phase) {
  switch (phase) {
    case FileTransferPhase::idle: return "idle";
    case FileTransferPhase::preparing: return "preparing";
    case FileTransferPhase::waitingForApproval: return "waitingForApproval";
    case FileTransferPhase::offerReceived: return "offerReceived";
    case FileTransferPhase::sending: return "sending";
    case FileTransferPhase::receiving: return "receiving";
    case FileTransferPhase::verifying: return "verifying";
    case FileTransferPhase::received: return "received";
    case FileTransferPhase::complete: return "complete";
    case FileTransferPhase::rejected: return "rejected";
    case FileTransferPhase::failed: return "failed";
  }
  return "?";
}

std::string formatTransferSize(std::int64_t bytes) {
  bytes = std::max<std::int64_t>(bytes, 0);
  if (bytes < 1048576) return std::to_string((bytes * 2 + 1024) / 2048) + " KiB";
  const std::int64_t tenths = (bytes * 20 + 1048576) / 2097152;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

std::string transferSizeText(std::int64_t bytes) {
  bytes = std::max<std::int64_t>(bytes, 0);
  if (bytes < 1048576) return std::to_string((bytes + 1023) / 1024) + " KiB";
  char text[48];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

std::optional<std::string> closingResultAtExit(const std::string& result) {
  if (result == "校验完成，待保存") return std::string("已取消");
  if (std::find(kOpenResults.begin(), kOpenResults.end(), result) != kOpenResults.end()) {
    return std::string("失败：") + kChannelGone;
  }
  return std::nullopt;
}

PickedFile pickedFileAt(const std::string& path) {
  PickedFile file;
  const auto slash = path.rfind('/');
  file.name = slash == std::string::npos ? path : path.substr(slash + 1);
  file.size = fileLength(path).value_or(0);
  file.path = path;
  return file;
}

struct FileTransferChannel::Impl {
  struct Inbound {
    DataChannelMessage message;
    std::uint64_t epoch;
    std::uint64_t bindId;
  };
  struct AckWaiter {
    std::int64_t offset;
    Completion<void> done;
  };

  std::shared_ptr<FilePicker> filePicker;
  std::shared_ptr<FolderPicker> folderPicker;
  std::unique_ptr<SystemClock> ownClock;
  std::unique_ptr<TimerSource> ownTimers;
  const Clock* clock = nullptr;
  TimerSource* timers = nullptr;
  std::string tempFolder;
  std::shared_ptr<FileTransferHistoryModel> history;
  Subscription historyChanges;

  std::shared_ptr<DataChannel> channel;
  std::uint64_t bindId = 0;
  bool allowed = false;
  FileTransferPhase phase = FileTransferPhase::idle;
  std::string statusText;
  double progress = 0;
  std::optional<FileTransferOffer> outgoing;
  std::optional<FileTransferOffer> incoming;
  ByteStreamOpener sourceOpener;
  std::optional<std::string> stagingFolder;
  HeldLock stagingLock;  // marks the staging folder as in use while it lives
  std::optional<std::string> stagingFile;
  FileWriter stagingHandle;
  std::optional<std::string> receivedFile;
  std::int64_t sentBytes = 0;
  std::int64_t ackedBytes = 0;
  std::int64_t receivedBytes = 0;
  std::int64_t lastAckedBytes = 0;
  std::map<std::uint64_t, AckWaiter> ackWaiters;
  std::uint64_t nextWaiterId = 0;
  // The transfer whose "file_end" went out after all its bytes: only then does "file_done" count.
  std::optional<std::string> endSentFor;
  std::uint64_t lastBufferedAmount = 0;
  Epoch epoch;
  std::deque<Inbound> inbox;
  bool pumping = false;
  bool ended = false;  // the app is quitting: no channel is taken any more

  Broadcast<Changed> changed;
  TaskSet tasks;  // last: its frames go first

  ~Impl() {
    tasks.clear();
    if (channel) {
      channel->setStateHandler({});
      channel->setMessageHandler({});
    }
    removeStaging();
  }

  void notify() { changed.publish(Changed{}); }

  bool isAvailable() const { return allowed && channel && channel->state() == DataChannelState::open; }

  bool busy() const {
    switch (phase) {
      case FileTransferPhase::preparing:
      case FileTransferPhase::waitingForApproval:
      case FileTransferPhase::offerReceived:
      case FileTransferPhase::sending:
      case FileTransferPhase::receiving:
      case FileTransferPhase::verifying:
        return true;
      default:
        return false;
    }
  }

  bool isCurrentOutgoing(const FileTransferOffer& offer) const {
    return outgoing && outgoing->transferId == offer.transferId;
  }

  // A verified file waits to be saved. It outlives the session that carried it: only a save, a cancel or a
  // new transfer lets it go.
  bool verifiedFileWaits() const { return phase == FileTransferPhase::received && receivedFile.has_value(); }

  // The verified file this save started for still waits.
  bool stillWaiting(const FileTransferOffer& offer, const std::string& staged) const {
    return verifiedFileWaits() && incoming == offer && receivedFile == staged;
  }

  void record(const FileTransferOffer& offer, FileTransferDirection direction, std::string result) {
    history->record(offer.transferId, offer.name, offer.size, direction, std::move(result));
  }

  // The transfer's history entry says it has not ended yet.
  bool entryOpen(const std::string& transferId) const {
    for (const auto& entry : history->entries()) {
      if (entry.transferId != transferId) continue;
      return std::find(kOpenResults.begin(), kOpenResults.end(), entry.result) != kOpenResults.end();
    }
    return false;
  }

  // A pick that has made no offer yet while a verified file waits: the file stays as it was, whatever becomes
  // of the pick.
  bool pickOverWaitingFile() const {
    return phase == FileTransferPhase::preparing && !outgoing && incoming && receivedFile;
  }

  void resumeWaitingFile(std::string status) {
    phase = FileTransferPhase::received;
    progress = 1;
    statusText = std::move(status);
  }

  // ---- binding ----

  void bind(std::shared_ptr<DataChannel> given, bool allow) {
    if (ended) {
      if (given) given->close();
      return;
    }
    unbind();
    allowed = allow;
    if (given && allow && given->label() == kFileChannelLabel) {
      channel = std::move(given);
      const auto id = ++bindId;
      channel->setStateHandler([this, id](DataChannelState state) { onState(id, state); });
      channel->setMessageHandler([this, id](DataChannelMessage message) { onMessage(id, std::move(message)); });
      if (!verifiedFileWaits()) {
        phase = FileTransferPhase::idle;
        statusText = "文件通道已就绪";
      }
    } else {
      if (given) given->close();
      if (!verifiedFileWaits()) {
        phase = FileTransferPhase::failed;
        statusText = "本次会话未授权文件传输";
      }
    }
    notify();
  }

  // Lets go of the data channel: its handlers, and whatever it still delivers.
  void detachChannel() {
    if (channel) {
      channel->setStateHandler({});
      channel->setMessageHandler({});
    }
    channel.reset();
    ++bindId;
    allowed = false;
  }

  void unbind() {
    epoch.bump();
    detachChannel();
    if (verifiedFileWaits() || pickOverWaitingFile()) {
      resumeWaitingFile("文件已校验，等待保存");
    } else {
      clearTransfer(std::string("失败：") + kChannelGone);
      phase = FileTransferPhase::idle;
      statusText.clear();
    }
    notify();
  }

  void onState(std::uint64_t id, DataChannelState state) {
    if (id != bindId) return;
    if (state == DataChannelState::closed && (verifiedFileWaits() || pickOverWaitingFile())) {
      if (pickOverWaitingFile()) epoch.bump();  // the pick ends with its channel
      resumeWaitingFile("文件已校验，等待保存");
      notify();
    } else if (state == DataChannelState::closed) {
      fail(kChannelGone);
    } else {
      notify();
    }
  }

  // ---- control messages, clearing, failing ----

  // Sends when the channel is bound and open. A failed send abandons the transfer; false then, and when
  // nothing could be sent.
  bool sendControl(const Json& message) {
    if (!channel || channel->state() != DataChannelState::open) return false;
    const auto sentOn = channel;
    try {
      sentOn->sendText(dumpJson(message));
      return true;
    } catch (const std::exception&) {
      if (channel == sentOn && verifiedFileWaits()) {
        // "file_done" or "file_busy" lost as the session ends: the verified file stays to be saved.
        notify();
      } else if (channel == sentOn) {
        epoch.bump();
        clearTransfer(std::string("失败：") + kControlSendFailed);
        phase = FileTransferPhase::failed;
        statusText = kControlSendFailed;
        notify();
      }
      return false;
    }
  }

  void removeStaging() {
    auto handle = std::move(stagingHandle);
    const auto folder = std::exchange(stagingFolder, std::nullopt);
    auto lock = std::move(stagingLock);
    stagingFile.reset();
    try {
      handle.close();
    } catch (const std::exception&) {
    }
    if (folder) removeTree(*folder);
    lock.release();  // only once the folder is gone
  }

  // Drops the transfer. A history entry of it that still says it is under way, or that its file waits, ends
  // with `closing`.
  void clearTransfer(const std::string& closing) {
    for (const auto& [offer, direction] : {std::make_pair(outgoing, FileTransferDirection::sent),
                                           std::make_pair(incoming, FileTransferDirection::received)}) {
      if (offer && entryOpen(offer->transferId)) record(*offer, direction, closing);
    }
    incoming.reset();
    receivedFile.reset();
    outgoing.reset();
    sourceOpener = nullptr;
    endSentFor.reset();
    auto waiters = std::exchange(ackWaiters, {});
    sentBytes = ackedBytes = receivedBytes = lastAckedBytes = 0;
    progress = 0;
    removeStaging();
    for (auto& [id, waiter] : waiters) waiter.done.fail(std::make_exception_ptr(StateError("cancelled")));
  }

  // The current offer (outgoing first) and its direction.
  std::optional<std::pair<FileTransferOffer, FileTransferDirection>> currentOffer() const {
    if (outgoing) return std::make_pair(*outgoing, FileTransferDirection::sent);
    if (incoming) return std::make_pair(*incoming, FileTransferDirection::received);
    return std::nullopt;
  }

  void fail(const std::string& reason) {
    if (pickOverWaitingFile()) {
      // The pick failed before it offered anything; the waiting file is not part of it.
      epoch.bump();
      resumeWaitingFile(reason);
      notify();
      return;
    }
    if (const auto current = currentOffer()) {
      sendControl(control("file_cancel", current->first.transferId));
      record(current->first, current->second, "失败：" + reason);
    }
    epoch.bump();
    clearTransfer("失败：" + reason);
    phase = FileTransferPhase::failed;
    statusText = reason;
    notify();
  }

  void cancel() {
    epoch.bump();
    if (const auto current = currentOffer()) {
      record(current->first, current->second, "已取消");
      sendControl(control("file_cancel", current->first.transferId));
    }
    clearTransfer("已取消");
    phase = FileTransferPhase::idle;
    statusText = "传输已取消";
    notify();
  }

  // The app quits. The channel ends as its data channel closing would end it, except that a verified file that
  // waits cannot outlive the app: it is let go, as a cancel would.
  Task<void> shutdown() {
    ended = true;
    epoch.bump();
    for (const auto& [offer, direction] : {std::make_pair(outgoing, FileTransferDirection::sent),
                                           std::make_pair(incoming, FileTransferDirection::received)}) {
      if (!offer) continue;
      const auto shown = entryResult(offer->transferId);
      if (auto result = shown ? closingResultAtExit(*shown) : std::nullopt) record(*offer, direction, std::move(*result));
    }
    // The peer hears of a transfer it still takes part in; a verified file is already done for it.
    if (outgoing) {
      sendControl(control("file_cancel", outgoing->transferId));
    } else if (incoming && !receivedFile) {
      sendControl(control("file_cancel", incoming->transferId));
    }
    detachChannel();
    inbox.clear();
    clearTransfer(std::string("失败：") + kChannelGone);
    phase = FileTransferPhase::idle;
    statusText.clear();
    notify();
    auto stored = history->flush();
    co_await std::move(stored);
  }

  // The result the transfer's history entry reads, when it has one.
  std::optional<std::string> entryResult(const std::string& transferId) const {
    for (const auto& entry : history->entries()) {
      if (entry.transferId == transferId) return entry.result;
    }
    return std::nullopt;
  }

  // ---- inbound messages, in arrival order ----

  void onMessage(std::uint64_t id, DataChannelMessage message) {
    if (id != bindId) return;
    inbox.push_back(Inbound{std::move(message), epoch.value(), id});
    if (!pumping) tasks.start(pump());
  }

  Task<void> pump() {
    pumping = true;
    while (!inbox.empty()) {
      Inbound item = std::move(inbox.front());
      inbox.pop_front();
      if (item.bindId != bindId || !channel || !allowed || item.epoch != epoch.value()) continue;
      bool failed = false;
      try {
        auto step = process(std::move(item.message));
        co_await std::move(step);
      } catch (...) {
        failed = true;
      }
      if (failed && item.bindId == bindId && channel && item.epoch == epoch.value()) fail("文件数据处理失败");
    }
    pumping = false;
  }

  Task<void> process(DataChannelMessage message) {
    if (message.binary) {
      if (phase == FileTransferPhase::receiving) receiveChunk(message.bytes);
      co_return;
    }
    if (message.text.size() > kMaxControlLength && text::utf16Units(message.text) > kMaxControlLength) co_return;
    Json parsed;
    try {
      parsed = parseJson(message.text);
    } catch (const FormatException&) {
      co_return;
    }
    if (!parsed.is_object()) co_return;
    const Json* typeField = json::find(parsed, "type");
    if (!typeField || !typeField->is_string()) co_return;
    const std::string type = typeField->get<std::string>();
    const auto id = transferIdOf(parsed);
    const bool forOutgoing = id && outgoing && *id == outgoing->transferId;

    if (type == "file_offer") {
      receiveOffer(parsed);
    } else if (type == "file_accept") {
      if (phase == FileTransferPhase::waitingForApproval && forOutgoing) {
        record(*outgoing, FileTransferDirection::sent, "传输中");
        tasks.start(transmit());
      }
    } else if (type == "file_reject") {
      if (forOutgoing) {
        record(*outgoing, FileTransferDirection::sent, "对方已拒绝");
        clearTransfer("已取消");
        phase = FileTransferPhase::rejected;
        statusText = "对方拒绝接收";
        notify();
      }
    } else if (type == "file_done") {
      // Only the confirmation of a file that went out whole counts.
      if (forOutgoing && phase == FileTransferPhase::sending && endSentFor == outgoing->transferId) {
        record(*outgoing, FileTransferDirection::sent, "已送达");
        clearTransfer("已取消");
        phase = FileTransferPhase::complete;
        progress = 1;
        statusText = "文件已安全送达";
        notify();
      }
    } else if (type == "file_window_ack") {
      const auto next = integerOf(json::find(parsed, "next_offset"));
      if (forOutgoing && next && *next >= ackedBytes && *next <= sentBytes && *next <= outgoing->size) {
        acknowledge(*next);
      }
    } else if (type == "file_end") {
      if (phase == FileTransferPhase::receiving && id && incoming && *id == incoming->transferId) {
        auto finish = finishIncoming();
        co_await std::move(finish);
      }
    } else if (type == "file_cancel") {
      const auto current = currentOffer();
      if (id && current && *id == current->first.transferId) {
        record(current->first, current->second, "对方已取消");
        epoch.bump();
        clearTransfer("对方已取消");
        phase = FileTransferPhase::idle;
        statusText = "对方已取消传输";
        notify();
      }
    } else if (type == "file_busy") {
      if (forOutgoing) fail("对方正在处理另一个文件");
    }
  }

  void acknowledge(std::int64_t next) {
    ackedBytes = next;
    std::vector<Completion<void>> ready;
    for (auto it = ackWaiters.begin(); it != ackWaiters.end();) {
      if (it->second.offset <= next) {
        ready.push_back(it->second.done);
        it = ackWaiters.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& waiter : ready) waiter.set();
    notify();
  }

  // ---- sending ----

  Task<void> pickAndSend() {
    if (!isAvailable() || busy()) co_return;
    epoch.bump();
    const auto token = epoch.token();
    // A verified file that waits to be saved is taken over only by an offer: a cancelled pick leaves it as it
    // was, status included.
    std::string waitingStatus = statusText;
    phase = FileTransferPhase::preparing;
    progress = 0;
    statusText = "选择文件…";
    notify();
    try {
      std::optional<PickedFile> picked;
      if (filePicker) {
        auto pick = filePicker->pickFile();
        picked = co_await std::move(pick);
      }
      if (!token.current()) co_return;
      if (!picked && pickOverWaitingFile()) {
        resumeWaitingFile(std::move(waitingStatus));
        notify();
        co_return;
      }
      if (!picked) {
        clearTransfer("已取消");
        phase = FileTransferPhase::idle;
        statusText = isAvailable() ? "文件通道已就绪" : "";
        notify();
        co_return;
      }
      if (!isSafeTransferName(picked->name)) {
        fail("文件名无效");
        co_return;
      }
      const std::int64_t size = picked->size >= 1 ? picked->size : fileLength(picked->path).value_or(0);
      if (!token.current()) co_return;
      if (size > kFileTransferMaxSize) {
        fail("文件超过 1 GiB 上限");
        co_return;
      }
      ByteStreamOpener opener = picked->open;
      if (!opener) {
        opener = [path = picked->path] { return openFileStream(path); };
      }
      auto prepare = prepareOffer(picked->name, size, std::move(opener), token);
      co_await std::move(prepare);
    } catch (...) {
      if (token.current()) fail("无法读取所选文件");
    }
  }

  Task<void> prepareOffer(std::string name, std::int64_t size, ByteStreamOpener opener, Epoch::Token token) {
    if (!isAvailable() || (busy() && phase != FileTransferPhase::preparing) || !token.current()) co_return;
    if (!isSafeTransferName(name)) {
      fail("文件名无效");
      co_return;
    }
    if (size < 0 || size > kFileTransferMaxSize) {
      fail("文件超过 1 GiB 上限");
      co_return;
    }
    phase = FileTransferPhase::preparing;
    statusText = "正在校验文件…";
    progress = 0;
    notify();
    const auto boundChannel = channel;
    std::string digest;
    try {
      auto stream = opener();
      auto isCurrent = [token] { return token.current(); };
      auto onProgress = [this, token, size](std::int64_t hashed) {
        if (!token.current() || phase != FileTransferPhase::preparing) return;
        progress = fraction(hashed, size);
        statusText = "正在校验文件：" + formatTransferSize(hashed) + " / " + formatTransferSize(size);
        notify();
      };
      auto hashing = streamingSha256(*stream, size, std::move(isCurrent), std::move(onProgress));
      digest = co_await std::move(hashing);
    } catch (...) {
      if (token.current()) throw;
      co_return;
    }
    if (!isAvailable() || channel != boundChannel || !token.current() || phase != FileTransferPhase::preparing) {
      co_return;
    }
    FileTransferOffer offer;
    offer.transferId = newTransferId();
    offer.name = name;
    offer.size = size;
    offer.sha256 = digest;
    if (incoming && receivedFile) {
      // The new transfer takes the place of the verified file that waited: it can no longer be saved.
      record(*incoming, FileTransferDirection::received, "已取消");
    }
    outgoing = offer;
    record(offer, FileTransferDirection::sent, "等待接收端确认");
    sourceOpener = std::move(opener);
    sentBytes = ackedBytes = 0;
    progress = 0;
    phase = FileTransferPhase::waitingForApproval;
    statusText = "等待接收端确认：" + name;
    sendControl(offer.toJson());
    notify();
  }

  // Sending may go on only while the channel is usable and the offer is still this one.
  bool maySend(const FileTransferOffer& offer) const {
    return allowed && channel && channel->state() == DataChannelState::open && isCurrentOutgoing(offer);
  }

  Task<void> transmit() {
    if (!channel || !outgoing || !sourceOpener || !isAvailable()) co_return;
    const FileTransferOffer offer = *outgoing;
    phase = FileTransferPhase::sending;
    statusText = "正在发送：" + offer.name;
    progress = offer.size == 0 ? 1 : 0;
    notify();
    std::unique_ptr<ByteStream> stream;
    try {
      stream = sourceOpener();
      for (;;) {
        auto read = stream->next();
        const auto block = co_await std::move(read);
        if (!block) break;
        std::span<const std::uint8_t> rest = *block;
        while (!rest.empty()) {
          const auto slice = rest.first(std::min(rest.size(), kFileChunkMaxPayload));
          rest = rest.subspan(slice.size());
          if (!maySend(offer)) {
            stream->cancel();
            co_return;
          }
          if (sentBytes == offer.size) throw FormatException("file_stream_too_long");
          auto drained = waitForBackpressure();
          co_await std::move(drained);
          if (!maySend(offer)) {
            stream->cancel();
            co_return;
          }
          if (sentBytes + static_cast<std::int64_t>(slice.size()) > offer.size) {
            throw FormatException("file_stream_too_long");
          }
          FileTransferChunk chunk;
          chunk.transferId = offer.transferId;
          chunk.offset = sentBytes;
          chunk.bytes = slice;
          channel->sendBinary(chunk.encode());
          sentBytes += static_cast<std::int64_t>(slice.size());
          progress = fraction(sentBytes, offer.size);
          statusText = "正在发送：" + formatTransferSize(sentBytes) + " / " + formatTransferSize(offer.size);
          notify();
          if (sentBytes - ackedBytes >= kWindowBytes) {
            auto acked = waitForAck(sentBytes, offer);
            co_await std::move(acked);
          }
        }
      }
      if (sentBytes != offer.size) throw FormatException("file_stream_size_mismatch");
      if (sendControl(control("file_end", offer.transferId)) && isCurrentOutgoing(offer)) {
        endSentFor = offer.transferId;
      }
      if (isCurrentOutgoing(offer)) statusText = "等待接收端校验…";
      notify();
    } catch (...) {
      if (stream) stream->cancel();
      if (isCurrentOutgoing(offer)) fail("文件发送中断");
    }
  }

  Task<void> waitForBackpressure() {
    for (int attempt = 0; attempt < kBackpressureAttempts; ++attempt) {
      if (!allowed || !channel || channel->state() != DataChannelState::open) {
        throw StateError("file_channel_closed");
      }
      try {
        lastBufferedAmount = channel->bufferedAmount();
      } catch (const std::exception&) {
        // keep the last amount the channel reported
      }
      if (lastBufferedAmount < static_cast<std::uint64_t>(kWindowBytes)) co_return;
      co_await sleepFor(*timers, kBackpressurePoll);
    }
    throw StateError("file_channel_backpressure_timeout");
  }

  Task<void> waitForAck(std::int64_t offset, FileTransferOffer offer) {
    if (ackedBytes >= offset) co_return;
    const auto id = ++nextWaiterId;
    Completion<void> done;
    ackWaiters.emplace(id, AckWaiter{offset, done});
    std::exception_ptr error;
    {
      TimerGuard guard(*timers, timers->singleShot(kAckTimeout, [done]() mutable {
        done.fail(std::make_exception_ptr(TimeoutException("file_window_ack", kAckTimeout)));
      }));
      try {
        co_await done;
      } catch (...) {
        error = std::current_exception();
      }
    }
    ackWaiters.erase(id);
    if (error) std::rethrow_exception(error);
    if (!isCurrentOutgoing(offer) || !isAvailable()) throw StateError("file_transfer_cancelled");
  }

  // ---- receiving ----

  void receiveOffer(const Json& message) {
    FileTransferOffer offer;
    try {
      offer = FileTransferOffer::parse(message);
    } catch (const FormatException&) {
      return;
    }
    if (busy() || incoming || outgoing) {
      sendControl(control("file_busy", offer.transferId));
      return;
    }
    clearTransfer("已取消");
    incoming = offer;
    phase = FileTransferPhase::offerReceived;
    progress = 0;
    statusText = "对方想发送文件：" + offer.name;
    record(offer, FileTransferDirection::received, "等待确认");
    notify();
  }

  Task<void> acceptIncoming() {
    if (!isAvailable() || !incoming || phase != FileTransferPhase::offerReceived) co_return;
    epoch.bump();
    const auto token = epoch.token();
    const FileTransferOffer offer = *incoming;
    receivedBytes = lastAckedBytes = 0;
    phase = FileTransferPhase::preparing;
    statusText = "正在准备安全接收位置…";
    notify();
    try {
      auto staging = makeStagingFolder(tempFolder);
      const std::string folder = staging.path;
      const std::string file = folder + "/" + offer.name;
      FileWriter handle;
      try {
        handle = FileWriter::replace(file);
      } catch (...) {
        removeTree(folder);
        throw;
      }
      if (!token.current() || incoming != offer || phase != FileTransferPhase::preparing) {
        try {
          handle.close();
        } catch (const std::exception&) {
        }
        removeTree(folder);
        co_return;
      }
      stagingFolder = folder;
      stagingLock = std::move(staging.lock);
      stagingFile = file;
      stagingHandle = std::move(handle);
      progress = offer.size == 0 ? 1 : 0;
      phase = FileTransferPhase::receiving;
      statusText = "正在接收：" + offer.name;
      record(offer, FileTransferDirection::received, "接收中");
      sendControl(control("file_accept", offer.transferId));
      notify();
    } catch (...) {
      if (token.current()) fail("无法准备文件接收空间");
    }
  }

  void rejectIncoming() {
    if (!incoming || phase != FileTransferPhase::offerReceived) return;
    const FileTransferOffer offer = *incoming;
    sendControl(control("file_reject", offer.transferId));
    record(offer, FileTransferDirection::received, "已拒绝");
    clearTransfer("已拒绝");
    phase = FileTransferPhase::rejected;
    statusText = "已拒绝文件";
    notify();
  }

  void receiveChunk(const std::vector<std::uint8_t>& frame) {
    FileTransferChunk chunk;
    try {
      chunk = FileTransferChunk::parse(frame);
    } catch (const FormatException&) {
      fail("收到损坏的文件数据");
      return;
    }
    const auto length = static_cast<std::int64_t>(chunk.bytes.size());
    if (!incoming || !stagingHandle.isOpen() || chunk.transferId != incoming->transferId ||
        chunk.offset != receivedBytes || receivedBytes + length > incoming->size) {
      fail("文件数据顺序或长度无效");
      return;
    }
    stagingHandle.write(chunk.bytes);
    receivedBytes += length;
    progress = fraction(receivedBytes, incoming->size);
    statusText = "正在接收：" + formatTransferSize(receivedBytes) + " / " + formatTransferSize(incoming->size);
    if (receivedBytes - lastAckedBytes < kWindowBytes) {
      notify();
      return;
    }
    stagingHandle.flush();
    lastAckedBytes = receivedBytes;
    Json ack = control("file_window_ack", incoming->transferId);
    ack["next_offset"] = receivedBytes;
    sendControl(ack);
    notify();
  }

  Task<void> finishIncoming() {
    if (receivedBytes != incoming->size) {
      fail("文件提前结束，已丢弃");
      co_return;
    }
    if (!stagingHandle.isOpen() || !stagingFile) co_return;
    const FileTransferOffer offer = *incoming;
    const std::string file = *stagingFile;
    const auto token = epoch.token();
    phase = FileTransferPhase::verifying;
    statusText = "正在校验：" + offer.name;
    notify();
    try {
      stagingHandle.flush();
      stagingHandle.close();
    } catch (const std::exception&) {
      if (token.current()) fail("无法完成文件写入");
      co_return;
    }
    std::string digest;
    try {
      auto stream = openFileStream(file);
      auto isCurrent = [token] { return token.current(); };
      auto hashing = streamingSha256(*stream, offer.size, std::move(isCurrent));
      digest = co_await std::move(hashing);
    } catch (...) {
      if (token.current()) throw;
      co_return;
    }
    if (phase != FileTransferPhase::verifying || incoming != offer || !token.current()) co_return;
    if (fileLength(file) == offer.size && digest == offer.sha256) {
      receivedFile = file;
      progress = 1;
      phase = FileTransferPhase::received;
      statusText = "接收完成，校验通过";
      record(offer, FileTransferDirection::received, "校验完成，待保存");
      sendControl(control("file_done", offer.transferId));
      notify();
    } else {
      fail("文件校验失败，已丢弃");
    }
  }

  Task<void> saveReceived() {
    if (!verifiedFileWaits() || !incoming) co_return;
    const FileTransferOffer offer = *incoming;
    const std::string staged = *receivedFile;
    std::optional<std::string> created;
    bool saved = false;
    try {
      std::optional<std::string> folder;
      if (folderPicker) {
        auto pick = folderPicker->pickFolder();
        folder = co_await std::move(pick);
      }
      // A session that ended meanwhile changes nothing; a cancel or a new transfer took the file.
      if (!stillWaiting(offer, staged)) {
        if (folder && !busy() && !incoming && !outgoing) {
          statusText = kReceivedFileGone;
          notify();
        }
        co_return;
      }
      if (!folder) {
        statusText = "文件已校验，等待保存";
        notify();
        co_return;
      }
      if (fileLength(staged) != offer.size) {
        // Removed from the staging folder behind our back: nothing left to save, and no retry can help.
        record(offer, FileTransferDirection::received, std::string("失败：") + kReceivedFileGone);
        clearTransfer(std::string("失败：") + kReceivedFileGone);
        phase = FileTransferPhase::failed;
        statusText = kReceivedFileGone;
        notify();
        co_return;
      }
      auto destination = createFreeFile(*folder, offer.name);
      created = destination.path;
      copyFileInto(staged, destination.writer);
      destination.writer.close();
      saved = true;
      phase = FileTransferPhase::complete;
      statusText = "已保存：" + destination.path;
      record(offer, FileTransferDirection::received, "已保存");
      removeStaging();
      receivedFile.reset();
      incoming.reset();
    } catch (...) {
      if (created && !saved) removeTree(*created);
      if (!stillWaiting(offer, staged)) co_return;
      statusText = "保存失败，请重试";
    }
    notify();
  }
};

// ---- the public face ----

FileTransferChannel::FileTransferChannel(Dependencies d) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.filePicker = std::move(d.filePicker);
  m.folderPicker = std::move(d.folderPicker);
  if (d.clock) {
    m.clock = d.clock;
  } else {
    m.ownClock = std::make_unique<SystemClock>();
    m.clock = m.ownClock.get();
  }
  if (d.timers) {
    m.timers = d.timers;
  } else {
    m.ownTimers = std::make_unique<QtTimerSource>();
    m.timers = m.ownTimers.get();
  }
  m.tempFolder = d.tempFolder.empty() ? systemTempFolder() : d.tempFolder;
  if (d.history) {
    m.history = std::move(d.history);
  } else {
    auto store = d.secureStore ? std::move(d.secureStore) : std::make_shared<KeychainSecureStore>(kAppKeychainService);
    m.history = FileTransferHistoryModel::shared(std::move(store), kFileTransferHistoryKey, d.clock);
  }
  m.historyChanges = m.history->listen([&m] { m.notify(); });
}

FileTransferChannel::~FileTransferChannel() = default;

void FileTransferChannel::bind(std::shared_ptr<DataChannel> channel, bool allowed) {
  impl_->bind(std::move(channel), allowed);
}

void FileTransferChannel::unbind() { impl_->unbind(); }

Task<void> FileTransferChannel::pickAndSend() {
  const auto done = impl_->tasks.run(impl_->pickAndSend());
  co_await done;
}

void FileTransferChannel::cancel() { impl_->cancel(); }

Task<void> FileTransferChannel::acceptIncoming() {
  const auto done = impl_->tasks.run(impl_->acceptIncoming());
  co_await done;
}

void FileTransferChannel::rejectIncoming() { impl_->rejectIncoming(); }

Task<void> FileTransferChannel::saveReceived() {
  const auto done = impl_->tasks.run(impl_->saveReceived());
  co_await done;
}

Task<void> FileTransferChannel::shutdown() {
  const auto done = impl_->tasks.run(impl_->shutdown());
  co_await done;
}

Task<void> FileTransferChannel::clearHistory() {
  auto clearing = impl_->history->clear();
  co_await std::move(clearing);
}

FileTransferPhase FileTransferChannel::phase() const { return impl_->phase; }
const std::string& FileTransferChannel::statusText() const { return impl_->statusText; }
double FileTransferChannel::progress() const { return impl_->progress; }
const std::optional<FileTransferOffer>& FileTransferChannel::incomingOffer() const { return impl_->incoming; }
const std::optional<FileTransferOffer>& FileTransferChannel::outgoingOffer() const { return impl_->outgoing; }
const std::optional<std::string>& FileTransferChannel::receivedFile() const { return impl_->receivedFile; }
const std::optional<std::string>& FileTransferChannel::stagingFolder() const { return impl_->stagingFolder; }
std::vector<FileTransferHistoryEntry> FileTransferChannel::history() const { return impl_->history->entries(); }
const std::shared_ptr<FileTransferHistoryModel>& FileTransferChannel::historyModel() const { return impl_->history; }
bool FileTransferChannel::isAvailable() const { return impl_->isAvailable(); }
bool FileTransferChannel::busy() const { return impl_->busy(); }

Subscription FileTransferChannel::listen(std::function<void()> listener) {
  return impl_->changed.listen([fn = std::move(listener)](const Changed&) { fn(); });
}

}  // namespace tarvo
