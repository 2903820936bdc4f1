// Frames on their way to the host. Any thread may queue a frame; the loop
// thread alone hands frames to the WebSocket library, and only as many as the
// library can hold below its limit, so a host that stops reading cannot make
// the process grow without bound. Log lines are dropped (and counted) while
// the backlog is over its limit; every other command is kept, but of frames
// that carry a state (a key's state shown by the host) only the latest of
// each key: the host needs the state, not its history.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class KLDOutbox {
public:
    struct Limits {
        size_t library;  // bytes the WebSocket library may hold unwritten
        size_t logs;     // backlog (ours and the library's) above which log lines are dropped
    };

    // inDropNotice makes the log frame that reports how many lines were dropped.
    KLDOutbox(Limits inLimits, std::function<std::string(size_t)> inDropNotice);

    // Queues a frame. True when the caller must arrange a drain on the loop
    // thread (none is pending yet). A frame with a state key supersedes the
    // queued frame of the same key while the backlog is over its limit: the
    // older one leaves the queue and the newer joins at the end.
    bool Push(std::string inFrame, bool inIsLogLine, const std::string& inStateKey = std::string());
    // Frames are taken only while the connection is open: before, there is
    // no one to send them to; after, a drain asked for would keep the ended
    // loop busy. Dropped frames ask for nothing.
    void Open();
    void Close();

    // Loop thread: the frames to hand to the library now, given how many
    // bytes it holds unwritten. When frames stay queued, outMore tells the
    // caller to drain again later; otherwise the next Push arranges it.
    std::vector<std::string> Take(size_t inLibraryBuffered, bool& outMore);
    // Loop thread: everything queued, whatever the library holds (before a close).
    std::vector<std::string> TakeAll();

private:
    const Limits mLimits;
    const std::function<std::string(size_t)> mDropNotice;
    mutable std::mutex mMutex;
    struct Frame {
        std::string text;
        std::string stateKey;
    };
    // Frame texts move out as they are taken; a list keeps a superseded
    // state's removal cheap wherever it stands.
    Frame PopFront();
    std::list<Frame> mFrames;  // under mMutex
    std::unordered_map<std::string, std::list<Frame>::iterator> mQueuedStates;  // under mMutex
    size_t mQueuedBytes = 0;          // under mMutex
    size_t mLibraryBuffered = 0;      // as last seen by the loop thread, under mMutex
    size_t mDropped = 0;              // under mMutex
    bool mDrainPending = false;       // under mMutex
    bool mOpen = false;               // under mMutex
};
