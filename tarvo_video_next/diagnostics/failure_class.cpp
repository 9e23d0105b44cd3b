#include "tarvo_video_next/diagnostics/failure_class.hpp"

#include <array>
#include <utility>

namespace tarvo {

const char* failureClassName(FailureClass c) {
  switch (c) {
    case FailureClass::signaling: return "signaling";
    case FailureClass::media: return "media";
    case FailureClass::control: return "control";
    case FailureClass::timeout: return "timeout";
    case FailureClass::unknown: return "unknown";
  }
  return "unknown";
}

FailureClass classifyFailure(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, FailureClass>, 8> kOrder{{
      {"信令", FailureClass::signaling},
      {"服务器", FailureClass::signaling},
      {"媒体", FailureClass::media},
      {"网络中断", FailureClass::media},
      {"视频协商", FailureClass::media},
      {"输入", FailureClass::control},
      {"控制", FailureClass::control},
      {"超时", FailureClass::timeout},
  }};
  for (const auto& [needle, cls] : kOrder) {
    if (text.find(needle) != std::string_view::npos) return cls;
  }
  return FailureClass::unknown;
}

}  // namespace tarvo
