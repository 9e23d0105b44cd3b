#include "tarvo_video_next/ui/session/targets_model.hpp"

#include <map>

#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo {

namespace {

std::string targetText(const Json& entry, const char* key) {
  if (!entry.is_object()) return {};
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> targetRawId(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find("raw_id");
  if (it == entry.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  return std::nullopt;
}

TargetCardModel targetCard(SessionStageState& state, const Json& entry, std::optional<std::string> duplicateLabel) {
  TargetCardModel card;
  card.id = targetText(entry, "id");
  card.key = "target:" + card.id;
  card.type = targetText(entry, "type");
  card.screen = card.type == "screen";
  card.name = targetText(entry, "name");
  card.duplicateLabel = std::move(duplicateLabel);
  card.current = targetEntryIsCurrent(entry, state.viewer().targetId());
  card.width = targetCardWidth(state.stageWidth);
  card.pictureHeight = card.width * 0.62;
  card.thumbnail = state.targetThumbnail(card.id, targetText(entry, "thumb"));
  return card;
}

}  // namespace

double targetCardWidth(double stageWidth) {
  if (stageWidth < 400) return 150;
  if (stageWidth < 700) return 190;
  return 230;
}

bool targetEntryIsCurrent(const Json& entry, const std::string& targetId) {
  if (targetText(entry, "id") == targetId) return true;
  if (targetText(entry, "type") != "screen") return false;
  const auto raw = targetRawId(entry);
  return raw && targetId == "display-" + *raw;
}

std::vector<std::optional<std::string>> targetDuplicateLabels(const std::vector<Json>& windows) {
  std::map<std::string, int> counts;
  for (const Json& w : windows) ++counts[targetText(w, "name")];
  std::map<std::string, int> seen;
  std::vector<std::optional<std::string>> labels;
  for (const Json& w : windows) {
    const std::string name = targetText(w, "name");
    const int count = counts[name];
    if (count < 2) {
      labels.emplace_back();
      continue;
    }
    const int n = ++seen[name];
    labels.emplace_back("窗口 " + std::to_string(n) + "/" + std::to_string(count));
  }
  return labels;
}

TargetsPanelModel targetsPanelModel(SessionStageState& state) {
  TargetsPanelModel m;
  const ViewerPort& viewer = state.viewer();
  const auto& targets = viewer.targets();
  if (viewer.listingTargets() && targets.empty()) {
    m.loadingText = "正在获取目标列表…";
    return m;
  }
  for (const Json& entry : targets) {
    if (targetText(entry, "type") == "screen") m.screens.push_back(targetCard(state, entry, std::nullopt));
  }
  if (m.screens.empty()) m.noScreensText = "无可用桌面，请刷新列表";
  m.query = state.targetQuery;
  const std::pair<const char*, TargetFilter> chips[] = {
      {"全部窗口", TargetFilter::all}, {"终端", TargetFilter::terminal}, {"AI 工具", TargetFilter::ai}};
  for (const auto& [label, filter] : chips) m.filters.push_back({label, filter, state.targetFilter == filter});
  const auto groups = TargetRegistry::groups(targets, state.targetFilter, state.targetQuery);
  std::size_t windows = 0;
  for (const auto& group : groups) {
    windows += group.windows.size();
    TargetGroupModel g;
    g.heading = group.label + " · " + std::to_string(group.windows.size());
    const auto labels = targetDuplicateLabels(group.windows);
    for (std::size_t i = 0; i < group.windows.size(); ++i) {
      g.cards.push_back(targetCard(state, group.windows[i], labels[i]));
    }
    m.groups.push_back(std::move(g));
  }
  m.windowsTitle = "应用窗口 · " + std::to_string(windows);
  if (!viewer.targetsError().empty()) m.error = viewer.targetsError();
  if (groups.empty()) {
    switch (state.targetFilter) {
      case TargetFilter::terminal:
        m.emptyText = "Mac 上没有已打开的终端窗口";
        break;
      case TargetFilter::ai:
        m.emptyText = "Mac 上没有已打开的 AI 工具窗口";
        break;
      case TargetFilter::all:
        m.emptyText = "没有匹配的窗口";
        break;
    }
  }
  return m;
}

// ---- the state's targets actions ----

void SessionStageState::setTargetQuery(const std::string& query) {
  targetQuery = query;
  changed();
}

void SessionStageState::setTargetFilter(TargetFilter filter) {
  targetFilter = filter;
  changed();
}

void SessionStageState::refreshTargets() {
  thumbnailCache.clear();
  viewer_.listTargets();
  changed();
}

void SessionStageState::tapTarget(const Json& entry) {
  if (!targetEntryIsCurrent(entry, viewer_.targetId())) {
    viewer_.switchTarget(targetText(entry, "id"), targetText(entry, "type"));
  }
  panel = SessionPanel::none;
  changed();
}

std::optional<QByteArray> SessionStageState::targetThumbnail(const std::string& id, const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (const auto it = thumbnailCache.find(id); it != thumbnailCache.end() && it->second.source == text) {
    return it->second.bytes;
  }
  ThumbnailEntry entry;
  if (text.size() <= kThumbnailMaxBase64) {
    const auto decoded =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded) entry.bytes = *decoded;
  }
  entry.source = text;
  thumbnailCache[id] = entry;
  return entry.bytes;
}

}  // namespace tarvo
