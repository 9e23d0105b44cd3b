// The build's account-service address (CMake setting TARVO_ACCOUNT_SERVICE_URL).

#include "tarvo_video_next/auth/auth_api_client.hpp"

namespace tarvo {

std::string AuthApiClient::defaultBaseUrl() { return TARVO_ACCOUNT_SERVICE_URL; }

}  // namespace tarvo
