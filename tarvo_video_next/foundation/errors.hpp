#pragma once

// The error kinds of the video app. Every failure the app reports is one of these exceptions; the UI turns
// each into one line of text. None of them ever carries a token, secret, key or signature in its text.

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace tarvo {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Malformed data: JSON that does not parse, a time or URL that does not read, a value out of its rules.
class FormatException : public Error {
 public:
  explicit FormatException(const std::string& message) : Error(message) {}
};

// A field missing or of the wrong JSON type.
class TypeError : public Error {
 public:
  explicit TypeError(const std::string& message) : Error(message) {}
};

// An argument refused before any work starts: {name, value}, or a message alone.
class ArgumentError : public Error {
 public:
  ArgumentError(std::string name, std::string value, const std::string& message = "Invalid argument");
  explicit ArgumentError(const std::string& message);
  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }

 private:
  std::string name_;
  std::string value_;
};

// An operation asked of an object in a state that does not allow it.
class StateError : public Error {
 public:
  explicit StateError(const std::string& message) : Error(message) {}
};

// A wait that ran out: the message says what was waited for.
class TimeoutException : public Error {
 public:
  TimeoutException(const std::string& message, std::chrono::milliseconds limit);
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

// A connection that could not be made or broke (refused, reset, TLS refused).
class TransportException : public Error {
 public:
  explicit TransportException(const std::string& message) : Error(message) {}
};

// A keychain or preferences failure.
class StorageException : public Error {
 public:
  explicit StorageException(const std::string& message) : Error(message) {}
};

// The account service's answer or this client's check of it: "AuthApiException(code, status)".
class AuthApiException : public Error {
 public:
  AuthApiException(std::string code, int status);
  const std::string& code() const { return code_; }
  int status() const { return status_; }

 private:
  std::string code_;
  int status_;
};

// A platform sign-in failure: "PlatformAuthException(code)".
class PlatformAuthException : public Error {
 public:
  explicit PlatformAuthException(std::string code);
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// A result dropped because its object moved on to a newer epoch while it waited.
class StaleException : public Error {
 public:
  StaleException() : Error("Superseded") {}
};

// The name of an error's type without its namespace ("TransportException", "bad_alloc"): what diagnostic
// records carry in place of a message that may hold outside text.
std::string errorTypeName(const std::exception_ptr& error);

}  // namespace tarvo
