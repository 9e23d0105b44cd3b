#pragma once

#include <functional>
#include <string>

#include "testing/video/fake_account_service.hpp"

namespace tarvo::testing {

// Installs the default handler of every path the service serves.
void installFakeAccountRoutes(FakeAccountService& fake, const std::function<UtcTime()>& now,
                              const std::function<std::string()>& baseUrl);

}  // namespace tarvo::testing
