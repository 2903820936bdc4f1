// Ports that leave and return: a physical port that was chosen and leaves the
// system (a device unplugged, a program that quit) is closed, and opened
// again by itself when a port of its name is back; a MIDI server that went
// away has the ports set up again once a server runs. Everything here runs on
// the host thread, where port set-up runs, and holds no lock across a call
// that waits for the MIDI server.
#include "KeyloomTonekey.h"

#include "Common/KLDConnectionManager.h"

#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Often enough to notice a change within a second, seldom enough to cost
// nothing measurable.
constexpr auto kPortWatchInterval = std::chrono::milliseconds(250);

// Longer than one cycle of the MIDI server at any usual period.
constexpr auto kDeliveryGrace = std::chrono::milliseconds(10);

std::string PortLine(Direction inDirection, const std::string& inName, const char* inWhat) {
    return std::string("MIDI ") + (inDirection == OUT ? "OUT" : "IN") + " port '" + inName + "' " + inWhat;
}

}  // namespace

void KeyloomTonekey::NoteChosenPort(Direction inDirection, bool inOpened, const std::string& inOpenedName) {
    WatchedPort& watched = inDirection == OUT ? watchedOut : watchedIn;
    const GlobalSettings& global = *mGlobalSettings;
    const std::string& stored = inDirection == OUT ? global.selectedOutPortName : global.selectedInPortName;
    watched.physical = !global.useVirtualPort;
    watched.open = inOpened && watched.physical;
    watched.openedName = watched.open ? inOpenedName : std::string();
    watched.standIn =
        watched.open && !stored.empty() && !IsSameDevicePort(DisplayablePortName(inOpenedName), stored);
    // The chosen port is the one the stored name or index opened, followed by
    // its own name: another port may be shown alike. A device missing at
    // set-up is waited for under the stored name.
    const bool chosenOpened = watched.open && !watched.standIn;
    watched.name = chosenOpened ? inOpenedName : stored;
    watched.nameAsShown = !chosenOpened;
    watched.linkSeen = false;
    watched.looksWithoutLink = 0;
}

void KeyloomTonekey::StartPortWatch() {
    if (portWatchStarted || mConnectionManager == nullptr) return;
    portWatchStarted = true;
    mConnectionManager->RunEvery(kPortWatchInterval, [this] { WatchPorts(); });
}

void KeyloomTonekey::WatchPorts() {
    if (tornDown) return;
    try {
        if (MidiServerLost()) {
            RecoverMidiServer();
            return;
        }
        WatchPort(OUT);
        WatchPort(IN);
    } catch (...) {
        // A failed look is tried again at the next one; nothing may escape
        // into the host connection's loop.
        portWatchFailures.Note();
    }
}

bool KeyloomTonekey::MidiServerLost() const {
    const uint64_t now = MidiServerEpoch();
    return midiOutEpoch != now || midiInEpoch != now;
}

std::vector<std::string> KeyloomTonekey::PortNamesNow(Direction inDirection) {
    std::vector<std::string> names;
    const auto read = [&names](const PortNameSource& ports) {
        for (unsigned int i = 0, count = ports.count(); i < count; ++i) names.push_back(ports.name(i));
    };
    if (inDirection == OUT) {
        // The fade tick may be sending through this object meanwhile.
        std::lock_guard<std::mutex> lock(midiSendMutex);
        if (midiOut) read(PortsOf(*midiOut, midiOutEpoch));
    } else if (midiIn) {
        read(PortsOf(*midiIn, midiInEpoch));
    }
    return names;
}

void KeyloomTonekey::WatchPort(Direction inDirection) {
    const WatchedPort& watched = inDirection == OUT ? watchedOut : watchedIn;
    if (!watched.physical || watched.name.empty()) return;
    const std::vector<std::string> names = PortNamesNow(inDirection);
    if (watched.open) {
        // The exact name while open: a twin device (the same name under other
        // sequencer numbers) must not hide the chosen one leaving. A port that
        // left and returned between two looks has lost our connection: it is
        // gone, and found again below.
        const bool listed = std::find(names.begin(), names.end(), watched.openedName) != names.end();
        if (!listed || LinkLost(inDirection == OUT ? watchedOut : watchedIn, inDirection)) PortGone(inDirection);
    }
    if (watched.open && !watched.standIn) return;
    const PortNameSource ports = PortNameSource::FromNames(names);
    const int index = FindPortByName(watched.nameAsShown ? ShownNames(ports) : ports, watched.name);
    if (index < 0) return;
    // The chosen port is there: a port that stood in for it hears the end of
    // its notes and makes way.
    if (watched.open) ClosePort(inDirection, true);
    PortBack(inDirection, index, names[static_cast<size_t>(index)]);
}

bool KeyloomTonekey::LinkLost(WatchedPort& ioWatched, Direction inDirection) {
    switch (LinkToPort(inDirection, ioWatched.openedName)) {
        case PortLink::Connected:
            ioWatched.linkSeen = true;
            ioWatched.looksWithoutLink = 0;
            return false;
        case PortLink::Lost:
            ++ioWatched.looksWithoutLink;
            return ioWatched.linkSeen || ioWatched.looksWithoutLink >= 2;
        case PortLink::Unknown:
            break;
    }
    return false;
}

void KeyloomTonekey::PortGone(Direction inDirection) {
    WatchedPort& watched = inDirection == OUT ? watchedOut : watchedIn;
    const std::string name = DisplayablePortName(watched.openedName);
    // The state first: whatever befalls the log line, the port is waited for.
    ClosePort(inDirection, false);
    Log(PortLine(inDirection, name, "is gone - waiting for it to return"));
}

void KeyloomTonekey::ClosePort(Direction inDirection, bool inPortStillThere) {
    WatchedPort& watched = inDirection == OUT ? watchedOut : watchedIn;
    watched.open = false;
    watched.standIn = false;
    watched.openedName.clear();
    watched.linkSeen = false;
    watched.looksWithoutLink = 0;
    if (inDirection == OUT) {
        // With the port gone there is nothing to send note offs through: the
        // notes are forgotten.
        SilenceSoundingNotes(inPortStillThere);
        {
            std::lock_guard<std::mutex> lock(midiSendMutex);
            outputPortOpen = false;
        }
        // The note offs just handed to the library leave in the next cycle.
        if (inPortStillThere) std::this_thread::sleep_for(kDeliveryGrace);
        // No send runs now (none starts without an open port), so the port
        // is closed without the lock, as closing talks to the MIDI server.
        midiOut->closePort();
    } else {
        midiIn->closePort();
    }
}

void KeyloomTonekey::PortBack(Direction inDirection, int inIndex, const std::string& inName) {
    WatchedPort& watched = inDirection == OUT ? watchedOut : watchedIn;
    try {
        if (inDirection == OUT)
            midiOut->openPort(static_cast<unsigned int>(inIndex));
        else
            midiIn->openPort(static_cast<unsigned int>(inIndex));
    } catch (const RtMidiError&) {
        return;  // not ready yet: the next look tries again
    }
    watched.open = true;
    watched.standIn = false;
    watched.openedName = inName;
    // Found under the stored name: from now on this port is the chosen one.
    watched.name = inName;
    watched.nameAsShown = false;
    watched.linkSeen = false;
    watched.looksWithoutLink = 0;
    if (inDirection == OUT) {
        mGlobalSettings->selectedOutPortIndex = inIndex;
        std::lock_guard<std::mutex> lock(midiSendMutex);
        outputPortOpen = true;
    } else {
        mGlobalSettings->selectedInPortIndex = inIndex;
    }
    Log(PortLine(inDirection, DisplayablePortName(inName), "is back"));
}

void KeyloomTonekey::RecoverMidiServer() {
    if (!serverLossReported) {
        Log("MIDI server is gone - waiting for it to return");
        serverLossReported = true;
        SilenceSoundingNotes(false);
    }
    if (!MidiServerReachable()) return;
    serverLossReported = false;
    Log("MIDI server is back");
    // Both directions, whatever became of the other: each waits on its own.
    InitialiseMidi(IN);
    InitialiseMidi(OUT);
}
