// JSON values kept in the order they came, added from any thread, for tests
// to wait on: what a socket received, what a host session reported.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class JsonRecord {
public:
    void Add(nlohmann::json inValue) {
        std::lock_guard<std::mutex> lock(mMutex);
        mValues.push_back(std::move(inValue));
        mChanged.notify_all();
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mValues.size();
    }
    // A copy of the values from `inFrom` on.
    std::vector<nlohmann::json> From(size_t inFrom) const {
        std::lock_guard<std::mutex> lock(mMutex);
        if (inFrom >= mValues.size()) return {};
        return std::vector<nlohmann::json>(mValues.begin() + static_cast<std::ptrdiff_t>(inFrom), mValues.end());
    }
    // The first value from `inFrom` on that satisfies the predicate, waiting
    // for it up to the timeout.
    std::optional<nlohmann::json> WaitFor(const std::function<bool(const nlohmann::json&)>& inPredicate,
                                          size_t inFrom = 0,
                                          std::chrono::milliseconds inTimeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mMutex);
        const auto deadline = std::chrono::steady_clock::now() + inTimeout;
        for (size_t i = inFrom;;) {
            for (; i < mValues.size(); ++i)
                if (inPredicate(mValues[i])) return mValues[i];
            if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout && i >= mValues.size())
                return std::nullopt;
        }
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<nlohmann::json> mValues;
};
