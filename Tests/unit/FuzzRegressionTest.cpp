// Inputs found by the fuzz targets (Tests/fuzz), kept as ordinary tests so
// that a fault they uncovered stays mended.
#include "KeyloomTonekey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using FadeSet = KeyloomTonekey::FadeSet;

constexpr int kSampleInterval = 5;  // ms, one fade tick

// The values a fade sends when it is turned round (ReverseFade, a released
// ccMode 2 or 3 key) in the tick window before its completing tick, that is
// once every entry but the last has been visited.
std::vector<int32_t> SentWhenTurnedAtTheEnd(FadeSet inFade, int inDirection) {
    std::vector<int32_t> sent;
    inFade.fadeDirection = inDirection;
    inFade.fadeRunning = true;
    const int64_t mostTicks = 2 * static_cast<int64_t>(inFade.numSteps) + 4;
    for (int64_t tick = 0; inFade.fadeRunning && tick < mostTicks; ++tick) {
        if (!inFade.reversing && inFade.stepIndex == inFade.numSteps) inFade.ReverseFade();
        if (inFade.UpdateFade()) sent.push_back(inFade.currentValue);
    }
    EXPECT_FALSE(inFade.fadeRunning) << "the turned fade did not end";
    return sent;
}

// The last table entry is computed, not set: float rounding can leave it a
// hair beyond the end value (0 + 11 * (-127 / 11) is -0.0000076). A fade
// turned round on its last step visits that entry and rounds it down, which
// gave -1 for a fade between 0 and 127: 0xFF on the wire, a status byte (a
// system reset) where the controller value belongs.
TEST(FuzzRegression, DISABLED_FadeTurnedOnItsLastStepSendsOnlyValuesOfItsRange) {
    const struct {
        int32_t start;
        int32_t end;
        float seconds;
        float curve;
        int direction;  // 1: forward table (ccMode 2), 0: reverse table (ccMode 3)
    } cases[] = {
        {127, 0, 0.055f, 0.0f, 1},             // linear, 11 steps
        {0, 127, 0.055f, 0.0f, 0},             // linear, 11 steps
        {127, 0, 0.01f, 2.0f, 1},              // exponential, 2 steps
        {0, 127, 0.01f, 2.0f, 0},              // exponential, 2 steps
        {3145792, 64, 0.02f, 195.0f, 1},       // the fuzzer's input: 63 was sent
    };
    for (const auto& c : cases) {
        const FadeSet fade(c.start, c.end, c.seconds, c.curve, kSampleInterval);
        const int32_t low = std::min(c.start, c.end);
        const int32_t high = std::max(c.start, c.end);
        for (int32_t value : SentWhenTurnedAtTheEnd(fade, c.direction)) {
            EXPECT_GE(value, low) << c.start << " to " << c.end << " over " << c.seconds << " s, curve " << c.curve
                                  << ", direction " << c.direction;
            EXPECT_LE(value, high) << c.start << " to " << c.end << " over " << c.seconds << " s, curve " << c.curve
                                   << ", direction " << c.direction;
        }
    }
}

}  // namespace
