#include "platform/dispatch/Queue.h"

#include "platform/dispatch/IoRuntime.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <climits>
#include <iterator>

namespace dispatch {

namespace {

thread_local Queue *tCurrent = nullptr;

// Marks the calling thread as running blocks of one queue; nests for inline sync calls.
class CurrentScope {
public:
    explicit CurrentScope(Queue *queue) : previous_(tCurrent) { tCurrent = queue; }
    ~CurrentScope() { tCurrent = previous_; }
    CurrentScope(const CurrentScope &) = delete;
    CurrentScope &operator=(const CurrentScope &) = delete;

private:
    Queue *previous_;
};

std::mutex gPosterMutex;
Queue::MainPoster gMainPoster;

// A drain step runs at most this many blocks before the queue goes to the back of the line.
constexpr int kBlocksPerDrain = 64;

// Queues an io thread took up in asyncAfterPass(), in order; it runs them once it holds none.
thread_local std::vector<std::shared_ptr<Queue>> tHandOffs;
thread_local bool tRunningHandOffs = false;
// Passes one io handler runs that way before the rest go through the io_context, so that a
// chain of hand-offs never keeps the thread from the reactor and the other sockets.
constexpr int kHandOffPasses = 16;

// Whether this thread may run another queue's blocks once it holds no queue: an io thread, or
// a thread of the caller's own; never the Qt main thread (its blocks would hold up the user
// interface, and a sync() onto the main queue from them could never be served) nor a thread of
// the blocking pool (a block that waits for pool work could take its last thread).
bool mayRunHandOffs() {
    if (IoRuntime::onIoThread()) return true;
    if (IoRuntime::onBlockingThread()) return false;
    thread_local bool known = false;
    thread_local bool may = false;
    if (known) return may;
    auto *app = QCoreApplication::instance();
    if (!app) return true; // no main thread (yet): asked again once there is one
    may = QThread::currentThread() != app->thread();
    known = true;
    return may;
}

} // namespace

std::shared_ptr<Queue> Queue::create(std::string label) {
    return std::shared_ptr<Queue>(new Queue(std::move(label), false));
}

std::shared_ptr<Queue> Queue::main() {
    static const std::shared_ptr<Queue> queue(new Queue("main", true));
    return queue;
}

void Queue::setMainPoster(MainPoster poster) {
    std::lock_guard lock(gPosterMutex);
    gMainPoster = std::move(poster);
}

Queue *Queue::current() { return tCurrent; }

bool Queue::mainRunsOnQtThread() {
    std::lock_guard lock(gPosterMutex);
    return !gMainPoster && QCoreApplication::instance();
}

Queue::Queue(std::string label, bool main) : label_(std::move(label)), main_(main) {}

Queue::~Queue() = default;

bool Queue::isCurrent() const {
    if (tCurrent == this) return true;
    if (main_ && !tCurrent) {
        // Code running straight on the main thread (a Qt slot, a timer) is on the main queue
        // unless a test drives the main queue itself.
        std::lock_guard lock(gPosterMutex);
        auto *app = QCoreApplication::instance();
        return !gMainPoster && app && QThread::currentThread() == app->thread();
    }
    return false;
}

void Queue::async(Block block) {
    std::unique_lock lock(mutex_);
    items_.push_back(std::move(block));
    if (active_ || posted_) return;
    posted_ = true;
    lock.unlock();
    post();
}

void Queue::asyncOrRun(Block block) {
    std::unique_lock lock(mutex_);
    items_.push_back(std::move(block));
    if (active_ || main_) {
        if (!active_ && !posted_) {
            posted_ = true;
            lock.unlock();
            post();
        }
        return;
    }
    active_ = true;
    runHeld(lock, kBlocksPerDrain, nullptr);
}

void Queue::asyncAfterPass(Block block) {
    if (main_ || !mayRunHandOffs()) {
        async(std::move(block));
        return;
    }
    if (!tCurrent) {
        asyncOrRun(std::move(block));
        return;
    }
    std::unique_lock lock(mutex_);
    items_.push_back(std::move(block));
    if (active_ || posted_) return;
    // Taken up as a post would be: whoever else comes meanwhile queues behind it or runs it.
    posted_ = true;
    lock.unlock();
    tHandOffs.push_back(shared_from_this());
}

void Queue::runHandOffs() {
    tRunningHandOffs = true;
    for (int passes = 0; !tHandOffs.empty(); ++passes) {
        std::shared_ptr<Queue> queue = std::move(tHandOffs.front());
        tHandOffs.erase(tHandOffs.begin());
        if (passes < kHandOffPasses)
            queue->drainStep();
        else
            queue->post();
    }
    tRunningHandOffs = false;
}

void Queue::postHandOffs() {
    std::vector<std::shared_ptr<Queue>> queues;
    queues.swap(tHandOffs);
    for (const auto &queue : queues) queue->post();
}

bool Queue::runFromMainLoop(Block &block) {
    if (!main_ || tCurrent || !isCurrent()) return false;
    std::unique_lock lock(mutex_);
    if (active_) return false;
    items_.push_back(std::move(block));
    // A drain step already posted finds nothing left and goes.
    active_ = true;
    runHeld(lock, kBlocksPerDrain, nullptr);
    return true;
}

bool Queue::atEndOfPass(Block &block) {
    if (tCurrent != this) return false;
    std::lock_guard lock(mutex_);
    endOfPass_.push_back(std::move(block));
    return true;
}

void Queue::post() {
    auto self = shared_from_this();
    if (!main_) {
        asio::post(IoRuntime::shared().io(), [self] { self->drainStep(); });
        return;
    }
    MainPoster poster;
    {
        std::lock_guard lock(gPosterMutex);
        poster = gMainPoster;
    }
    if (poster) {
        poster([self] { self->drainStep(); });
        return;
    }
    auto *app = QCoreApplication::instance();
    if (!app) {
        // No main thread to run on (the application is gone): drop the work, as a process
        // that is ending would.
        std::lock_guard lock(mutex_);
        items_.clear();
        posted_ = false;
        return;
    }
    QMetaObject::invokeMethod(
        app, [self] { self->drainStep(); }, Qt::QueuedConnection);
}

void Queue::drainStep() {
    std::unique_lock lock(mutex_);
    posted_ = false;
    // Taken meanwhile by a thread that ran the blocks itself; it hands the queue on when done.
    if (active_ || items_.empty()) return;
    active_ = true;
    runHeld(lock, kBlocksPerDrain, nullptr);
}

void Queue::runHeld(std::unique_lock<std::mutex> &lock, int budget, const bool *until) {
    {
        CurrentScope scope(this);
        // Blocks are taken in batches (one lock per batch); what arrives meanwhile waits for the
        // next batch, so the order stays that of async().
        int run = 0;
        while (run < budget && !(until && *until)) {
            if (items_.empty()) {
                if (endOfPass_.empty()) break;
                items_.swap(endOfPass_);
            }
            running_.swap(items_);
            lock.unlock();
            for (Block &block : running_) {
                block();
                block = nullptr; // release what the block holds now, as it would be in order
                ++run;
            }
            running_.clear();
            lock.lock();
        }
    }
    // Left over by a budget or a sync that ended the pass: they wait their turn as any block.
    if (!endOfPass_.empty()) {
        items_.insert(items_.end(), std::make_move_iterator(endOfPass_.begin()),
                      std::make_move_iterator(endOfPass_.end()));
        endOfPass_.clear();
    }
    active_ = false;
    const bool repost = !items_.empty() && !posted_;
    if (repost) posted_ = true;
    lock.unlock();
    if (repost) post();
    if (!tCurrent && !tRunningHandOffs && !tHandOffs.empty()) runHandOffs();
}

void Queue::sync(const Block &block) {
    if (isCurrent()) {
        block();
        return;
    }
    std::unique_lock lock(mutex_);
    if (!active_ && !main_) {
        // Nobody runs the queue: this thread takes it, runs what was queued before, then the
        // block, and hands back what arrives meanwhile.
        active_ = true;
        bool ran = false;
        items_.push_back([&] {
            block();
            ran = true;
        });
        runHeld(lock, INT_MAX, &ran);
        return;
    }
    lock.unlock();
    postHandOffs(); // they may be what the queue waited on needs
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<Done>();
    async([state, block] {
        block();
        std::lock_guard doneLock(state->mutex);
        state->done = true;
        state->cv.notify_one();
    });
    IoRuntime::WaitScope waiting; // an io thread waits here: the runtime keeps another running
    std::unique_lock doneLock(state->mutex);
    while (!state->done) {
        // Once the io threads are told to stop (the process is ending), a queued block may
        // never run: the caller goes on rather than hold up the exit.
        if (state->cv.wait_for(doneLock, std::chrono::milliseconds(50)) == std::cv_status::timeout &&
            !main_ && IoRuntime::shared().io().stopped())
            return;
    }
}

void Queue::after(double seconds, Block block) {
    auto timer = std::make_shared<asio::steady_timer>(IoRuntime::shared().io());
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    timer->expires_after(delay);
    auto self = shared_from_this();
    timer->async_wait([self, timer, block = std::move(block)](const std::error_code &) mutable {
        self->async(std::move(block));
    });
}

} // namespace dispatch
