#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dispatch {

// A serial queue: blocks run one at a time, in the order they were added, on an io thread (or
// on the Qt main thread for the main queue). Blocks of different queues may run in parallel.
class Queue : public std::enable_shared_from_this<Queue> {
public:
    using Block = std::function<void()>;
    using MainPoster = std::function<void(Block)>;

    static std::shared_ptr<Queue> create(std::string label);

    // The main queue: blocks run on the Qt main thread (posted to the application object), or
    // through the poster a test installs with setMainPoster().
    static std::shared_ptr<Queue> main();
    // Replaces how the main queue hands its drain step to the main thread; an empty function
    // restores the Qt main thread.
    static void setMainPoster(MainPoster poster);

    // The queue whose block is running on this thread, or null.
    static Queue *current();
    // True when the main queue's blocks run on the Qt main thread (an application object is
    // there and no test drives the main queue itself).
    static bool mainRunsOnQtThread();

    const std::string &label() const { return label_; }
    bool isMain() const { return main_; }
    // True while a block of this queue runs on the calling thread.
    bool isCurrent() const;

    void async(Block block);
    // Like async(), except that when no thread runs the queue the calling thread takes it at
    // once, as sync() does, runs what is queued up to and including the block, and returns: no
    // hand-off to an io thread. Only for blocks that never wait for another queue. The main
    // queue always queues.
    void asyncOrRun(Block block);
    // Like async(), for a block queued from a block of another queue (a socket's report to its
    // delegate): the calling thread runs this queue itself once it holds no queue any more, if
    // nobody else runs it by then, instead of waking an io thread for it. Queued in place at the
    // call, so the order of blocks is that of async(). Never run while the caller still holds a
    // queue: the block may call back into it synchronously. So a caller's own thread that takes
    // a free socket queue (asyncOrRun, sync) may run delegate blocks before its call returns.
    // The main queue always queues, and the Qt main thread and the blocking pool never run
    // such blocks.
    void asyncAfterPass(Block block);
    // For a report of the Qt main loop on the main thread, outside any block (a socket
    // notifier's): when the main queue is free, the block runs now as a block of it, behind
    // what is queued, and what it queues runs in the same pass, with no event posted to the
    // main loop for it. False (the block left with the caller) when it cannot run so.
    bool runFromMainLoop(Block &block);
    // For a block of this queue running on the calling thread: `block` runs once what is queued
    // so far, and what that queues, has run, before the thread hands the queue back (it may wait
    // in a queue that runs out of its batch budget). Work that must happen before the main loop
    // sleeps again, but needs no event of its own to wake it. False (the block left with the
    // caller) when no block of this queue runs on this thread.
    bool atEndOfPass(Block &block);
    // Runs the block on this queue and waits for it. Inline when already on it; when no thread
    // runs the queue, the calling thread takes it and runs what is queued, then the block. It
    // waits only while another thread runs the queue (or for the main thread), and an io
    // thread that waits lets the runtime start another first.
    void sync(const Block &block);
    // Runs the block on this queue after the delay (seconds, measured on the steady clock).
    void after(double seconds, Block block);

    ~Queue();
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;

private:
    Queue(std::string label, bool main);
    void post();
    void drainStep();
    // Runs queued blocks while this thread holds the queue (`active_` set, lock held on entry);
    // stops when `until` is true or after `budget` blocks, then hands the queue back.
    void runHeld(std::unique_lock<std::mutex> &lock, int budget, const bool *until);
    // The queues this thread took up in asyncAfterPass(): run once it holds no queue...
    static void runHandOffs();
    // ...or handed to the io_context before it waits, so that nothing waits for a waiting thread.
    static void postHandOffs();

    const std::string label_;
    const bool main_;
    std::mutex mutex_;
    std::vector<Block> items_;
    std::vector<Block> running_;   // the batch being run; touched only by the holder
    std::vector<Block> endOfPass_; // run when items_ runs dry, before the queue is handed back
    bool posted_ = false;          // a drain step is on its way to a thread
    bool active_ = false;          // a thread holds the queue and runs its blocks
};

} // namespace dispatch
