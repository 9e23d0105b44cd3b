#include "tarvo_video_next/files/file_transfer_history.hpp"

#include <map>
#include <set>
#include <utility>

#include "tarvo_video_next/files/file_transfer_protocol.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"
#include "tarvo_video_next/foundation/serial_chain.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

namespace tarvo {

const char* toString(FileTransferDirection direction) {
  return direction == FileTransferDirection::sent ? "sent" : "received";
}

// ---- entries ----

std::optional<FileTransferHistoryEntry> FileTransferHistoryEntry::fromJson(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const Json* id = json::find(element, "transfer_id");
  const Json* name = json::find(element, "name");
  const Json* size = json::find(element, "size");
  const Json* direction = json::find(element, "direction");
  const Json* result = json::find(element, "result");
  const Json* updated = json::find(element, "updated_at");
  if (!id || !id->is_string() || !isTransferId(id->get_ref<const std::string&>())) return std::nullopt;
  if (!name || !name->is_string() || !result || !result->is_string()) return std::nullopt;
  if (!size || !size->is_number_integer()) return std::nullopt;
  std::int64_t bytes = 0;
  if (size->is_number_unsigned()) {
    if (size->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    bytes = static_cast<std::int64_t>(size->get<std::uint64_t>());
  } else {
    bytes = size->get<std::int64_t>();
    if (bytes < 0) return std::nullopt;
  }
  if (!direction || !direction->is_string()) return std::nullopt;
  const auto& dir = direction->get_ref<const std::string&>();
  if (dir != "sent" && dir != "received") return std::nullopt;
  if (!updated || !updated->is_string()) return std::nullopt;
  const auto at = parseIsoTime(updated->get_ref<const std::string&>());
  if (!at) return std::nullopt;
  FileTransferHistoryEntry entry;
  entry.transferId = id->get<std::string>();
  entry.name = name->get<std::string>();
  entry.size = bytes;
  entry.direction = dir == "sent" ? FileTransferDirection::sent : FileTransferDirection::received;
  entry.result = result->get<std::string>();
  entry.updatedAt = *at;
  return entry;
}

Json FileTransferHistoryEntry::toJson() const {
  Json j = Json::object();
  j["transfer_id"] = transferId;
  j["name"] = name;
  j["size"] = size;
  j["direction"] = toString(direction);
  j["result"] = result;
  j["updated_at"] = formatIsoUtc(updatedAt);
  return j;
}

std::vector<FileTransferHistoryEntry> decodeFileTransferHistory(std::string_view stored) {
  std::vector<FileTransferHistoryEntry> entries;
  if (stored.empty()) return entries;
  Json list;
  try {
    list = parseJson(stored);
  } catch (const FormatException&) {
    return entries;
  }
  if (!list.is_array()) return entries;
  for (const auto& element : list) {
    if (entries.size() == kFileTransferHistoryLimit) break;
    if (auto entry = FileTransferHistoryEntry::fromJson(element)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string encodeFileTransferHistory(const std::vector<FileTransferHistoryEntry>& entries) {
  Json list = Json::array();
  for (std::size_t i = 0; i < entries.size() && i < kFileTransferHistoryLimit; ++i) list.push_back(entries[i].toJson());
  return dumpJson(list);
}

// ---- store ----

SecureFileTransferHistoryStore::SecureFileTransferHistoryStore(std::shared_ptr<SecureStore> store, std::string key)
    : store_(std::move(store)), key_(std::move(key)) {}

Task<std::vector<FileTransferHistoryEntry>> SecureFileTransferHistoryStore::load() {
  const auto stored = co_await store_->read(key_);
  if (!stored) co_return std::vector<FileTransferHistoryEntry>{};
  co_return decodeFileTransferHistory(*stored);
}

Task<void> SecureFileTransferHistoryStore::save(std::vector<FileTransferHistoryEntry> entries) {
  co_await store_->write(key_, encodeFileTransferHistory(entries));
}

// ---- the shared model ----

namespace {
struct HistoryChanged {};
}  // namespace

struct FileTransferHistoryModel::Impl {
  std::shared_ptr<FileTransferHistoryStore> store;
  SystemClock systemClock;
  const Clock* clock = nullptr;
  std::vector<FileTransferHistoryEntry> entries;
  std::uint64_t revision = 0;
  bool restoring = true;
  bool clearedWhileRestoring = false;
  std::function<std::optional<std::string>(const FileTransferHistoryEntry&)> closeOnRestore;
  SerialChain saves;
  Broadcast<HistoryChanged> changed;
  TaskSet tasks;  // last: its frames go first

  void notify() { changed.publish(HistoryChanged{}); }

  // The restore takes the save chain's first turn: nothing is written over the stored list before it has been
  // read, and the saves of records made meanwhile store it together with them.
  Task<void> restore() {
    try {
      co_await saves.run([this] { return restoreNow(); });
    } catch (...) {
      restoring = false;  // nothing restored; the records made meanwhile are saved as they are
      closeOnRestore = {};
    }
  }

  Task<void> restoreNow() {
    auto loaded = co_await store->load();
    restoring = false;
    const auto closing = std::exchange(closeOnRestore, {});
    if (std::exchange(clearedWhileRestoring, false)) co_return;  // the user emptied the list meanwhile
    if (loaded.size() > kFileTransferHistoryLimit) loaded.resize(kFileTransferHistoryLimit);
    // Entries a run that has gone left open; records of this run are never among them.
    bool closed = false;
    if (closing) {
      for (auto& entry : loaded) {
        auto result = closing(entry);
        if (!result || *result == entry.result) continue;
        entry.result = std::move(*result);
        closed = true;
      }
    }
    if (entries.empty()) {
      entries = std::move(loaded);
      if (closed) {
        ++revision;
        tasks.start(save(false));
      }
    } else {
      // Records made meanwhile are newer: they stay in front and win for their transfer; the stored entries
      // follow, up to the limit. Each record queued a save behind this turn, which stores the whole list.
      std::set<std::string> live;
      for (const auto& entry : entries) live.insert(entry.transferId);
      for (auto& entry : loaded) {
        if (entries.size() == kFileTransferHistoryLimit) break;
        if (!live.contains(entry.transferId)) entries.push_back(std::move(entry));
      }
      ++revision;
    }
    notify();
  }

  void closeLeftOpen(const std::function<std::optional<std::string>(const FileTransferHistoryEntry&)>& closing) {
    bool changed = false;
    for (auto& entry : entries) {
      auto result = closing(entry);
      if (!result || *result == entry.result) continue;
      entry.result = std::move(*result);
      changed = true;
    }
    if (!changed) return;
    ++revision;
    tasks.start(save(false));
    notify();
  }

  // One save on the chain; `empty` writes an empty list, otherwise the list as it stands when the save runs.
  Task<void> save(bool empty) {
    auto job = [this, empty] { return store->save(empty ? std::vector<FileTransferHistoryEntry>{} : entries); };
    auto turn = saves.run(std::move(job));
    try {
      co_await std::move(turn);
    } catch (...) {
    }
  }
};

FileTransferHistoryModel::FileTransferHistoryModel(std::shared_ptr<FileTransferHistoryStore> store,
                                                   const Clock* clock)
    : impl_(std::make_unique<Impl>()) {
  impl_->store = std::move(store);
  impl_->clock = clock ? clock : &impl_->systemClock;
  impl_->tasks.start(impl_->restore());
}

FileTransferHistoryModel::~FileTransferHistoryModel() { impl_->tasks.clear(); }

std::shared_ptr<FileTransferHistoryModel> FileTransferHistoryModel::shared(std::shared_ptr<SecureStore> store,
                                                                           const std::string& key,
                                                                           const Clock* clock) {
  static std::map<std::string, std::weak_ptr<FileTransferHistoryModel>> live;
  if (auto model = live[key].lock()) return model;
  auto model = std::make_shared<FileTransferHistoryModel>(
      std::make_shared<SecureFileTransferHistoryStore>(std::move(store), key), clock);
  live[key] = model;
  return model;
}

const std::vector<FileTransferHistoryEntry>& FileTransferHistoryModel::entries() const { return impl_->entries; }

std::uint64_t FileTransferHistoryModel::revision() const { return impl_->revision; }

void FileTransferHistoryModel::record(const std::string& transferId, const std::string& name, std::int64_t size,
                                      FileTransferDirection direction, std::string result) {
  FileTransferHistoryEntry entry;
  entry.transferId = transferId;
  entry.name = name;
  entry.size = size;
  entry.direction = direction;
  entry.result = std::move(result);
  entry.updatedAt = impl_->clock->now();
  auto& list = impl_->entries;
  std::erase_if(list, [&](const FileTransferHistoryEntry& e) { return e.transferId == transferId; });
  list.insert(list.begin(), std::move(entry));
  if (list.size() > kFileTransferHistoryLimit) list.resize(kFileTransferHistoryLimit);
  ++impl_->revision;
  impl_->tasks.start(impl_->save(false));
  impl_->notify();
}

Task<void> FileTransferHistoryModel::clear() {
  if (impl_->restoring) impl_->clearedWhileRestoring = true;
  impl_->entries.clear();
  ++impl_->revision;
  impl_->notify();
  const auto saved = impl_->tasks.run(impl_->save(true));
  co_await saved;
}

Task<void> FileTransferHistoryModel::flush() {
  // Every change queued its save: the saves queued so far have run once this turn comes.
  auto turn = impl_->saves.run([]() -> Task<void> { co_return; });
  co_await std::move(turn);
}

void FileTransferHistoryModel::closeLeftOpen(
    std::function<std::optional<std::string>(const FileTransferHistoryEntry&)> closing) {
  if (impl_->restoring) {
    impl_->closeOnRestore = std::move(closing);
  } else {
    impl_->closeLeftOpen(closing);
  }
}

Subscription FileTransferHistoryModel::listen(std::function<void()> listener) {
  return impl_->changed.listen([fn = std::move(listener)](const HistoryChanged&) { fn(); });
}

}  // namespace tarvo
