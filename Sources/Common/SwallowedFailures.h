// Where a guard must swallow whatever a call throws (a thread or a loop that
// nothing may escape into), the failure is still counted, and the first one
// of each place goes to the system log with what it said, so a fault that
// repeats is seen without flooding the log or the host.
#pragma once

#include <atomic>
#include <cstdint>

class SwallowedFailures {
public:
    explicit SwallowedFailures(const char* inPlace) : mPlace(inPlace) {}

    // Called inside a catch block: counts the exception being handled. Lock
    // free apart from the first, so it may run on a MIDI thread.
    void Note() noexcept;
    uint64_t Count() const { return mCount.load(std::memory_order_relaxed); }

private:
    const char* const mPlace;
    std::atomic<uint64_t> mCount{0};
};
