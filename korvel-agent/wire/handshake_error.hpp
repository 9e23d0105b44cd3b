#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel::core {

// Errors of the Noise handshake and of the handshake envelope, with fixed messages.
struct HandshakeError {
  enum class Kind : std::uint8_t {
    BadMessageLength,
    AuthenticationFailed,
    OutOfOrder,
    BadDecryptedLength,
    BadEnvelopeVersion,
    KeyDerivationFailed,
  };

  Kind kind = Kind::OutOfOrder;
  std::size_t expected = 0;  // BadMessageLength
  std::size_t actual = 0;    // BadMessageLength; the length for BadDecryptedLength
  std::uint8_t byte = 0;     // BadEnvelopeVersion

  static HandshakeError bad_message_length(std::size_t expected, std::size_t actual) {
    return {Kind::BadMessageLength, expected, actual, 0};
  }
  static HandshakeError authentication_failed() { return {Kind::AuthenticationFailed, 0, 0, 0}; }
  static HandshakeError out_of_order() { return {Kind::OutOfOrder, 0, 0, 0}; }
  static HandshakeError bad_decrypted_length(std::size_t length) { return {Kind::BadDecryptedLength, 0, length, 0}; }
  static HandshakeError bad_envelope_version(std::uint8_t b) { return {Kind::BadEnvelopeVersion, 0, 0, b}; }
  static HandshakeError key_derivation_failed() { return {Kind::KeyDerivationFailed, 0, 0, 0}; }

  std::string message() const;
  // Variant name and fields, e.g. "BadMessageLength { expected: 32, actual: 31 }".
  std::string debug() const;

  friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
};

}  // namespace korvel::core
