// Fade tables built from any settings values, then walked as the fade tick
// walks them: once along each table, turning round at a point chosen by the
// input, and once along each table to its end and back, as a held key
// released after its fade completed. Every walk must end, in the idle state,
// having sent only values the fade can send. An invariant that breaks aborts
// with a description.
//
// Input layout (missing bytes read as zero):
//   bytes 0..3    start value, int32        bytes 4..7    end value, int32
//   bytes 8..11   fade time, float bits     bytes 12..15  curve, float bits
//   bytes 16..19  turn-round tick of the forward-table walk (see TurnAt)
//   bytes 20..23  the same for the reverse-table walk
#include "KeyloomTonekey.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using FadeSet = KeyloomTonekey::FadeSet;

constexpr int kSampleInterval = 5;  // ms, the fade tick

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    template <class T>
    T Next() {
        unsigned char bytes[sizeof(T)] = {};
        const size_t n = std::min(sizeof(T), size - std::min(size, at));
        if (n > 0) std::memcpy(bytes, data + at, n);
        at += sizeof(T);
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
};

struct Case {
    int32_t start;
    int32_t end;
    float time;
    float curve;
};

// Where a walk was when an invariant broke: the entry the tick visited.
struct Visit {
    int64_t tick = 0;
    int32_t index = -1;
    int32_t numSteps = -1;
    bool reversing = false;
};

[[noreturn]] void Broken(const Case& inCase, int inDirection, const char* inWhat, const Visit& inVisit,
                         int64_t inValue) {
    std::fprintf(stderr,
                 "fade invariant broken: %s\n  start %" PRId32 ", end %" PRId32 ", time %a, curve %a, direction %d, "
                 "tick %" PRId64 " (entry %" PRId32 " of 0..%" PRId32 "%s), value %" PRId64 "\n",
                 inWhat, inCase.start, inCase.end, static_cast<double>(inCase.time),
                 static_cast<double>(inCase.curve), inDirection, inVisit.tick, inVisit.index, inVisit.numSteps,
                 inVisit.reversing ? ", reversing" : "", inValue);
    std::abort();
}

// The tick before which ReverseFade is called, or -1 for none. A turn is
// only meaningful while the fade runs, so it is chosen among the ticks of a
// full walk (numSteps + 1 of them); about one input in four walks through.
int64_t TurnAt(uint32_t inChoice, int32_t inNumSteps) {
    if ((inChoice & 3u) == 0) return -1;
    return static_cast<int64_t>((inChoice >> 2) % (static_cast<uint32_t>(inNumSteps) + 1u)) + 1;
}

// Values whose difference is still exact in a float: there the tables are
// exact enough that each value sent lies between the two end values.
bool Representable(int32_t inValue) { return inValue >= -(1 << 23) && inValue <= (1 << 23); }

void Walk(const Case& inCase, const FadeSet& inBuilt, int inDirection, int64_t inTurnAt) {
    FadeSet fade = inBuilt;
    fade.fadeDirection = inDirection;
    fade.fadeRunning = true;
    const int32_t low = std::min(inCase.start, inCase.end);
    const int32_t high = std::max(inCase.start, inCase.end);
    const bool checkRange = Representable(inCase.start) && Representable(inCase.end);
    const int64_t mostTicks = 2 * static_cast<int64_t>(fade.numSteps) + 4;

    bool sentBefore = false;
    int32_t lastSent = 0;
    Visit at;
    at.numSteps = fade.numSteps;
    while (fade.fadeRunning) {
        if (++at.tick > mostTicks) Broken(inCase, inDirection, "the walk does not end", at, fade.stepIndex);
        if (at.tick == inTurnAt) fade.ReverseFade();
        at.reversing = fade.reversing;
        at.index = fade.stepIndex;
        const bool send = fade.UpdateFade();
        if (fade.stepIndex < 0 || fade.stepIndex > fade.numSteps)
            Broken(inCase, inDirection, "step index outside the table", at, fade.stepIndex);
        const bool completing = !fade.fadeRunning;
        if (completing) {
            if (!fade.fadeFinished) Broken(inCase, inDirection, "an ended fade is not marked finished", at, 0);
            if (!at.reversing) {
                if (at.index != fade.numSteps)
                    Broken(inCase, inDirection, "ended before the last step", at, at.index);
                const int32_t target = inDirection == 1 ? inCase.end : inCase.start;
                if (!send || fade.currentValue != target)
                    Broken(inCase, inDirection, "the completing step does not send the end value", at,
                           fade.currentValue);
            } else {
                if (at.index != 0) Broken(inCase, inDirection, "came back before the first step", at, at.index);
                // The start value, unless the controller already stands there.
                if (inDirection == 1 && send && fade.currentValue != inCase.start)
                    Broken(inCase, inDirection, "a forward fade returns to another value", at, fade.currentValue);
                if (inDirection == 1 && sentBefore && send != (lastSent != inCase.start))
                    Broken(inCase, inDirection, "a forward fade's return ends away from its start value", at,
                           lastSent);
                if (inDirection == 0 && (!send || fade.currentValue != inCase.end))
                    Broken(inCase, inDirection, "a reverse fade does not return to its first value", at,
                           fade.currentValue);
            }
            break;
        }
        if (!send) continue;
        // A step sends only a change; values beyond the int range saturate,
        // so two saturated values in a row are the only allowed repeat.
        const bool saturated = fade.currentValue == INT32_MAX || fade.currentValue == INT32_MIN;
        if (sentBefore && fade.currentValue == lastSent && !saturated)
            Broken(inCase, inDirection, "the same value sent twice in a row", at, fade.currentValue);
        if (checkRange && (fade.currentValue < low || fade.currentValue > high))
            Broken(inCase, inDirection, "a value outside the fade's range", at, fade.currentValue);
        sentBefore = true;
        lastSent = fade.currentValue;
    }
    if (fade.fadeRunning || fade.reversing || fade.stepIndex != 0)
        Broken(inCase, inDirection, "the fade did not come to rest", at, fade.stepIndex);
}

// A held key released after its fade completed: the fade walks back from its
// end in as many ticks as the way there took, and the last value it sends is
// the one the fade began with.
void WalkBackFromTheEnd(const Case& inCase, const FadeSet& inBuilt, int inDirection) {
    FadeSet fade = inBuilt;
    fade.fadeDirection = inDirection;
    fade.fadeRunning = true;
    Visit at;
    at.numSteps = fade.numSteps;
    while (fade.fadeRunning) fade.UpdateFade();
    fade.fadeFinished = false;
    fade.HeldKeyReleased();
    if (!fade.fadeRunning || !fade.reversing) Broken(inCase, inDirection, "the release does not turn back", at, 0);

    const int32_t low = std::min(inCase.start, inCase.end);
    const int32_t high = std::max(inCase.start, inCase.end);
    const bool checkRange = Representable(inCase.start) && Representable(inCase.end);
    int32_t standing = inDirection == 1 ? inCase.end : inCase.start;  // sent by the completing step
    bool sentBack = false;
    while (fade.fadeRunning) {
        if (++at.tick > static_cast<int64_t>(fade.numSteps) + 1)
            Broken(inCase, inDirection, "the way back takes longer than the way there", at, fade.stepIndex);
        at.reversing = fade.reversing;
        at.index = fade.stepIndex;
        const bool send = fade.UpdateFade();
        if (fade.stepIndex < 0 || fade.stepIndex > fade.numSteps)
            Broken(inCase, inDirection, "step index outside the table", at, fade.stepIndex);
        if (!send) continue;
        const bool saturated = fade.currentValue == INT32_MAX || fade.currentValue == INT32_MIN;
        if (fade.fadeRunning && sentBack && fade.currentValue == standing && !saturated)
            Broken(inCase, inDirection, "the same value sent twice in a row on the way back", at, fade.currentValue);
        if (checkRange && (fade.currentValue < low || fade.currentValue > high))
            Broken(inCase, inDirection, "a value outside the fade's range on the way back", at, fade.currentValue);
        sentBack = true;
        standing = fade.currentValue;
    }
    if (at.tick != static_cast<int64_t>(fade.numSteps) + 1)
        Broken(inCase, inDirection, "the way back is shorter than the way there", at, at.tick);
    if (!fade.fadeFinished) Broken(inCase, inDirection, "an ended fade is not marked finished", at, 0);
    const int32_t began = inDirection == 1 ? inCase.start : inCase.end;
    if (standing != began) Broken(inCase, inDirection, "the way back ends away from the first value", at, standing);
    if (fade.fadeRunning || fade.reversing || fade.stepIndex != 0)
        Broken(inCase, inDirection, "the fade did not come to rest", at, fade.stepIndex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    Case c;
    c.start = in.Next<int32_t>();
    c.end = in.Next<int32_t>();
    c.time = in.Next<float>();
    c.curve = in.Next<float>();
    const uint32_t turnForward = in.Next<uint32_t>();
    const uint32_t turnReverse = in.Next<uint32_t>();

    if (!FadeSet::IsUsableFadeTime(c.time)) return 0;
    const FadeSet fade(c.start, c.end, c.time, c.curve, kSampleInterval);

    const int64_t expectedSteps = static_cast<int64_t>(c.time * static_cast<float>(1000 / kSampleInterval));
    if (fade.numSteps != expectedSteps) Broken(c, -1, "step count differs from the fade time", Visit(), fade.numSteps);
    if (fade.forwardTable.size() != static_cast<size_t>(fade.numSteps) + 1 ||
        fade.reverseTable.size() != fade.forwardTable.size())
        Broken(c, -1, "tables are not one entry longer than the step count", Visit(),
               static_cast<int64_t>(fade.forwardTable.size()));
    if (fade.fadeRunning || fade.fadeFinished || fade.stepIndex != 0 || fade.reversing)
        Broken(c, -1, "a new fade is not idle", Visit(), fade.stepIndex);
    if (!fade.HasFiniteTables()) return 0;

    Walk(c, fade, 1, TurnAt(turnForward, fade.numSteps));
    Walk(c, fade, 0, TurnAt(turnReverse, fade.numSteps));
    WalkBackFromTheEnd(c, fade, 1);
    WalkBackFromTheEnd(c, fade, 0);
    return 0;
}
