#include "tarvo_video_next/publisher/desktop_channel.hpp"

namespace tarvo {

DesktopChannelError::DesktopChannelError(std::string code, const std::string& message)
    : Error("DesktopChannelError(" + code + (message.empty() ? "" : ", " + message) + ")"), code_(std::move(code)) {}

}  // namespace tarvo
