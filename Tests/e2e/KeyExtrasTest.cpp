// What a key can do beyond its classic settings: show its controller's value
// (showValue), hold its release back for a minimum time (minHoldMs), and play
// a chord. Keys without these settings send exactly what they always did.
#include "KeysFixture.h"

#include <thread>

namespace {

using Messages = std::vector<MidiBytes>;
using Clock = std::chrono::steady_clock;

class KeyExtrasTest : public KeysTest {
protected:
    void SetUp() override {
        KeysTest::SetUp();
        StartWithPorts(false);
    }

    // The titles the host was asked to show for a key, with their arrival.
    std::vector<std::pair<std::string, Clock::time_point>> Titles(const std::string& inContext, size_t inFrom) {
        std::vector<std::pair<std::string, Clock::time_point>> titles;
        const std::vector<HostFrame> frames = host->Frames();
        for (size_t i = inFrom; i < frames.size(); ++i) {
            const json& m = frames[i].message;
            if (m.is_object() && m.value("event", "") == "setTitle" && m.value("context", "") == inContext)
                titles.emplace_back(m["payload"].value("title", "?"), frames[i].arrival);
        }
        return titles;
    }
    std::vector<std::string> TitleTexts(const std::string& inContext, size_t inFrom) {
        std::vector<std::string> texts;
        for (const auto& title : Titles(inContext, inFrom)) texts.push_back(title.first);
        return texts;
    }

    // Time from the first message equal to inFirst to the next equal to inSecond.
    std::chrono::milliseconds Between(const MidiBytes& inFirst, const MidiBytes& inSecond) {
        const std::vector<MidiBytes> received = peer->Received();
        const std::vector<Clock::time_point> arrivals = peer->Arrivals();
        const auto first = std::find(received.begin(), received.end(), inFirst);
        const auto second = std::find(first, received.end(), inSecond);
        if (first == received.end() || second == received.end()) return std::chrono::milliseconds(-1);
        return std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[second - received.begin()] -
                                                                     arrivals[first - received.begin()]);
    }

    Messages AfterClose() {
        host->Close("done");
        EXPECT_EQ(host->WaitExit(20s), 0) << host->Stderr();
        peer->WaitQuiet(300ms, 10s);
        return TakeReceived();
    }
};

const json kCcKey = {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 64}, {"dataByte2Alt", 0}, {"ccMode", 1}};

json With(json inSettings, const json& inChanges) {
    inSettings.update(inChanges);
    return inSettings;
}

// ---------------------------------------------------------------- showValue

TEST_F(KeyExtrasTest, AKeyShowsTheValuesItSendsAndHearsAtMostEvery50Ms) {
    const json shown = With(kCcKey, {{"showValue", true}});
    const json toggle = {{"statusByte", 177}, {"dataByte1", 9}, {"dataByte2", 10}, {"dataByte2Alt", 90},
                         {"showValue", true}};
    Exchange({HostEvents::WillAppear(Actions::kCC, "shown", shown),
              HostEvents::WillAppear(Actions::kCC, "plain", With(kCcKey, {{"dataByte1", 8}})),
              HostEvents::WillAppear(Actions::kCCToggle, "toggle", toggle)});
    // Appearing showed a title too: the next may come 50 ms later.
    std::this_thread::sleep_for(100ms);
    size_t from = host->FrameCount();
    // Press and release together: the second title waits its 50 ms.
    Exchange({HostEvents::KeyDown(Actions::kCC, "shown", shown), HostEvents::KeyUp(Actions::kCC, "shown", shown),
              HostEvents::KeyDown(Actions::kCC, "plain", kCcKey), HostEvents::KeyUp(Actions::kCC, "plain", kCcKey),
              HostEvents::KeyDown(Actions::kCCToggle, "toggle", toggle, 1)});
    std::this_thread::sleep_for(200ms);
    host->WaitQuiet();
    auto titles = Titles("shown", from);
    ASSERT_EQ(TitleTexts("shown", from), (std::vector<std::string>{"64", "0"}));
    // 50 ms apart when sent; their delivery to the host adds its own jitter.
    EXPECT_GE(titles[1].second - titles[0].second, 30ms);
    EXPECT_EQ(TitleTexts("plain", from), std::vector<std::string>{});
    EXPECT_EQ(TitleTexts("toggle", from), std::vector<std::string>{"90"});

    // Input on the key's controller; a flood shows its last value, no title twice.
    from = host->FrameCount();
    for (int value : {99, 98, 97, 96, 95}) peer->Send({176, 7, static_cast<unsigned char>(value)});
    peer->Send({176, 7, 95});
    std::this_thread::sleep_for(300ms);
    host->WaitQuiet();
    const std::vector<std::string> texts = TitleTexts("shown", from);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "95");
    for (size_t i = 1; i < texts.size(); ++i) EXPECT_NE(texts[i], texts[i - 1]);
    EXPECT_LE(texts.size(), 3u);

    // Shown again: the controller's last value at once; a key whose
    // controller has no known value shows an empty title.
    from = host->FrameCount();
    Exchange({HostEvents::WillAppear(Actions::kCC, "shown", shown),
              HostEvents::WillAppear(Actions::kCC, "fresh", With(shown, {{"dataByte1", 30}}))});
    EXPECT_EQ(TitleTexts("shown", from), std::vector<std::string>{"95"});
    EXPECT_EQ(TitleTexts("fresh", from), std::vector<std::string>{""});
}

TEST_F(KeyExtrasTest, AFadeShowsItsValueAsItMovesAndEndsOnItsLast) {
    const json fade = {{"statusByte", 176}, {"dataByte1", 11}, {"dataByte2", 0}, {"dataByte2Alt", 127},
                       {"ccMode", 2}, {"fadeTime", 0.3}, {"fadeCurve", 0}, {"showValue", true}};
    Exchange({HostEvents::WillAppear(Actions::kCC, "fade", fade)});
    const size_t from = host->FrameCount();
    host->Send(HostEvents::KeyDown(Actions::kCC, "fade", fade));
    ASSERT_TRUE(host->WaitFor([](const json& m) { return m.value("event", "") == "showOk"; }, 10s, from));
    std::this_thread::sleep_for(150ms);
    host->WaitQuiet();
    const auto titles = Titles("fade", from);
    ASSERT_GE(titles.size(), 3u);
    EXPECT_LE(titles.size(), 9u);  // 0.3 s at most one per 50 ms, and the last
    EXPECT_EQ(titles.back().first, "127");
    for (size_t i = 1; i < titles.size(); ++i) EXPECT_GE(titles[i].second - titles[i - 1].second, 30ms) << i;
}

// ---------------------------------------------------------------- minHoldMs

TEST_F(KeyExtrasTest, AReleaseLeavesNoEarlierThanTheMinimumHold) {
    struct Case {
        const char* what;
        std::string action;
        json settings;
        bool release;  // sends a key up right after the press
        MidiBytes press;
        MidiBytes released;
    };
    const Case cases[] = {
        {"note off at once", Actions::kNoteOn,
         {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 1}, {"minHoldMs", 400}}, false,
         {144, 60, 100}, {144, 60, 0}},
        {"note off on release", Actions::kNoteOn,
         {{"statusByte", 145}, {"dataByte1", 61}, {"dataByte2", 100}, {"noteOffMode", 2}, {"minHoldMs", 400}}, true,
         {145, 61, 100}, {145, 61, 0}},
        {"second CC value", Actions::kCC, With(kCcKey, {{"dataByte1", 20}, {"minHoldMs", 400}}), true, {176, 20, 64},
         {176, 20, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string context = c.what;
        std::vector<json> events{HostEvents::WillAppear(c.action, context, c.settings),
                                 HostEvents::KeyDown(c.action, context, c.settings)};
        if (c.release) events.push_back(HostEvents::KeyUp(c.action, context, c.settings));
        // The host is answered meanwhile: the exchange ends before the hold.
        const auto start = Clock::now();
        EXPECT_EQ(Exchange(events).midi, Messages{c.press});
        EXPECT_LT(Clock::now() - start, 400ms);
        ASSERT_TRUE(peer->WaitForCount(peer->ReceivedCount() + 1, 5s));
        peer->WaitQuiet(200ms, 5s);
        EXPECT_EQ(TakeReceived(), Messages{c.released});
        const auto held = Between(c.press, c.released);
        // Arrival is the reader's process cycle, stamped when its callback
        // runs: a late callback for the press shortens what is measured by a
        // few milliseconds (more under a sanitizer), never by the hold.
        EXPECT_GE(held, 400ms - 10ms);
        EXPECT_LT(held, 400ms + 300ms);
        peer->ClearReceived();
        mMidiSeen = 0;
    }
}

TEST_F(KeyExtrasTest, WhatAHoldKeepsBackGoesFirstOnANewPressAndAtTheEnd) {
    const json note = {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 2},
                       {"minHoldMs", 3000}};
    Exchange({HostEvents::WillAppear(Actions::kNoteOn, "note", note)});
    // Pressed again during the hold: the held note off, then the new note.
    EXPECT_EQ(Exchange({HostEvents::KeyDown(Actions::kNoteOn, "note", note),
                        HostEvents::KeyUp(Actions::kNoteOn, "note", note),
                        HostEvents::KeyDown(Actions::kNoteOn, "note", note),
                        HostEvents::KeyUp(Actions::kNoteOn, "note", note)})
                  .midi,
              (Messages{{144, 60, 100}, {144, 60, 0}, {144, 60, 100}}));
    // The host closes during the second hold: the note ends at once.
    EXPECT_EQ(AfterClose(), (Messages{{144, 60, 0}}));
}

// ---------------------------------------------------------------- chord

TEST_F(KeyExtrasTest, AChordSoundsAfterTheKeysNoteAndEndsInTheSameOrder) {
    const json once = {{"statusByte", 145}, {"dataByte1", 60}, {"dataByte2", 90}, {"noteOffMode", 1},
                       {"chord", {67, 64}}};
    const json held = With(once, {{"noteOffMode", 2}});
    const json toggle = {{"statusByte", 146}, {"dataByte1", 50}, {"dataByte2", 80}, {"chord", {53, 57}}};
    Exchange({HostEvents::WillAppear(Actions::kNoteOn, "once", once),
              HostEvents::WillAppear(Actions::kNoteOn, "held", held),
              HostEvents::WillAppear(Actions::kNoteOnToggle, "toggle", toggle)});
    EXPECT_EQ(Exchange({HostEvents::KeyDown(Actions::kNoteOn, "once", once)}).midi,
              (Messages{{145, 60, 90}, {145, 67, 90}, {145, 64, 90}, {145, 60, 0}, {145, 67, 0}, {145, 64, 0}}));
    EXPECT_EQ(Exchange({HostEvents::KeyDown(Actions::kNoteOnToggle, "toggle", toggle, 0),
                        HostEvents::KeyDown(Actions::kNoteOnToggle, "toggle", toggle, 1)})
                  .midi,
              (Messages{{146, 50, 80}, {146, 53, 80}, {146, 57, 80}, {146, 50, 0}, {146, 53, 0}, {146, 57, 0}}));
    // Held, then given another chord: the chord that sounds ends, whole.
    EXPECT_EQ(Exchange({HostEvents::KeyDown(Actions::kNoteOn, "held", held),
                        HostEvents::DidReceiveSettings(Actions::kNoteOn, "held", With(held, {{"chord", {72}}})),
                        HostEvents::KeyUp(Actions::kNoteOn, "held", held)})
                  .midi,
              (Messages{{145, 60, 90}, {145, 67, 90}, {145, 64, 90}, {145, 60, 0}, {145, 67, 0}, {145, 64, 0}}));
    // A toggle left on: its whole chord ends when the host closes.
    Exchange({HostEvents::KeyDown(Actions::kNoteOnToggle, "toggle", toggle, 0)});
    EXPECT_EQ(AfterClose(), (Messages{{146, 50, 0}, {146, 53, 0}, {146, 57, 0}}));
}

// ---------------------------------------------------------------- refused

TEST_F(KeyExtrasTest, ASettingThatCannotBePlayedIsRefusedWholeAndTheKeyPlaysWithout) {
    const std::string holdRefused =
        "void Tonekey::StoreButtonSettings(): minHoldMs refused - a minimum hold is 0 to 5000 milliseconds";
    const std::string chordRefused =
        "void Tonekey::StoreButtonSettings(): chord refused - a chord is up to 8 notes from 0 to 127; the key plays "
        "its own note alone";
    const struct {
        const char* setting;
        json value;
        const std::string& line;
    } cases[] = {
        {"minHoldMs", 6000, holdRefused},      {"minHoldMs", -1, holdRefused},
        {"minHoldMs", "100", holdRefused},     {"minHoldMs", nullptr, holdRefused},
        {"chord", {64, 128}, chordRefused},    {"chord", {64, -1}, chordRefused},
        {"chord", {64, "67"}, chordRefused},   {"chord", {1, 2, 3, 4, 5, 6, 7, 8, 9}, chordRefused},
        {"chord", 64, chordRefused},           {"chord", {64.5}, chordRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + c.value.dump());
        const json note = {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 1},
                           {c.setting, c.value}};
        const Outcome stored = Exchange({HostEvents::WillAppear(Actions::kNoteOn, "note", note)});
        EXPECT_NE(std::find(stored.logs.begin(), stored.logs.end(), c.line), stored.logs.end());
        EXPECT_EQ(Exchange({HostEvents::KeyDown(Actions::kNoteOn, "note", note)}).midi,
                  (Messages{{144, 60, 100}, {144, 60, 0}}));
    }
}

}  // namespace
