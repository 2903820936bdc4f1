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

class SoundingNotesTest : public KeysTest {
protected:
    void SetUp() override {
        KeysTest::SetUp();
        StartWithPorts(false);
        Exchange({HostEvents::WillAppear(Actions::kNoteOn, "held", kHeldNote),
                  HostEvents::WillAppear(Actions::kNoteOn, "one-shot", kOneShotNote),
                  HostEvents::WillAppear(Actions::kNoteOnToggle, "toggle", kToggleNote)});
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
    // Released now, the held key plays as usual; nothing is sent twice.
    ASSERT_TRUE(peer->Connect("RtMidi client:Elsewhere", peer->FullName("in")));
    host->Send(HeldUp());
    host->WaitQuiet();
    EXPECT_EQ(AfterClose(), (Messages{{145, 60, 0}}));
}

}  // namespace
