// CC fades as the receiver sees them: the values of whole fades, turning a
// fade round, pausing and resuming, returning from a completed fade,
// replacing a key's settings mid-fade, and the one OK mark the host gets for
// each fade that ends.
#include "KeysFixture.h"

#include <thread>

namespace {

using Messages = std::vector<MidiBytes>;
using Values = std::vector<int>;

// Floors of the table of a 0 to 127 fade over ten steps, index 0 to 10.
const Values kTenStepsUp = {0, 12, 25, 38, 50, 63, 76, 88, 101, 114, 127};
// The table back from 127 to 0, rounded up (walked forward) and down (walked back).
const Values kTenStepsDownCeil = {127, 115, 102, 89, 77, 64, 51, 39, 26, 13, 0};
// Worked for step 1: 127 - 12.7 = 114.3, which the walk forward rounds up to 115 and the walk back
// rounds down to 114.
const Values kTenStepsDownFloor = {127, 114, 101, 88, 76, 63, 50, 38, 25, 12, 0};

// The values a one-second fade from 0 to 127 sends, as in the held-key and toggle tests below: one
// message for each value from 0 to 127, 128 in all, so no value is skipped or repeated.
const Values kEveryValueUp = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,
    20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,
    40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,
    60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,
    80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,
    100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119,
    120, 121, 122, 123, 124, 125, 126, 127};
// The reverse of kEveryValueUp, for fades and returns that run from 127 down to 0 at one message
// per value.
const Values kEveryValueDown = {
    127, 126, 125, 124, 123, 122, 121, 120, 119, 118, 117, 116, 115, 114, 113, 112, 111, 110, 109, 108,
    107, 106, 105, 104, 103, 102, 101, 100, 99,  98,  97,  96,  95,  94,  93,  92,  91,  90,  89,  88,
    87,  86,  85,  84,  83,  82,  81,  80,  79,  78,  77,  76,  75,  74,  73,  72,  71,  70,  69,  68,
    67,  66,  65,  64,  63,  62,  61,  60,  59,  58,  57,  56,  55,  54,  53,  52,  51,  50,  49,  48,
    47,  46,  45,  44,  43,  42,  41,  40,  39,  38,  37,  36,  35,  34,  33,  32,  31,  30,  29,  28,
    27,  26,  25,  24,  23,  22,  21,  20,  19,  18,  17,  16,  15,  14,  13,  12,  11,  10,  9,   8,
    7,   6,   5,   4,   3,   2,   1,   0};

// The text of the log line the host gets once for each MIDI message the key sends; Collect counts
// these to check that every send reached the receiver.
const std::string kSendLine = "void Tonekey::SendMidiMessage()";

// Drives the host side with key events and reads both what the MIDI peer receives and the frames
// the host gets back, so that each test can check values and OK marks together.
class FadeTest : public KeysTest {
protected:
    void SetUp() override {
        KeysTest::SetUp();
        // Runs once per test after the base SetUp, so each test begins with a fresh host and peer.
        StartWithPorts(false);
    }

    // What came back since one frame index: the MIDI the peer received, the host frames that are
    // not log lines, and two counts of the send log line.
    struct Played {
        Messages midi;
        std::vector<std::string> commands;  // frames other than log lines, as sent
        // Compared with the number of values expected, to check that each MIDI message has its log
        // line.
        size_t sendLines = 0;               // one per MIDI message
        // Reset to zero at each OK mark, so a value of 0 means no message was sent after the last
        // OK mark.
        size_t sendLinesAfterLastShowOk = 0;
    };

    // Shows a key with its settings before it is pressed; Exchange waits for the exchange to
    // finish, so the settings are in place when the first key event comes.
    void Store(const std::string& inAction, const std::string& inContext, const json& inSettings) {
        Exchange({HostEvents::WillAppear(inAction, inContext, inSettings)});
    }

    // Used on host->Commands(from) to count the OK marks since a frame, for example 0 while a fade
    // is paused and 1 after it ends.
    static size_t CountShowOks(const std::vector<json>& inCommands) {
        return static_cast<size_t>(std::count_if(inCommands.begin(), inCommands.end(),
                                                 [](const json& m) { return m.value("event", "") == "showOk"; }));
    }

    // Waits for `inShowOks` OK marks from frame `inFrom` on and for quiet on
    // both sides, then returns what came since.
    Played Collect(size_t inFrom, size_t inShowOks) {
        // Counts OK marks across calls of the predicate; the lambda captures it by reference, so
        // the count goes on from frame to frame.
        size_t seen = 0;
        // Frames are looked at from inFrom on, so OK marks from earlier fades are not counted; the
        // wait gives up after 30 seconds.
        host->WaitFor(
            [&seen, inShowOks](const json& m) {
                if (m.is_object() && m.value("event", "") == "showOk") ++seen;
                return seen >= inShowOks;
            },
            30s, inFrom);
        // Only after the OK marks does the code wait for 300 ms of quiet on each side, so MIDI or
        // frames that come late after the OK mark are still collected.
        peer->WaitQuiet(300ms, 30s);
        host->WaitQuiet(300ms, 30s);
        // TakeReceived takes everything the peer has received, so played.midi covers the whole
        // fade.
        Played played;
        played.midi = TakeReceived();
        const std::vector<HostFrame> frames = host->Frames();
        // Walks only the frames from inFrom on; log lines are counted and everything else is kept
        // word for word in commands.
        for (size_t i = inFrom; i < frames.size(); ++i) {
            const json& m = frames[i].message;
            if (m.is_object() && m.value("event", "") == "logMessage") {
                // Only the send log line is counted; other log lines, such as those for key down
                // and key up, are left out of both counts and commands.
                if (m["payload"].value("message", "") == kSendLine) {
                    ++played.sendLines;
                    ++played.sendLinesAfterLastShowOk;
                }
            } else {
                played.commands.push_back(frames[i].text);
                // An OK mark starts the after-count again, so the count ends up holding only the
                // sends that came after the last OK mark.
                if (m.is_object() && m.value("event", "") == "showOk") played.sendLinesAfterLastShowOk = 0;
            }
        }
        return played;
    }

    // The frame count is read before the events are sent, so Collect sees every frame the events
    // cause and none from earlier.
    Played Play(const std::vector<json>& inEvents, size_t inShowOks = 1) {
        const size_t from = host->FrameCount();
        for (const json& event : inEvents) host->Send(event);
        return Collect(from, inShowOks);
    }

    // The controller values of CC messages, which must all carry these two bytes.
    static Values ValuesOf(const Messages& inMidi, int inStatus, int inController) {
        // Fails the test for any message that is not a three-byte CC on inStatus and inController,
        // and still returns the third byte of each three-byte message.
        Values values;
        for (const MidiBytes& message : inMidi) {
            EXPECT_EQ(message.size(), 3u);
            // Skips short or long messages so that message[2] is never read out of range; the
            // EXPECT above has already marked the failure.
            if (message.size() != 3) continue;
            EXPECT_EQ(message[0], inStatus);
            EXPECT_EQ(message[1], inController);
            values.push_back(message[2]);
        }
        return values;
    }

    // Presses a held key and releases it as soon as its fade has sent its
    // third value. A release that comes only after the fade has ended (a busy
    // machine) returns from the end and shows a second OK mark; such a run is
    // tried again with a fresh fade.
    Values PressAndReleaseMidFade(const std::string& inContext, const json& inSettings) {
        // At most five runs; if all five lose the race, the test fails below with an empty result.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Sending the settings again starts each attempt with no fade running, as the
            // new-settings test below shows that new settings stop a fade.
            Exchange({HostEvents::DidReceiveSettings(Actions::kCC, inContext, inSettings)});
            const size_t from = host->FrameCount();
            const size_t before = peer->ReceivedCount();
            host->Send(HostEvents::KeyDown(Actions::kCC, inContext, json::object()));
            // Waits for the third value before releasing, so the turn comes after at least two
            // steps of the ten-step 0.05-second fade.
            EXPECT_TRUE(peer->WaitForCount(before + 3, 20s));
            host->Send(HostEvents::KeyUp(Actions::kCC, inContext, json::object()));
            const Played played = Collect(from, 1);
            // Two OK marks mean the fade ended before the release and then a return from the end
            // followed, so the values would not show a turn; that attempt is thrown away and the
            // next one starts.
            if (CountShowOks(host->Commands(from)) != 1) continue;
            EXPECT_EQ(played.commands, std::vector<std::string>{R"({"context":")" + inContext + R"(","event":"showOk"})"});
            return ValuesOf(played.midi, 176, 7);
        }
        ADD_FAILURE() << "every release came after the fade had ended";
        return {};
    }
};

// Each case plays one key press to its end and checks every value, one matching send log line per
// value, the single OK mark, and that nothing was sent after it.
TEST_F(FadeTest, WholeFadesSendEachNewValueThenOneOkMark) {
    const struct {
        std::string name;
        std::string action;
        json settings;
        std::optional<int> state;
        int status;
        int controller;
        Values values;
    } cases[] = {
        {"held key fading up", Actions::kCC,
         {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127}, {"ccMode", 2},
          {"fadeTime", 1.0}},
         std::nullopt, 176, 7, kEveryValueUp},
        {"held key fading down", Actions::kCC,
         {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127}, {"ccMode", 3},
          {"fadeTime", 1.0}},
         std::nullopt, 176, 7, kEveryValueDown},
        {"toggle in state 0 fades to the alternative value", Actions::kCCToggle,
         {{"statusByte", 178}, {"dataByte1", 9}, {"dataByte2", 10}, {"dataByte2Alt", 110}, {"toggleFade", true},
          {"fadeTime", 0.05}},
         0, 178, 9, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}},
        {"toggle in state 1 fades back", Actions::kCCToggle,
         {{"statusByte", 178}, {"dataByte1", 9}, {"dataByte2", 10}, {"dataByte2Alt", 110}, {"toggleFade", true},
          {"fadeTime", 0.05}},
         1, 178, 9, {110, 100, 90, 80, 70, 60, 50, 40, 30, 20, 10}},
        {"equal start and end", Actions::kCC,
         {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 64}, {"dataByte2Alt", 64}, {"ccMode", 2},
          {"fadeTime", 0.05}},
         std::nullopt, 176, 7, {64, 64}},
        {"curve too flat to bend plays straight", Actions::kCC,
         {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2Alt", 127}, {"ccMode", 2}, {"fadeTime", 0.05},
          {"fadeCurve", 1e-9}},
         std::nullopt, 176, 7, kTenStepsUp},
        {"shorter than one step", Actions::kCC,
         {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2Alt", 127}, {"ccMode", 2}, {"fadeTime", 0.004}},
         std::nullopt, 176, 7, {127}},
    };
    // Each case gets its own context, so no stored key or fade carries over from one case to the
    // next.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string context = "fade-" + std::to_string(index++);
        Store(c.action, context, c.settings);
        // A toggle press carries the state the host reports, which picks the direction; held keys
        // pass no state.
        const Played played = Play({HostEvents::KeyDown(c.action, context, json::object(), c.state)});
        EXPECT_EQ(ValuesOf(played.midi, c.status, c.controller), c.values);
        EXPECT_EQ(played.commands, std::vector<std::string>{R"({"context":")" + context + R"(","event":"showOk"})"});
        // One send log line for each value shows that each message sent was logged.
        EXPECT_EQ(played.sendLines, c.values.size());
        // Zero means the OK mark came only after the last value.
        EXPECT_EQ(played.sendLinesAfterLastShowOk, 0u);
    }
}

TEST_F(FadeTest, ExponentialCurvesStartSlowlyInBothDirections) {
    // Factor 2 over one second: every value while the curve is flat, then
    // ever larger jumps (12 near the quarter, 34 at half time, 69 at three
    // quarters).
    const Values up = {0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,
                       17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,
                       34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,
                       51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,
                       68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,  82,  83,  84,
                       85,  86,  87,  88,  90,  91,  92,  93,  94,  95,  96,  97,  99,  100, 101, 102, 104,
                       105, 106, 107, 109, 110, 111, 113, 114, 115, 117, 118, 119, 121, 122, 124, 125, 127};
    // Back from the end value the curve has the same shape in time.
    const Values down = {127, 126, 125, 124, 123, 122, 121, 120, 119, 118, 117, 116, 115, 114, 113, 112, 111,
                         110, 109, 108, 107, 106, 105, 104, 103, 102, 101, 100, 99,  98,  97,  96,  95,  94,
                         93,  92,  91,  90,  89,  88,  87,  86,  85,  84,  83,  82,  81,  80,  79,  78,  77,
                         76,  75,  74,  73,  72,  71,  70,  69,  68,  67,  66,  65,  64,  63,  62,  61,  60,
                         59,  58,  57,  56,  55,  54,  53,  52,  51,  50,  49,  48,  47,  46,  45,  44,  43,
                         42,  41,  40,  39,  37,  36,  35,  34,  33,  32,  31,  30,  28,  27,  26,  25,  23,
                         22,  21,  20,  18,  17,  16,  14,  13,  12,  10,  9,   8,   6,   5,   3,   2,   0};
    // Curve factor 2 with a one-second toggle fade; the up run goes through every value up to 88
    // and then skips values, for example 88 to 90.
    const json curve = {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127},
                        {"toggleFade", true}, {"fadeTime", 1.0}, {"fadeCurve", 2}};
    Store(Actions::kCCToggle, "curve", curve);
    // State 0 fades from dataByte2 to dataByte2Alt, and state 1 fades back on the second press.
    const Played there = Play({HostEvents::KeyDown(Actions::kCCToggle, "curve", json::object(), 0)});
    EXPECT_EQ(ValuesOf(there.midi, 176, 7), up);
    EXPECT_EQ(there.commands, std::vector<std::string>{R"({"context":"curve","event":"showOk"})"});
    const Played back = Play({HostEvents::KeyDown(Actions::kCCToggle, "curve", json::object(), 1)});
    EXPECT_EQ(ValuesOf(back.midi, 176, 7), down);
    EXPECT_EQ(back.commands, std::vector<std::string>{R"({"context":"curve","event":"showOk"})"});
}

// Releases a held key mid-fade and checks that its return walks down the same table steps it took
// on the way up.
TEST_F(FadeTest, ReleasingAFadingUpKeyTurnsItBackToTheStartValue) {
    const Values values = PressAndReleaseMidFade(
        "held", {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2Alt", 127}, {"ccMode", 2}, {"fadeTime", 0.05}});
    // Up to the step the release found (one step past the last value sent
    // before it), then back down to the second step, 12, and the start value
    // 0 with the OK mark.
    ASSERT_FALSE(values.empty());
    // The largest value sent is where the fade turned; finding it in kTenStepsUp gives the step.
    // For example, with 0, 12, 25 sent before the release, the release finds 38 and the expected
    // run is 0, 12, 25, 38, 25, 12, 0.
    const auto peak = std::find(kTenStepsUp.begin(), kTenStepsUp.end(), *std::max_element(values.begin(), values.end()));
    ASSERT_NE(peak, kTenStepsUp.end()) << ::testing::PrintToString(values);
    Values expected(kTenStepsUp.begin(), peak + 1);
    // Adds each lower step in turn, from the one below the peak down to index 0.
    for (auto step = peak; step != kTenStepsUp.begin(); --step) expected.push_back(*(step - 1));
    EXPECT_EQ(values, expected);
    // A turn at step 2 would give only 0, 12, 25, 12, 0, five values; at least six means the turn
    // came at step 3 or later.
    EXPECT_GE(values.size(), 6u) << "turned before the third step";
}

// A fading-down key walks the rounded-up table, but its turn and return use the rounded-down
// table, so the exact run depends on which step the release found.
TEST_F(FadeTest, ReleasingAFadingDownKeyTurnsItBackToTheEndValue) {
    const Values values = PressAndReleaseMidFade(
        "held", {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2Alt", 127}, {"ccMode", 3}, {"fadeTime", 0.05}});
    // Down, rounded up, to where the release came; the step after it and the
    // way back are rounded down; the return ends by sending 127 again.
    bool matched = false;
    // Tries each step the turn could have come at, from 3 to 10. For example, a turn of 3 expects
    // 127, 115, 102, then 88, 101, 114, and the final 127.
    for (size_t turn = 3; turn <= 10 && !matched; ++turn) {
        Values expected(kTenStepsDownCeil.begin(), kTenStepsDownCeil.begin() + static_cast<long>(turn));
        // Walks from the turn step back to step 1 in the floor table; the loop stops at step 1 and
        // the start value is added after it.
        for (size_t step = turn; step >= 1; --step) expected.push_back(kTenStepsDownFloor[step]);
        expected.push_back(127);
        matched = values == expected;
    }
    EXPECT_TRUE(matched) << ::testing::PrintToString(values);
}

// Released after its fade completed, a held key fades back from the end
// value as a fade turned round just before its completing step would.
TEST_F(FadeTest, ReleasingAfterTheFadeEndedFadesBackToTheStart) {
    // For each direction: the values of the whole fade, and the values of the return after the
    // release.
    const struct {
        std::string name;
        int ccMode;
        Values there;
        Values back;
    } cases[] = {
        {"fading up", 2, kTenStepsUp, kTenStepsDownFloor},
        {"fading down", 3, kTenStepsDownCeil, kTenStepsUp},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string context = "held-" + std::to_string(index++);
        // With no dataByte2, the up fade runs from 0 to 127, as the expected tables show.
        Store(Actions::kCC, context,
              {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2Alt", 127}, {"ccMode", c.ccMode}, {"fadeTime", 0.05}});
        const std::string showOk = R"({"context":")" + context + R"(","event":"showOk"})";
        const Played pressed = Play({HostEvents::KeyDown(Actions::kCC, context, json::object())});
        EXPECT_EQ(ValuesOf(pressed.midi, 176, 7), c.there);
        EXPECT_EQ(pressed.commands, std::vector<std::string>{showOk});
        // Sent only after the press's OK mark, so the fade has ended, and the release starts a
        // return from the end value.
        const Played released = Play({HostEvents::KeyUp(Actions::kCC, context, json::object())});
        EXPECT_EQ(ValuesOf(released.midi, 176, 7), c.back);
        EXPECT_EQ(released.commands, std::vector<std::string>{showOk});
        // Zero means the return's OK mark came after its last value.
        EXPECT_EQ(released.sendLinesAfterLastShowOk, 0u);
    }
}

// The fades below last three seconds, which leaves the presses that must
// land mid-fade plenty of time on a busy machine.

TEST_F(FadeTest, PressingAToggleAgainPausesItsFadeAndAThirdPressResumes) {
    // A three-second fade from 0 to 127 steps through every value, about 42 a second, so the
    // second press comes long before the end.
    Store(Actions::kCCToggle, "toggle",
          {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127}, {"toggleFade", true},
           {"fadeTime", 3.0}});
    const size_t from = host->FrameCount();
    const size_t before = peer->ReceivedCount();
    host->Send(HostEvents::KeyDown(Actions::kCCToggle, "toggle", json::object(), 0));
    // Waits for 20 values before the second press, so the pause comes after the fade has started.
    ASSERT_TRUE(peer->WaitForCount(before + 20, 20s));
    // The host reports the other state on the second press.
    const Messages untilPaused = Exchange({HostEvents::KeyDown(Actions::kCCToggle, "toggle", json::object(), 1)}).midi;
    // Half a second is about 21 values at this speed, so a fade still running would show here.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(TakeReceived().empty()) << "the fade went on while paused";
    // A paused fade has not ended, so no OK mark may have come yet.
    EXPECT_EQ(CountShowOks(host->Commands(from)), 0u);

    // 128 values would mean the whole fade had already been sent, which would leave nothing to
    // resume.
    ASSERT_LT(untilPaused.size(), 128u) << "the fade ended before the pause";
    // The third press reports state 0 again; Play waits for the single OK mark at the end of the
    // resumed fade.
    const Played resumed = Play({HostEvents::KeyDown(Actions::kCCToggle, "toggle", json::object(), 0)});
    Values all = ValuesOf(untilPaused, 176, 7);
    const Values rest = ValuesOf(resumed.midi, 176, 7);
    all.insert(all.end(), rest.begin(), rest.end());
    // The values before and after the pause together must be every value once, so resuming neither
    // repeats nor skips a value.
    EXPECT_EQ(all, kEveryValueUp);
    EXPECT_EQ(CountShowOks(host->Commands(from)), 1u);
}

// Pauses a held key during the return that its release started mid-fade, then resumes it with a
// second release.
TEST_F(FadeTest, PressingAHeldKeyDuringItsReturnPausesItAndReleasingResumes) {
    Store(Actions::kCC, "held",
          {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127}, {"ccMode", 2},
           {"fadeTime", 3.0}});
    const size_t from = host->FrameCount();
    const size_t before = peer->ReceivedCount();
    host->Send(HostEvents::KeyDown(Actions::kCC, "held", json::object()));
    // Sixty values into a three-second fade, so the release comes about halfway up.
    ASSERT_TRUE(peer->WaitForCount(before + 60, 20s));
    host->Send(HostEvents::KeyUp(Actions::kCC, "held", json::object()));
    // Wait for the way back, then press during it.
    size_t turned = 0;
    // Polls the peer every 5 ms for up to 20 seconds for the first message whose value is below
    // the one before it, which marks the start of the return.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         turned == 0 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        const Messages received = peer->Received();
        for (size_t i = before + 1; i < received.size(); ++i)
            if (received[i].size() == 3 && received[i - 1].size() == 3 && received[i][2] < received[i - 1][2])
                turned = i;
    }
    // Zero means no turn was seen before the deadline.
    ASSERT_NE(turned, 0u);
    // Lets five more values of the return arrive before the press, so the pause comes during the
    // return and not at its first step.
    ASSERT_TRUE(peer->WaitForCount(turned + 5, 20s));
    Messages midi = Exchange({HostEvents::KeyDown(Actions::kCC, "held", json::object())}).midi;
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(TakeReceived().empty()) << "the return went on while paused";
    EXPECT_EQ(CountShowOks(host->Commands(from)), 0u);

    // The release resumes the paused return; Play waits for its OK mark at the end.
    const Played resumed = Play({HostEvents::KeyUp(Actions::kCC, "held", json::object())});
    midi.insert(midi.end(), resumed.midi.begin(), resumed.midi.end());
    const Values values = ValuesOf(midi, 176, 7);
    ASSERT_FALSE(values.empty());
    // Every value up to the turn, every value back down; the last step of the
    // way back all floor to 0 on this slow fade, and 0 is sent once.
    const int top = *std::max_element(values.begin(), values.end());
    Values expected;
    // Builds 0 up to top and then top - 1 down to 0. For example, top 60 gives 121 values with 0
    // only at the two ends.
    for (int v = 0; v <= top; ++v) expected.push_back(v);
    for (int v = top - 1; v >= 0; --v) expected.push_back(v);
    EXPECT_EQ(values, expected);
    // A top of 127 would mean the release came only after the fade had ended.
    EXPECT_LT(top, 127);
    EXPECT_EQ(CountShowOks(host->Commands(from)), 1u);
}

// Like the test above, but the release comes after the whole fade, so the return starts at the end
// value 127.
TEST_F(FadeTest, PressingAHeldKeyDuringItsReturnFromTheEndPausesItAndReleasingResumes) {
    Store(Actions::kCC, "held",
          {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127}, {"ccMode", 2},
           {"fadeTime", 2.0}});
    // The two-second fade is played to its OK mark before the release, so the release is a return
    // from the end.
    const Played there = Play({HostEvents::KeyDown(Actions::kCC, "held", json::object())});
    EXPECT_EQ(ValuesOf(there.midi, 176, 7), kEveryValueUp);
    const size_t from = host->FrameCount();
    const size_t before = peer->ReceivedCount();
    host->Send(HostEvents::KeyUp(Actions::kCC, "held", json::object()));
    // Twenty values into the return, the press pauses it.
    ASSERT_TRUE(peer->WaitForCount(before + 20, 20s));
    Messages midi = Exchange({HostEvents::KeyDown(Actions::kCC, "held", json::object())}).midi;
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(TakeReceived().empty()) << "the return went on while paused";
    EXPECT_EQ(CountShowOks(host->Commands(from)), 0u);
    // 128 values would mean the whole return had already been sent.
    ASSERT_LT(midi.size(), 128u) << "the return ended before the press";

    const Played resumed = Play({HostEvents::KeyUp(Actions::kCC, "held", json::object())});
    midi.insert(midi.end(), resumed.midi.begin(), resumed.midi.end());
    // From the end value down to the start value, each value once.
    EXPECT_EQ(ValuesOf(midi, 176, 7), kEveryValueDown);
    // Only the resumed part ends with an OK mark, and exactly one since the release.
    EXPECT_EQ(resumed.commands, std::vector<std::string>{R"({"context":"held","event":"showOk"})"});
    EXPECT_EQ(CountShowOks(host->Commands(from)), 1u);
}

// Stores the same settings again mid-fade and checks that the fade stops where it was, with no
// jump to a final value and no OK mark.
TEST_F(FadeTest, NewSettingsStopARunningFadeWithoutAFinalValue) {
    const json settings = {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127},
                           {"ccMode", 2}, {"fadeTime", 3.0}};
    Store(Actions::kCC, "held", settings);
    const size_t from = host->FrameCount();
    const size_t before = peer->ReceivedCount();
    host->Send(HostEvents::KeyDown(Actions::kCC, "held", json::object()));
    // Ten values in, so the fade is running when the settings come.
    ASSERT_TRUE(peer->WaitForCount(before + 10, 20s));
    const Messages stopped = Exchange({HostEvents::DidReceiveSettings(Actions::kCC, "held", settings)}).midi;
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(TakeReceived().empty()) << "the old fade went on";
    EXPECT_EQ(CountShowOks(host->Commands(from)), 0u);
    ASSERT_LT(stopped.size(), 128u) << "the fade ended before the new settings came";
    // The values sent before the stop are a prefix of the full fade, and the last one is still one
    // of its steps, not 127.
    EXPECT_EQ(ValuesOf(stopped, 176, 7),
              Values(kEveryValueUp.begin(), kEveryValueUp.begin() + static_cast<long>(stopped.size())));

    // The new fade starts from its beginning.
    const Played again = Play({HostEvents::KeyDown(Actions::kCC, "held", json::object())});
    // The first press after the new settings sends the whole fade from 0, not from where the old
    // one stopped.
    EXPECT_EQ(ValuesOf(again.midi, 176, 7), kEveryValueUp);
    EXPECT_EQ(again.commands, std::vector<std::string>{R"({"context":"held","event":"showOk"})"});
}

// A key's record and its fade change together: a tick in between must not
// walk the old fade with the new controller. The new fade's long tables take
// a while to build, which is when such a tick would come.
TEST_F(FadeTest, NewSettingsMidFadeSendNothingOnTheNewControllerUntilPressed) {
    // onTen differs only in its controller and in a fade time of 3000 seconds, whose long tables
    // take time to build.
    const json onSeven = {{"statusByte", 176}, {"dataByte1", 7},      {"dataByte2", 0},
                          {"dataByte2Alt", 127}, {"toggleFade", true}, {"fadeTime", 2.0}};
    json onTen = onSeven;
    onTen["dataByte1"] = 10;
    onTen["fadeTime"] = 3000.0;
    // Ten rounds give more than one chance for a tick to fall while the new settings are being
    // applied.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Restores controller 7, which also stops any fade still running from the round before.
        Exchange({HostEvents::DidReceiveSettings(Actions::kCCToggle, "swap", onSeven)});
        const size_t before = peer->ReceivedCount();
        host->Send(HostEvents::KeyDown(Actions::kCCToggle, "swap", json::object(), 0));
        // Waits for three values so the old fade is running when onTen arrives.
        ASSERT_TRUE(peer->WaitForCount(before + 3, 20s));
        Messages seen = Exchange({HostEvents::DidReceiveSettings(Actions::kCCToggle, "swap", onTen)}).midi;
        std::this_thread::sleep_for(100ms);
        const Messages later = TakeReceived();
        EXPECT_TRUE(later.empty()) << "the old fade went on";
        seen.insert(seen.end(), later.begin(), later.end());
        // at(2) stops a short message from being read out of range; every message seen, before and
        // after the swap, must be on controller 7.
        for (const MidiBytes& message : seen) EXPECT_EQ(message, (MidiBytes{176, 7, message.at(2)}));
    }
    // Pressed, the key fades on its new controller.
    const size_t before = peer->ReceivedCount();
    host->Send(HostEvents::KeyDown(Actions::kCCToggle, "swap", json::object(), 0));
    ASSERT_TRUE(peer->WaitForCount(before + 1, 20s));
    // The first message of the new fade is its start value 0 on controller 10.
    EXPECT_EQ(peer->Received().at(before), (MidiBytes{176, 10, 0}));
}

// A key whose settings have no fade time does nothing on key down and key up beyond logging the
// two events.
TEST_F(FadeTest, HeldFadeKeysWithoutAFadeDoNothing) {
    // Keys whose fade was refused (no fade time) never got fade tables.
    const struct {
        std::string name;
        json settings;
    } cases[] = {
        {"fading up", {{"statusByte", 176}, {"dataByte1", 7}, {"ccMode", 2}, {"fadeTime", 0}}},
        {"fading down", {{"statusByte", 176}, {"dataByte1", 7}, {"ccMode", 3}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string context = "still-" + std::to_string(index++);
        Store(Actions::kCC, context, c.settings);
        const size_t from = host->FrameCount();
        // Both events go in one exchange; the outcome holds its MIDI and its log lines.
        const Outcome outcome = Exchange({HostEvents::KeyDown(Actions::kCC, context, json::object()),
                                          HostEvents::KeyUp(Actions::kCC, context, json::object())});
        EXPECT_TRUE(outcome.midi.empty());
        EXPECT_EQ(outcome.logs,
                  (std::vector<std::string>{"void Tonekey::KeyDownForAction()", "void Tonekey::KeyUpForAction()"}));
        // Waits 300 ms so any late MIDI from a fade timer would show.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(TakeReceived().empty());
        EXPECT_EQ(CountShowOks(host->Commands(from)), 0u);
    }
}

// With a fade time of 0 the toggle sends its target value at once: state 1 sends dataByte2Alt, 20,
// and state 0 sends dataByte2, 10.
TEST_F(FadeTest, AToggleWhoseFadeWasRefusedSwitchesAtOnce) {
    Store(Actions::kCCToggle, "toggle",
          {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 10}, {"dataByte2Alt", 20}, {"toggleFade", true},
           {"fadeTime", 0}});
    const size_t from = host->FrameCount();
    EXPECT_EQ(Exchange({HostEvents::KeyDown(Actions::kCCToggle, "toggle", json::object(), 1)}).midi,
              (Messages{{176, 7, 20}}));
    EXPECT_EQ(Exchange({HostEvents::KeyDown(Actions::kCCToggle, "toggle", json::object(), 0)}).midi,
              (Messages{{176, 7, 10}}));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(TakeReceived().empty());
    // Switching without a fade gives no OK mark; the OK mark comes only at the end of a fade.
    EXPECT_EQ(CountShowOks(host->Commands(from)), 0u);
}

}  // namespace
