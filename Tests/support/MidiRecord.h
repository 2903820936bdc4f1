// What a MIDI peer has received, in arrival order, with waits on it. Filled
// from the MIDI system's thread, read from the test's.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using MidiBytes = std::vector<unsigned char>;

// One mutex covers all three fields, so the writing thread and the test's thread never see
// mReceived and mArrivals of different lengths.
class MidiRecord {
public:
    void Add(MidiBytes inMessage) {
        std::lock_guard<std::mutex> lock(mMutex);
        mReceived.push_back(std::move(inMessage));
        // The time is taken under the lock, so the times in mArrivals never decrease and match the
        // messages one to one.
        mLastReceived = std::chrono::steady_clock::now();
        mArrivals.push_back(mLastReceived);
    }

    std::vector<MidiBytes> Received() const {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy, which the caller can walk while new messages keep arriving.
        return mReceived;
    }

    // When each message arrived, in the same order.
    std::vector<std::chrono::steady_clock::time_point> Arrivals() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mArrivals;
    }

    size_t Count() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReceived.size();
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        // mLastReceived is left as it was; WaitQuiet ignores it while mReceived is empty.
        mReceived.clear();
        mArrivals.clear();
    }

    bool WaitForCount(size_t inCount, std::chrono::milliseconds inTimeout) const {
        const auto deadline = std::chrono::steady_clock::now() + inTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Polls every 5 ms. The check after the loop gives a zero timeout one look at a count
            // already reached.
            if (Count() >= inCount) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Count() >= inCount;
    }

    // Waits until nothing new has arrived for the quiet period.
    void WaitQuiet(std::chrono::milliseconds inQuiet, std::chrono::milliseconds inTimeout) const {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now - start > inTimeout) return;
            std::chrono::steady_clock::time_point last;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // With nothing received yet, the quiet period counts from the start of the call.
                last = mReceived.empty() ? start : mLastReceived;
            }
            // Arrivals from before the call count as the start. For example, with a 100 ms quiet
            // period and one message 20 ms into the wait, the call returns about 120 ms after it
            // began, or at inTimeout if messages keep coming.
            if (now - std::max(last, start) >= inQuiet) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    mutable std::mutex mMutex;
    std::vector<MidiBytes> mReceived;
    std::vector<std::chrono::steady_clock::time_point> mArrivals;
    std::chrono::steady_clock::time_point mLastReceived;
};
