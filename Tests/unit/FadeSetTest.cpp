/*
 * Exercises KeyloomTonekey::FadeSet, which precomputes a forward and a reverse table of values
 * between a start and an end. A fade advances one table entry per tick of kSampleInterval
 * milliseconds. The tests drive it as the fade tick would: set fadeDirection (1 uses the forward
 * table, 0 the reverse one), call FadeButtonPressed to start or pause, call UpdateFade once per
 * tick and record currentValue whenever it returns true, and call ReverseFade or HeldKeyReleased
 * to walk back. They pin down which rounded values go out on which tick, the completing tick that
 * sends the exact target, and how reversal, pause, resume and replay move stepIndex.
 */
#include "KeyloomTonekey.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using FadeSet = KeyloomTonekey::FadeSet;

constexpr int kSampleInterval = 5;  // ms, one fade tick

// Every fade here uses 5 ms ticks. Only the step-count test builds fades with other intervals.
FadeSet Fade(int inStart, int inEnd, float inSeconds, float inCurve = 0.0f) {
    return FadeSet(inStart, inEnd, inSeconds, inCurve, kSampleInterval);
}

// What the fade tick sees: the values UpdateFade asks to send, and on which
// tick (counting from 1) each went out.
struct Sent {
    std::vector<int> values;
    std::vector<int> ticks;
    int tickCount = 0;
};

// Runs up to inMaxTicks ticks, stopping early when the fade stops running.
Sent Tick(FadeSet& ioFade, int inMaxTicks) {
    Sent sent;
    while (sent.tickCount < inMaxTicks && ioFade.fadeRunning) {
        ++sent.tickCount;
        if (ioFade.UpdateFade()) {
            sent.values.push_back(ioFade.currentValue);
            sent.ticks.push_back(sent.tickCount);
        }
    }
    return sent;
}

// The direction must be set before the press. A failed ASSERT here returns only from this helper,
// while the test records a fatal failure.
void Start(FadeSet& ioFade, int inDirection) {
    ioFade.fadeDirection = inDirection;
    ioFade.FadeButtonPressed();
    ASSERT_TRUE(ioFade.fadeRunning);
}

// Both ends are included, counting down when inFirst is larger. Range(127, 1) holds 127 values.
std::vector<int> Range(int inFirst, int inLast) {
    std::vector<int> values;
    for (int v = inFirst; inFirst <= inLast ? v <= inLast : v >= inLast; v += inFirst <= inLast ? 1 : -1)
        values.push_back(v);
    return values;
}

// inFirst is taken by value, so appending to it leaves the caller's vector untouched.
std::vector<int> Join(std::vector<int> inFirst, const std::vector<int>& inSecond) {
    inFirst.insert(inFirst.end(), inSecond.begin(), inSecond.end());
    return inFirst;
}

TEST(FadeSet, StepCountFollowsTheFadeTimeInWholeTicks) {
    const struct {
        float seconds;
        int sampleInterval;
        int numSteps;
    } cases[] = {
        {1.0f, 5, 200}, {1.2345f, 5, 246}, {0.3f, 5, 60}, {0.05f, 5, 10}, {0.0049f, 5, 0},
        {1.0f, 10, 100},
        {7.0f, 7, 994},  // 1000 / 7 ticks per second, in whole ticks
    };
    for (const auto& c : cases) {
        const FadeSet fade(0, 127, c.seconds, 0.0f, c.sampleInterval);
        EXPECT_EQ(fade.numSteps, c.numSteps) << c.seconds << " s";
        EXPECT_EQ(fade.forwardTable.size(), static_cast<size_t>(c.numSteps) + 1) << c.seconds << " s";
        EXPECT_EQ(fade.reverseTable.size(), static_cast<size_t>(c.numSteps) + 1) << c.seconds << " s";
    }
    // stepTime is seconds per step: 1 s over 200 steps is 0.005.
    EXPECT_FLOAT_EQ(Fade(0, 127, 1.0f).stepTime, 0.005f);
}

// A linear entry moves by (end − start) / numSteps per index: 127 / 200 = 0.635 for the rising
// fade, and −8 per step for 100 to 20 over 10 steps. The reverse table runs the same way from end
// to start.
TEST(FadeSet, LinearTablesRunBetweenTheTwoValues) {
    const FadeSet rising = Fade(0, 127, 1.0f);
    const struct {
        int index;
        float forward;
        float reverse;
    } risingCases[] = {
        {0, 0.0f, 127.0f}, {1, 0.635f, 126.365f}, {2, 1.27f, 125.73f}, {100, 63.5f, 63.5f}, {200, 127.0f, 0.0f},
    };
    for (const auto& c : risingCases) {
        EXPECT_NEAR(rising.forwardTable[c.index], c.forward, 1e-4) << c.index;
        EXPECT_NEAR(rising.reverseTable[c.index], c.reverse, 1e-4) << c.index;
    }

    const FadeSet falling = Fade(100, 20, 0.05f);
    const std::vector<float> forward = {100, 92, 84, 76, 68, 60, 52, 44, 36, 28, 20};
    const std::vector<float> reverse = {20, 28, 36, 44, 52, 60, 68, 76, 84, 92, 100};
    ASSERT_EQ(falling.forwardTable.size(), forward.size());
    for (size_t i = 0; i < forward.size(); ++i) {
        EXPECT_NEAR(falling.forwardTable[i], forward[i], 1e-4) << i;
        EXPECT_NEAR(falling.reverseTable[i], reverse[i], 1e-4) << i;
    }
}

// With curve 2, the rising entries lag the straight line: 12.90 at a quarter and 34.16 at half.
// Each reverse entry equals 127 minus the forward entry at that index. Curve −2 mirrors the shape,
// so its midpoint is 92.84, and the ends stay exact for both signs.
TEST(FadeSet, ExponentialTablesFollowTheCurve) {
    const struct {
        float curve;
        int index;
        float forward;
        float reverse;
    } cases[] = {
        {2.0f, 0, 0.0f, 127.0f},    {2.0f, 50, 12.90f, 114.10f}, {2.0f, 100, 34.16f, 92.84f},
        {2.0f, 150, 69.21f, 57.79f}, {2.0f, 200, 127.0f, 0.0f},  {-2.0f, 100, 92.84f, 34.16f},
        {-2.0f, 0, 0.0f, 127.0f},   {-2.0f, 200, 127.0f, 0.0f},
    };
    for (const auto& c : cases) {
        const FadeSet fade = Fade(0, 127, 1.0f, c.curve);
        EXPECT_NEAR(fade.forwardTable[c.index], c.forward, 0.01) << "curve " << c.curve << " index " << c.index;
        EXPECT_NEAR(fade.reverseTable[c.index], c.reverse, 0.01) << "curve " << c.curve << " index " << c.index;
    }
}

// Tick n reads entry n − 1. Entries 0, 2, 4, 5 and 7 (0, 1.27, 2.54, 3.175, 4.445) are the first
// to floor to a new integer, hence sends on ticks 1, 3, 5, 6 and 8. Entry 199 sends 126 on tick
// 200, and entry 200 sends 127 on tick 201, after which stepIndex is reset to 0.
TEST(FadeSet, AFullFadeSendsEachValueOnceThenTheTargetOnTheCompletingTick) {
    {
        FadeSet fade = Fade(0, 127, 1.0f);
        Start(fade, 1);
        const Sent sent = Tick(fade, 1000);
        EXPECT_EQ(sent.values, Join(Range(0, 126), {127}));
        EXPECT_EQ(sent.tickCount, 201);
        ASSERT_GE(sent.ticks.size(), 5u);
        EXPECT_EQ(std::vector<int>(sent.ticks.begin(), sent.ticks.begin() + 5), (std::vector<int>{1, 3, 5, 6, 8}));
        EXPECT_EQ(sent.ticks[126], 200);  // 126
        EXPECT_EQ(sent.ticks[127], 201);  // 127
        EXPECT_FALSE(fade.fadeRunning);
        EXPECT_TRUE(fade.fadeFinished);
        EXPECT_EQ(fade.stepIndex, 0);
    }
    {
        // The reverse table rounds up while stepping forward: entry 1, 126.365, still gives 127,
        // so the first new value is 126 on tick 3, and 0 arrives only on the completing tick.
        FadeSet fade = Fade(0, 127, 1.0f);
        Start(fade, 0);
        const Sent sent = Tick(fade, 1000);
        EXPECT_EQ(sent.values, Join(Range(127, 1), {0}));
        EXPECT_EQ(sent.tickCount, 201);
        EXPECT_FALSE(fade.fadeRunning);
        EXPECT_TRUE(fade.fadeFinished);
    }
}

// After five ticks, the first tick after ReverseFade reads entry 5 (63.5 → 63) and then walks back
// through entries 4 to 1, rounding down. The forward case sends 50, 38, 25 and 12, then the start
// value on the returning tick.
TEST(FadeSet, AReversedFadeGoesOneStepFurtherThenWalksBack) {
    const struct {
        int direction;
        std::vector<int> beforeReversal;
        std::vector<int> afterReversal;
        int currentValueAtEnd;
    } cases[] = {
        // The walk back stops on index 1, a rounded step above the start
        // value, so the returning step sends the start value.
        {1, {0, 12, 25, 38, 50}, {63, 50, 38, 25, 12, 0}, 0},
        // The reverse table's walk back rounds down and ends by sending its first value.
        {0, {127, 115, 102, 89, 77}, {63, 76, 88, 101, 114, 127}, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        FadeSet fade = Fade(0, 127, 0.05f);
        Start(fade, c.direction);
        EXPECT_EQ(Tick(fade, 5).values, c.beforeReversal);
        fade.ReverseFade();
        const Sent back = Tick(fade, 100);
        EXPECT_EQ(back.values, c.afterReversal);
        EXPECT_EQ(back.tickCount, 6);  // the returning step is the eleventh tick
        EXPECT_EQ(back.ticks.back(), 6);
        EXPECT_FALSE(fade.fadeRunning);
        EXPECT_TRUE(fade.fadeFinished);
        EXPECT_FALSE(fade.reversing);
        EXPECT_EQ(fade.stepIndex, 0);
        EXPECT_EQ(fade.currentValue, c.currentValueAtEnd);
    }
}

// Entry 49 of the reverse table is 95.885, which rounds up to 96. Entry 50, at 95.25, rounds down
// to 95. The way back covers 50 steps plus the returning tick, 51 ticks in all.
TEST(FadeSet, ALongFadeReversedHalfWayReturnsThroughItsFirstSteps) {
    FadeSet fade = Fade(0, 127, 1.0f);
    Start(fade, 0);
    const Sent out = Tick(fade, 50);
    EXPECT_EQ(out.values.back(), 96);  // ceil(127 - 49 * 0.635)
    fade.ReverseFade();
    const Sent back = Tick(fade, 1000);
    EXPECT_EQ(back.tickCount, 51);
    ASSERT_GE(back.values.size(), 3u);
    EXPECT_EQ(back.values.front(), 95);  // one step further, rounded down
    EXPECT_EQ(std::vector<int>(back.values.end() - 3, back.values.end()), (std::vector<int>{125, 126, 127}));
}

// Ten ticks have used entries 0 to 9. The next tick reads entry 10 and sends the end value 127
// before walking back, and the return takes 11 ticks.
TEST(FadeSet, AFadeReversedBeforeItsCompletingStepReachesTheEndValueFirst) {
    FadeSet fade = Fade(0, 127, 0.05f);
    Start(fade, 1);
    EXPECT_EQ(Tick(fade, 10).values, (std::vector<int>{0, 12, 25, 38, 50, 63, 76, 88, 101, 114}));
    fade.ReverseFade();
    const Sent back = Tick(fade, 100);
    EXPECT_EQ(back.values, (std::vector<int>{127, 114, 101, 88, 76, 63, 50, 38, 25, 12, 0}));
    EXPECT_EQ(back.tickCount, 11);
}

// On the way back the forward table rounds down, and the returning tick sends the start value only
// when the last value sent differs from it. In the long fade, entry 1 = 0.635 already floored to 0
// one tick earlier, so the returning tick sends nothing.
TEST(FadeSet, AForwardTableReturnSendsTheStartValueUnlessItsLastValueWasIt) {
    const struct {
        std::string name;
        int start;
        int end;
        float seconds;
        int ticksBeforeReversal;
        std::vector<int> lastValues;  // the end of the way back
        bool sentOnReturningTick;
    } cases[] = {
        {"short fade: index 1 floors to 12", 0, 127, 0.05f, 5, {25, 12, 0}, true},
        {"long fade: index 1 already floors to 0", 0, 127, 1.0f, 50, {2, 1, 0}, false},
        // Falling, index 1 floors to 126: one below the start is a value
        // sent, not a mark of none sent.
        {"falling fade: index 1 floors to 126", 127, 0, 1.0f, 3, {125, 126, 127}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FadeSet fade = Fade(c.start, c.end, c.seconds);
        Start(fade, 1);
        const std::vector<int> out = Tick(fade, c.ticksBeforeReversal).values;
        fade.ReverseFade();
        const Sent back = Tick(fade, 1000);
        const std::vector<int> way = Join(out, back.values);
        ASSERT_GE(way.size(), c.lastValues.size());
        EXPECT_EQ(std::vector<int>(way.end() - static_cast<long>(c.lastValues.size()), way.end()), c.lastValues);
        EXPECT_EQ(back.tickCount, c.ticksBeforeReversal + 1);
        ASSERT_FALSE(back.ticks.empty());
        // This compares whether the last send fell on the final tick of the return.
        EXPECT_EQ(back.ticks.back() == back.tickCount, c.sentOnReturningTick);
        EXPECT_TRUE(fade.fadeFinished);
        EXPECT_EQ(fade.currentValue, c.start);
    }
}

// The key comes up long after its fade completed: the fade walks back as a
// fade turned round just before its completing step would, as long as the
// way there, and ends once.
TEST(FadeSet, ReleasingAfterACompletedFadeWalksBackFromTheEnd) {
    const struct {
        std::string name;
        int start;
        int end;
        float seconds;
        int direction;
        std::vector<int> there;
        std::vector<int> back;
        int backTicks;
    } cases[] = {
        {"forward table", 0, 127, 0.05f, 1, {0, 12, 25, 38, 50, 63, 76, 88, 101, 114, 127},
         {127, 114, 101, 88, 76, 63, 50, 38, 25, 12, 0}, 11},
        // Stepping forward the reverse table rounds up, back it rounds down.
        {"reverse table", 0, 127, 0.05f, 0, {127, 115, 102, 89, 77, 64, 51, 39, 26, 13, 0},
         {0, 12, 25, 38, 50, 63, 76, 88, 101, 114, 127}, 11},
        {"forward table, 200 steps", 0, 127, 1.0f, 1, Join(Range(0, 126), {127}), Range(127, 0), 201},
        {"reverse table, 200 steps", 0, 127, 1.0f, 0, Join(Range(127, 1), {0}), Range(0, 127), 201},
        {"shorter than one step, forward table", 10, 100, 0.0049f, 1, {100}, {10}, 1},
        {"shorter than one step, reverse table", 10, 100, 0.0049f, 0, {10}, {100}, 1},
        {"equal start and end", 64, 64, 0.05f, 1, {64, 64}, {}, 11},
        // The last entry is a hair below 1 and floors to 0 like all others:
        // only the completing step sent 1, and the way back must undo it.
        {"one value apart", 0, 1, 0.205f, 1, {0, 1}, {0}, 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FadeSet fade = Fade(c.start, c.end, c.seconds);
        Start(fade, c.direction);
        EXPECT_EQ(Tick(fade, 1000).values, c.there);
        fade.fadeFinished = false;  // the tick clears it when it shows OK
        // Released after completion, the fade walks back over as many ticks as the way there took:
        // 11 for 10 steps, 201 for 200, and 1 for a fade with no steps. Equal ends send nothing
        // back, because the value never changes.
        fade.HeldKeyReleased();
        EXPECT_TRUE(fade.fadeRunning);
        const Sent back = Tick(fade, 1000);
        EXPECT_EQ(back.values, c.back);
        EXPECT_EQ(back.tickCount, c.backTicks);
        EXPECT_TRUE(fade.fadeFinished);
        EXPECT_FALSE(fade.reversing);
        EXPECT_EQ(fade.stepIndex, 0);
        // Back at the start, a press plays the fade from there again.
        fade.fadeFinished = false;
        Start(fade, c.direction);
        EXPECT_EQ(Tick(fade, 1000).values, c.there);
    }
}

// A press during the walk back makes UpdateFade return false while reversing stays set. The
// release resumes the walk, so 4 ticks before the press and 7 after give the same 11 values as an
// undisturbed return.
TEST(FadeSet, APressDuringTheReturnFromTheEndPausesItAndItsReleaseResumes) {
    FadeSet fade = Fade(0, 127, 0.05f);
    Start(fade, 1);
    Tick(fade, 100);
    fade.HeldKeyReleased();
    std::vector<int> values = Tick(fade, 4).values;
    fade.FadeButtonPressed();  // pressed again
    for (int tick = 0; tick < 5; ++tick) EXPECT_FALSE(fade.UpdateFade());
    EXPECT_TRUE(fade.reversing);
    fade.HeldKeyReleased();
    const Sent rest = Tick(fade, 100);
    values = Join(values, rest.values);
    EXPECT_EQ(values, (std::vector<int>{127, 114, 101, 88, 76, 63, 50, 38, 25, 12, 0}));
    EXPECT_EQ(rest.tickCount, 7);
}

// On a running fade, a release acts like ReverseFade and gives the same 63 to 0 as above. On a
// paused fade, it resumes forward without reversing, even when the pause came after tick 10, one
// before completion.
TEST(FadeSet, AReleaseTurnsARunningFadeAndResumesAPausedOne) {
    FadeSet turned = Fade(0, 127, 0.05f);
    Start(turned, 1);
    Tick(turned, 5);
    turned.HeldKeyReleased();
    EXPECT_EQ(Tick(turned, 100).values, (std::vector<int>{63, 50, 38, 25, 12, 0}));

    // Paused on the way there, also when the pause came right at the end.
    for (const int ticks : {4, 10}) {
        SCOPED_TRACE(ticks);
        FadeSet fade = Fade(0, 127, 0.05f);
        Start(fade, 1);
        std::vector<int> values = Tick(fade, ticks).values;
        fade.FadeButtonPressed();
        fade.HeldKeyReleased();
        EXPECT_FALSE(fade.reversing);
        values = Join(values, Tick(fade, 100).values);
        EXPECT_EQ(values, (std::vector<int>{0, 12, 25, 38, 50, 63, 76, 88, 101, 114, 127}));
    }
}

// Every entry is 64, yet it goes out on tick 1 and again on the completing tick 11, even though
// the value is unchanged.
TEST(FadeSet, EqualStartAndEndSendTheValueAtStartAndAtCompletion) {
    for (const int direction : {1, 0}) {
        FadeSet fade = Fade(64, 64, 0.05f);
        Start(fade, direction);
        const Sent sent = Tick(fade, 100);
        EXPECT_EQ(sent.values, (std::vector<int>{64, 64})) << direction;
        EXPECT_EQ(sent.ticks, (std::vector<int>{1, 11})) << direction;
    }
}

// While paused, stepIndex stays at 4 through five idle ticks. Resuming gives exactly the sequence
// of the uninterrupted fade.
TEST(FadeSet, APausedFadeKeepsItsPlaceAndResumes) {
    FadeSet whole = Fade(0, 127, 0.05f);
    Start(whole, 1);
    const std::vector<int> uninterrupted = Tick(whole, 100).values;

    FadeSet fade = Fade(0, 127, 0.05f);
    Start(fade, 1);
    std::vector<int> values = Tick(fade, 4).values;
    fade.FadeButtonPressed();  // pause
    EXPECT_FALSE(fade.fadeRunning);
    for (int tick = 0; tick < 5; ++tick) EXPECT_FALSE(fade.UpdateFade());
    EXPECT_EQ(fade.stepIndex, 4);
    fade.FadeButtonPressed();  // resume
    values = Join(values, Tick(fade, 100).values);
    EXPECT_EQ(values, uninterrupted);
    EXPECT_EQ(values, (std::vector<int>{0, 12, 25, 38, 50, 63, 76, 88, 101, 114, 127}));
}

// Paused two ticks into a return, the fade keeps reversing set, so the resume carries on backwards
// to 0.
TEST(FadeSet, APausedReturnResumesBackwards) {
    FadeSet fade = Fade(0, 127, 0.05f);
    Start(fade, 1);
    Tick(fade, 5);
    fade.ReverseFade();
    std::vector<int> values = Tick(fade, 2).values;
    fade.FadeButtonPressed();
    EXPECT_FALSE(fade.UpdateFade());
    EXPECT_TRUE(fade.reversing);
    fade.FadeButtonPressed();
    values = Join(values, Tick(fade, 100).values);
    EXPECT_EQ(values, (std::vector<int>{63, 50, 38, 25, 12, 0}));
}

TEST(FadeSet, ACompletedFadeStartedAgainReplaysFromTheStart) {
    for (const int direction : {1, 0}) {
        SCOPED_TRACE(direction);
        FadeSet fade = Fade(0, 127, 0.05f);
        Start(fade, direction);
        const std::vector<int> first = Tick(fade, 100).values;
        fade.fadeFinished = false;  // the tick clears it when it shows OK
        Start(fade, direction);
        const Sent again = Tick(fade, 100);
        EXPECT_EQ(again.values, first);
        EXPECT_EQ(again.tickCount, 11);
        EXPECT_TRUE(fade.fadeFinished);
    }
    // A toggle's press sets a completed fade running in its new direction:
    // it plays that table from its start.
    {
        FadeSet fade = Fade(0, 127, 0.05f);
        Start(fade, 1);
        Tick(fade, 100);
        // Setting fadeRunning directly copies a toggle's press without calling FadeButtonPressed.
        // The reverse table then plays from its start, rounding up: 127, 115, 102 and so on.
        fade.fadeDirection = 0;
        fade.fadeRunning = true;
        EXPECT_EQ(Tick(fade, 100).values, (std::vector<int>{127, 115, 102, 89, 77, 64, 51, 39, 26, 13, 0}));
    }
    // Also after a fade that came back to its start.
    FadeSet fade = Fade(0, 127, 0.05f);
    Start(fade, 1);
    Tick(fade, 3);
    fade.ReverseFade();
    Tick(fade, 100);
    Start(fade, 1);
    EXPECT_EQ(Tick(fade, 100).values, (std::vector<int>{0, 12, 25, 38, 50, 63, 76, 88, 101, 114, 127}));
}

// Zero steps makes the first tick the completing tick. It sends the end value for the forward
// table and the start value for the reverse table.
TEST(FadeSet, AFadeShorterThanOneStepCompletesOnTheFirstTick) {
    const struct {
        int direction;
        int target;
    } cases[] = {{1, 100}, {0, 10}};
    for (const auto& c : cases) {
        FadeSet fade = Fade(10, 100, 0.0049f);
        ASSERT_EQ(fade.numSteps, 0);
        Start(fade, c.direction);
        const Sent sent = Tick(fade, 100);
        EXPECT_EQ(sent.values, (std::vector<int>{c.target})) << c.direction;
        EXPECT_EQ(sent.tickCount, 1) << c.direction;
        EXPECT_TRUE(fade.fadeFinished) << c.direction;
    }
}

// Seconds per step is the fade time over the step count, also for no steps.
TEST(FadeSet, AFadeWithoutStepsHasAnInfiniteStepTime) {
    // 0.0049 s divided by zero steps is a float division, giving positive infinity.
    EXPECT_TRUE(std::isinf(Fade(10, 100, 0.0049f).stepTime));
}

// Directions other than 0 and 1 leave a running fade stuck at index 0 with nothing sent and never
// finished. A fade that was never pressed does not advance either, whatever its direction.
TEST(FadeSet, OnlyARunningFadeWithAKnownDirectionAdvances) {
    for (const int direction : {-1, 2, 7}) {
        FadeSet fade = Fade(0, 127, 0.05f);
        Start(fade, direction);
        for (int tick = 0; tick < 20; ++tick) EXPECT_FALSE(fade.UpdateFade()) << direction;
        EXPECT_EQ(fade.stepIndex, 0) << direction;
        EXPECT_TRUE(fade.fadeRunning) << direction;
        EXPECT_FALSE(fade.fadeFinished) << direction;
    }
    FadeSet idle = Fade(0, 127, 0.05f);
    idle.fadeDirection = 1;
    for (int tick = 0; tick < 20; ++tick) EXPECT_FALSE(idle.UpdateFade());
    EXPECT_EQ(idle.stepIndex, 0);
    EXPECT_FALSE(idle.fadeFinished);
}

TEST(FadeSet, ACurveTooFlatForSinglePrecisionIsAStraightLine) {
    // A curve of 1e-9 gives finite tables equal to the linear ones: 63.5 at the midpoint and
    // exactly 127 at the end.
    const FadeSet fade = Fade(0, 127, 1.0f, 1e-9f);
    EXPECT_TRUE(fade.HasFiniteTables());
    EXPECT_NEAR(fade.forwardTable[100], 63.5f, 1e-4);
    EXPECT_NEAR(fade.reverseTable[100], 63.5f, 1e-4);
    EXPECT_NEAR(fade.forwardTable[200], 127.0f, 1e-4);
}

// Curves of 89 and 200 take the tables out of float range, so they are not finite, while 80 still
// fits. Large negative curves, such as −200, stay finite.
TEST(FadeSet, ACurveBeyondTheFloatRangeIsReportedAsNotFinite) {
    EXPECT_FALSE(Fade(0, 127, 1.0f, 200.0f).HasFiniteTables());
    EXPECT_FALSE(Fade(0, 127, 1.0f, 89.0f).HasFiniteTables());
    EXPECT_TRUE(Fade(0, 127, 1.0f, 80.0f).HasFiniteTables());
    EXPECT_TRUE(Fade(0, 127, 1.0f, -200.0f).HasFiniteTables());
    EXPECT_TRUE(Fade(0, 127, 1.0f, 2.0f).HasFiniteTables());
}

// The constructor throws for any negative fade time, even a hundredth of a second. The test
// expects only some std::exception.
TEST(FadeSet, ANegativeFadeTimeIsRefused) {
    EXPECT_THROW(Fade(0, 127, -1.0f), std::exception);
    EXPECT_THROW(Fade(0, 127, -0.01f), std::exception);
}

}  // namespace
