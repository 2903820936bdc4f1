#include "timer.h"

#include <pthread.h>
#include <sched.h>

std::atomic<std::uint64_t> Timer::kNextSeqNum{0};

namespace {

// The ticks must keep their grid while other programs fill the machine: an
// ordinary thread waits its turn behind them (a fade step arrived 7.4 ms off
// its slot on a busy machine). So the worker asks for real-time scheduling,
// as JACK's clients do, at the bottom of the real-time range so that JACK's
// own threads still come first. Where the system refuses (no privilege, no
// real-time allowance) it stays an ordinary thread: nothing else changes.
void request_real_time() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

void Timer::run() {
    TIMER_REQUIRE(m_tick.count() > 0);
    request_real_time();
    auto start = std::chrono::steady_clock::now();
    std::chrono::nanoseconds drift{0};
    for (;;) {
        if (m_stopEvent.wait_for(m_tick - drift)) return;
        const std::uint64_t ticks = ++m_tickCount;
        {
            std::lock_guard<std::mutex> lock(m_eventsMutex);
            for (auto it = m_events.begin(); it != m_events.end();) {
                if (++it->elapsedTicks == it->intervalTicks) {
                    if (it->callback()) {
                        it = m_events.erase(it);
                        continue;
                    }
                    it->elapsedTicks = 0;
                }
                ++it;
            }
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        drift = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed) -
                m_tick * static_cast<std::int64_t>(ticks);
        if (rest_if_idle()) {
            // A new grid whose next tick is due now.
            start = std::chrono::steady_clock::now() - m_tick * static_cast<std::int64_t>(ticks + 1);
            drift = m_tick;
        }
    }
}

bool Timer::rest_if_idle() {
    std::shared_ptr<const std::function<bool()>> idle;
    {
        std::lock_guard<std::mutex> lock(m_restMutex);
        if (!m_idle || m_stopping) return false;
        idle = m_idle;
        // Cleared before the check: a wake that comes after it, for work the
        // check could not see yet, keeps the worker from resting.
        m_woken = false;
    }
    if (!(*idle)()) return false;
    std::unique_lock<std::mutex> lock(m_restMutex);
    m_restCv.wait(lock, [this] { return m_woken || m_stopping; });
    return true;
}
