#include "timer.h"

std::atomic<std::uint64_t> Timer::kNextSeqNum{0};

void Timer::run() {
    TIMER_REQUIRE(m_tick.count() > 0);
    const auto start = std::chrono::steady_clock::now();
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
    }
}
