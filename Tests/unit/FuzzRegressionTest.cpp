// Inputs found by the fuzz targets (Tests/fuzz), kept as ordinary tests so
// that a fault they uncovered stays mended.
#include "KeyloomTonekey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

using FadeSet = KeyloomTonekey::FadeSet;
using nlohmann::json;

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
TEST(FuzzRegression, FadeTurnedOnItsLastStepSendsOnlyValuesOfItsRange) {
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

// A plug-in object with verbose logging on and no host link (its log lines
// go nowhere), working in a scratch directory of its own: verbose logging
// appends fade-table dumps to the working directory. It needs no MIDI port:
// verbose logging alone sets up none.
//
// Some of these faults are undefined behaviour that a plain build lets pass;
// the address build (scripts/test --sanitize address, with the undefined-
// behaviour sanitizer) stops at them.
class VerbosePlugin : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code error;
        startDir = std::filesystem::current_path(error);
        ASSERT_FALSE(error);
        std::string pattern = (std::filesystem::temp_directory_path() / "tonekey-regression-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        workDir = pattern;
        std::filesystem::current_path(workDir, error);
        ASSERT_FALSE(error);
        // These tests need no MIDI system: a server name that nobody runs
        // makes the MIDI objects come up without a client, fast and alike
        // in every build.
        setenv("JACK_DEFAULT_SERVER", ("tonekey-none-" + std::to_string(getpid())).c_str(), 1);
        plugin = std::make_unique<KeyloomTonekey>();
        plugin->DidReceiveGlobalSettings({{"settings", {{"printDebug", true}}}});
    }

    void TearDown() override {
        if (plugin) plugin->Teardown();
        plugin.reset();
        std::error_code ignored;
        std::filesystem::current_path(startDir, ignored);
        std::filesystem::remove_all(workDir, ignored);
    }

    void Store(const std::string& inAction, const std::string& inContext, const json& inSettings) {
        plugin->WillAppearForAction(inAction, inContext, {{"settings", inSettings}}, "device");
    }

    // Every fade-table dump written so far.
    std::string Dumps() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(workDir)) {
            std::ifstream file(entry.path());
            std::ostringstream content;
            content << file.rdbuf();
            text += content.str();
        }
        return text;
    }

    std::filesystem::path startDir;
    std::filesystem::path workDir;
    std::unique_ptr<KeyloomTonekey> plugin;
};

// The verbose detail lines of a stored key show the MIDI channel as the
// status byte less 143 (note keys), 175 (CC keys) or 191 (program change).
// A status byte near the bottom of the int range made that subtraction
// overflow. Found by fuzz_host_message (after a printDebug message):
//   {"event":"willAppear","action":"org.tonekey.midi.noteon","context":"c",
//    "payload":{"settings":{"statusByte":-2147483648}}}
TEST_F(VerbosePlugin, DetailLinesTakeAnyStatusByte) {
    const std::string actions[] = {SEND_NOTE_ON, SEND_NOTE_ON_TOGGLE, SEND_CC, SEND_CC_TOGGLE, SEND_PROGRAM_CHANGE};
    // 2147483648 arrives as the int it wraps to, the lowest one.
    const json statusBytes[] = {INT32_MIN, static_cast<int64_t>(INT32_MIN) + 100, 2147483648LL};
    for (const std::string& action : actions)
        for (const json& statusByte : statusBytes)
            EXPECT_NO_THROW(Store(action, action + statusByte.dump(), {{"statusByte", statusByte}, {"dataByte1", 60}}))
                << action << " " << statusByte.dump();
}

// A fade to the top of the int range ends on 2147483648.0 in float, one past
// the largest int, and the fade-table dump converted that row's value to an
// int. Found by fuzz_host_message (after a printDebug message):
//   {"event":"willAppear","action":"org.tonekey.midi.cc","context":"f","payload":{"settings":
//    {"dataByte2":0,"dataByte2Alt":2147483647,"ccMode":2,"fadeTime":0.01}}}
// The out-of-range conversion is caught by the undefined-behaviour sanitizer
// with float-cast-overflow (the AddressSanitizer and fuzz builds).
TEST_F(VerbosePlugin, FadeDumpOfAFadeToTheIntLimits) {
    const struct {
        int64_t start;
        int64_t end;
    } cases[] = {{0, INT32_MAX}, {INT32_MAX, 0}, {INT32_MIN, INT32_MAX}, {0, INT32_MIN}};
    for (const auto& c : cases) {
        const std::string context = "fade" + std::to_string(c.start) + "to" + std::to_string(c.end);
        Store(SEND_CC, context,
              {{"statusByte", 176}, {"dataByte1", 1}, {"dataByte2", c.start}, {"dataByte2Alt", c.end}, {"ccMode", 2},
               {"fadeTime", 0.01}});
        EXPECT_NE(Dumps().find("dumping FadeSet for button " + context + " "), std::string::npos)
            << "no dump for " << context;
    }
}

}  // namespace
