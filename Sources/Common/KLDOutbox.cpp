/*
 * Queues frames from any thread under one mutex and hands them to the loop thread in portions.
 * Push measures the backlog as the queued bytes plus what the library held when last seen; above
 * the log limit it drops log lines and replaces a queued frame of the same state key. Take hands
 * over frames until the library would hold at least the library limit. mDrainPending keeps one
 * drain request outstanding at a time, cleared by Take once the queue is empty.
 */
#include "KLDOutbox.h"

#include <utility>

KLDOutbox::KLDOutbox(Limits inLimits, std::function<std::string(size_t)> inDropNotice)
    : mLimits(inLimits), mDropNotice(std::move(inDropNotice)) {}

bool KLDOutbox::Push(std::string inFrame, bool inIsLogLine, const std::string& inStateKey) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOpen) return false;
    const size_t backlog = mQueuedBytes + mLibraryBuffered;
    // Computed for every frame, but only log lines and state-keyed frames act on it; other frames
    // are always queued.
    const bool overLimit = backlog + inFrame.size() > mLimits.logs;
    if (inIsLogLine) {
        if (overLimit) {
            ++mDropped;
            return false;
        }
        if (mDropped > 0) {
            // Room again: what was missed is told before the next line.
            std::string notice = mDropNotice(mDropped);
            mDropped = 0;
            mQueuedBytes += notice.size();
            mFrames.push_back(Frame{std::move(notice), std::string()});
        }
    }
    if (!inStateKey.empty()) {
        const auto queued = mQueuedStates.find(inStateKey);
        // Below the limit an older frame of the key stays queued too, and the index moves on to
        // the newest.
        if (queued != mQueuedStates.end() && overLimit) {
            mQueuedBytes -= queued->second->text.size();
            mFrames.erase(queued->second);
            mQueuedStates.erase(queued);
        }
    }
    mQueuedBytes += inFrame.size();
    mFrames.push_back(Frame{std::move(inFrame), inStateKey});
    if (!inStateKey.empty()) mQueuedStates[inStateKey] = std::prev(mFrames.end());
    // True only for the Push that finds no drain pending, so a burst asks for a single drain.
    if (mDrainPending) return false;
    mDrainPending = true;
    return true;
}

KLDOutbox::Frame KLDOutbox::PopFront() {
    if (!mFrames.front().stateKey.empty()) {
        // Only the newest frame of a key is indexed; an older one, queued
        // while there was room, leaves the index alone.
        const auto queued = mQueuedStates.find(mFrames.front().stateKey);
        if (queued != mQueuedStates.end() && queued->second == mFrames.begin()) mQueuedStates.erase(queued);
    }
    Frame frame = std::move(mFrames.front());
    mFrames.pop_front();
    mQueuedBytes -= frame.text.size();
    return frame;
}

std::vector<std::string> KLDOutbox::Take(size_t inLibraryBuffered, bool& outMore) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> taken;
    size_t held = inLibraryBuffered;
    // With a library limit of 100 and 80 held, frames of 30 and 30: the first is taken (held 110),
    // then the loop stops and the second waits with outMore true.
    while (!mFrames.empty() && held < mLimits.library) {
        held += mFrames.front().text.size();
        taken.push_back(PopFront().text);
    }
    mLibraryBuffered = held;
    // The notice waits until the queue is empty and the backlog is under half the log limit.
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
    mQueuedStates.clear();
    // The drop count survives, but with mOpen false every later Push returns false.
    mQueuedBytes = 0;
}

std::vector<std::string> KLDOutbox::TakeAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> taken;
    for (Frame& frame : mFrames) taken.push_back(std::move(frame.text));
    mFrames.clear();
    mQueuedStates.clear();
    mQueuedBytes = 0;
    // mOpen is left as it was, so frames pushed afterwards are queued again.
    mDrainPending = false;
    return taken;
}
