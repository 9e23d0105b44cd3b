#include "tarvo_video_next/publisher/target_catalog.hpp"

#include <utility>

#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {

namespace {

Json valueOr(const Json& map, const char* key, Json fallback) {
  const Json* v = json::find(map, key);
  return v != nullptr && !v->is_null() ? *v : fallback;
}

std::string entryId(const Json& element, const char* list) {
  if (!element.is_object()) throw FormatException(std::string("an element of ") + list + " is not a map");
  const Json* id = json::find(element, "id");
  if (id == nullptr || !id->is_string()) throw FormatException(std::string("an element of ") + list + " has no text id");
  return id->get<std::string>();
}

void copyThumb(const Json& element, Json& entry) {
  const Json* thumb = json::find(element, "thumb");
  if (thumb != nullptr && thumb->is_string() && !thumb->get_ref<const std::string&>().empty()) entry["thumb"] = *thumb;
}

Json screenEntry(const Json& element) {
  const std::string id = entryId(element, "screens");
  Json entry = Json::object();
  entry["id"] = id;
  entry["name"] = valueOr(element, "name", "桌面");
  entry["type"] = "screen";
  entry["raw_id"] = id;
  entry["is_main"] = json::isTrue(element, "is_main");
  entry["width"] = valueOr(element, "width", Json());
  entry["height"] = valueOr(element, "height", Json());
  copyThumb(element, entry);
  return entry;
}

Json windowEntry(const Json& element) {
  const std::string id = entryId(element, "windows");
  Json entry = Json::object();
  entry["id"] = id;
  entry["name"] = valueOr(element, "name", "未命名窗口");
  entry["type"] = "window";
  entry["owner"] = valueOr(element, "owner", "");
  entry["pid"] = valueOr(element, "pid", Json());
  entry["bundle_id"] = valueOr(element, "bundle_id", "");
  entry["raw_id"] = id;
  entry["name_is_fallback"] = json::isTrue(element, "name_is_fallback");
  copyThumb(element, entry);
  return entry;
}

// A list of the listing answer; absent or null counts as empty.
const Json& listOf(const Json& answer, const char* key) {
  static const Json empty = Json::array();
  const Json* list = json::find(answer, key);
  if (list == nullptr || list->is_null()) return empty;
  if (!list->is_array()) throw FormatException(std::string(key) + " is not a list");
  return *list;
}

// Builds the `targets` messages of one listing, each within `limit` UTF-8 bytes, wrapper included.
class Batcher {
 public:
  explicit Batcher(std::size_t limit) : limit_(limit) {}

  // False when the entry cannot go even alone and without its thumbnail.
  bool add(const Json& entry) {
    std::string text = dumpJson(entry);
    if (!fitsAlone(text) && entry.contains("thumb")) {
      Json bare = entry;
      bare.erase("thumb");
      text = dumpJson(bare);
    }
    if (!fitsAlone(text)) return false;
    if (!fits(text)) close(true);
    size_ += text.size() + (batch_.empty() ? 0 : 1);
    batch_.push_back(std::move(text));
    return true;
  }
  // The last batch, with `more` false (also when empty).
  std::vector<std::string> finish() {
    close(false);
    return std::move(messages_);
  }

 private:
  static std::string head() { return R"({"type":"targets","batch":[)"; }
  static std::string tail(std::size_t index, bool more) {
    return "],\"index\":" + std::to_string(index) + ",\"more\":" + (more ? "true" : "false") + "}";
  }
  // Into the current batch; counted with `more` false, the longer tail.
  bool fits(const std::string& text) const {
    return head().size() + size_ + (batch_.empty() ? 0 : 1) + text.size() + tail(sent_, false).size() <= limit_;
  }
  // Alone in a batch of its own.
  bool fitsAlone(const std::string& text) const {
    return head().size() + text.size() + tail(sent_ + batch_.size(), false).size() <= limit_;
  }
  void close(bool more) {
    std::string message = head();
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      if (i > 0) message += ',';
      message += batch_[i];
    }
    message += tail(sent_, more);
    messages_.push_back(std::move(message));
    sent_ += batch_.size();
    batch_.clear();
    size_ = 0;
  }

  std::size_t limit_;
  std::vector<std::string> batch_;
  std::size_t size_ = 0;  // the batch's entries and commas
  std::size_t sent_ = 0;
  std::vector<std::string> messages_;
};

}  // namespace

std::vector<Json> readTargetCatalog(const Json& answer) {
  if (answer.is_null()) return {};
  if (!answer.is_object()) throw TypeError("the window list is not a map");
  std::vector<Json> entries;
  for (const auto& screen : listOf(answer, "screens")) entries.push_back(screenEntry(screen));
  for (const auto& window : listOf(answer, "windows")) entries.push_back(windowEntry(window));
  return entries;
}

TargetBatches batchTargets(const std::vector<Json>& entries, std::size_t limit) {
  Batcher batcher(limit);
  TargetBatches out;
  for (const auto& entry : entries) {
    if (!batcher.add(entry)) out.leftOut.push_back(entry);
  }
  out.messages = batcher.finish();
  return out;
}

}  // namespace tarvo
