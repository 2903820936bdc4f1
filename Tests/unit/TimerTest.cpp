#include "timer.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the machine is shared and loaded, so only hangs should hit this.
constexpr auto kPatience = 20s;

bool WaitUntil(const std::function<bool()>& inCondition) {
    const auto deadline = Clock::now() + kPatience;
    while (!inCondition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Records the timer's tick number each time a callback runs.
class TickLog {
public:
    void Add(int inWho, std::uint64_t inTick) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back({inWho, inTick});
    }
    size_t CountOf(int inWho) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<size_t>(
            std::count_if(mEntries.begin(), mEntries.end(), [inWho](const Entry& e) { return e.who == inWho; }));
    }
    std::vector<std::uint64_t> TicksOf(int inWho) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::uint64_t> ticks;
        for (const Entry& e : mEntries)
            if (e.who == inWho) ticks.push_back(e.tick);
        return ticks;
    }
    // Callers in the order they ran, grouped by tick.
    std::map<std::uint64_t, std::vector<int>> ByTick() const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::map<std::uint64_t, std::vector<int>> byTick;
        for (const Entry& e : mEntries) byTick[e.tick].push_back(e.who);
        return byTick;
    }

private:
    struct Entry {
        int who;
        std::uint64_t tick;
    };
    mutable std::mutex mMutex;
    std::vector<Entry> mEntries;
};

TEST(Timer, IntervalsFireOnTheirShareOfTheTicks) {
    const struct {
        std::chrono::milliseconds interval;
        std::uint64_t ticksApart;
    } cases[] = {
        {5ms, 1},   // interval equal to the tick: every tick
        {12ms, 2},  // rounded down to whole ticks
        {15ms, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval.count());
        TickLog log;
        Timer timer(5ms);
        timer.set_interval(c.interval, [&] { log.Add(0, timer.tick_count()); });
        ASSERT_TRUE(WaitUntil([&] { return log.CountOf(0) >= 8; }));
        timer.stop();

        const std::vector<std::uint64_t> ticks = log.TicksOf(0);
        for (size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], c.ticksApart) << "firing " << i;
    }
}

TEST(Timer, IntervalsFireInRegistrationOrderWithinATick) {
    TickLog log;
    Timer timer(5ms);
    constexpr int kIntervals = 5;
    for (int who = 0; who < kIntervals; ++who)
        timer.set_interval(5ms, [&log, &timer, who] { log.Add(who, timer.tick_count()); });
    ASSERT_TRUE(WaitUntil([&] { return log.CountOf(kIntervals - 1) >= 10; }));
    timer.stop();

    // Registrations may straddle the first ticks; every later tick runs all of them in order.
    const std::vector<int> inOrder = {0, 1, 2, 3, 4};
    int completeTicks = 0;
    for (const auto& tick : log.ByTick()) {
        if (std::find(tick.second.begin(), tick.second.end(), kIntervals - 1) == tick.second.end()) continue;
        EXPECT_EQ(tick.second, inOrder) << "tick " << tick.first;
        ++completeTicks;
    }
    EXPECT_GE(completeTicks, 10);
}

// The worker aims tick k at start + k * tick, so a slow callback delays the
// following ticks but none is skipped, and the grid is reached again.
TEST(Timer, CatchesUpAfterASlowCallbackWithoutSkippingTicks) {
    for (const int sleepTicks : {3, 20}) {
        SCOPED_TRACE(sleepTicks);
        const auto created = Clock::now();
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, Clock::duration>> firings;  // tick, time since creation
        Timer timer(5ms);
        timer.set_interval(5ms, [&] {
            const std::uint64_t tick = timer.tick_count();
            bool first;
            {
                std::lock_guard<std::mutex> lock(mutex);
                first = firings.empty();
                firings.push_back({tick, Clock::now() - created});
            }
            if (first) std::this_thread::sleep_for(5ms * sleepTicks);
        });
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return firings.size() >= static_cast<size_t>(sleepTicks) + 40;
        }));
        timer.stop();

        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 1; i < firings.size(); ++i)
            ASSERT_EQ(firings[i].first, firings[i - 1].first + 1) << "a tick was skipped after firing " << i;
        // A tick never runs ahead of its place on the grid.
        const auto gridTime = [](std::uint64_t inTick) { return 5ms * static_cast<std::int64_t>(inTick); };
        for (const auto& firing : firings) EXPECT_GE(firing.second, gridTime(firing.first)) << "tick " << firing.first;
        // Back on the grid: a timer that waited a whole tick after the slow
        // callback would stay behind by the sleep for good.
        if (sleepTicks == 20) {
            Clock::duration smallestLag = Clock::duration::max();
            for (size_t i = firings.size() - 10; i < firings.size(); ++i)
                smallestLag = std::min<Clock::duration>(smallestLag, firings[i].second - gridTime(firings[i].first));
            EXPECT_LT(smallestLag, 50ms);
        }
    }
}

TEST(Timer, TicksKeepPaceWithTheClock) {
    const auto created = Clock::now();
    Timer timer(5ms);
    std::this_thread::sleep_for(400ms);
    timer.stop();
    const auto elapsed = Clock::now() - created;
    const auto ticks = timer.tick_count();
    // Never more ticks than the grid holds; missed ones are made up, so
    // never far fewer (bounds loose for a loaded machine).
    EXPECT_LE(ticks, static_cast<std::uint64_t>(elapsed / 5ms));
    EXPECT_GE(ticks, 40u);
}

// What the system grants a thread that asks for the lowest real-time priority.
int PolicyGrantedToANewThread() {
    int policy = SCHED_OTHER;
    std::thread probe([&policy] {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) policy = SCHED_FIFO;
    });
    probe.join();
    return policy;
}

// Takes the right to raise priorities from the calling thread (and the
// threads it starts), as an unprivileged user lacks it.
void DropRealTimeRight() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

// The scheduling policy the worker's callback runs under.
int PolicyOfTheTicks() {
    Timer timer(5ms);
    std::promise<int> policy;
    std::atomic<bool> reported{false};
    timer.set_interval(5ms, [&] {
        if (!reported.exchange(true)) policy.set_value(sched_getscheduler(0));
    });
    auto seen = policy.get_future();
    if (seen.wait_for(kPatience) != std::future_status::ready) return -1;
    return seen.get();
}

TEST(Timer, TicksRunRealTimeWhereGrantedAndAsAnOrdinaryThreadWhereNot) {
    const int granted = PolicyGrantedToANewThread();
    EXPECT_EQ(PolicyOfTheTicks(), granted);

    // Refused: the timer still ticks, as an ordinary thread. The thread that
    // creates it gives up the right (capabilities are per thread; the real-time
    // allowance of an unprivileged process is its RLIMIT_RTPRIO).
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &saved), 0);
    const rlimit none{0, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    int refused = -1;
    std::thread unprivileged([&refused] {
        DropRealTimeRight();
        refused = PolicyOfTheTicks();
    });
    unprivileged.join();
    setrlimit(RLIMIT_RTPRIO, &saved);
    EXPECT_EQ(refused, SCHED_OTHER);
}

TEST(Timer, ACancelledIntervalIsNotCalledAgainAndReleasesItsFunction) {
    Timer timer(5ms);
    std::atomic<int> calls{0};
    auto token = std::make_shared<int>(0);
    auto cancel = timer.set_interval(5ms, [&calls, token] { ++calls; });
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));

    cancel->signal();
    const int callsAtCancel = calls.load();
    const auto tickAtCancel = timer.tick_count();
    // One call may have been under way when the handle was signalled.
    ASSERT_TRUE(WaitUntil([&] { return timer.tick_count() >= tickAtCancel + 2; }));
    const int callsAfterCancel = calls.load();
    EXPECT_LE(callsAfterCancel, callsAtCancel + 1);
    // The record is gone after its next due tick, and with it the function.
    EXPECT_TRUE(WaitUntil([&] { return token.use_count() == 1; }));

    const auto tickAfterCancel = timer.tick_count();
    ASSERT_TRUE(WaitUntil([&] { return timer.tick_count() >= tickAfterCancel + 10; }));
    EXPECT_EQ(calls.load(), callsAfterCancel);
}

TEST(Timer, CancellingOneIntervalLeavesTheOthersRunning) {
    Timer timer(5ms);
    std::atomic<int> kept{0};
    std::atomic<int> cancelled{0};
    timer.set_interval(5ms, [&] { ++kept; });
    auto cancel = timer.set_interval(5ms, [&] { ++cancelled; });
    timer.set_interval(5ms, [&] { ++kept; });
    ASSERT_TRUE(WaitUntil([&] { return cancelled.load() >= 2; }));
    cancel->signal();
    const int cancelledCalls = cancelled.load();
    const int keptCalls = kept.load();
    ASSERT_TRUE(WaitUntil([&] { return kept.load() >= keptCalls + 20; }));
    EXPECT_LE(cancelled.load(), cancelledCalls + 1);
}

TEST(Timer, StopEndsAWaitingWorkerAtOnceAndCanBeRepeated) {
    // A tick of an hour: only the stop event can end the first wait.
    auto timer = std::make_unique<Timer>(std::chrono::hours(1));
    auto stopped = std::async(std::launch::async, [&] { timer->stop(); });
    ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(timer->tick_count(), 0u);

    timer->stop();
    timer.reset();  // the destructor stops once more
}

TEST(Timer, NoTickRunsAfterStop) {
    Timer timer(5ms);
    std::atomic<int> calls{0};
    timer.set_interval(5ms, [&] { ++calls; });
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
    timer.stop();
    const auto ticks = timer.tick_count();
    const int callsAtStop = calls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(timer.tick_count(), ticks);
    EXPECT_EQ(calls.load(), callsAtStop);
}

TEST(Timer, RestsWhileIdleAndAWakeRunsATickAtOnce) {
    // A tick of a second: a woken worker that waited for its old grid would
    // take most of a second to run the next tick.
    Timer timer(1s);
    std::atomic<int> calls{0};
    timer.set_interval(1s, [&] { ++calls; });
    timer.rest_when([] { return true; });
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(calls.load(), 1) << "an idle timer went on ticking";

    const auto woken = Clock::now();
    timer.wake();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
    EXPECT_LT(Clock::now() - woken, 900ms) << "the woken tick waited for its old slot";
    EXPECT_EQ(timer.tick_count(), 2u);
}

TEST(Timer, AWakeDuringTheIdleCheckKeepsTheWorkerUp) {
    // Work that arrives while the check runs, too late for the check to see.
    Timer timer(5ms);
    std::atomic<int> calls{0};
    std::atomic<bool> arrived{false};
    timer.set_interval(5ms, [&] { ++calls; });
    timer.rest_when([&] {
        if (!arrived.exchange(true)) timer.wake();
        return true;
    });
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 2; })) << "the worker slept through a wake";
}

TEST(Timer, NoWakeIsLostWhileTheWorkerGoesToRest) {
    // Work handed over just as the worker checks for it must still be done.
    Timer timer(5ms);
    std::atomic<int> pending{0}, done{0};
    timer.set_interval(5ms, [&] {
        if (pending.load() > 0) {
            --pending;
            ++done;
        }
    });
    timer.rest_when([&] { return pending.load() == 0; });
    for (int round = 1; round <= 2000; ++round) {
        // Handed over at ever other points of the worker's way to its rest.
        const auto handOver = Clock::now() + std::chrono::nanoseconds(100 * (round % 50));
        while (Clock::now() < handOver) {
        }
        ++pending;
        timer.wake();
        // A bare spin: noticing the work done at once is what brings the
        // next hand-over close to the worker's idle check.
        const auto deadline = Clock::now() + kPatience;
        for (std::uint64_t spins = 1; done.load() < round; ++spins) {
            if (spins % (1u << 20) == 0) {
                ASSERT_LT(Clock::now(), deadline) << "round " << round << " never done";
            }
        }
    }
}

TEST(Timer, StopEndsARestingWorker) {
    auto timer = std::make_unique<Timer>(5ms);
    timer->set_interval(5ms, [] {});
    timer->rest_when([] { return true; });
    ASSERT_TRUE(WaitUntil([&] { return timer->tick_count() >= 1; }));
    std::this_thread::sleep_for(20ms);
    auto stopped = std::async(std::launch::async, [&] { timer->stop(); });
    ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(timer->tick_count(), 1u);
    timer.reset();
}

TEST(TimerDeathTest, AnIntervalShorterThanTheTickIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Timer timer(5ms);
            timer.set_interval(4ms, [] {});
        },
        "Assertion failed");
}

TEST(TimerDeathTest, AZeroTickIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Timer timer(0ms);
            std::this_thread::sleep_for(10s);
        },
        "m_tick.count\\(\\) > 0");
}

TEST(ManualEvent, ZeroAndNegativeWaitsReturnTheFlagAtOnce) {
    manual_event unset(false);
    manual_event set(true);
    for (const auto duration : {0ms, -1ms, std::chrono::milliseconds(-1000000)}) {
        EXPECT_FALSE(unset.wait_for(duration)) << duration.count();
        EXPECT_TRUE(set.wait_for(duration)) << duration.count();
    }
}

TEST(ManualEvent, AWaitOnASignalledEventReturnsAtOnce) {
    manual_event event(false);
    event.signal();
    auto waited = std::async(std::launch::async, [&] { return event.wait_for(std::chrono::hours(1)); });
    ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(waited.get());
}

TEST(ManualEvent, SignallingWakesAWaiter) {
    manual_event event(false);
    auto waited = std::async(std::launch::async, [&] { return event.wait_for(std::chrono::hours(1)); });
    std::this_thread::sleep_for(20ms);
    event.signal();
    ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(waited.get());
}

TEST(ManualEvent, AWaitRunsOutWhenNobodySignals) {
    manual_event event(false);
    EXPECT_FALSE(event.wait_for(10ms));
}

}  // namespace
