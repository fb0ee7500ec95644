#include "platform/dispatch/ReadinessSource.h"

#include "platform/dispatch/IoRuntime.h"

#include <QSocketNotifier>
#include <QThread>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <utility>

namespace dispatch {

std::shared_ptr<ReadinessSource> ReadinessSource::create(int fd, std::shared_ptr<Queue> queue, Role role) {
    return std::shared_ptr<ReadinessSource>(new ReadinessSource(fd, std::move(queue), role));
}

ReadinessSource::ReadinessSource(int fd, std::shared_ptr<Queue> queue, Role role)
    : fd_(fd), queue_(std::move(queue)), watch_(IoRuntime::shared().io()),
      onMainLoop_(queue_->isMain() && Queue::mainRunsOnQtThread()) {
    // The descriptor joins the reactor at its first wait, not here: readiness already there at
    // the first arm (a connection's line that came with it) is reported without one, and the
    // descriptor may then close without ever having been added and removed.
    if (role == Role::Unknown) {
        int accepting = 0;
        socklen_t len = sizeof accepting;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0) listening_ = accepting != 0;
    } else {
        listening_ = role == Role::Listening;
    }
}

ReadinessSource::~ReadinessSource() {
    // The descriptor belongs to the owner: detach without closing it.
    if (watch_.is_open()) watch_.release();
    // A notifier belongs to the main thread; the last holder of the source may be elsewhere.
    for (QSocketNotifier *&notifier : notifiers_) {
        if (!notifier) continue;
        if (QThread::currentThread() == notifier->thread())
            delete notifier;
        else
            notifier->deleteLater(); // its report, if one comes first, finds the source gone
        notifier = nullptr;
    }
}

void ReadinessSource::onQueue(std::function<void(ReadinessSource &)> fn) {
    if (queue_->isCurrent()) {
        fn(*this);
        return;
    }
    queue_->async([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

void ReadinessSource::setEventHandler(Kind kind, Handler handler) {
    onQueue([kind, handler = std::move(handler)](ReadinessSource &s) mutable {
        s.side(kind).event = std::move(handler);
    });
}

void ReadinessSource::setCancelHandler(Handler handler) {
    onQueue([handler = std::move(handler)](ReadinessSource &s) mutable {
        s.cancelHandler_ = std::move(handler);
    });
}

void ReadinessSource::resume(Kind kind) {
    onQueue([kind](ReadinessSource &s) {
        Side &side = s.side(kind);
        if (s.cancelled_ || side.suspendCount == 0) return;
        if (--side.suspendCount == 0) s.armOnQueue(kind);
    });
}

void ReadinessSource::suspend(Kind kind) {
    onQueue([kind](ReadinessSource &s) {
        if (s.cancelled_) return;
        Side &side = s.side(kind);
        ++side.suspendCount;
        // Readiness may come while suspended: the arm at resume() checks again.
        side.knownNotReady = false;
        // A wait in flight stays registered; what it reports while suspended is dropped, and
        // resume() checks the descriptor again.
        side.armed = false;
        s.maybeLeaveReactor();
    });
}

void ReadinessSource::cancel() {
    onQueue([](ReadinessSource &s) {
        if (s.cancelled_) return;
        s.cancelled_ = true;
        ++s.generation_;
        for (Side &side : s.sides_) {
            side.armed = false;
            side.event = nullptr;
        }
        // Releasing deregisters the descriptor from the reactor at once and aborts the waits,
        // so the owner may close it straight away and the number may be reused safely.
        if (s.watch_.is_open()) s.watch_.release();
        for (QSocketNotifier *&notifier : s.notifiers_) {
            delete notifier; // on the main thread: this is the main queue
            notifier = nullptr;
        }
        if (auto handler = std::move(s.cancelHandler_)) {
            s.cancelHandler_ = nullptr;
            handler();
        }
    });
}

bool ReadinessSource::isCancelled() const { return cancelled_; }

void ReadinessSource::noteNotReady(Kind kind) { side(kind).knownNotReady = true; }

void ReadinessSource::maybeLeaveReactor() {
    // The reactor reports every change of a registered descriptor, wanted or not (each datagram
    // of a flood while reading is paused, each segment while no read is queued): with nothing
    // wanted from it, the descriptor leaves it until the next wait. Only with no wait in flight,
    // which leaving would abort.
    if (cancelled_ || handling_ || !watch_.is_open()) return;
    for (const Side &side : sides_)
        if (side.armed || side.waitPending) return;
    watch_.release();
}

void ReadinessSource::armOnQueue(Kind kind) {
    Side &side = this->side(kind);
    if (side.armed || cancelled_ || side.suspendCount > 0) return;
    side.armed = true;
    const uint64_t arm = ++side.armCount;
    auto self = shared_from_this();
    const bool check = !side.knownNotReady;
    side.knownNotReady = false;
    // Bytes waiting prove a data descriptor readable in one call that also tells the report how
    // many there are (taken again there otherwise); only none leaves the question to poll(): an
    // end of the stream, or nothing yet.
    std::optional<uint64_t> counted;
    if (check && kind == Kind::Read && !listening_)
        if (const uint64_t n = bytesWaiting(); n > 0) counted = n;
    if (check && (counted || ready(kind))) {
        // Readiness already there is reported from this queue, after the running block (never
        // a nested call of the handler), without a wait: no change in the reactor, and no io
        // thread woken to report what is known here already. Only the handler reads, so the
        // count can but grow meanwhile.
        queue_->async([self, kind, arm, counted] {
            const Side &s = self->side(kind);
            if (s.armed && s.armCount == arm && !self->cancelled_)
                self->fired(kind, std::error_code(), counted);
        });
        return;
    }
    // One wait per side stays registered until it completes, across arms. Registering it
    // re-arms the descriptor in the reactor, which reports readiness present at that moment as
    // well as later changes, so readiness that comes after the check above is not missed.
    if (side.waitPending) return;
    if (onMainLoop_) {
        waitOnMainLoop(kind);
        return;
    }
    if (!watch_.is_open()) {
        std::error_code error;
        watch_.assign(fd_, error);
        if (error) {
            // Not watchable any more (closed under us): nothing will ever be reported.
            side.armed = false;
            return;
        }
    }
    side.waitPending = true;
    const uint64_t generation = generation_;
    const auto waitType = kind == Kind::Read ? asio::posix::stream_descriptor::wait_read
                                             : asio::posix::stream_descriptor::wait_write;
    watch_.async_wait(waitType, [self, kind, generation](const std::error_code &error) {
        // Handled on this thread when the queue is free: no hand-off to another.
        self->queue_->asyncOrRun(
            [self, kind, generation, error] { self->waitCompleted(kind, generation, error); });
    });
}

void ReadinessSource::waitOnMainLoop(Kind kind) {
    Side &side = this->side(kind);
    side.waitPending = true;
    QSocketNotifier *notifier = notifiers_[int(kind)];
    if (side.notifierDue || (notifier && notifier->isEnabled())) return;
    // Inside a pass of the main queue the notifier is taken up at its end, just before the main
    // loop polls again: a connection answered and closed within the pass (a message line and
    // its receipt) never adds a descriptor to the loop and removes it again, each of which wakes
    // the loop once more. The notifier reports readiness present when it is enabled, so nothing
    // that comes meanwhile is missed.
    std::weak_ptr<ReadinessSource> weak = weak_from_this();
    Queue::Block enable = [weak, kind] {
        const auto self = weak.lock();
        if (!self) return;
        Side &side = self->side(kind);
        if (!std::exchange(side.notifierDue, false) || self->cancelled_ || !side.waitPending) return;
        self->enableNotifier(kind);
    };
    side.notifierDue = true;
    if (queue_->atEndOfPass(enable)) return;
    side.notifierDue = false;
    enableNotifier(kind);
}

void ReadinessSource::enableNotifier(Kind kind) {
    QSocketNotifier *&notifier = notifiers_[int(kind)];
    if (!notifier) {
        notifier = new QSocketNotifier(qintptr(fd_),
                                       kind == Kind::Read ? QSocketNotifier::Read : QSocketNotifier::Write);
        std::weak_ptr<ReadinessSource> weak = weak_from_this();
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [weak, kind] {
            if (auto self = weak.lock()) self->notifierActivated(kind);
        });
    }
    notifier->setEnabled(true); // nothing to do when still enabled since the last wait
}

void ReadinessSource::notifierActivated(Kind kind) {
    QSocketNotifier *notifier = notifiers_[int(kind)];
    // The notifier reports for as long as the descriptor is ready. It stays enabled across a
    // report whose handler waits again at once (a listener, a reader): each enabling and
    // disabling wakes the main loop once more. A report that finds no wait disables it.
    if (!side(kind).waitPending) {
        if (notifier) notifier->setEnabled(false);
        return;
    }
    Queue::Block report = [self = shared_from_this(), kind, generation = generation_] {
        self->waitCompleted(kind, generation, std::error_code());
    };
    // Run as a block of the main queue, here: what its handler queues there (the delegate's
    // reports) runs in the same pass instead of waking the main loop again.
    if (queue_->runFromMainLoop(report)) return;
    // Reached from a nested event loop inside a block of the main queue: the report waits for
    // that block to end, as every block of the queue does, and the notifier rests until then.
    if (notifier) notifier->setEnabled(false);
    queue_->async(std::move(report));
}

uint64_t ReadinessSource::bytesWaiting() const {
    int available = 0;
    return ::ioctl(fd_, FIONREAD, &available) == 0 && available > 0 ? uint64_t(available) : 0;
}

bool ReadinessSource::ready(Kind kind) const {
    pollfd p{fd_, short(kind == Kind::Read ? POLLIN : POLLOUT), 0};
    return ::poll(&p, 1, 0) > 0;
}

void ReadinessSource::waitCompleted(Kind kind, uint64_t generation, const std::error_code &error) {
    if (generation != generation_ || cancelled_) return;
    Side &side = this->side(kind);
    side.waitPending = false;
    if (error == asio::error::operation_aborted) {
        // Not from a cancel (that changes the generation): wait again if still wanted.
        if (side.armed) {
            side.armed = false;
            armOnQueue(kind);
        }
        return;
    }
    if (!side.armed) {
        // Suspended meanwhile: resume() arms and checks again.
        maybeLeaveReactor();
        return;
    }
    // Bytes waiting prove readiness without a poll(); none may still mean an end of stream. A
    // listener is not asked: an accept that finds nothing costs what asking would.
    const bool countsBytes = kind == Kind::Read && !listening_;
    const uint64_t waiting = countsBytes ? bytesWaiting() : 0;
    if (!error && !(kind == Kind::Read && listening_) && waiting == 0 && !ready(kind)) {
        // A change that is gone again (taken by a read in between, or one that came before
        // the wait was registered): wait on.
        side.armed = false;
        armOnQueue(kind);
        return;
    }
    fired(kind, error, countsBytes ? std::optional<uint64_t>(waiting) : std::nullopt);
}

void ReadinessSource::fired(Kind kind, const std::error_code &error, std::optional<uint64_t> waiting) {
    Side &side = this->side(kind);
    side.armed = false;
    if (side.suspendCount > 0) { // armed again by resume()
        maybeLeaveReactor();
        return;
    }
    if (kind == Kind::Read) {
        if (listening_)
            data_ = 1;
        else
            data_ = waiting ? *waiting : bytesWaiting();
    }
    if (side.event) {
        auto handler = side.event; // the handler may cancel this source or replace itself
        // What the handler suspends is settled after it, when this side has been armed again
        // or not: no leaving and rejoining the reactor within one report.
        handling_ = true;
        handler();
        handling_ = false;
    }
    // A failed wait (the descriptor itself is broken) is reported once, never spun on.
    if (!error) armOnQueue(kind);
    maybeLeaveReactor();
}

} // namespace dispatch
