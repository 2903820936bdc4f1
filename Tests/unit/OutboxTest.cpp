// The outbox between the plug-in's threads and the WebSocket library: what a
// host that stops reading costs, and what it still gets.
#include "KLDOutbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Frames = std::vector<std::string>;

// Small limits so that a few frames show the rules: the library may hold 10
// bytes, the whole backlog 20 before log lines are dropped.
// An outbox of an open connection.
std::unique_ptr<KLDOutbox> MakeOutbox() {
    auto outbox = std::make_unique<KLDOutbox>(KLDOutbox::Limits{10, 20},
                                              [](size_t dropped) { return "dropped " + std::to_string(dropped); });
    outbox->Open();
    return outbox;
}

TEST(OutboxTest, OnlyTheFirstFrameOfABatchAsksForADrain) {
    const auto owned = MakeOutbox();
    KLDOutbox& outbox = *owned;
    EXPECT_TRUE(outbox.Push("log-1", true));
    EXPECT_FALSE(outbox.Push("log-2", true));
    bool more = true;
    EXPECT_EQ(outbox.Take(0, more), (Frames{"log-1", "log-2"}));
    EXPECT_FALSE(more);
    // Drained empty: the next frame asks again.
    EXPECT_TRUE(outbox.Push("log-3", true));
}

TEST(OutboxTest, TheLibraryIsHandedOnlyWhatFitsUnderItsLimit) {
    const auto owned = MakeOutbox();
    KLDOutbox& outbox = *owned;
    for (const char* frame : {"aaaa", "bbbb", "cccc", "dddd"}) outbox.Push(frame, false);
    bool more = false;
    // Holding 4 bytes, it takes frames until it holds 10 or more.
    EXPECT_EQ(outbox.Take(4, more), (Frames{"aaaa", "bbbb"}));
    EXPECT_TRUE(more);
    EXPECT_EQ(outbox.Take(10, more), Frames{});
    EXPECT_TRUE(more);
    EXPECT_EQ(outbox.Take(0, more), (Frames{"cccc", "dddd"}));
    EXPECT_FALSE(more);
}

TEST(OutboxTest, LogLinesOverTheBoundAreDroppedAndCountedCommandsNever) {
    const auto owned = MakeOutbox();
    KLDOutbox& outbox = *owned;
    // 18 bytes queued; a 5-byte log line would pass 20, a command always goes.
    outbox.Push("command-1", false);
    outbox.Push("command-2", false);
    outbox.Push("log-1", true);
    outbox.Push("log-2", true);
    outbox.Push("command-3", false);
    bool more = false;
    Frames taken = outbox.Take(0, more);
    EXPECT_EQ(taken, (Frames{"command-1", "command-2"}));
    taken = outbox.Take(0, more);
    // The backlog is gone: what was missed is told once, after the rest.
    EXPECT_EQ(taken, (Frames{"command-3", "dropped 2"}));
    EXPECT_FALSE(more);
    taken = outbox.Take(0, more);
    EXPECT_EQ(taken, Frames{});
}

TEST(OutboxTest, ALineAcceptedAfterDropsIsPrecededByTheCount) {
    const auto owned = MakeOutbox();
    KLDOutbox& outbox = *owned;
    outbox.Push("command-1", false);
    outbox.Push("command-2", false);
    outbox.Push("log-1", true);  // dropped: 18 + 5 > 20
    bool more = false;
    outbox.Take(0, more);        // hands both commands on
    outbox.Push("log-2", true);  // the library holds 18 as last seen: 18 + 5 > 20, dropped
    EXPECT_EQ(outbox.Take(0, more), (Frames{"dropped 2"}));
    outbox.Push("log-3", true);
    EXPECT_EQ(outbox.Take(0, more), (Frames{"log-3"}));
}

TEST(OutboxTest, OverTheBoundOnlyTheLatestStateOfEachKeyIsKept) {
    const auto owned = MakeOutbox();
    KLDOutbox& outbox = *owned;
    // Under the bound every state goes out, in order.
    outbox.Push("a=1", false, "a");
    outbox.Push("a=0", false, "a");
    bool more = false;
    EXPECT_EQ(outbox.Take(0, more), (Frames{"a=1", "a=0"}));
    // The host stops reading: the library holds 10, the backlog passes 20.
    outbox.Take(10, more);
    for (const char* frame : {"a=1", "b=1", "ok-a", "a=0", "b=0", "a=1", "a=0"})
        outbox.Push(frame, false, frame[1] == '=' ? std::string(1, frame[0]) : std::string());
    // Each key's latest state, where it arrived; other commands all kept.
    EXPECT_EQ(outbox.Take(0, more), (Frames{"ok-a", "b=0", "a=0"}));
    EXPECT_FALSE(more);
    // Over the bound for ever, the queue stays as long as the keys are many.
    outbox.Take(10, more);
    for (int i = 0; i < 10000; ++i) outbox.Push("k" + std::to_string(i % 3) + "=" + std::to_string(i % 2), false,
                                                "k" + std::to_string(i % 3));
    EXPECT_EQ(outbox.Take(0, more).size() + outbox.Take(0, more).size(), 3u);
}

TEST(OutboxTest, TakeAllEmptiesTheOutboxWhateverTheLibraryHolds) {
    const auto owned = MakeOutbox();
    KLDOutbox& outbox = *owned;
    for (const char* frame : {"aaaa", "bbbb", "cccc"}) outbox.Push(frame, false);
    EXPECT_EQ(outbox.TakeAll(), (Frames{"aaaa", "bbbb", "cccc"}));
    bool more = true;
    EXPECT_EQ(outbox.Take(0, more), Frames{});
    EXPECT_FALSE(more);
}

TEST(OutboxTest, NothingIsTakenBeforeTheConnectionOpensOrAfterItEnds) {
    KLDOutbox outbox({10, 20}, [](size_t) { return std::string("dropped"); });
    EXPECT_FALSE(outbox.Push("early", false));
    outbox.Open();
    EXPECT_TRUE(outbox.Push("on time", false));
    outbox.Close();
    EXPECT_FALSE(outbox.Push("late", false));
    bool more = true;
    EXPECT_EQ(outbox.Take(0, more), Frames{});
    EXPECT_FALSE(more);
}

}  // namespace
