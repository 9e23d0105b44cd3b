#pragma once

// One message of the control protocol "tarvo.video" version 2: {protocol, version, request_id,
// message {type, body}}, at most 64 KiB of UTF-8. Every envelope is checked against the fixed schema of 19
// message types when it is built and again when it is encoded, so an invalid envelope never exists. Every
// violation is a FormatException with a fixed text.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo {

inline constexpr const char* kWireProtocol = "tarvo.video";
inline constexpr int kWireVersion = 2;
inline constexpr std::size_t kMaxEnvelopeBytes = 65536;

class WireEnvelope {
 public:
  // Validates at once; FormatException on any violation.
  WireEnvelope(std::string requestId, std::string type, Json body);

  const std::string& requestId() const { return requestId_; }
  const std::string& type() const { return type_; }
  const Json& body() const { return *body_; }

  // Compact JSON text with the keys in protocol order. Validates again first.
  std::string encode() const;

  // Size, JSON, the envelope's frame, then the schema. A repeated key is the JSON reader's format error.
  static WireEnvelope decode(std::string_view text);

 private:
  std::string requestId_;
  std::string type_;
  std::shared_ptr<const Json> body_;
};

namespace wire {

// "^[A-Za-z0-9_:.-]{1,96}$", checked by hand.
bool isIdentifier(std::string_view s);

}  // namespace wire

}  // namespace tarvo
