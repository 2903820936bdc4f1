// No note left sounding: a held Note On key and a Note On Toggle key switched
// on hear their note off before their port goes (the host closing, the port
// switched) or, for a held key, when it leaves the page; everything else is
// played exactly as before.
#include "KeysFixture.h"

#include <thread>

namespace {

using Messages = std::vector<MidiBytes>;

const json kHeldNote = {{"statusByte", 145}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 2}};
const json kOneShotNote = {{"statusByte", 145}, {"dataByte1", 62}, {"dataByte2", 100}, {"noteOffMode", 0}};
const json kToggleNote = {{"statusByte", 146}, {"dataByte1", 64}, {"dataByte2", 90}};
const json kToggleChord = {{"statusByte", 147}, {"dataByte1", 48}, {"dataByte2", 80}, {"chord", {52, 55}}};

class SoundingNotesTest : public KeysTest {
protected:
    void SetUp() override {
        KeysTest::SetUp();
        StartWithPorts(false);
        Exchange({HostEvents::WillAppear(Actions::kNoteOn, "held", kHeldNote),
                  HostEvents::WillAppear(Actions::kNoteOn, "one-shot", kOneShotNote),
                  HostEvents::WillAppear(Actions::kNoteOnToggle, "toggle", kToggleNote),
                  HostEvents::WillAppear(Actions::kNoteOnToggle, "chord", kToggleChord)});
    }

    // What the peer gets after the host closes the connection.
    Messages AfterClose() {
        host->Close("done");
        EXPECT_EQ(host->WaitExit(20s), 0) << host->Stderr();
        peer->WaitQuiet(300ms, 10s);
        return TakeReceived();
    }

    json HeldDown() { return HostEvents::KeyDown(Actions::kNoteOn, "held", json::object()); }
    json HeldUp() { return HostEvents::KeyUp(Actions::kNoteOn, "held", json::object()); }
    json ToggleOn() { return HostEvents::KeyDown(Actions::kNoteOnToggle, "toggle", json::object(), 0); }
    json ToggleOff() { return HostEvents::KeyDown(Actions::kNoteOnToggle, "toggle", json::object(), 1); }
    json ChordPressedIn(int inState) {
        return HostEvents::KeyDown(Actions::kNoteOnToggle, "chord", json::object(), inState);
    }

    // Plays the messages into the plug-in's input; true once the chord key
    // is shown in the state given.
    bool InputShowsChordKey(const Messages& inMessages, int inState) {
        const size_t from = host->FrameCount();
        for (const MidiBytes& message : inMessages) peer->Send(message);
        const std::string shown =
            R"({"context":"chord","event":"setState","payload":{"state":)" + std::to_string(inState) + "}}";
        const bool seen = host->WaitFor([&shown](const json& m) { return m.dump() == shown; }, 20s, from).has_value();
        host->WaitQuiet();
        return seen;
    }
};

TEST_F(SoundingNotesTest, AHeldNoteEndsWhenTheHostCloses) {
    EXPECT_EQ(Exchange({HeldDown()}).midi, (Messages{{145, 60, 100}}));
    EXPECT_EQ(AfterClose(), (Messages{{145, 60, 0}}));
}

TEST_F(SoundingNotesTest, AToggleSwitchedOnEndsWhenTheHostCloses) {
    EXPECT_EQ(Exchange({ToggleOn()}).midi, (Messages{{146, 64, 90}}));
    EXPECT_EQ(AfterClose(), (Messages{{146, 64, 0}}));
}

TEST_F(SoundingNotesTest, NotesEndedAsUsualGetNoSecondNoteOff) {
    EXPECT_EQ(Exchange({HeldDown(), HeldUp(), ToggleOn(), ToggleOff(),
                        HostEvents::KeyDown(Actions::kNoteOn, "one-shot", json::object())})
                  .midi,
              (Messages{{145, 60, 100}, {145, 60, 0}, {146, 64, 90}, {146, 64, 0}, {145, 62, 100}}));
    // The one-shot note is meant to ring on: it is left alone.
    EXPECT_EQ(AfterClose(), Messages{});
}

TEST_F(SoundingNotesTest, AHeldKeyThatLeavesThePageEndsItsNote) {
    EXPECT_EQ(Exchange({HeldDown(), ToggleOn()}).midi, (Messages{{145, 60, 100}, {146, 64, 90}}));
    const json gone = {{"event", "willDisappear"}, {"action", Actions::kNoteOn}, {"context", "held"},
                       {"device", "DEV1"}, {"payload", {{"settings", kHeldNote}}}};
    EXPECT_EQ(Exchange({gone}).midi, (Messages{{145, 60, 0}}));
    // Only the toggle is still on at the end.
    EXPECT_EQ(AfterClose(), (Messages{{146, 64, 0}}));
}

TEST_F(SoundingNotesTest, SwitchingThePortEndsNotesOnTheOldPortAndShowsTogglesOff) {
    EXPECT_EQ(Exchange({HeldDown(), ToggleOn()}).midi, (Messages{{145, 60, 100}, {146, 64, 90}}));
    const size_t from = host->FrameCount();
    host->Send(HostEvents::GlobalSettings({{"portName", "Elsewhere"}}));
    ASSERT_TRUE(host->WaitForLog("void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully",
                                 20s, from));
    peer->WaitQuiet(300ms, 10s);
    // The old port, still wired to the peer, heard both note offs.
    EXPECT_EQ(TakeReceived(), (Messages{{145, 60, 0}, {146, 64, 0}}));
    const std::vector<json> commands = host->Commands(from);
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const json& m) {
                                return m.dump() == R"({"context":"toggle","event":"setState","payload":{"state":0}})";
                            }),
              1);
    // Released now, the held key sends nothing: its note already ended on
    // the old port, and the new one never had it.
    ASSERT_TRUE(peer->Connect("RtMidi client:Elsewhere", peer->FullName("in")));
    host->Send(HeldUp());
    host->WaitQuiet();
    EXPECT_EQ(AfterClose(), Messages{});
}

// A note on the input (a keyboard's key pressed and released, an echo) shows a
// sounding toggle key as off. Whatever the key shows, the press that finds
// its notes sounding ends them before it strikes them again, and the press
// that turns it off leaves nothing sounding.
TEST_F(SoundingNotesTest, AToggleShownOffByInputEndsItsNotesBeforeStrikingThemAgain) {
    const Messages chordOn = {{147, 48, 80}, {147, 52, 80}, {147, 55, 80}};
    const Messages chordOff = {{147, 48, 0}, {147, 52, 0}, {147, 55, 0}};
    EXPECT_EQ(Exchange({ChordPressedIn(0)}).midi, chordOn);
    ASSERT_TRUE(InputShowsChordKey({{147, 48, 100}, {147, 48, 0}}, 0));
    EXPECT_EQ(TakeReceived(), Messages{});

    Messages struckAgain = chordOff;
    struckAgain.insert(struckAgain.end(), chordOn.begin(), chordOn.end());
    EXPECT_EQ(Exchange({ChordPressedIn(0)}).midi, struckAgain);
    EXPECT_EQ(Exchange({ChordPressedIn(1)}).midi, chordOff);
    EXPECT_EQ(AfterClose(), Messages{});
}

// A key whose settings change while its note sounds: the note off always ends
// the note that sounds, and settings that would release it differently end
// it at once. Nothing is left sounding when the plug-in exits.
TEST_F(SoundingNotesTest, ANoteEndsAsItSoundedWhateverItsKeyBecame) {
    struct Case {
        const char* what;
        std::vector<json> play;      // the note on and the change
        Messages heard;              // by the synth, up to the change
        std::vector<json> release;   // the key's own release afterwards
        Messages heardOnRelease;
        bool toggleShownOff;         // the host is told the toggle is off
    };
    const auto heldWith = [](json changes) {
        json settings = kHeldNote;
        settings.update(changes);
        return HostEvents::DidReceiveSettings(Actions::kNoteOn, "held", settings);
    };
    const auto toggleWith = [](json changes) {
        json settings = kToggleNote;
        settings.update(changes);
        return HostEvents::DidReceiveSettings(Actions::kNoteOnToggle, "toggle", settings);
    };
    const json toggleGone = HostEvents::WillDisappear(Actions::kNoteOnToggle, "toggle", kToggleNote, 0, 0);
    const Case cases[] = {
        {"toggle on, note changed", {ToggleOn(), toggleWith({{"dataByte1", 62}})}, {{146, 64, 90}, {146, 64, 0}},
         {ToggleOff()}, {}, true},
        {"toggle on, channel changed", {ToggleOn(), toggleWith({{"statusByte", 147}})}, {{146, 64, 90}, {146, 64, 0}},
         {ToggleOff()}, {}, true},
        {"toggle on, key removed", {ToggleOn(), toggleGone}, {{146, 64, 90}, {146, 64, 0}}, {}, {}, true},
        {"held, note changed", {HeldDown(), heldWith({{"dataByte1", 64}})}, {{145, 60, 100}, {145, 60, 0}},
         {HeldUp()}, {}, false},
        {"held, note-off mode changed to none", {HeldDown(), heldWith({{"noteOffMode", 0}})},
         {{145, 60, 100}, {145, 60, 0}}, {HeldUp()}, {}, false},
        {"held, shown again with the same note", {HeldDown(), HostEvents::WillAppear(Actions::kNoteOn, "held", kHeldNote)},
         {{145, 60, 100}}, {HeldUp()}, {{145, 60, 0}}, false},
        {"held, only the velocity changed", {HeldDown(), heldWith({{"dataByte2", 30}})}, {{145, 60, 100}},
         {HeldUp()}, {{145, 60, 0}}, false},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh plug-in per case.
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        if (IsSkipped()) return;
        const size_t from = host->FrameCount();
        EXPECT_EQ(Exchange(c.play).midi, c.heard);
        const std::vector<json> commands = host->Commands(from);
        const bool shownOff = std::any_of(commands.begin(), commands.end(), [](const json& m) {
            return m.dump() == R"({"context":"toggle","event":"setState","payload":{"state":0}})";
        });
        EXPECT_EQ(shownOff, c.toggleShownOff);
        EXPECT_EQ(Exchange(c.release).midi, c.heardOnRelease);
        EXPECT_EQ(AfterClose(), Messages{});
    }
}

}  // namespace
