// The usual end-to-end arrangement: a JACK server of the test's own, the test
// host with the real tonekey binary, and a MIDI peer around it.
#pragma once

#include "JackServer.h"
#include "MidiPeer.h"
#include "PrivateShm.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <memory>

class PluginTest : public ::testing::Test {
protected:
    // The plug-in's virtual ports under the default port name.
    static constexpr const char* kPluginSource = "RtMidi client:Keyloom MIDI";
    static constexpr const char* kPluginDestination = "RtMidi Input Client:Keyloom MIDI";

    void SetUp() override {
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

    // Starts the plug-in and shows one key so that it asks for its global settings.
    void StartPlugin() {
        host->Start();
        const size_t from = host->FrameCount();
        host->Send(HostEvents::WillAppear(Actions::kProgramChange, "ctx-boot", {{"statusByte", 192}}));
        ASSERT_TRUE(host->WaitFor([](const json& m) { return m.value("event", "") == "getGlobalSettings"; }));
        // The key is stored last: after this line the willAppear is done.
        ASSERT_TRUE(host->WaitForLog("void Tonekey::StoreButtonSettings()", 10s, from));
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

    // Log lines and commands from frame `inFrom` on, once the plug-in is quiet.
    std::vector<std::string> QuietLogLines(size_t inFrom) {
        host->WaitQuiet();
        return host->LogLines(inFrom);
    }

    std::unique_ptr<JackServer> jack;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<MidiPeer> peer;
};
