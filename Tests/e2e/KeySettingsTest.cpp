// Per-key settings as the host hands them over: how each value is read, how
// the CC mode decides on fading, what a bad value leaves behind, which fades
// are refused, and the fade-table dump that verbose logging writes.
#include "KeysFixture.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

using Messages = std::vector<MidiBytes>;
using Lines = std::vector<std::string>;

// Every test here begins from a started plug-in, and the helpers send host events through
// Exchange. Each helper keeps only the half of the result it needs: the log lines or the MIDI that
// came back.
class KeySettingsTest : public KeysTest {
protected:
    // The base SetUp has to run before StartWithPorts. The MIDI checks in the press tests read
    // what the peer receives, so the plug-in must be started with its ports.
    void SetUp() override {
        KeysTest::SetUp();
        StartWithPorts(true);
    }

    // Sends a single DidReceiveSettings event and returns the log lines in the order they were
    // written. The tests compare whole vectors, so line order is part of every expectation.
    Lines StoreLines(const std::string& inAction, const std::string& inContext, const json& inSettings) {
        return Exchange({HostEvents::DidReceiveSettings(inAction, inContext, inSettings)}).logs;
    }

    // Only the MIDI of a press (the key's log lines are not the point here).
    Messages Press(const std::string& inAction, const std::string& inContext, std::optional<int> inState = {}) {
        // inState is passed through to KeyDown untouched. Left empty, the event carries no state,
        // which is how most presses here are sent.
        return Exchange({HostEvents::KeyDown(inAction, inContext, json::object(), inState)}).midi;
    }

    // Lists the top level of the plug-in folder only, since directory_iterator does not recurse.
    // rfind from position 0 is a prefix test, so only names starting with "debug [" count. The
    // order is whatever the iterator yields, so callers rely on the count, not the position.
    std::vector<fs::path> DumpFiles() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(host->pluginFolder()))
            if (entry.path().filename().string().rfind("debug [", 0) == 0) files.push_back(entry.path());
        return files;
    }
};

// Binary mode keeps every byte, including line endings. The dump comparison below checks exact
// substrings, so any translation would break it.
std::string ReadWhole(const fs::path& inPath) {
    std::ifstream file(inPath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Matches whole lines only, not substrings. An expected line must therefore carry its full prefix,
// usually kStore.
bool Contains(const Lines& inLines, const std::string& inText) {
    return std::find(inLines.begin(), inLines.end(), inText) != inLines.end();
}

// kStore is the prefix of every detail line StoreButtonSettings writes. Expected lines are built
// by appending to it, so a change to the function's signature text changes all of them.
const std::string kStore = "void Tonekey::StoreButtonSettings(): ";

// ccMode is read after toggleFade, so ccMode has the final say. Modes 2 and 3 force fading on, and
// every other value, including 7, forces it off. In the mode-one case toggleFade is sent as true
// but ends up false. In the only-mode case mode 2 turns fading on with fadeTime still at its
// default of 0, so the key is refused a fade after its details are logged.
TEST_F(KeySettingsTest, TheCcModeDecidesWhetherAKeyFades) {
    const struct {
        std::string name;
        std::string action;
        std::string context;
        json settings;
        Lines lines;
    } cases[] = {
        {"fading mode without a fade time", Actions::kCC, "only-mode", {{"ccMode", 2}},
         {R"(void Tonekey::DidReceiveSettings(): StoreButtonSettings() for button: only-mode with settings: {"settings":{"ccMode":2}})",
          R"(void Tonekey::StoreButtonSettings(): received button settings for only-mode, with action org.tonekey.midi.cc: {"settings":{"ccMode":2}})",
          kStore + "Setting ccMode to 2",
          kStore + "ccMode is 2 or 3 - setting toggleFade to true",
          kStore + "midiChannel for only-mode is set to: -31",
          kStore + "dataByte1 for only-mode is set to: 0",
          kStore + "dataByte2 for only-mode is set to: 0",
          kStore + "toggleFade for only-mode is set to: true",
          kStore + "fadeTime for only-mode is set to: 0.000000",
          kStore + "fadeCurve for only-mode is set to: 0.000000",
          kStore + "fadeTime of 0! - divide by zero error, so ignoring by switching toggleFade off"}},
        {"mode 1 switches toggleFade off", Actions::kCCToggle, "mode-one",
         {{"toggleFade", true}, {"ccMode", 1}, {"fadeTime", 0.5}},
         {R"(void Tonekey::DidReceiveSettings(): StoreButtonSettings() for button: mode-one with settings: {"settings":{"ccMode":1,"fadeTime":0.5,"toggleFade":true}})",
          R"(void Tonekey::StoreButtonSettings(): received button settings for mode-one, with action org.tonekey.midi.cctoggle: {"settings":{"ccMode":1,"fadeTime":0.5,"toggleFade":true}})",
          kStore + "Setting toggleFade to true",
          kStore + "Setting fadeTime to 0.500000",
          kStore + "Setting ccMode to 1",
          kStore + "ccMode is 0 or 1 - setting toggleFade to false",
          kStore + "midiChannel for mode-one is set to: -31",
          kStore + "dataByte1 for mode-one is set to: 0",
          kStore + "dataByte2 for mode-one is set to: 0",
          kStore + "dataByte2Alt for mode-one is set to: 0",
          kStore + "toggleFade for mode-one is set to: false"}},
        {"an unknown mode counts as not fading", Actions::kCC, "mode-seven", {{"statusByte", 176}, {"ccMode", 7}},
         {R"(void Tonekey::DidReceiveSettings(): StoreButtonSettings() for button: mode-seven with settings: {"settings":{"ccMode":7,"statusByte":176}})",
          R"(void Tonekey::StoreButtonSettings(): received button settings for mode-seven, with action org.tonekey.midi.cc: {"settings":{"ccMode":7,"statusByte":176}})",
          kStore + "Setting statusByte to 176",
          kStore + "Setting ccMode to 7",
          kStore + "ccMode is 0 or 1 - setting toggleFade to false",
          kStore + "midiChannel for mode-seven is set to: 1",
          kStore + "dataByte1 for mode-seven is set to: 0",
          kStore + "dataByte2 for mode-seven is set to: 0",
          kStore + "toggleFade for mode-seven is set to: false"}},
    };
    // SCOPED_TRACE tags any failure with the case name, because all three cases share one
    // EXPECT_EQ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StoreLines(c.action, c.context, c.settings), c.lines);
    }
    // The refused fade built no fade set: giving the key a fade time now
    // builds its first one, not a replacement.
    const Lines later = StoreLines(Actions::kCC, "only-mode", {{"ccMode", 2}, {"fadeTime", 0.05}});
    // The only-mode key was stored by the first case, so the key itself is replaced. Only the fade
    // set is new.
    EXPECT_TRUE(Contains(later, kStore + "Key already exists - replacing"));
    EXPECT_TRUE(Contains(later, kStore + "Generating the fade lookup table"));
    EXPECT_FALSE(Contains(later, kStore + "FadeSet already exists - replacing"));
}

TEST_F(KeySettingsTest, NumbersAreTruncatedAndBooleansCountAsNumbers) {
    const Lines lines = StoreLines(Actions::kNoteOn, "numbers",
                                   {{"statusByte", 144.9}, {"dataByte1", true}, {"dataByte2", 100.99},
                                    {"noteOffMode", -1.7}});
    // Skips the two headline lines (the DidReceiveSettings line and the "received button settings"
    // line) and takes the four "Setting" lines. They come in the plug-in's fixed reading order,
    // not the order of the JSON.
    const Lines settingLines(lines.begin() + 2, lines.begin() + 6);
    EXPECT_EQ(settingLines, (Lines{kStore + "Setting statusByte to 144", kStore + "Setting dataByte1 to 1",
                                   kStore + "Setting dataByte2 to 100", kStore + "Setting noteOffMode to -1"}));
    // Mode -1 is no note-off mode: one message only.
    EXPECT_EQ(Press(Actions::kNoteOn, "numbers"), (Messages{{144, 1, 100}}));

    // Float fields take booleans and integers too: true gives 1.000000 and -2 gives -2.000000.
    const Lines floats = StoreLines(Actions::kCC, "floats", {{"fadeTime", true}, {"fadeCurve", -2}});
    EXPECT_TRUE(Contains(floats, kStore + "Setting fadeTime to 1.000000"));
    EXPECT_TRUE(Contains(floats, kStore + "Setting fadeCurve to -2.000000"));
}

// The key starts out stored with 145, 60, 100. Each case then sends a payload with one value of
// the wrong type. In every case the log stops at the bad value: fields read before it are logged
// with "Setting", but no "Key already exists" or detail line follows. The press after each case
// proves the stored key still sends 145, not 146. Numbers are not accepted where a boolean is
// expected, which is why toggleFade 1 is refused.
TEST_F(KeySettingsTest, AValueOfTheWrongTypeLeavesTheStoredKeyAsItWas) {
    Exchange({HostEvents::WillAppear(Actions::kNoteOn, "typed",
                                     {{"statusByte", 145}, {"dataByte1", 60}, {"dataByte2", 100}})});
    const std::string heard = "void Tonekey::DidReceiveSettings(): StoreButtonSettings() for button: typed with settings: ";
    const std::string received =
        "void Tonekey::StoreButtonSettings(): received button settings for typed, with action org.tonekey.midi.noteon: ";
    const struct {
        json payload;
        Lines lines;
    } cases[] = {
        {{{"settings", {{"statusByte", "146"}}}},
         {heard + R"({"settings":{"statusByte":"146"}})", received + R"({"settings":{"statusByte":"146"}})"}},
        {{{"settings", {{"statusByte", 146}, {"dataByte1", nullptr}}}},
         {heard + R"({"settings":{"dataByte1":null,"statusByte":146}})",
          received + R"({"settings":{"dataByte1":null,"statusByte":146}})", kStore + "Setting statusByte to 146"}},
        {{{"settings", {{"statusByte", 146}, {"dataByte2", json::array({1})}}}},
         {heard + R"({"settings":{"dataByte2":[1],"statusByte":146}})",
          received + R"({"settings":{"dataByte2":[1],"statusByte":146}})", kStore + "Setting statusByte to 146"}},
        {{{"settings", {{"statusByte", 146}, {"toggleFade", 1}}}},
         {heard + R"({"settings":{"statusByte":146,"toggleFade":1}})",
          received + R"({"settings":{"statusByte":146,"toggleFade":1}})", kStore + "Setting statusByte to 146"}},
        // A payload that is not an object reaches the plug-in as null.
        {"not an object", {heard + "null", received + "null"}},
    };
    // Every case is checked twice: once on its log and once on a press, so a half-applied store
    // would show up as 146.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        // The payload is overwritten after the event is built. This lets a case send something
        // HostEvents would never produce, such as a bare string in place of an object.
        json event = HostEvents::DidReceiveSettings(Actions::kNoteOn, "typed", json::object());
        event["payload"] = c.payload;
        EXPECT_EQ(Exchange({event}).logs, c.lines);
        EXPECT_EQ(Press(Actions::kNoteOn, "typed"), (Messages{{145, 60, 100}}));
    }
}

// Same rule as above for a key that fades. A refused update must leave both the old bytes and the
// old fade in place.
TEST_F(KeySettingsTest, AValueOfTheWrongTypeKeepsTheKeysFade) {
    const json fading = {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127},
                         {"toggleFade", true}, {"fadeTime", 0.05}};
    Exchange({HostEvents::WillAppear(Actions::kCCToggle, "fading", fading)});
    const Lines refused = StoreLines(Actions::kCCToggle, "fading",
                                     {{"statusByte", 177}, {"dataByte1", 8}, {"dataByte2Alt", 5}, {"toggleFade", 1}});
    // The 5 lines are the two headlines plus the statusByte, dataByte1 and dataByte2Alt "Setting"
    // lines. Reading stops at toggleFade 1, so no store happens.
    ASSERT_EQ(refused.size(), 5u) << ::testing::PrintToString(refused);
    EXPECT_EQ(refused.back(), kStore + "Setting dataByte2Alt to 5");

    // Taking the frame count first means WaitFor only looks at frames sent after this press, not
    // at an earlier showOk.
    const size_t from = host->FrameCount();
    host->Send(HostEvents::KeyDown(Actions::kCCToggle, "fading", json::object(), 0));
    ASSERT_TRUE(host->WaitFor([](const json& m) { return m.value("event", "") == "showOk"; }, 30s, from));
    // The fade's messages are spread over time, so the test waits for the peer to go quiet before
    // taking what it received.
    peer->WaitQuiet(300ms, 20s);
    // The old bytes and the old fade from 0 to 127.
    EXPECT_EQ(TakeReceived(), (Messages{{176, 7, 0}, {176, 7, 12}, {176, 7, 25}, {176, 7, 38}, {176, 7, 50},
                                        {176, 7, 63}, {176, 7, 76}, {176, 7, 88}, {176, 7, 101}, {176, 7, 114},
                                        {176, 7, 127}}));
}

// Settings replace the key as a whole rather than being merged. The second store sends only
// dataByte1, and every other field falls back to its default.
TEST_F(KeySettingsTest, OmittedValuesFallBackToTheirDefaults) {
    const Lines first = StoreLines(Actions::kNoteOn, "again",
                                   {{"statusByte", 145}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 1}});
    // The first store of a context is a new key, so no replacement is reported.
    EXPECT_FALSE(Contains(first, kStore + "Key already exists - replacing"));
    // noteOffMode 1 sends the note-on followed by the same note with data byte 0.
    EXPECT_EQ(Press(Actions::kNoteOn, "again"), (Messages{{145, 60, 100}, {145, 60, 0}}));

    const Lines second = StoreLines(Actions::kNoteOn, "again", {{"dataByte1", 62}});
    const Lines expected = {
        R"(void Tonekey::DidReceiveSettings(): StoreButtonSettings() for button: again with settings: {"settings":{"dataByte1":62}})",
        R"(void Tonekey::StoreButtonSettings(): received button settings for again, with action org.tonekey.midi.noteon: {"settings":{"dataByte1":62}})",
        kStore + "Setting dataByte1 to 62",
        kStore + "Key already exists - replacing",
        kStore + "midiChannel for again is set to: 1",
        kStore + "dataByte1 for again is set to: 62",
        kStore + "dataByte2 for again is set to: 0",
        kStore + "noteOffMode for again is set to: 0"};
    EXPECT_EQ(second, expected);
    // The defaults give status 144 and dataByte2 0. noteOffMode 0 sends a single message, so the
    // earlier 145 and the note-off are both gone.
    EXPECT_EQ(Press(Actions::kNoteOn, "again"), (Messages{{144, 62, 0}}));
}

// The channel in the detail lines is the low four bits of statusByte plus one, as in MIDI. For
// example, 159 is 0x9F, so 15 + 1 gives 16, and 150 is 0x96, which gives 7. Each action logs its
// own set of fields: program change logs no dataByte2, CC toggle adds dataByte2Alt, and only the
// CC kinds log toggleFade.
TEST_F(KeySettingsTest, DetailLinesGiveEachKindItsChannel) {
    const struct {
        std::string action;
        json settings;
        Lines details;
    } cases[] = {
        {Actions::kCC, {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 9}},
         {kStore + "midiChannel for k is set to: 1", kStore + "dataByte1 for k is set to: 7",
          kStore + "dataByte2 for k is set to: 9", kStore + "toggleFade for k is set to: false"}},
        {Actions::kNoteOnToggle, {{"statusByte", 159}, {"dataByte1", 60}, {"dataByte2", 100}},
         {kStore + "midiChannel for k is set to: 16", kStore + "dataByte1 for k is set to: 60",
          kStore + "dataByte2 for k is set to: 100"}},
        {Actions::kProgramChange, {{"statusByte", 192}, {"dataByte1", 5}, {"dataByte2", 9}},
         {kStore + "midiChannel for k is set to: 1", kStore + "dataByte1 for k is set to: 5"}},
        {Actions::kNoteOn, {{"statusByte", 150}, {"dataByte1", 60}, {"noteOffMode", 2}},
         {kStore + "midiChannel for k is set to: 7", kStore + "dataByte1 for k is set to: 60",
          kStore + "dataByte2 for k is set to: 0", kStore + "noteOffMode for k is set to: 2"}},
        {Actions::kCCToggle, {{"statusByte", 191}, {"dataByte1", 7}, {"dataByte2Alt", 99}},
         {kStore + "midiChannel for k is set to: 16", kStore + "dataByte1 for k is set to: 7",
          kStore + "dataByte2 for k is set to: 0", kStore + "dataByte2Alt for k is set to: 99",
          kStore + "toggleFade for k is set to: false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        Lines details;
        // Only lines containing " is set to: " are kept. The "Setting" and headline lines vary
        // between cases and are not what this test checks.
        for (const std::string& line : StoreLines(c.action, "k", c.settings))
            if (line.find(" is set to: ") != std::string::npos) details.push_back(line);
        EXPECT_EQ(details, c.details);
    }
}

// A key that already exists is reported before its details. An existing fade set is reported last,
// after the new table has been generated and written. A first store reports neither.
TEST_F(KeySettingsTest, ReplacingIsReportedOnlyWhenTheKeyAndItsFadeExist) {
    const json settings = {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2Alt", 127}, {"ccMode", 2},
                           {"fadeTime", 0.05}};
    const std::string payload = R"({"settings":{"ccMode":2,"dataByte1":7,"dataByte2Alt":127,"fadeTime":0.05,"statusByte":176}})";
    // The "Setting" lines follow the plug-in's reading order: statusByte, dataByte1, dataByte2Alt,
    // fadeTime, ccMode. The JSON text shown is in key order.
    const Lines head = {
        "void Tonekey::DidReceiveSettings(): StoreButtonSettings() for button: fade with settings: " + payload,
        "void Tonekey::StoreButtonSettings(): received button settings for fade, with action org.tonekey.midi.cc: " +
            payload,
        kStore + "Setting statusByte to 176",
        kStore + "Setting dataByte1 to 7",
        kStore + "Setting dataByte2Alt to 127",
        kStore + "Setting fadeTime to 0.050000",
        kStore + "Setting ccMode to 2",
        kStore + "ccMode is 2 or 3 - setting toggleFade to true"};
    // With fading on, the fadeTime and fadeCurve details follow. The table is then generated and
    // dumped through WriteFile, because verbose logging is on by default in this fixture.
    const Lines details = {kStore + "midiChannel for fade is set to: 1",
                           kStore + "dataByte1 for fade is set to: 7",
                           kStore + "dataByte2 for fade is set to: 0",
                           kStore + "toggleFade for fade is set to: true",
                           kStore + "fadeTime for fade is set to: 0.050000",
                           kStore + "fadeCurve for fade is set to: 0.000000",
                           kStore + "Generating the fade lookup table",
                           "bool Tonekey::WriteFile()",
                           kStore + "output file written successfully"};
    Lines first = head;
    first.insert(first.end(), details.begin(), details.end());
    EXPECT_EQ(StoreLines(Actions::kCC, "fade", settings), first);

    Lines second = head;
    second.push_back(kStore + "Key already exists - replacing");
    second.insert(second.end(), details.begin(), details.end());
    second.push_back(kStore + "FadeSet already exists - replacing");
    // The same settings sent a second time hit both the existing key and its existing fade set.
    EXPECT_EQ(StoreLines(Actions::kCC, "fade", settings), second);
}

// Each stored fade appends a timestamp line and then its table to one file named after the day of
// the dump. The indices run to fadeTime divided by 5 ms: 0.5 s gives 100 and 0.1 s gives 20.
// Values are the truncated fraction of the range, for example 127 × 4/100 = 5.08, which is written
// as 5. A row is written only when the value changes, and Delta is the number of indices since the
// previous row.
TEST_F(KeySettingsTest, FadeTableDumpsAreAppendedToTheFileOfTheDay) {
    StoreLines(Actions::kCCToggle, "dump",
               {{"ccMode", 3}, {"fadeTime", 0.5}, {"dataByte2", 0}, {"dataByte2Alt", 127}});
    StoreLines(Actions::kCC, "slow", {{"ccMode", 2}, {"fadeTime", 0.1}, {"dataByte2Alt", 5}});

    const std::string firstDump =
        "\n"
        "dumping FadeSet for button dump with parameters dataByte2 0, dataByte2Alt 127, fadeTime 0.500000, "
        "fadeCurve 0.000000 with sampleInterval 5\n"
        "Index\tValue\tDelta\n"
        "1\t1.000000\t1\n" "2\t2.000000\t1\n" "3\t3.000000\t1\n" "4\t5.000000\t1\n"
        "5\t6.000000\t1\n" "6\t7.000000\t1\n" "7\t8.000000\t1\n" "8\t10.000000\t1\n"
        "9\t11.000000\t1\n" "10\t12.000000\t1\n" "11\t13.000000\t1\n" "12\t15.000000\t1\n"
        "13\t16.000000\t1\n" "14\t17.000000\t1\n" "15\t19.000000\t1\n" "16\t20.000000\t1\n"
        "17\t21.000000\t1\n" "18\t22.000000\t1\n" "19\t24.000000\t1\n" "20\t25.000000\t1\n"
        "21\t26.000000\t1\n" "22\t27.000000\t1\n" "23\t29.000000\t1\n" "24\t30.000000\t1\n"
        "25\t31.000000\t1\n" "26\t33.000000\t1\n" "27\t34.000000\t1\n" "28\t35.000000\t1\n"
        "29\t36.000000\t1\n" "30\t38.000000\t1\n" "31\t39.000000\t1\n" "32\t40.000000\t1\n"
        "33\t41.000000\t1\n" "34\t43.000000\t1\n" "35\t44.000000\t1\n" "36\t45.000000\t1\n"
        "37\t46.000000\t1\n" "38\t48.000000\t1\n" "39\t49.000000\t1\n" "40\t50.000000\t1\n"
        "41\t52.000000\t1\n" "42\t53.000000\t1\n" "43\t54.000000\t1\n" "44\t55.000000\t1\n"
        "45\t57.000000\t1\n" "46\t58.000000\t1\n" "47\t59.000000\t1\n" "48\t60.000000\t1\n"
        "49\t62.000000\t1\n" "50\t63.000000\t1\n" "51\t64.000000\t1\n" "52\t66.000000\t1\n"
        "53\t67.000000\t1\n" "54\t68.000000\t1\n" "55\t69.000000\t1\n" "56\t71.000000\t1\n"
        "57\t72.000000\t1\n" "58\t73.000000\t1\n" "59\t74.000000\t1\n" "60\t76.000000\t1\n"
        "61\t77.000000\t1\n" "62\t78.000000\t1\n" "63\t80.000000\t1\n" "64\t81.000000\t1\n"
        "65\t82.000000\t1\n" "66\t83.000000\t1\n" "67\t85.000000\t1\n" "68\t86.000000\t1\n"
        "69\t87.000000\t1\n" "70\t88.000000\t1\n" "71\t90.000000\t1\n" "72\t91.000000\t1\n"
        "73\t92.000000\t1\n" "74\t93.000000\t1\n" "75\t95.000000\t1\n" "76\t96.000000\t1\n"
        "77\t97.000000\t1\n" "78\t99.000000\t1\n" "79\t100.000000\t1\n" "80\t101.000000\t1\n"
        "81\t102.000000\t1\n" "82\t104.000000\t1\n" "83\t105.000000\t1\n" "84\t106.000000\t1\n"
        "85\t107.000000\t1\n" "86\t109.000000\t1\n" "87\t110.000000\t1\n" "88\t111.000000\t1\n"
        "89\t113.000000\t1\n" "90\t114.000000\t1\n" "91\t115.000000\t1\n" "92\t116.000000\t1\n"
        "93\t118.000000\t1\n" "94\t119.000000\t1\n" "95\t120.000000\t1\n" "96\t121.000000\t1\n"
        "97\t123.000000\t1\n" "98\t124.000000\t1\n" "99\t125.000000\t1\n" "100\t127.000000\t1\n"
        "\n";
    // A slower fade: a row every fourth step, the first one's delta its index.
    const std::string secondDump =
        "\n"
        "dumping FadeSet for button slow with parameters dataByte2 0, dataByte2Alt 5, fadeTime 0.100000, "
        "fadeCurve 0.000000 with sampleInterval 5\n"
        "Index\tValue\tDelta\n"
        "4\t1.000000\t4\n"
        "8\t2.000000\t4\n"
        "12\t3.000000\t4\n"
        "16\t4.000000\t4\n"
        "20\t5.000000\t4\n"
        "\n";

    // Both dumps must land in one file, so both stamps have to name the same day.
    const std::vector<fs::path> files = DumpFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadWhole(files[0]);
    // This is the ctime layout: the day of the month is padded with a space, and the text ends in
    // a four-digit year.
    const std::regex timeLine(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");
    // at walks through the file. Each round expects a stamp line, then the exact dump body, and
    // the walk must end exactly at the end of the file.
    size_t at = 0;
    for (const std::string& body : {firstDump, secondDump}) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string stamp = text.substr(at, end - at);
        EXPECT_TRUE(std::regex_match(stamp, timeLine)) << stamp;
        // The file is named after the day of its dumps.
        std::tm when{};
        // The stamp is parsed back so the expected file name can be built from the same date, in
        // day-month-year order.
        ASSERT_NE(strptime(stamp.c_str(), "%a %b %d %H:%M:%S %Y", &when), nullptr) << stamp;
        char name[64];
        std::strftime(name, sizeof(name), "debug [%d-%m-%Y].txt", &when);
        EXPECT_EQ(files[0].filename().string(), name);
        EXPECT_EQ(text.substr(end + 1, body.size()), body);
        at = end + 1 + body.size();
    }
    // Nothing may follow the second dump: no third write and no trailing bytes.
    EXPECT_EQ(at, text.size());
}

// With debug off, log lines shrink to the bare function names and no fade table is dumped, even
// for a fading key.
TEST_F(KeySettingsTest, QuietLoggingWritesNoDump) {
    SetDebug(false);
    const Lines lines = StoreLines(Actions::kCC, "quiet", {{"ccMode", 2}, {"fadeTime", 0.5}, {"dataByte2Alt", 127}});
    EXPECT_EQ(lines, (Lines{"void Tonekey::DidReceiveSettings()", "void Tonekey::StoreButtonSettings()"}));
    EXPECT_TRUE(DumpFiles().empty());
}

// Each refused fade logs the same "fadeTime of 0!" line as its last line, whatever the reason. An
// accepted fade generates its table instead. The boundaries: 3600 s is accepted and 3600.5 s is
// refused, and a curve of 500 is refused while -500 is accepted. 1e39 is beyond the float range,
// so it is stored as inf and refused.
TEST_F(KeySettingsTest, FadesThatCannotBePlayedAreSwitchedOff) {
    const std::string refused = kStore + "fadeTime of 0! - divide by zero error, so ignoring by switching toggleFade off";
    const struct {
        std::string name;
        json settings;
        std::string timeLine;
        bool accepted;
    } cases[] = {
        {"negative time", {{"fadeTime", -1}}, "Setting fadeTime to -1.000000", false},
        {"time beyond the float range", {{"fadeTime", 1e39}}, "Setting fadeTime to inf", false},
        {"longer than an hour", {{"fadeTime", 3600.5}}, "Setting fadeTime to 3600.500000", false},
        {"exactly an hour", {{"fadeTime", 3600}}, "Setting fadeTime to 3600.000000", true},
        {"curve overflowing the tables", {{"fadeTime", 1.0}, {"fadeCurve", 500}}, "Setting fadeTime to 1.000000",
         false},
        {"steep falling curve", {{"fadeTime", 1.0}, {"fadeCurve", -500}}, "Setting fadeTime to 1.000000", true},
        {"curve too flat to bend", {{"fadeTime", 1.0}, {"fadeCurve", 1e-9}}, "Setting fadeTime to 1.000000", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json settings = c.settings;
        // Every case uses a fading CC key with a range of 0 to 127, so only fadeTime and fadeCurve
        // differ.
        settings["ccMode"] = 2;
        settings["dataByte2Alt"] = 127;
        // Each case gets its own context so that it stores a new key, not a replacement.
        const std::string context = "fade-" + std::to_string(index++);
        const Lines lines = StoreLines(Actions::kCC, context, settings);
        EXPECT_TRUE(Contains(lines, kStore + c.timeLine)) << ::testing::PrintToString(lines);
        EXPECT_EQ(Contains(lines, kStore + "Generating the fade lookup table"), c.accepted);
        EXPECT_EQ(Contains(lines, refused), !c.accepted);
        // The plug-in process has to survive every one of these values, including inf.
        ASSERT_TRUE(host->ChildRunning());
        if (c.accepted) continue;
        EXPECT_EQ(lines.back(), refused);
        // No fade to drive: pressing and releasing the key sends nothing.
        const size_t from = host->FrameCount();
        // A key whose fade was refused has nothing to play. There is no reply MIDI, nothing
        // reaches the peer within 300 ms, and the plug-in sends no commands to the host.
        EXPECT_TRUE(Exchange({HostEvents::KeyDown(Actions::kCC, context, json::object()),
                              HostEvents::KeyUp(Actions::kCC, context, json::object())})
                        .midi.empty());
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(TakeReceived().empty());
        EXPECT_TRUE(host->Commands(from).empty());
    }
}

// A payload with no "settings" member is stored as all defaults and replaces the key. It is logged
// as {}.
TEST_F(KeySettingsTest, APayloadWithoutSettingsStoresTheDefaults) {
    Exchange({HostEvents::WillAppear(Actions::kNoteOn, "bare",
                                     {{"statusByte", 145}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 1}})});
    json event = HostEvents::DidReceiveSettings(Actions::kNoteOn, "bare", json::object());
    event["payload"] = json::object();
    const Lines lines = Exchange({event}).logs;
    const Lines expected = {
        "void Tonekey::DidReceiveSettings(): StoreButtonSettings() for button: bare with settings: {}",
        "void Tonekey::StoreButtonSettings(): received button settings for bare, with action org.tonekey.midi.noteon: {}",
        kStore + "Key already exists - replacing",
        kStore + "midiChannel for bare is set to: 1",
        kStore + "dataByte1 for bare is set to: 0",
        kStore + "dataByte2 for bare is set to: 0",
        kStore + "noteOffMode for bare is set to: 0"};
    EXPECT_EQ(lines, expected);
    // The defaults send 144, 0, 0, and noteOffMode 0 sends no note-off.
    EXPECT_EQ(Press(Actions::kNoteOn, "bare"), (Messages{{144, 0, 0}}));

    // Settings that are not an object hold no keys either.
    Exchange({HostEvents::WillAppear(Actions::kCC, "odd", {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 9}})});
    EXPECT_EQ(Press(Actions::kCC, "odd"), (Messages{{176, 7, 9}}));
    // Settings given as the number 5 hold no fields, so the CC key is replaced by the defaults.
    // Its press then sends 144, 0, 0 as well.
    Exchange({HostEvents::DidReceiveSettings(Actions::kCC, "odd", 5)});
    EXPECT_EQ(Press(Actions::kCC, "odd"), (Messages{{144, 0, 0}}));

    // A first press without settings stores the defaults and sends them.
    json press = HostEvents::KeyDown(Actions::kNoteOn, "unseen", json::object());
    press["payload"] = json::object();
    // A key never seen before is stored on its first press and sends the defaults straight away.
    EXPECT_EQ(Exchange({press}).midi, (Messages{{144, 0, 0}}));
}

}  // namespace
