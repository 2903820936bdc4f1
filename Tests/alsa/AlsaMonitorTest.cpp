// The host's monitor on the ALSA sequencer, with the plug-in on virtual
// ports: what another program sends into Tonekey's input is read beside
// Tonekey, what the monitor itself plays into it is not read twice, and a
// program that lets go of Tonekey's input is let go of too.
#include "AlsaFixture.h"
#include "MidiMonitor.h"

namespace {

using namespace alsa;

class AlsaMonitorTest : public AlsaTest {};

TEST_F(AlsaMonitorTest, WhatOtherProgramsSendIntoTonekeyIsReadAndOnlyWhileTheySend) {
    Start();
    ShowKey(Actions::kNoteOn, "note", {{"dataByte1", 60}});
    OpenVirtualPorts();  // the peer now sends into Tonekey's input
    if (HasFatalFailure()) return;

    MidiRecord heard;
    MidiMonitor monitor("Tonekey host");
    monitor.SetInputHandler([&heard](const MidiBytes& inBytes) { heard.Add(inBytes); });
    std::string why;
    ASSERT_TRUE(monitor.Open(PluginPorts("Keyloom MIDI", true, ""), kSlow, why)) << why;
    EXPECT_EQ(why, "");

    peer->Send({0xB0, 9, 5});
    ASSERT_TRUE(heard.WaitForCount(1, kSlow));
    // The monitor's own playing reaches Tonekey, and is not read back.
    ASSERT_TRUE(monitor.Send({0xB0, 9, 6}));
    peer->Send({0xB0, 9, 7});
    ASSERT_TRUE(heard.WaitForCount(2, kSlow));
    heard.WaitQuiet(300ms, kSlow);
    EXPECT_EQ(heard.Received(), (std::vector<MidiBytes>{{0xB0, 9, 5}, {0xB0, 9, 7}}));

    // The peer now sends elsewhere: after the next look, it is not read.
    ASSERT_TRUE(peer->SendTo(kThrough));
    monitor.FollowInputSources();
    heard.Clear();
    peer->Send({0xB0, 9, 8});
    heard.WaitQuiet(500ms, kSlow);
    EXPECT_EQ(heard.Count(), 0u);
    EXPECT_TRUE(monitor.PortsStillThere());
}

}  // namespace
