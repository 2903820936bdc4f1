// The usual end-to-end arrangement: the test host with the real tonekey
// binary and, for the JACK tests, a JACK server of the test's own and a MIDI
// peer around it.
#pragma once

#include "AlsaPeer.h"
#include "JackServer.h"
#include "MidiPeer.h"
#include "PrivateShm.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <memory>

// The test host and the plug-in, on whatever MIDI system the machine offers.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override { host = std::make_unique<TestHost>(); }
    void TearDown() override { host.reset(); }

    // Starts the plug-in and shows one key so that it asks for its global settings.
    void StartPlugin(std::chrono::milliseconds inTimeout = 10s) {
        if (IsSkipped()) return;
        host->Start();
        const size_t from = host->FrameCount();
        host->Send(HostEvents::WillAppear(Actions::kProgramChange, "ctx-boot", {{"statusByte", 192}}));
        ASSERT_TRUE(host->WaitFor([](const json& m) { return m.value("event", "") == "getGlobalSettings"; }, inTimeout));
        // The key is stored last: after this line the willAppear is done.
        ASSERT_TRUE(host->WaitForLog("void Tonekey::StoreButtonSettings()", inTimeout, from));
    }

    // Log lines and commands from frame `inFrom` on, once the plug-in is quiet.
    std::vector<std::string> QuietLogLines(size_t inFrom) {
        host->WaitQuiet();
        return host->LogLines(inFrom);
    }

    std::unique_ptr<TestHost> host;
};

// Tests that play the MIDI side with JACK clients and expect JACK port names.
// Where the ALSA sequencer opens, the plug-in uses it instead of JACK: there
// these tests are skipped (the ALSA set in Tests/alsa covers that case).
class PluginTest : public HostTest {
protected:
    // The plug-in's virtual ports under the default port name.
    static constexpr const char* kPluginSource = "RtMidi client:Keyloom MIDI";
    static constexpr const char* kPluginDestination = "RtMidi Input Client:Keyloom MIDI";

    void SetUp() override {
        if (AlsaSequencerOpens()) GTEST_SKIP() << "needs JACK: on this machine the plug-in picks the ALSA sequencer";
        // Tests run two at a time, each with a server of its own: keep their
        // JACK clients' sockets apart.
        UsePrivateShm();
        jack = std::make_unique<JackServer>();
        host = std::make_unique<TestHost>();
    }

    void TearDown() override {
        host.reset();
        peer.reset();
        jack.reset();
    }

    // Turns on the virtual ports and wires the peer to them.
    void OpenVirtualPorts(bool inDebug = false) {
        const size_t from = host->FrameCount();
        host->Send(HostEvents::GlobalSettings({{"useVirtualPort", true}, {"printDebug", inDebug}}));
        ASSERT_TRUE(host->WaitForLog("void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully",
                                     20s, from));
        if (!peer) peer = std::make_unique<MidiPeer>("peer");
        ASSERT_TRUE(peer->Connect(kPluginSource, peer->FullName("in")));
        ASSERT_TRUE(peer->Connect(peer->FullName("out"), kPluginDestination));
    }

    std::unique_ptr<JackServer> jack;
    std::unique_ptr<MidiPeer> peer;
};
