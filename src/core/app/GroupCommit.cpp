#include "core/app/GroupCommit.h"

#include "core/app/AppContext.h"
#include "platform/dispatch/Queue.h"

#include <chrono>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Waiting {
    std::vector<std::function<void(bool)>> callers;
    bool scheduled = false;
    long saves = 0;
    int expected = 0;              // lines being read on accepted connections
    bool gathering = false;        // a save is due and waits for them
    unsigned gatherRound = 0;      // tells a stale limit timer from the current one
    Clock::time_point gatherSince; // when the due save first waited
    double gatherLimit = GroupCommit::GatherLimit;
};

Waiting &waiting() {
    static Waiting w;
    return w;
}

void saveWhenGathered();

void schedule() {
    Waiting &w = waiting();
    if (w.scheduled || w.gathering) return;
    w.scheduled = true;
    // At the end of this turn: whatever else is already queued joins the same save.
    dispatch::Queue::main()->async([] { saveWhenGathered(); });
}

void saveWhenGathered() {
    Waiting &w = waiting();
    w.scheduled = false;
    if (w.callers.empty() || w.gathering) return;
    if (w.expected > 0) {
        const Clock::time_point now = Clock::now();
        if (w.gatherSince == Clock::time_point()) w.gatherSince = now;
        const double left = w.gatherLimit - std::chrono::duration<double>(now - w.gatherSince).count();
        if (left > 0) {
            // Lines on their way join this save; the limit keeps a peer that connects and sends
            // nothing from holding back the receipts of everyone else.
            w.gathering = true;
            const unsigned round = ++w.gatherRound;
            dispatch::Queue::main()->after(left, [round] {
                Waiting &w = waiting();
                if (!w.gathering || w.gatherRound != round) return;
                w.gathering = false;
                GroupCommit::flush();
            });
            return;
        }
    }
    GroupCommit::flush();
}

} // namespace

void GroupCommit::afterSave(std::function<void(bool saved)> then) {
    waiting().callers.push_back(std::move(then));
    schedule();
}

void GroupCommit::flush() {
    Waiting &w = waiting();
    w.scheduled = false;
    w.gathering = false;
    ++w.gatherRound;
    w.gatherSince = Clock::time_point();
    if (w.callers.empty()) return;
    std::vector<std::function<void(bool)>> callers;
    callers.swap(w.callers);
    ++w.saves;
    const bool saved = saveContextIfChanged();
    for (auto &then : callers) then(saved);
}

long GroupCommit::savesMade() { return waiting().saves; }

void GroupCommit::setGatherLimit(double seconds) { waiting().gatherLimit = seconds; }

void GroupCommit::expectArrival() { ++waiting().expected; }

void GroupCommit::arrivalEnded() {
    Waiting &w = waiting();
    if (w.expected > 0) --w.expected;
    if (w.expected > 0 || !w.gathering) return;
    // Everything expected is in: the save goes at the end of this turn.
    w.gathering = false;
    ++w.gatherRound;
    schedule();
}
