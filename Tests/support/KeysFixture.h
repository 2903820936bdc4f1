// Keys on a running plug-in: the plug-in started with its virtual ports wired
// to the peer, plus a marker key and a marker event that tell exactly which
// MIDI messages, log lines and commands a batch of host events produced.
#pragma once

#include "PluginFixture.h"

#include <algorithm>
#include <thread>

class KeysTest : public PluginTest {
protected:
    // A program-change key whose two bytes no test key sends.
    static constexpr const char* kMarkerContext = "ctx-marker";
    static inline const MidiBytes kMarkerBytes = {0xCF, 0x77};

    struct Outcome {
        std::vector<MidiBytes> midi;         // MIDI received on the peer, in order
        std::vector<std::string> logs;       // log texts, in order
        std::vector<json> commands;          // other frames to the host (showOk, ...)
    };

    void StartWithPorts(bool inDebug) {
        if (IsSkipped()) return;
        StartPlugin();
        OpenVirtualPorts(inDebug);
        host->Send(HostEvents::WillAppear(Actions::kProgramChange, kMarkerContext,
                                          {{"statusByte", 207}, {"dataByte1", 119}}));
        // A new connection may carry nothing for a cycle or two on a busy
        // machine: press the marker until its message comes through.
        bool through = false;
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             !through && std::chrono::steady_clock::now() < deadline;) {
            const size_t before = peer->ReceivedCount();
            host->Send(HostEvents::KeyDown(Actions::kProgramChange, kMarkerContext, json::object()));
            through = peer->WaitForCount(before + 1, 1s);
        }
        ASSERT_TRUE(through) << "no message from the plug-in reached the peer";
        // None of the lines and messages so far may reach a test's first exchange.
        host->WaitQuiet();
        peer->WaitQuiet(300ms, 20s);
        mMidiSeen = peer->ReceivedCount();
    }

    // Switches verbose logging without touching the ports.
    void SetDebug(bool inDebug) {
        const size_t from = host->FrameCount();
        host->Send(HostEvents::GlobalSettings({{"printDebug", inDebug}}));
        ASSERT_TRUE(host->WaitForLog("void Tonekey::DidReceiveGlobalSettings(): no settings changed - returning",
                                     20s, from));
    }

    // Sends the events and returns what they produced on the host thread:
    // everything logged before a deviceDidDisconnect sent after them, and
    // every MIDI message received before the marker key's message. Messages
    // of a running fade are collected as well if they come in the meantime.
    Outcome Exchange(const std::vector<json>& inEvents) {
        Outcome outcome;
        if (IsSkipped()) return outcome;
        const size_t from = host->FrameCount();
        for (const json& event : inEvents) host->Send(event);
        host->Send({{"event", "deviceDidDisconnect"}, {"device", "DEV1"}});
        host->Send(HostEvents::KeyDown(Actions::kProgramChange, kMarkerContext, json::object()));

        if (!host->WaitForLog("void Tonekey::DeviceDidDisconnect()", 20s, from)) {
            ADD_FAILURE() << "the plug-in did not handle the events";
            return outcome;
        }
        const std::vector<HostFrame> frames = host->Frames();
        size_t marker = from;
        for (; marker < frames.size(); ++marker) {
            const json& m = frames[marker].message;
            const bool isLog = m.is_object() && m.value("event", "") == "logMessage";
            if (isLog && m["payload"].value("message", "") == "void Tonekey::DeviceDidDisconnect()") break;
            if (isLog)
                outcome.logs.push_back(m["payload"].value("message", ""));
            else
                outcome.commands.push_back(m);
        }
        // The marker key's own log lines must not leak into the next exchange.
        host->WaitFor(
            [](const json& m) {
                return m.is_object() && m.value("event", "") == "logMessage" &&
                       m["payload"].value("message", "").rfind("void Tonekey::SendMidiMessage()", 0) == 0;
            },
            20s, marker);

        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            const std::vector<MidiBytes> received = peer->Received();
            const auto found = std::find(received.begin() + static_cast<long>(mMidiSeen), received.end(), kMarkerBytes);
            if (found != received.end()) {
                outcome.midi.assign(received.begin() + static_cast<long>(mMidiSeen), found);
                mMidiSeen = static_cast<size_t>(found - received.begin()) + 1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the marker key's message never arrived";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return outcome;
    }

    // Messages received since the last exchange (or the last call of this).
    std::vector<MidiBytes> TakeReceived() {
        const std::vector<MidiBytes> received = peer->Received();
        std::vector<MidiBytes> fresh(received.begin() + static_cast<long>(std::min(mMidiSeen, received.size())),
                                     received.end());
        mMidiSeen = received.size();
        return fresh;
    }

    size_t mMidiSeen = 0;  // messages on the peer already handed out
};
