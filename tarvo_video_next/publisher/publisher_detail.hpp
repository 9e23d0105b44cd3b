#pragma once

// What the publisher's source files share: its status texts and the diagnostic data builder. Only the
// publisher's own sources include it.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QLoggingCategory>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/json.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"

namespace tarvo::publisher_detail {

Q_DECLARE_LOGGING_CATEGORY(lcPublisher)

inline constexpr const char* kStatusConnecting = "正在连接 ";
inline constexpr const char* kStatusNoCredentials = "设备凭据不可用，请重新登录后重试";
inline constexpr const char* kStatusOnline = "在线，等待手机连接";
inline constexpr const char* kStatusRecovering = "信令中断，正在恢复";
inline constexpr const char* kStatusRefused = "连接被拒绝：";
inline constexpr const char* kStatusPermissionsChecked = "权限检查完成；授权后可重新连接";
inline constexpr const char* kStatusInvalidAccess = "会话权限无效，已拒绝连接";
inline constexpr const char* kStatusNeedsScreenPermission = "需要屏幕录制权限，请点击授予权限";
inline constexpr const char* kStatusOffered = "已认证，正在建立原生视频通道";
inline constexpr const char* kStatusSharing = "正在共享桌面 · H.264";

inline Json data(std::initializer_list<std::pair<const char*, Json>> fields) {
  Json d = Json::object();
  for (const auto& [key, value] : fields) d[key] = value;
  return d;
}

// The scopes sorted, as the diagnostic records carry them.
inline Json sortedScopes(std::vector<std::string> scopes) {
  std::sort(scopes.begin(), scopes.end());
  Json out = Json::array();
  for (auto& s : scopes) out.push_back(std::move(s));
  return out;
}

// Runs `work` in `tasks` and waits for it at most `limit`: TimeoutException(what) after that. Work that
// never answers ends with the task set.
template <typename T>
Task<T> withinLimit(TaskSet& tasks, TimerSource& timers, Task<T> work, Duration limit, std::string what) {
  Completion<T> outcome;
  tasks.start(detail::fill(std::move(work), outcome));
  auto expire = [outcome, limit, what = std::move(what)]() mutable {
    outcome.fail(std::make_exception_ptr(TimeoutException(what, limit)));
  };
  const TimerGuard guard(timers, timers.singleShot(limit, std::move(expire)));
  if constexpr (std::is_void_v<T>) {
    co_await outcome;
  } else {
    T value = co_await outcome;
    co_return value;
  }
}

}  // namespace tarvo::publisher_detail
