#pragma once

// `agentErrorMessage`: the one table that turns an error into the sentence the UI shows, for the pages, the
// shared widgets and the services behind them.

#include <exception>
#include <string>

namespace tarvo {

// The Chinese sentence for an error: account-service codes by a fixed table; any other error as
// "操作失败：" followed by its text ("message: cause: ..." for nested errors). Never throws.
std::string agentErrorMessage(const std::exception_ptr& error);
std::string agentErrorMessage(const std::exception& error);

}  // namespace tarvo
