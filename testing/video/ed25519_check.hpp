#pragma once

#include <string>

namespace tarvo::testing {

// Whether `signature` (base64url, 64 bytes) is the Ed25519 signature of `message` by `publicKey` (base64url,
// 32 bytes): how the fakes check a device's proofs.
bool verifyEd25519Signature(const std::string& publicKey, const std::string& signature, const std::string& message);

}  // namespace tarvo::testing
