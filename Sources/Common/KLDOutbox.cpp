#include "KLDOutbox.h"

#include <utility>

KLDOutbox::KLDOutbox(Limits inLimits, std::function<std::string(size_t)> inDropNotice)
    : mLimits(inLimits), mDropNotice(std::move(inDropNotice)) {}

bool KLDOutbox::Push(std::string inFrame, bool inIsLogLine) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOpen) return false;
    if (inIsLogLine) {
        const size_t backlog = mQueuedBytes + mLibraryBuffered;
        if (backlog + inFrame.size() > mLimits.logs) {
            ++mDropped;
            return false;
        }
        if (mDropped > 0) {
            // Room again: what was missed is told before the next line.
            std::string notice = mDropNotice(mDropped);
            mDropped = 0;
            mQueuedBytes += notice.size();
            mFrames.push_back(std::move(notice));
        }
    }
    mQueuedBytes += inFrame.size();
    mFrames.push_back(std::move(inFrame));
    if (mDrainPending) return false;
    mDrainPending = true;
    return true;
}

std::vector<std::string> KLDOutbox::Take(size_t inLibraryBuffered, bool& outMore) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> taken;
    size_t held = inLibraryBuffered;
    while (!mFrames.empty() && held < mLimits.library) {
        held += mFrames.front().size();
        mQueuedBytes -= mFrames.front().size();
        taken.push_back(std::move(mFrames.front()));
        mFrames.pop_front();
    }
    mLibraryBuffered = held;
    if (mDropped > 0 && mFrames.empty() && held < mLimits.logs / 2) {
        // The host reads again: tell it what it missed.
        taken.push_back(mDropNotice(mDropped));
        mDropped = 0;
    }
    outMore = !mFrames.empty();
    // With nothing left, the next Push arranges the next drain.
    mDrainPending = outMore;
    return taken;
}

void KLDOutbox::Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
}

void KLDOutbox::Close() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = false;
    mFrames.clear();
    mQueuedBytes = 0;
}

std::vector<std::string> KLDOutbox::TakeAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> taken(std::make_move_iterator(mFrames.begin()), std::make_move_iterator(mFrames.end()));
    mFrames.clear();
    mQueuedBytes = 0;
    mDrainPending = false;
    return taken;
}
