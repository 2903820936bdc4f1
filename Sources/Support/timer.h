// A periodic scheduler with one worker thread. The worker wakes on an
// absolute grid (start + k * tick), so waiting errors and slow callbacks do
// not accumulate into drift: a late worker runs the missed ticks back to back.
// A timer told when it is idle (rest_when) sleeps through idle stretches
// instead of waking every tick, and starts a fresh grid when woken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

// Programming errors, never the result of input: checked in every build.
#define TIMER_REQUIRE(cond)                                                    \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "Assertion failed: %s\n", #cond);             \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

class manual_event {
public:
    explicit manual_event(bool signaled = false) : m_signaled(signaled) {}
    manual_event(const manual_event&) = delete;
    manual_event& operator=(const manual_event&) = delete;

    void signal() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_signaled = true;
        }
        m_cv.notify_all();
    }

    template <class Rep, class Period>
    bool wait_for(const std::chrono::duration<Rep, Period>& duration) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (duration <= duration.zero()) return m_signaled;
        auto deadline = std::chrono::steady_clock::now() + duration;
        m_cv.wait_until(lock, deadline, [this] { return m_signaled; });
        return m_signaled;
    }

private:
    bool m_signaled;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

class Timer {
public:
    template <class Rep, class Period>
    explicit Timer(const std::chrono::duration<Rep, Period>& tick)
        : m_tick(std::chrono::duration_cast<std::chrono::nanoseconds>(tick)),
          m_tickCount(0),
          m_stopEvent(false) {
        m_worker = std::thread([this] { run(); });
    }

    ~Timer() { stop(); }

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Registers `function` to run every `interval`, rounded down to whole
    // ticks. The returned event cancels it when signalled.
    template <class Rep, class Period, class Function>
    std::shared_ptr<manual_event> set_interval(const std::chrono::duration<Rep, Period>& interval,
                                               Function&& function) {
        auto intervalNs = std::chrono::duration_cast<std::chrono::nanoseconds>(interval);
        TIMER_REQUIRE(intervalNs >= m_tick);
        auto cancel = std::make_shared<manual_event>(false);
        std::function<void()> userFunction(std::forward<Function>(function));
        event_ctx ctx;
        ctx.seqNum = kNextSeqNum++;
        ctx.callback = [cancel, userFunction]() -> bool {
            if (cancel->wait_for(std::chrono::seconds(0))) return true;
            userFunction();
            return false;
        };
        ctx.intervalTicks = intervalNs.count() / m_tick.count();
        ctx.elapsedTicks = 0;
        ctx.cancelEvent = cancel;
        std::lock_guard<std::mutex> lock(m_eventsMutex);
        m_events.insert(std::move(ctx));
        return cancel;
    }

    // Lets the worker rest between ticks while `idle` says that no callback
    // has work: it then sleeps without waking at all until wake() or stop().
    // `idle` runs on the worker, after a tick's pass and with no lock of the
    // timer held. After a rest the grid starts afresh: its first tick runs at
    // once. Without this call the worker never rests.
    void rest_when(std::function<bool()> idle) {
        auto shared = std::make_shared<const std::function<bool()>>(std::move(idle));
        std::lock_guard<std::mutex> lock(m_restMutex);
        m_idle = std::move(shared);
    }

    // Ends a rest, or keeps the worker from starting one on an idle check
    // made before this call.
    void wake() {
        {
            std::lock_guard<std::mutex> lock(m_restMutex);
            m_woken = true;
        }
        m_restCv.notify_one();
    }

    // Ends the worker (at its next wait) and waits for a running tick to
    // finish. Idempotent; must not be called from inside a callback.
    void stop() {
        m_stopEvent.signal();
        {
            std::lock_guard<std::mutex> lock(m_restMutex);
            m_stopping = true;
        }
        m_restCv.notify_one();
        std::lock_guard<std::mutex> lock(m_joinMutex);
        if (m_worker.joinable()) m_worker.join();
    }

    std::uint64_t tick_count() const { return m_tickCount.load(); }

private:
    struct event_ctx {
        std::uint64_t seqNum = 0;
        std::function<bool()> callback;
        std::int64_t intervalTicks = 0;
        // Changed by the worker while the record sits in the ordered set;
        // it takes no part in the ordering.
        mutable std::int64_t elapsedTicks = 0;
        std::shared_ptr<manual_event> cancelEvent;

        bool operator<(const event_ctx& other) const { return seqNum < other.seqNum; }
    };

    void run();
    bool rest_if_idle();

    std::chrono::nanoseconds m_tick;
    std::atomic<std::uint64_t> m_tickCount;
    manual_event m_stopEvent;
    std::thread m_worker;
    // Serialises registrations with the worker's pass through the set.
    std::mutex m_eventsMutex;
    std::set<event_ctx> m_events;
    std::mutex m_joinMutex;
    // Resting: the idle check, and whether a wake came since the last check.
    std::mutex m_restMutex;
    std::condition_variable m_restCv;
    std::shared_ptr<const std::function<bool()>> m_idle;
    bool m_woken = false;
    bool m_stopping = false;

    static std::atomic<std::uint64_t> kNextSeqNum;
};
