#pragma once

// The history of file transfers: one entry per transfer, newest first, at most 20, kept in the secure store
// under "tarvo.v2.file_transfer_history". Every file channel of the app records into one shared model per
// store key, so the channels never overwrite each other's entries.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvo_video_next/foundation/broadcast.hpp"
#include "tarvo_video_next/foundation/iso_time.hpp"
#include "tarvo_video_next/foundation/task.hpp"

namespace tarvo {

using Json = nlohmann::ordered_json;

class Clock;
class SecureStore;

inline constexpr const char* kFileTransferHistoryKey = "tarvo.v2.file_transfer_history";
inline constexpr std::size_t kFileTransferHistoryLimit = 20;

enum class FileTransferDirection { sent, received };

const char* toString(FileTransferDirection direction);

struct FileTransferHistoryEntry {
  std::string transferId;
  std::string name;
  std::int64_t size = 0;
  FileTransferDirection direction = FileTransferDirection::sent;
  std::string result;
  UtcTime updatedAt{};

  // Nothing for an element that is not a valid entry.
  static std::optional<FileTransferHistoryEntry> fromJson(const Json& element);
  // {"transfer_id","name","size","direction","result","updated_at"}
  Json toJson() const;

  bool operator==(const FileTransferHistoryEntry&) const = default;
};

// The stored text as entries: valid elements in stored order, at most 20; an empty list for an empty text,
// text that is not JSON, or JSON that is not an array.
std::vector<FileTransferHistoryEntry> decodeFileTransferHistory(std::string_view stored);
// The first 20 entries as one JSON array.
std::string encodeFileTransferHistory(const std::vector<FileTransferHistoryEntry>& entries);

class FileTransferHistoryStore {
 public:
  virtual ~FileTransferHistoryStore() = default;
  virtual Task<std::vector<FileTransferHistoryEntry>> load() = 0;
  virtual Task<void> save(std::vector<FileTransferHistoryEntry> entries) = 0;
};

class SecureFileTransferHistoryStore : public FileTransferHistoryStore {
 public:
  explicit SecureFileTransferHistoryStore(std::shared_ptr<SecureStore> store,
                                          std::string key = kFileTransferHistoryKey);
  // A failure of the store itself reaches the caller.
  Task<std::vector<FileTransferHistoryEntry>> load() override;
  Task<void> save(std::vector<FileTransferHistoryEntry> entries) override;

 private:
  std::shared_ptr<SecureStore> store_;
  std::string key_;
};

// One list, one revision and one save chain. Constructing it starts restoring the stored list, which takes the
// chain's first turn, so nothing is saved before the stored list has been read. Records made before the restore
// ends stay in front and win for their transfer; the stored entries follow them, up to 20. A restore that ends
// after a clear is dropped. Saves run one after another, each writing the list as it stands when the save runs;
// their errors are ignored.
class FileTransferHistoryModel {
 public:
  // `clock` (kept, not owned) stamps the entries; none: the system clock.
  explicit FileTransferHistoryModel(std::shared_ptr<FileTransferHistoryStore> store, const Clock* clock = nullptr);
  ~FileTransferHistoryModel();
  FileTransferHistoryModel(const FileTransferHistoryModel&) = delete;
  FileTransferHistoryModel& operator=(const FileTransferHistoryModel&) = delete;

  // The app's one model for `key` over `store`: the live instance when there is one, else a new one.
  static std::shared_ptr<FileTransferHistoryModel> shared(std::shared_ptr<SecureStore> store,
                                                          const std::string& key = kFileTransferHistoryKey,
                                                          const Clock* clock = nullptr);

  const std::vector<FileTransferHistoryEntry>& entries() const;
  std::uint64_t revision() const;

  // Replaces the transfer's entry with a new one at the front, stamped now, and queues a save.
  void record(const std::string& transferId, const std::string& name, std::int64_t size,
              FileTransferDirection direction, std::string result);
  // Empties the list and waits until the empty list has been saved.
  Task<void> clear();
  // Waits until every change made so far has been saved (or its save has failed).
  Task<void> flush();
  // Gives each entry the result `closing` makes of it (nothing: unchanged), keeping its place and its time:
  // for entries that a run which has gone left open. Applied to the stored entries once they are restored (never
  // to records made meanwhile; at once when the list has been restored), and saved when anything changed.
  void closeLeftOpen(std::function<std::optional<std::string>(const FileTransferHistoryEntry&)> closing);

  // Called after every change of the list.
  Subscription listen(std::function<void()> listener);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
