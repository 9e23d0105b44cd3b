#include "tarvo_video_next/ui/error_message.hpp"

#include <string_view>

#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {

namespace {

// "message: cause: cause" over std::nested_exception.
std::string agentErrorChainText(const std::exception& error) {
  std::string text = error.what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += ": " + agentErrorChainText(cause);
  } catch (...) {
    text += ": unknown error";
  }
  return text;
}

std::string agentErrorTextForCode(const AuthApiException& error) {
  struct Entry {
    std::string_view code;
    std::string_view text;
  };
  static constexpr Entry kTable[] = {
      {"provider_not_configured", "该登录方式未在服务器配置"},
      {"rate_limited", "操作过于频繁，请稍后再试"},
      {"invalid_credentials", "登录凭据无效或已过期"},
      {"challenge_expired", "验证码已过期，请重新获取"},
      {"challenge_used", "验证码已过期，请重新获取"},
      {"challenge_rejected", "设备绑定已被拒绝，请重新发起绑定"},
      {"unauthorized", "登录状态已失效，请重新登录"},
      {"forbidden", "没有执行该操作的权限"},
      {"account_mismatch", "请使用当前登录账号的手机 App 扫码绑定"},
      {"not_found", "目标不存在或已被撤销"},
      {"conflict", "状态冲突，请刷新后重试"},
      {"network_changed", "网络不稳定，请重试"},
      {"timeout", "网络不稳定，请重试"},
  };
  const std::string& code = error.code();
  if (code == "v2_service_unavailable") {
    return error.status() == 404 ? "服务尚未升级，请联系管理员" : "服务暂不可用，请重试";
  }
  for (const auto& entry : kTable) {
    if (entry.code == code) return std::string(entry.text);
  }
  return "操作失败（" + code + "）";
}

}  // namespace

std::string agentErrorMessage(const std::exception& error) {
  try {
    if (const auto* api = dynamic_cast<const AuthApiException*>(&error)) return agentErrorTextForCode(*api);
    return "操作失败：" + agentErrorChainText(error);
  } catch (...) {
    return "操作失败";
  }
}

std::string agentErrorMessage(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return agentErrorMessage(e);
  } catch (...) {
  }
  return "操作失败：unknown error";
}

}  // namespace tarvo
