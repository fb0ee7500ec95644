#pragma once

#include <QDateTime>

// Places for what the network may make (users for new ids, chat rooms): a burst at once, then
// a steady rate. A host sending ever new ids or numbers then costs a bounded amount per second,
// while a whole office starting together still fits in the burst. Main thread only.
class RateBudget {
public:
    RateBudget(double burst, double perSecond);

    // Takes a place; false when none is left now.
    bool take();
    double burst() const { return burst_; }
    // A new burst, full at once.
    void setBurst(double burst);
    // Full again, as at the start (tests).
    void reset();

private:
    double burst_;
    double perSecond_;
    double places_;
    QDateTime countedAt_;
};
