// Readiness that arrives just as a watch is armed again must still be reported: a peer that
// answers each event at once writes into the moment between the readiness check and the
// reactor's wait, and a watch that misses it waits forever. Several pairs run at once so that
// the reactor is busy reporting the others' changes in that moment. The same holds when the
// handler says it found the descriptor empty, so the arm skips its own readiness check.
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ReadinessSource.h"

#include "support/EventLoopWait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace dispatch;

namespace {

struct PingPair {
    int fds[2] = {-1, -1};
    std::shared_ptr<ReadinessSource> source;
    std::atomic<int> received{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> stalled{false};
};

} // namespace

class DispatchReadinessSourceRearm : public ::testing::TestWithParam<bool> {};

TEST_P(DispatchReadinessSourceRearm, NoEventIsLostWhenDataArrivesAsTheWatchRearms) {
    const bool noteNotReady = GetParam();
    constexpr int kPairs = 4;
    constexpr int kRounds = 10000;
    std::vector<std::unique_ptr<PingPair>> pairs;
    for (int p = 0; p < kPairs; ++p) {
        auto pair = std::make_unique<PingPair>();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair->fds), 0);
        ::fcntl(pair->fds[0], F_SETFL, O_NONBLOCK);
        PingPair *raw = pair.get();
        raw->source = ReadinessSource::create(raw->fds[0], Queue::create("rearm"));
        raw->source->setEventHandler(ReadinessSource::Kind::Read, [raw, noteNotReady] {
            char buf[64];
            const ssize_t n = ::read(raw->fds[0], buf, sizeof buf);
            if (n > 0) raw->received += int(n);
            if (noteNotReady && n < ssize_t(sizeof buf))
                raw->source->noteNotReady(ReadinessSource::Kind::Read);
        });
        raw->source->setCancelHandler([raw] { raw->cancelled = true; });
        raw->source->resume(ReadinessSource::Kind::Read);
        pairs.push_back(std::move(pair));
    }
    std::vector<std::thread> peers;
    for (auto &pair : pairs) {
        peers.emplace_back([raw = pair.get()] {
            for (int i = 0; i < kRounds; ++i) {
                // One byte, then the next as soon as the handler has taken it.
                if (::write(raw->fds[1], "x", 1) != 1) return;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (raw->received.load() <= i) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        raw->stalled = true;
                        return;
                    }
                }
            }
        });
    }
    for (auto &t : peers) t.join();
    for (auto &pair : pairs) {
        EXPECT_FALSE(pair->stalled.load()) << "a byte waited unreported after " << pair->received.load();
        pair->source->cancel();
        ASSERT_TRUE(waitUntil([&] { return pair->cancelled.load(); }));
        ::close(pair->fds[0]);
        ::close(pair->fds[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(ReadinessCheck, DispatchReadinessSourceRearm, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "NotReadyNoted" : "Checked"; });

// A watch with nothing wanted (its read side suspended after each event) leaves the reactor and
// rejoins it at the next wait. A byte sent while it is out, or just after it rejoined, is still
// reported; the rounds alternate the two orders.
TEST(DispatchReadinessSourceSuspend, NoEventIsLostAcrossLeavingAndRejoiningTheReactor) {
    constexpr int kRounds = 2000;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::atomic<int> received{0};
    auto source = ReadinessSource::create(fds[0], Queue::create("rejoin"));
    std::weak_ptr<ReadinessSource> weak = source;
    source->setEventHandler(ReadinessSource::Kind::Read, [&received, weak, fd = fds[0]] {
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) received += int(n);
        // Runs before any resume() posted by whoever saw the count go up.
        if (auto s = weak.lock()) s->suspend(ReadinessSource::Kind::Read);
    });
    source->resume(ReadinessSource::Kind::Read);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_TRUE(waitUntil([&] { return received.load() == 1; }));
    for (int i = 1; i < kRounds; ++i) {
        if (i % 2) {
            ASSERT_EQ(::write(fds[1], "x", 1), 1);
            source->resume(ReadinessSource::Kind::Read);
        } else {
            source->resume(ReadinessSource::Kind::Read);
            ASSERT_EQ(::write(fds[1], "x", 1), 1);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (received.load() <= i && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(received.load(), i + 1) << "round " << i << " waited unreported";
    }
    std::atomic<bool> cancelled{false};
    source->setCancelHandler([&cancelled] { cancelled = true; });
    source->cancel();
    ASSERT_TRUE(waitUntil([&] { return cancelled.load(); }));
    ::close(fds[0]);
    ::close(fds[1]);
}

// A flood at a watch whose read side is suspended (a receiver that has paused reading) wakes no
// thread per datagram: the descriptor is out of the reactor until reading goes on.
TEST(DispatchReadinessSourceSuspend, AFloodWhileSuspendedWakesNoThreadPerDatagram) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    ASSERT_GE(sender, 0);
    int size = 4 << 20;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    socklen_t len = sizeof to;
    ::getsockname(receiver, reinterpret_cast<sockaddr *>(&to), &len);

    std::atomic<int> events{0};
    auto source = ReadinessSource::create(receiver, Queue::create("flood"));
    std::weak_ptr<ReadinessSource> weak = source;
    source->setEventHandler(ReadinessSource::Kind::Read, [&events, weak] {
        ++events;
        if (auto s = weak.lock()) s->suspend(ReadinessSource::Kind::Read);
    });
    source->resume(ReadinessSource::Kind::Read);
    ASSERT_EQ(::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    ASSERT_TRUE(waitUntil([&] { return events.load() == 1; }));
    spinFor(50);

    // Voluntary switches of the whole process: each time a thread blocked and was woken again.
    // The sending thread itself never blocks on a datagram socket with room in its buffer.
    constexpr int kDatagrams = 2000;
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < kDatagrams; ++i)
        ASSERT_EQ(::sendto(sender, "y", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, kDatagrams / 10);
    EXPECT_EQ(events.load(), 1);

    // Reading goes on: what waits is reported at once.
    source->resume(ReadinessSource::Kind::Read);
    EXPECT_TRUE(waitUntil([&] { return events.load() == 2; }));
    std::atomic<bool> cancelled{false};
    source->setCancelHandler([&cancelled] { cancelled = true; });
    source->cancel();
    ASSERT_TRUE(waitUntil([&] { return cancelled.load(); }));
    ::close(receiver);
    ::close(sender);
}
