#include "korvel-agent/runtime/select.hpp"

namespace korvel::core {

namespace detail {
Awaitable<void> sleep_until_for_race(Clock& clock, TimePoint when) { return sleep_until(clock, when); }
Awaitable<void> token_for_race(CancellationToken token) { co_await token.cancelled(); }
}  // namespace detail

}  // namespace korvel::core
