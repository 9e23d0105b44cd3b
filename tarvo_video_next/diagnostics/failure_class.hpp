#pragma once

// Sorts a failure text into one of five classes for the viewer's recovery.

#include <string_view>

namespace tarvo {

enum class FailureClass { signaling, media, control, timeout, unknown };

const char* failureClassName(FailureClass c);

// The class of the first of these found in `text`: "信令" or "服务器" signaling; "媒体", "网络中断" or
// "视频协商" media; "输入" or "控制" control; "超时" timeout; else unknown.
FailureClass classifyFailure(std::string_view text);

}  // namespace tarvo
