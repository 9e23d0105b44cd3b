#pragma once

// The direct-path flag: raised while session media travels over the peer-to-peer path. One byte shared by
// the shell, the relay tunnel and the session server; read and written without ordering.

#include <atomic>
#include <memory>

namespace korvel::core {

using P2pCryptoFlag = std::shared_ptr<std::atomic<bool>>;

inline P2pCryptoFlag make_p2p_crypto_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace korvel::core
