// CC fades: each fading key walks a precomputed table one step per tick and
// sends a value whenever its rounded value changes.
#include "KeyloomTonekey.h"

#include "Common/KLDConnectionManager.h"
#include "Support/timer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

// A send into a buffer with room takes a microsecond or two; one that had to
// wait for the output to drain takes up to a cycle of the MIDI server.
constexpr std::chrono::microseconds kFadeSendWaited{100};

// How often a pass that filled the output's cycle looks for the next one: a
// JACK period is one to a few milliseconds.
constexpr std::chrono::microseconds kCycleLook{250};

// Where the MIDI system has no cycle to pace by, how many messages go before
// it is asked again.
constexpr size_t kUnpacedMessages = 256;

// Table values are whole-number floats here; values past the int range
// (possible only with extreme settings) saturate instead of overflowing.
int32_t ToInt32(float inValue) {
    if (inValue >= 2147483647.0f) return INT32_MAX;
    if (inValue <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(inValue);
}

// One outside the range of values a walk can send, wrapping at the int
// limits instead of overflowing.
int32_t OneBelow(int32_t inValue) { return static_cast<int32_t>(static_cast<uint32_t>(inValue) - 1u); }
int32_t OneAbove(int32_t inValue) { return static_cast<int32_t>(static_cast<uint32_t>(inValue) + 1u); }

// The longest fade the tables are built for; longer ones are refused by the
// settings before they get here.
constexpr float kMostSteps = 3600.0f * 1000.0f;

}  // namespace

KeyloomTonekey::FadeSet::FadeSet(int inStartValue, int inEndValue, float inFadeTime, float inFadeCurve,
                                 int inSampleInterval)
    : startValue(inStartValue),
      endValue(inEndValue),
      lastForwardValue(OneBelow(inStartValue)),
      lastReverseValue(OneAbove(inEndValue)) {
    // All arithmetic in single precision and in this order: the values sent
    // depend on the rounding of each step.
    const float steps = inFadeTime * static_cast<float>(1000 / inSampleInterval);
    if (!(steps >= 0.0f && steps <= kMostSteps)) throw std::invalid_argument("fade time out of range");
    numSteps = static_cast<int32_t>(steps);
    forwardTable.resize(static_cast<size_t>(numSteps) + 1);
    reverseTable.resize(static_cast<size_t>(numSteps) + 1);
    if (numSteps == 0) {
        // Shorter than one step: the first tick completes the fade and the
        // tables are never read.
        stepTime = std::numeric_limits<float>::infinity();  // the time divided by no steps
        forwardTable[0] = static_cast<float>(startValue);
        reverseTable[0] = static_cast<float>(endValue);
        return;
    }
    stepTime = inFadeTime / static_cast<float>(numSteps);

    const float start = static_cast<float>(startValue);
    const float end = static_cast<float>(endValue);
    const float e2 = std::exp(inFadeCurve * (static_cast<float>(numSteps) * stepTime));
    // A curve so flat that its exponential rounds to 1 is a straight line.
    const bool linear = inFadeCurve == 0.0f || e2 - 1.0f == 0.0f;
    // Differences in 64 bits: extreme settings must not overflow an int.
    const float rise = static_cast<float>(static_cast<int64_t>(endValue) - startValue);
    const float fall = static_cast<float>(static_cast<int64_t>(startValue) - endValue);
    for (int32_t i = 0; i <= numSteps; ++i) {
        if (linear) {
            forwardTable[i] = start + static_cast<float>(i) * ((end - start) / static_cast<float>(numSteps));
            reverseTable[i] = end + static_cast<float>(i) * ((start - end) / static_cast<float>(numSteps));
        } else {
            const float e1 = std::exp(inFadeCurve * (static_cast<float>(i) * stepTime));
            forwardTable[i] = start + (rise * (e1 - 1.0f)) / (e2 - 1.0f);
            reverseTable[i] = end + (fall * (e1 - 1.0f)) / (e2 - 1.0f);
        }
    }
}

bool KeyloomTonekey::FadeSet::IsUsableFadeTime(float inSeconds) {
    constexpr float kLongestFadeSeconds = 3600.0f;
    return std::isfinite(inSeconds) && inSeconds > 0.0f && inSeconds <= kLongestFadeSeconds;
}

bool KeyloomTonekey::FadeSet::HasFiniteTables() const {
    for (float value : forwardTable)
        if (!std::isfinite(value)) return false;
    for (float value : reverseTable)
        if (!std::isfinite(value)) return false;
    return true;
}

bool KeyloomTonekey::FadeSet::UpdateFade() {
    if (!fadeRunning) return false;
    if (fadeDirection != 1 && fadeDirection != 0) return false;
    completedAtEnd = false;
    const bool forward = fadeDirection == 1;
    int32_t& lastValue = forward ? lastForwardValue : lastReverseValue;
    const int32_t unsentValue = forward ? OneBelow(startValue) : OneAbove(endValue);

    if (!reversing && stepIndex == numSteps) {
        stepIndex = 0;
        lastValue = unsentValue;
        currentValue = forward ? endValue : startValue;
        fadeRunning = false;
        fadeFinished = true;
        completedAtEnd = true;
        return true;
    }
    if (reversing && stepIndex == 0) {
        lastValue = unsentValue;
        fadeRunning = false;
        fadeFinished = true;
        reversing = false;
        // Back at its start the controller must stand at the start value, but
        // a forward-table walk back ends on index 1, which rounds to a value
        // beside it on a short fade: it sends the start value unless the last
        // value it sent, still in currentValue, was that already. A
        // reverse-table walk sends its first value again.
        if (forward) {
            if (currentValue == startValue) return false;
            currentValue = startValue;
            return true;
        }
        currentValue = endValue;
        return true;
    }

    const float value = SteppedValue(stepIndex, reversing);
    const bool changed = value != static_cast<float>(lastValue);
    if (changed) currentValue = lastValue = ToInt32(value);
    stepIndex += reversing ? -1 : 1;
    return changed;
}

float KeyloomTonekey::FadeSet::SteppedValue(int32_t inIndex, bool inWalkingBack) const {
    const bool forward = fadeDirection == 1;
    const std::vector<float>& table = forward ? forwardTable : reverseTable;
    // Stepping forward through the reverse table rounds up; every other walk rounds down.
    const float rounded = (!forward && !inWalkingBack) ? std::ceil(table[inIndex]) : std::floor(table[inIndex]);
    // Float rounding can leave a table entry a hair outside the fade's range
    // (the last one is computed, not set); rounded, that would send a value
    // the fade never covers, such as -1 (0xFF on the wire) for a fade from 0.
    const float low = static_cast<float>(std::min(startValue, endValue));
    const float high = static_cast<float>(std::max(startValue, endValue));
    return std::min(std::max(rounded, low), high);
}

void KeyloomTonekey::FadeSet::HeldKeyReleased() {
    if (fadeRunning)
        ReverseFade();
    else if (completedAtEnd)
        ReturnFromEnd();
    else
        fadeRunning = true;
}

void KeyloomTonekey::FadeSet::ReturnFromEnd() {
    // Replaying the fade would jump back to the start value and leave the
    // controller at the end value with the key up. Instead the fade walks
    // back as if it had been turned round just before its completing step,
    // taking as long as the way there.
    const bool forward = fadeDirection == 1;
    int32_t& lastValue = forward ? lastForwardValue : lastReverseValue;
    // Without steps there is no step before the end: the controller stands
    // at the value the completing step sent.
    lastValue = numSteps > 0 ? ToInt32(SteppedValue(numSteps - 1, false)) : (forward ? endValue : startValue);
    stepIndex = numSteps;
    reversing = true;
    completedAtEnd = false;
    fadeRunning = true;
}

void KeyloomTonekey::UpdateTimer() {
    try {
        RunFadeTick();
    } catch (...) {
        // The timer does not guard its callbacks; one failed tick must not
        // end the process, and the next tick goes on with the next step.
        fadeTickFailures.Note();
    }
}

void KeyloomTonekey::RunFadeTick() {
    // On JACK the output's cycle takes everything written before and while it
    // drains the library's buffer, and drops what overflows the port (a key's
    // note among it); a drain held up by a busy machine keeps taking what the
    // tick writes meanwhile. So a pass writes no more than a cycle carries
    // with room to spare, then waits for the server's next cycle. A send that
    // waits means the library's buffer is full all the same (its send spins
    // until a cycle drains it): a pass stops at its first send that waited or
    // that found no cycle within a tick, keeps the rest, and lets a tick pass
    // before anything more is written; late ticks then follow at once to
    // catch up.
    // A pass cut short may be no more than this thread paused by the machine:
    // the kept values go first in the next tick, before the fades move on, so
    // nothing is lost. If they have to wait too, the output cannot keep up: for
    // a few ticks the passes only compose, the buffer drains, key presses find
    // room at once, and the next send carries the latest value of each key.
    // Releases a minimum hold kept back and titles that wait their turn ride
    // on the same tick.
    SendDueReleases();
    SendDueTitles();
    const auto tick = std::chrono::milliseconds(mGlobalSettings->sampleInterval);
    const bool held = std::chrono::steady_clock::now() < fadeSendsHeldUntil;
    bool cut = false;
    if (!held && lastFadePassCut) {
        cut = !SendFadeOutbox();
        if (cut) fadeSendsHeldUntil = std::chrono::steady_clock::now() + 4 * tick;
    }
    ComposeFadePass();
    if (!held && !cut) cut = !SendFadeOutbox();
    lastFadePassCut = cut;
    if (cut) std::this_thread::sleep_for(tick);
}

void KeyloomTonekey::ComposeFadePass() {
    // Composed under the keys lock, sent after it is released: a key press
    // never waits for a send of the tick.
    std::lock_guard<std::mutex> keysLock(keysMutex);
    for (auto& entry : storedFadeSets) {
        const std::string& context = entry.first;
        FadeSet& fade = entry.second;
        const bool due = fade.fadeRunning && fade.UpdateFade();
        if (!due && !fade.fadeFinished) continue;
        auto pending = fadeOutbox.find(context);
        if (pending == fadeOutbox.end()) {
            pending = fadeOutbox.emplace(context, PendingFadeValue{}).first;
            fadeOutboxOrder.push_back(context);
        }
        pending->second.settingsVersion = KeySettingsVersion(context);
        if (due) {
            const auto settings = storedButtonSettings.find(context);
            const bool known = settings != storedButtonSettings.end();
            pending->second.message = {known ? settings->second.statusByte : 144,
                                       known ? settings->second.dataByte1 : 0, fade.currentValue};
            pending->second.hasValue = true;
            pending->second.showValue = known && settings->second.showValue;
        }
        if (fade.fadeFinished) {
            fade.fadeFinished = false;
            pending->second.showOk = true;
        }
    }
}

void KeyloomTonekey::WakeFadeTick() { fadeTimer->wake(); }

uint64_t KeyloomTonekey::KeySettingsVersion(const std::string& inContext) const {
    const auto version = keySettingsVersions.find(inContext);
    return version == keySettingsVersions.end() ? 0 : version->second;
}

bool KeyloomTonekey::FadesIdle() {
    if (!fadeOutbox.empty()) return false;  // held back while the output catches up
    if (TitlesWaiting()) return false;
    std::lock_guard<std::mutex> keysLock(keysMutex);
    if (!heldReleases.empty()) return false;
    for (const auto& entry : storedFadeSets)
        if (entry.second.fadeRunning || entry.second.fadeFinished) return false;
    return true;
}

bool KeyloomTonekey::CycleHasRoom() {
    if (messagesThisCycle < messagesPerCycle) return true;
    const std::optional<MidiCycle> cycle = CurrentMidiCycle();
    if (!cycle) {
        // Nothing to pace by: the cycle is looked at again after as many
        // messages as a JACK cycle may take.
        messagesThisCycle = 0;
        messagesPerCycle = kUnpacedMessages;
        return true;
    }
    messagesPerCycle = cycle->messagesPerCycle;
    if (cycle->startFrame != pacedCycleStart) {
        pacedCycleStart = cycle->startFrame;
        messagesThisCycle = 0;
    }
    return messagesThisCycle < messagesPerCycle;
}

bool KeyloomTonekey::AwaitCycleRoom(std::chrono::steady_clock::time_point inGiveUpAt) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(midiSendMutex);
            if (CycleHasRoom()) return true;
        }
        if (std::chrono::steady_clock::now() >= inGiveUpAt) return false;
        std::this_thread::sleep_for(kCycleLook);
    }
}

bool KeyloomTonekey::SendFadeOutbox() {
    size_t sent = 0;
    bool waited = false;
    // A cycle that does not come within a tick means an output that cannot
    // keep up: the rest waits for the next tick.
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(mGlobalSettings->sampleInterval);
    while (sent < fadeOutboxOrder.size() && !waited) {
        const std::string& context = fadeOutboxOrder[sent];
        const auto entry = fadeOutbox.find(context);
        if (entry->second.hasValue && !AwaitCycleRoom(giveUpAt)) {
            waited = true;
            break;
        }
        ++sent;
        const PendingFadeValue pending = entry->second;
        fadeOutbox.erase(entry);
        bool current = true;
        bool sent = false;
        if (pending.hasValue) {
            // Key presses go first when both wait for the output. The tick may
            // run at real-time priority, where yielding would not let an
            // ordinary thread run on a single core: it sleeps instead.
            while (keySendsWaiting.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::unique_lock<std::mutex> lock(midiSendMutex);
            // New settings since it was composed stopped that fade: its value
            // would carry the old controller.
            current = KeySettingsVersion(context) == pending.settingsVersion;
            if (current) {
                std::vector<unsigned char> message;
                for (int byte : pending.message) message.push_back(static_cast<unsigned char>(byte & 0xFF));
                std::chrono::steady_clock::duration libraryTime{0};
                sent = SendMidiMessage(message, lock, &libraryTime);
                waited = libraryTime > kFadeSendWaited;
            }
        } else {
            std::lock_guard<std::mutex> lock(midiSendMutex);
            current = KeySettingsVersion(context) == pending.settingsVersion;
        }
        if (sent) {
            NoteControllerValue(pending.message[0], pending.message[1], pending.message[2]);
            if (pending.showValue) ShowValue(context, pending.message[2]);
        }
        if (current && pending.showOk && mConnectionManager != nullptr) mConnectionManager->ShowOKForContext(context);
    }
    fadeOutboxOrder.erase(fadeOutboxOrder.begin(), fadeOutboxOrder.begin() + static_cast<long>(sent));
    return !waited;
}
