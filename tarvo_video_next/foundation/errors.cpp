#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {

ArgumentError::ArgumentError(std::string name, std::string value, const std::string& message)
    : Error("Invalid argument (" + name + "): " + message + ": " + value), name_(std::move(name)),
      value_(std::move(value)) {}

ArgumentError::ArgumentError(const std::string& message) : Error(message) {}

TimeoutException::TimeoutException(const std::string& message, std::chrono::milliseconds limit)
    : Error(message), limit_(limit) {}

AuthApiException::AuthApiException(std::string code, int status)
    : Error("AuthApiException(" + code + ", " + std::to_string(status) + ")"), code_(std::move(code)),
      status_(status) {}

PlatformAuthException::PlatformAuthException(std::string code)
    : Error("PlatformAuthException(" + code + ")"), code_(std::move(code)) {}

}  // namespace tarvo
