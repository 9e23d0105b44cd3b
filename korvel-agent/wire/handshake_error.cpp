#include "korvel-agent/wire/handshake_error.hpp"

#include <fmt/format.h>

namespace korvel::core {

std::string HandshakeError::message() const {
  switch (kind) {
    case Kind::BadMessageLength:
      return fmt::format("message length mismatch: expected {}, got {}", expected, actual);
    case Kind::AuthenticationFailed:
      return "AEAD authentication failed during handshake (possible tampering or MITM)";
    case Kind::OutOfOrder:
      return "handshake state machine in wrong state for this operation";
    case Kind::BadDecryptedLength:
      return fmt::format("decrypt produced unexpected length: {}", actual);
    case Kind::BadEnvelopeVersion:
      return fmt::format("handshake envelope has bad version: {:#x}", byte);
    case Kind::KeyDerivationFailed:
      return "HKDF key derivation failed (should be unreachable \u2014 output length is bounded by callers)";
  }
  return {};
}

std::string HandshakeError::debug() const {
  switch (kind) {
    case Kind::BadMessageLength:
      return fmt::format("BadMessageLength {{ expected: {}, actual: {} }}", expected, actual);
    case Kind::AuthenticationFailed:
      return "AuthenticationFailed";
    case Kind::OutOfOrder:
      return "OutOfOrder";
    case Kind::BadDecryptedLength:
      return fmt::format("BadDecryptedLength({})", actual);
    case Kind::BadEnvelopeVersion:
      return fmt::format("BadEnvelopeVersion({})", byte);
    case Kind::KeyDerivationFailed:
      return "KeyDerivationFailed";
  }
  return {};
}

}  // namespace korvel::core
