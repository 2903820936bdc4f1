// Key presses as the receiver sees them: the bytes of each action on key down
// and key up, the toggle selector, the log lines of every message, and the
// errors a press can run into.
#include "KeysFixture.h"

#include <optional>

namespace {

// Fixture for single key presses: the base setup runs before StartWithPorts(false), and each test
// then drives the program only through Exchange, reading back the MIDI, log lines and host
// commands each exchange produced.
class KeyPressTest : public KeysTest {
protected:
    void SetUp() override {
        KeysTest::SetUp();
        StartWithPorts(false);
    }
};

using Messages = std::vector<MidiBytes>;

// One row per action and mode: the settings stored when the key appears, the toggle state carried
// by the press (none for plain keys), and the exact messages expected on key down and then key up.
TEST_F(KeyPressTest, EachActionSendsItsBytesOnPressAndRelease) {
    // A note-off mode of 3 is expected to behave like mode 0, sounding the note and never ending
    // it. The low-eight-bits row works as 400 & 0xFF = 144, 316 & 0xFF = 60, and -156 wraps to 256
    // - 156 = 100. Any other ccMode (5 or -1) sends nothing either way. Program change goes out as
    // two bytes with dataByte2 dropped. Transport puts dataByte5 = 2 into the fifth byte of F0 7F
    // 7F 06 02 F7.
    const struct {
        std::string name;
        std::string action;
        json settings;
        std::optional<int> state;
        Messages down;
        Messages up;
    } cases[] = {
        {"note on, note left sounding", Actions::kNoteOn,
         {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 0}}, std::nullopt,
         {{144, 60, 100}}, {}},
        {"note on, note off at once", Actions::kNoteOn,
         {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 1}}, std::nullopt,
         {{144, 60, 100}, {144, 60, 0}}, {}},
        {"note on, note off on release", Actions::kNoteOn,
         {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 2}}, std::nullopt,
         {{144, 60, 100}}, {{144, 60, 0}}},
        {"note on, unknown note-off mode", Actions::kNoteOn,
         {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 3}}, std::nullopt,
         {{144, 60, 100}}, {}},
        {"note on, only the low eight bits go out", Actions::kNoteOn,
         {{"statusByte", 400}, {"dataByte1", 316}, {"dataByte2", -156}, {"noteOffMode", 2}}, std::nullopt,
         {{144, 60, 100}}, {{144, 60, 0}}},
        {"note-on toggle, state 0", Actions::kNoteOnToggle, {{"statusByte", 145}, {"dataByte1", 61}, {"dataByte2", 90}},
         0, {{145, 61, 90}}, {}},
        {"note-on toggle, state 1", Actions::kNoteOnToggle, {{"statusByte", 145}, {"dataByte1", 61}, {"dataByte2", 90}},
         1, {{145, 61, 0}}, {}},
        {"note-on toggle, state 2", Actions::kNoteOnToggle, {{"statusByte", 145}, {"dataByte1", 61}, {"dataByte2", 90}},
         2, {}, {}},
        {"cc mode 0", Actions::kCC,
         {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 10}, {"dataByte2Alt", 20}, {"ccMode", 0}},
         std::nullopt, {{176, 7, 10}}, {}},
        {"cc mode 1", Actions::kCC,
         {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 10}, {"dataByte2Alt", 20}, {"ccMode", 1}},
         std::nullopt, {{176, 7, 10}}, {{176, 7, 20}}},
        {"cc mode 5", Actions::kCC,
         {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 10}, {"dataByte2Alt", 20}, {"ccMode", 5}},
         std::nullopt, {}, {}},
        {"cc mode -1", Actions::kCC,
         {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 10}, {"dataByte2Alt", 20}, {"ccMode", -1}},
         std::nullopt, {}, {}},
        {"cc toggle, state 0", Actions::kCCToggle,
         {{"statusByte", 177}, {"dataByte1", 8}, {"dataByte2", 30}, {"dataByte2Alt", 40}}, 0, {{177, 8, 30}}, {}},
        {"cc toggle, state 1", Actions::kCCToggle,
         {{"statusByte", 177}, {"dataByte1", 8}, {"dataByte2", 30}, {"dataByte2Alt", 40}}, 1, {{177, 8, 40}}, {}},
        {"cc toggle, state 2", Actions::kCCToggle,
         {{"statusByte", 177}, {"dataByte1", 8}, {"dataByte2", 30}, {"dataByte2Alt", 40}}, 2, {}, {}},
        {"program change ignores dataByte2", Actions::kProgramChange,
         {{"statusByte", 193}, {"dataByte1", 5}, {"dataByte2", 99}}, std::nullopt, {{193, 5}}, {}},
        {"transport command", Actions::kMMC, {{"dataByte5", 2}}, std::nullopt,
         {{0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}}, {}},
    };
    // Each case gets a fresh context such as key-0 or key-1, because a stored record outlives the
    // case and would otherwise decide the bytes of the next one.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string context = "key-" + std::to_string(index++);
        // Appearing stores the settings. The press and release carry the same settings, so the row
        // holds whether the stored record or the carried one is used.
        Exchange({HostEvents::WillAppear(c.action, context, c.settings)});
        // A toggle state of std::nullopt is expected to leave the state out of the event. States 0
        // and 1 choose the first and second value, and 2 chooses nothing.
        EXPECT_EQ(Exchange({HostEvents::KeyDown(c.action, context, c.settings, c.state)}).midi, c.down);
        EXPECT_EQ(Exchange({HostEvents::KeyUp(c.action, context, c.settings)}).midi, c.up);
    }
}

// A press for a context that never appeared still plays. The press itself stores the settings it
// carries, then sends from them.
TEST_F(KeyPressTest, FirstPressOfAnUnknownKeyUsesTheSettingsItCarries) {
    const json settings = {{"statusByte", 146}, {"dataByte1", 62}, {"dataByte2", 70}, {"noteOffMode", 1}};
    const Outcome first = Exchange({HostEvents::KeyDown(Actions::kNoteOn, "fresh", settings)});
    EXPECT_EQ(first.midi, (Messages{{146, 62, 70}, {146, 62, 0}}));
    // With quiet logging each step logs only its function name. The order here is entry, storing,
    // then one send for the note on and one for the immediate note off of mode 1.
    const std::vector<std::string> lines = {"void Tonekey::KeyDownForAction()", "void Tonekey::StoreButtonSettings()",
                                            "void Tonekey::SendMidiMessage()", "void Tonekey::SendMidiMessage()"};
    EXPECT_EQ(first.logs, lines);
    // Once stored, the record wins over what later presses carry.
    EXPECT_EQ(Exchange({HostEvents::KeyDown(Actions::kNoteOn, "fresh", {{"dataByte1", 1}})}).midi,
              (Messages{{146, 62, 70}, {146, 62, 0}}));
}

// userDesiredState, when present, decides over state: 0 sends the first value, 1 the second (note
// off, or dataByte2Alt for CC), and 2 nothing. A press without a state fails even if a desired
// state is given.
TEST_F(KeyPressTest, ToggleKeysFollowTheDesiredStateAndRequireAState) {
    const json noteSettings = {{"statusByte", 145}, {"dataByte1", 61}, {"dataByte2", 90}};
    const json ccSettings = {{"statusByte", 177}, {"dataByte1", 8}, {"dataByte2", 30}, {"dataByte2Alt", 40}};
    Exchange({HostEvents::WillAppear(Actions::kNoteOnToggle, "note-toggle", noteSettings),
              HostEvents::WillAppear(Actions::kCCToggle, "cc-toggle", ccSettings)});
    const std::string sent = "void Tonekey::SendMidiMessage()";
    const std::string entry = "void Tonekey::KeyDownForAction()";
    // The two toggle actions log differently worded failures ("something went wrong" against
    // "Something's gone wrong"), and the comparison is exact, so each action keeps its own
    // expected line.
    const std::string noteMissing =
        "void Tonekey::KeyDownForAction(): something went wrong - should have a state, and we don't have";
    const std::string ccMissing =
        "void Tonekey::KeyDownForAction(): Something's gone wrong - should have a state, and we don't have";
    const struct {
        std::string name;
        std::string action;
        std::string context;
        std::optional<int> state;
        std::optional<int> desired;
        Messages midi;
        std::vector<std::string> logs;
    } cases[] = {
        {"note: desired 0 beats state 1", Actions::kNoteOnToggle, "note-toggle", 1, 0, {{145, 61, 90}}, {entry, sent}},
        {"note: desired 1 beats state 0", Actions::kNoteOnToggle, "note-toggle", 0, 1, {{145, 61, 0}}, {entry, sent}},
        {"note: desired 2 sends nothing", Actions::kNoteOnToggle, "note-toggle", 0, 2, {}, {entry}},
        {"note: no state", Actions::kNoteOnToggle, "note-toggle", std::nullopt, std::nullopt, {}, {entry, noteMissing}},
        {"note: desired but no state", Actions::kNoteOnToggle, "note-toggle", std::nullopt, 0, {}, {entry, noteMissing}},
        {"cc: desired 0 beats state 1", Actions::kCCToggle, "cc-toggle", 1, 0, {{177, 8, 30}}, {entry, sent}},
        {"cc: desired 1 beats state 0", Actions::kCCToggle, "cc-toggle", 0, 1, {{177, 8, 40}}, {entry, sent}},
        {"cc: no state", Actions::kCCToggle, "cc-toggle", std::nullopt, std::nullopt, {}, {entry, ccMissing}},
        {"cc: desired but no state", Actions::kCCToggle, "cc-toggle", std::nullopt, 1, {}, {entry, ccMissing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The press carries empty settings, so the bytes come only from the records stored when
        // the keys appeared. No case may send a command back to the host.
        const Outcome outcome = Exchange({HostEvents::KeyDown(c.action, c.context, json::object(), c.state, c.desired)});
        EXPECT_EQ(outcome.midi, c.midi);
        EXPECT_EQ(outcome.logs, c.logs);
        EXPECT_TRUE(outcome.commands.empty());
    }
}

// Only the name of each step and one line per sent message appear. A release that sends nothing
// logs just its entry. That covers note mode 1, whose off already went out on the press, and CC
// modes outside the known ones.
TEST_F(KeyPressTest, QuietLoggingStillLogsEntryAndEachMessage) {
    // The cc key leaves dataByte2 out and still sends on press. The cc-odd and cc-negative keys
    // store only a ccMode, so their bytes never matter.
    Exchange({HostEvents::WillAppear(Actions::kNoteOn, "note",
                                     {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 1}}),
              HostEvents::WillAppear(Actions::kCC, "cc",
                                     {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2Alt", 20}, {"ccMode", 1}}),
              HostEvents::WillAppear(Actions::kCC, "cc-odd", {{"ccMode", 5}}),
              HostEvents::WillAppear(Actions::kCC, "cc-negative", {{"ccMode", -1}})});
    const std::string down = "void Tonekey::KeyDownForAction()";
    const std::string up = "void Tonekey::KeyUpForAction()";
    const std::string sent = "void Tonekey::SendMidiMessage()";
    const struct {
        json event;
        std::vector<std::string> logs;
    } cases[] = {
        {HostEvents::KeyDown(Actions::kNoteOn, "note", json::object()), {down, sent, sent}},
        {HostEvents::KeyUp(Actions::kNoteOn, "note", json::object()), {up}},
        {HostEvents::KeyDown(Actions::kCC, "cc", json::object()), {down, sent}},
        {HostEvents::KeyUp(Actions::kCC, "cc", json::object()), {up, sent}},
        {HostEvents::KeyDown(Actions::kCC, "cc-odd", json::object()), {down}},
        {HostEvents::KeyUp(Actions::kCC, "cc-odd", json::object()), {up}},
        {HostEvents::KeyDown(Actions::kCC, "cc-negative", json::object()), {down}},
        {HostEvents::KeyUp(Actions::kCC, "cc-negative", json::object()), {up}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event.dump());
        const Outcome outcome = Exchange({c.event});
        EXPECT_EQ(outcome.logs, c.logs);
        EXPECT_TRUE(outcome.commands.empty());
    }
}

// With debug on, every step explains itself: the payload as received, the action and context, each
// byte sent, and the branch taken. Every expected line must match character for character.
TEST_F(KeyPressTest, VerboseLoggingShowsThePayloadTheActionAndEveryByte) {
    SetDebug(true);
    // The cc key has no dataByte2Alt, so its release is expected to send 0 as the third byte.
    Exchange({HostEvents::WillAppear(Actions::kNoteOn, "note",
                                     {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 2}}),
              HostEvents::WillAppear(Actions::kNoteOn, "note-now",
                                     {{"statusByte", 144}, {"dataByte1", 61}, {"dataByte2", 101}, {"noteOffMode", 1}}),
              HostEvents::WillAppear(Actions::kCCToggle, "cc-toggle",
                                     {{"statusByte", 177}, {"dataByte1", 8}, {"dataByte2", 30}, {"dataByte2Alt", 40}}),
              HostEvents::WillAppear(Actions::kCC, "cc", {{"statusByte", 176}, {"dataByte1", 7}, {"ccMode", 1}}),
              HostEvents::WillAppear(Actions::kMMC, "transport", {{"dataByte5", 2}})});
    // The press for note carries dataByte1 60 only. The dump shows exactly what came in, while the
    // bytes sent still come from the stored record.
    const struct {
        std::string name;
        json event;
        std::vector<std::string> logs;
    } cases[] = {
        {"note on, release sends the note off",
         HostEvents::KeyDown(Actions::kNoteOn, "note", {{"dataByte1", 60}}),
         {"void Tonekey::KeyDownForAction()",
          R"(void Tonekey::KeyDownForAction(): dumping the JSON payload: {"settings":{"dataByte1":60}})",
          "void Tonekey::KeyDownForAction(): inAction org.tonekey.midi.noteon for inContext note",
          "void Tonekey::SendMidiMessage(): sending MIDI message with byte 1: 144 byte 2: 60 byte 3: 100 ",
          "void Tonekey::SendNoteOn(noteOffMode = 2): send note off on KeyUp"}},
        {"note on, released", HostEvents::KeyUp(Actions::kNoteOn, "note", json::object()),
         {"void Tonekey::KeyUpForAction()", "void Tonekey::KeyUpForAction(): send note off",
          "void Tonekey::SendMidiMessage(): sending MIDI message with byte 1: 144 byte 2: 60 byte 3: 0 "}},
        {"note on, note off at once", HostEvents::KeyDown(Actions::kNoteOn, "note-now", json::object()),
         {"void Tonekey::KeyDownForAction()",
          R"(void Tonekey::KeyDownForAction(): dumping the JSON payload: {"settings":{}})",
          "void Tonekey::KeyDownForAction(): inAction org.tonekey.midi.noteon for inContext note-now",
          "void Tonekey::SendMidiMessage(): sending MIDI message with byte 1: 144 byte 2: 61 byte 3: 101 ",
          "void Tonekey::SendNoteOn(noteOffMode = 1): send note off immediately",
          "void Tonekey::SendMidiMessage(): sending MIDI message with byte 1: 144 byte 2: 61 byte 3: 0 "}},
        {"toggle with both states", HostEvents::KeyDown(Actions::kCCToggle, "cc-toggle", json::object(), 1, 0),
         {"void Tonekey::KeyDownForAction()",
          R"(void Tonekey::KeyDownForAction(): dumping the JSON payload: {"settings":{},"state":1,"userDesiredState":0})",
          "void Tonekey::KeyDownForAction(): inAction org.tonekey.midi.cctoggle for inContext cc-toggle",
          "void Tonekey::KeyDownForAction(): we have a state of 1",
          "void Tonekey::KeyDownForAction(): we have a userDesiredState of 0",
          "void Tonekey::SendMidiMessage(): sending MIDI message with byte 1: 177 byte 2: 8 byte 3: 30 "}},
        {"cc released in mode 1", HostEvents::KeyUp(Actions::kCC, "cc", json::object()),
         {"void Tonekey::KeyUpForAction()", "void Tonekey::KeyUpForAction(): send secondary CC value",
          "void Tonekey::SendMidiMessage(): sending MIDI message with byte 1: 176 byte 2: 7 byte 3: 0 "}},
        {"transport", HostEvents::KeyDown(Actions::kMMC, "transport", json::object()),
         {"void Tonekey::KeyDownForAction()",
          R"(void Tonekey::KeyDownForAction(): dumping the JSON payload: {"settings":{}})",
          "void Tonekey::KeyDownForAction(): inAction org.tonekey.midi.mmc for inContext transport",
          "void Tonekey::SendMidiMessage(): sending MIDI message with byte 1: 240 byte 2: 127 byte 3: 127 byte 4: 6 "
          "byte 5: 2 byte 6: 247 "}},
        {"unknown key, stored from the press",
         HostEvents::KeyDown(Actions::kNoteOn, "fresh", {{"statusByte", 146}, {"dataByte1", 62}, {"dataByte2", 70}}),
         {"void Tonekey::KeyDownForAction()",
          R"(void Tonekey::KeyDownForAction(): dumping the JSON payload: {"settings":{"dataByte1":62,"dataByte2":70,"statusByte":146}})",
          "void Tonekey::KeyDownForAction(): No storedButtonSettings - something went wrong",
          R"(void Tonekey::StoreButtonSettings(): received button settings for fresh, with action org.tonekey.midi.noteon: {"settings":{"dataByte1":62,"dataByte2":70,"statusByte":146}})",
          "void Tonekey::StoreButtonSettings(): Setting statusByte to 146",
          "void Tonekey::StoreButtonSettings(): Setting dataByte1 to 62",
          "void Tonekey::StoreButtonSettings(): Setting dataByte2 to 70",
          "void Tonekey::StoreButtonSettings(): midiChannel for fresh is set to: 3",
          "void Tonekey::StoreButtonSettings(): dataByte1 for fresh is set to: 62",
          "void Tonekey::StoreButtonSettings(): dataByte2 for fresh is set to: 70",
          "void Tonekey::StoreButtonSettings(): noteOffMode for fresh is set to: 0",
          "void Tonekey::KeyDownForAction(): inAction org.tonekey.midi.noteon for inContext fresh",
          "void Tonekey::SendMidiMessage(): sending MIDI message with byte 1: 146 byte 2: 62 byte 3: 70 ",
          "void Tonekey::SendNoteOn(noteOffMode = 0): no note off message"}},
    };
    // The cases run in table order on the same program. The note key's release relies on the press
    // in the row before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange({c.event}).logs, c.logs);
    }
}

// A press whose state or desired state is text rather than a number fails with a generic error.
// The test checks that the failure leaves the same key and other keys able to send on the next
// press.
TEST_F(KeyPressTest, AFailedPressIsLoggedAndTheNextPressStillSends) {
    const json noteToggle = {{"statusByte", 145}, {"dataByte1", 61}, {"dataByte2", 90}};
    const json ccToggle = {{"statusByte", 177}, {"dataByte1", 8}, {"dataByte2", 30}, {"dataByte2Alt", 40}};
    Exchange({HostEvents::WillAppear(Actions::kNoteOnToggle, "note-toggle", noteToggle),
              HostEvents::WillAppear(Actions::kCCToggle, "cc-toggle", ccToggle),
              HostEvents::WillAppear(Actions::kNoteOn, "note", {{"dataByte1", 60}, {"dataByte2", 100}})});
    // For the note toggle the state itself is text. For the CC toggle the state 0 is a valid
    // number and only userDesiredState is text, so both fields are covered.
    json textState = HostEvents::KeyDown(Actions::kNoteOnToggle, "note-toggle", json::object());
    textState["payload"]["state"] = "1";
    json textDesired = HostEvents::KeyDown(Actions::kCCToggle, "cc-toggle", json::object(), 0);
    textDesired["payload"]["userDesiredState"] = "1";
    for (const json& failing : {textState, textDesired}) {
        SCOPED_TRACE(failing.dump());
        const Outcome failed = Exchange({failing});
        EXPECT_TRUE(failed.midi.empty());
        // Asserting the count first keeps the indexing below within the vector; the printed logs
        // show what came instead.
        ASSERT_EQ(failed.logs.size(), 3u) << ::testing::PrintToString(failed.logs);
        EXPECT_EQ(failed.logs[0], "void Tonekey::KeyDownForAction()");
        EXPECT_EQ(failed.logs[1],
                  "void Tonekey::KeyDownForAction(): Something's gone wrong - an unknown error has occurred as below");
        // The third line is the error's own message, so it must not start with a Tonekey function
        // name.
        EXPECT_FALSE(failed.logs[2].empty());
        EXPECT_EQ(failed.logs[2].find("void Tonekey::"), std::string::npos) << failed.logs[2];
        // Neither lock is left held: the same key and another one send at once.
        EXPECT_EQ(Exchange({HostEvents::KeyDown(Actions::kNoteOn, "note", json::object())}).midi,
                  (Messages{{144, 60, 100}}));
    }
    // After both failures, numeric states still drive the toggles: state 0 sends 90, and desired 1
    // over state 0 sends dataByte2Alt 40.
    EXPECT_EQ(Exchange({HostEvents::KeyDown(Actions::kNoteOnToggle, "note-toggle", json::object(), 0)}).midi,
              (Messages{{145, 61, 90}}));
    EXPECT_EQ(Exchange({HostEvents::KeyDown(Actions::kCCToggle, "cc-toggle", json::object(), 0, 1)}).midi,
              (Messages{{177, 8, 40}}));
}

// An action the program does not handle still has its carried settings stored on key down before
// the dispatch fails. Key up logs only its entry.
TEST_F(KeyPressTest, AnUnknownActionIsLoggedAndSendsNothing) {
    const std::string unknown = "org.tonekey.midi.pitchbend";
    const Outcome down = Exchange({HostEvents::KeyDown(unknown, "odd", {{"dataByte1", 60}})});
    EXPECT_TRUE(down.midi.empty());
    const std::vector<std::string> downLines = {
        "void Tonekey::KeyDownForAction()", "void Tonekey::StoreButtonSettings()",
        "void Tonekey::KeyDownForAction(): Something's gone wrong - no inAction sent, which shouldn't be possible"};
    EXPECT_EQ(down.logs, downLines);
    const Outcome up = Exchange({HostEvents::KeyUp(unknown, "odd", json::object())});
    EXPECT_TRUE(up.midi.empty());
    EXPECT_EQ(up.logs, std::vector<std::string>{"void Tonekey::KeyUpForAction()"});
}

TEST_F(KeyPressTest, ReleasingAKeyNeverStoredStoresNothing) {
    // Key up does not read settings; had it stored defaults, the press would
    // send 144, 0, 0 instead of the key's own bytes.
    const struct {
        std::string action;
        json settings;
        Messages down;
    } cases[] = {
        {Actions::kNoteOn, {{"statusByte", 145}, {"dataByte1", 62}, {"dataByte2", 70}, {"noteOffMode", 2}},
         {{145, 62, 70}}},
        {Actions::kCC, {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 10}, {"dataByte2Alt", 20}, {"ccMode", 1}},
         {{176, 7, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Each action uses its own unseen context, so the CC case cannot find the note case's
        // record.
        const Outcome up = Exchange({HostEvents::KeyUp(c.action, "unseen-" + c.action, c.settings)});
        EXPECT_TRUE(up.midi.empty());
        EXPECT_EQ(up.logs, std::vector<std::string>{"void Tonekey::KeyUpForAction()"});
        const Outcome down = Exchange({HostEvents::KeyDown(c.action, "unseen-" + c.action, c.settings)});
        EXPECT_EQ(down.midi, c.down);
        // StoreButtonSettings appearing on the press shows that no record existed yet, and the
        // sent bytes are the carried ones.
        EXPECT_EQ(down.logs, (std::vector<std::string>{"void Tonekey::KeyDownForAction()",
                                                       "void Tonekey::StoreButtonSettings()",
                                                       "void Tonekey::SendMidiMessage()"}));
    }
}

}  // namespace
