#include "tarvo_video_next/foundation/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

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

std::string errorTypeName(const std::exception_ptr& error) {
  if (!error) return "none";
  const std::type_info* type = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    type = &typeid(e);
  } catch (...) {
    return "unknown";
  }
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type->name();
  if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

}  // namespace tarvo
