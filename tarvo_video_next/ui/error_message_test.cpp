#include "tarvo_video_next/ui/error_message.hpp"

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {
namespace {

TEST(AgentErrorMessage, ServiceCodesByTable) {
  struct Case {
    const char* code;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"provider_not_configured", 400, "该登录方式未在服务器配置"},
      {"rate_limited", 429, "操作过于频繁，请稍后再试"},
      {"invalid_credentials", 401, "登录凭据无效或已过期"},
      {"challenge_expired", 400, "验证码已过期，请重新获取"},
      {"challenge_used", 400, "验证码已过期，请重新获取"},
      {"challenge_rejected", 400, "设备绑定已被拒绝，请重新发起绑定"},
      {"unauthorized", 401, "登录状态已失效，请重新登录"},
      {"v2_service_unavailable", 404, "服务尚未升级，请联系管理员"},
      {"v2_service_unavailable", 503, "服务暂不可用，请重试"},
      {"forbidden", 403, "没有执行该操作的权限"},
      {"account_mismatch", 409, "请使用当前登录账号的手机 App 扫码绑定"},
      {"not_found", 404, "目标不存在或已被撤销"},
      {"conflict", 409, "状态冲突，请刷新后重试"},
      {"network_changed", 0, "网络不稳定，请重试"},
      {"timeout", 0, "网络不稳定，请重试"},
      {"no_relay_routes", 503, "操作失败（no_relay_routes）"},
      {"Unauthorized", 401, "操作失败（Unauthorized）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentErrorMessage(std::make_exception_ptr(AuthApiException(c.code, c.status))), c.text) << c.code;
  }
}

TEST(AgentErrorMessage, OtherErrorsShowTheirChain) {
  EXPECT_EQ(agentErrorMessage(std::make_exception_ptr(StateError("session has no routes"))),
            "操作失败：session has no routes");
  std::exception_ptr nested;
  try {
    try {
      throw TransportException("connection refused");
    } catch (...) {
      std::throw_with_nested(StateError("creating the session"));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  EXPECT_EQ(agentErrorMessage(nested), "操作失败：creating the session: connection refused");
  EXPECT_EQ(agentErrorMessage(std::make_exception_ptr(42)), "操作失败：unknown error");
}

}  // namespace
}  // namespace tarvo
