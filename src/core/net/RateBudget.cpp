/*
 * A token bucket: each take spends one place, and places refill at perSecond for each elapsed
 * second, up to burst. The refill is worked out lazily in take from the time since the last call.
 */
#include "core/net/RateBudget.h"

#include "platform/store/Clock.h"

#include <algorithm>

// The burst is at least 1, so a full budget always allows one take; it starts full.
RateBudget::RateBudget(double burst, double perSecond)
    : burst_(std::max(1.0, burst)), perSecond_(perSecond), places_(burst_) {}

void RateBudget::setBurst(double burst) {
    burst_ = std::max(1.0, burst);
    places_ = burst_;
}

void RateBudget::reset() {
    places_ = burst_;
    countedAt_ = QDateTime();
}

bool RateBudget::take() {
    const QDateTime now = Clock::now();
    if (countedAt_.isValid() && countedAt_ < now) {
        const double seconds = double(countedAt_.msecsTo(now)) / 1000.0;
        // Burst 5, perSecond 2, 500 ms after a take that left 0 places: 0 + 0.5 × 2 = 1 place, so
        // this take succeeds.
        places_ = std::min(burst_, places_ + seconds * perSecond_);
    }
    // A clock set back only restarts the count from here.
    countedAt_ = now;
    if (places_ < 1) return false;
    places_ -= 1;
    return true;
}
