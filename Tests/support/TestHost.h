// Plays the host for real: the host core's plug-in link (a WebSocket server
// on 127.0.0.1 that starts the tonekey binary as its child and records every
// frame the plug-in sends) in a fresh copy of the built plug-in folder.
#pragma once

#include "HostEvents.h"
#include "PluginLink.h"

#include <string>

// A fresh copy of the built plug-in folder, laid out as the installer lays
// it out, inside a temporary folder of its own (the caller removes that).
std::string MakePluginFolder();

class TestHost : public PluginLink {
public:
    // The child runs in the given plug-in folder, or in a fresh copy of the
    // built one (removed afterwards).
    explicit TestHost(const std::string& inPluginFolder = "");
    ~TestHost();

    // Starts the child as the host does and waits for the registration frame.
    void Start(const std::string& inUuid = "U1", const std::string& inRegisterEvent = "R1",
               const std::string& inInfo = R"({"application":{"language":"en"}})");

    // As the link's, and a child that does not end in time has its threads'
    // stacks printed (with gdb, where installed): it is stuck somewhere, and
    // a rare hang may not come back when the test is run again.
    std::optional<int> WaitExit(std::chrono::milliseconds inTimeout = 10s);

private:
    TestHost(std::pair<std::string, bool> inFolder);
    bool mOwnsPluginFolder = false;
};

// Presses a Note On key (context "note") and lets it go, inPresses times, as
// fast as the link sends, and waits for the plug-in to answer every release.
// Returns how many releases it answered.
size_t PressAndRelease(TestHost& ioHost, const json& inKeySettings, int inPresses,
                       std::chrono::milliseconds inTimeout = 60s);
