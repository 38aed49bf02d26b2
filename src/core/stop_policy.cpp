#include "core/stop_policy.h"

namespace orvanta {

StopConfirmation::Verdict StopConfirmation::on_interrupt(bool needs_confirmation,
                                                         Clock::time_point now) noexcept {
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (!needs_confirmation) {
        warned_at_ns_.store(NONE);
        return Verdict::Quit;
    }
    const std::int64_t warned = warned_at_ns_.load();
    const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(CONFIRM_WINDOW);
    if (warned != NONE && now_ns - warned <= window.count()) {
        return Verdict::Quit;
    }
    warned_at_ns_.store(now_ns);
    return Verdict::Warn;
}

} // namespace orvanta
