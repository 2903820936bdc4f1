// Port set-up and teardown while MIDI pours into the plug-in's input. On
// ALSA, closing an input waits for RtMidi's input thread to end; a callback
// of that thread waiting for a lock the closing thread holds would hang the
// plug-in for good. Every wait here has a limit, so a hang fails the test.
#include "AlsaFixture.h"

namespace {

using namespace alsa;

// Notes for the toggle key, controllers, clock and System Exclusive.
const std::vector<MidiBytes> kFlood = {{144, 60, 100}, {176, 7, 127}, {0xF8}, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
                                       {176, 7, 0}};
// Each message costs the plug-in two or three log frames to the host; on the
// guest's one CPU a faster flood outruns the test host, and the plug-in then
// drops log lines (set-up lines included) as a host that is not reading.
constexpr int kPerSecond = 100;

class AlsaUnderInputTest : public AlsaTest {
protected:
    void ShowToggleKeys() {
        host->Send(HostEvents::WillAppear(Actions::kNoteOnToggle, "note", {{"statusByte", 144}, {"dataByte1", 60}}));
        host->Send(HostEvents::WillAppear(Actions::kCCToggle, "cc",
                                          {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127}}));
    }

    // What the host thread logged from `inFrom` on, without the input lines.
    std::string SetUpLines(size_t inFrom) {
        std::vector<std::string> lines;
        for (const std::string& line : host->LogLines(inFrom))
            if (line.rfind("void KeyloomTonekey::", 0) != 0 && line.rfind("void Tonekey::ChangeButtonState", 0) != 0)
                lines.push_back(line);
        return Joined(lines);
    }

    // The input is being fed: a state change reaches the host from `inFrom` on.
    ::testing::AssertionResult InputArrives(size_t inFrom) {
        if (host->WaitFor([](const json& m) { return m.value("event", "") == "setState"; }, kSlow, inFrom))
            return ::testing::AssertionSuccess();
        const auto status = host->WaitExit(0ms);
        return ::testing::AssertionFailure()
               << "no input reached the plug-in; it "
               << (status ? "exited with status " + std::to_string(*status) : std::string("is still running"))
               << "; stderr:\n"
               << host->Stderr();
    }
};

TEST_F(AlsaUnderInputTest, PortSetUpRepeatedWhileInputPoursIn) {
    Start();
    ShowToggleKeys();
    // Input from Midi Through stays subscribed across set-ups; the output
    // alternates between two devices, and each change sets up both sides.
    Apply(PhysicalSettings(VirMidiIndex(2), VirMidi(2), kThroughIndex, kThrough));
    ASSERT_TRUE(peer->SendTo(kThrough));
    Feeder<AlsaPeer> feeder(*peer, kFlood, kPerSecond);
    ASSERT_TRUE(InputArrives(0));
    int device = 2;
    for (int cycle = 0; cycle < 30; ++cycle) {
        device = device == 2 ? 3 : 2;
        const size_t from = host->FrameCount();
        host->Send(HostEvents::GlobalSettings(PhysicalSettings(VirMidiIndex(device), VirMidi(device), kThroughIndex, kThrough)));
        ASSERT_TRUE(host->WaitForLog(kOutputOk, kSlow, from))
            << "set-up " << cycle << " did not finish; child running: " << host->ChildRunning() << "\n"
            << SetUpLines(from) << host->Stderr();
        ASSERT_TRUE(InputArrives(host->FrameCount())) << "cycle " << cycle;
    }
    feeder.Stop();

    // Still answering, and its output goes where the last set-up put it.
    RawMidiDevice& output = Raw(device);
    host->Send(HostEvents::WillAppear(Actions::kProgramChange, "program", {{"statusByte", 192}, {"dataByte1", 3}}));
    host->Send(HostEvents::KeyDown(Actions::kProgramChange, "program", json::object()));
    ASSERT_TRUE(output.WaitForCount(1, kSlow));
    EXPECT_EQ(output.Received().front(), (MidiBytes{192, 3}));
}

TEST_F(AlsaUnderInputTest, SwitchingBetweenVirtualAndPhysicalWhileInputPoursIn) {
    Start();
    ShowToggleKeys();
    // One sender floods Midi Through all along; a second one floods the
    // virtual input while it exists. Each set-up starts while the input it
    // replaces is being fed.
    AlsaPeer virtualFeed("virtual feed");
    ASSERT_TRUE(peer->SendTo(kThrough));
    Feeder<AlsaPeer> physical(*peer, kFlood, kPerSecond / 2);
    const json physicalPorts = PhysicalSettings(VirMidiIndex(3), VirMidi(3), kThroughIndex, kThrough);
    const auto setUp = [this](const json& inSettings, int inCycle) {
        const size_t from = host->FrameCount();
        host->Send(HostEvents::GlobalSettings(inSettings));
        ASSERT_TRUE(host->WaitForLog(kOutputOk, kSlow, from))
            << "set-up in cycle " << inCycle << " did not finish; child running: " << host->ChildRunning() << "\n"
            << host->Stderr();
    };
    for (int cycle = 0; cycle < 15; ++cycle) {
        setUp({{"useVirtualPort", true}}, cycle);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(virtualFeed.SendTo(kPluginDestination)) << "cycle " << cycle;
        Feeder<AlsaPeer> feeding(virtualFeed, kFlood, kPerSecond / 2);
        ASSERT_TRUE(InputArrives(host->FrameCount())) << "cycle " << cycle;
        setUp(physicalPorts, cycle);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(InputArrives(host->FrameCount())) << "cycle " << cycle;
    }
    EXPECT_TRUE(host->ChildRunning());
}

TEST_F(AlsaUnderInputTest, TeardownWhileInputPoursInExitsEveryTime) {
    ASSERT_TRUE(peer->SendTo(kThrough));
    Feeder<AlsaPeer> feeder(*peer, kFlood, kPerSecond);
    for (int cycle = 0; cycle < 15; ++cycle) {
        host = std::make_unique<TestHost>();
        Start();
        ShowToggleKeys();
        Apply(PhysicalSettings(VirMidiIndex(3), VirMidi(3), kThroughIndex, kThrough));
        ASSERT_TRUE(InputArrives(0)) << "cycle " << cycle;
        host->Close("cycle " + std::to_string(cycle));
        const auto status = host->WaitExit(kSlow);
        ASSERT_TRUE(status.has_value()) << "cycle " << cycle << ": the plug-in hangs at teardown";
        ASSERT_EQ(*status, 0) << "cycle " << cycle << "\n" << host->Stderr();
    }
}

}  // namespace
