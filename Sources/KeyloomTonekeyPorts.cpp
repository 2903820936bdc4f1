// MIDI port set-up (virtual ports, or physical ports chosen by index and
// reconciled by name) and the port lists for the configuration page.
#include "KeyloomTonekey.h"

#include "Common/KLDConnectionManager.h"
#include "Common/SystemLog.h"

#include <rtmidi/RtMidi.h>


namespace {

struct DirectionTexts {
    const char* name;         // "OUT"
    const char* upper;        // "OUTPUT"
    const char* object;       // "midiOut"
    const char* settingStem;  // "selectedOutPort"
};

const DirectionTexts& TextsFor(Direction inDirection) {
    static const DirectionTexts kOut{"OUT", "OUTPUT", "midiOut", "selectedOutPort"};
    static const DirectionTexts kIn{"IN", "INPUT", "midiIn", "selectedInPort"};
    return inDirection == OUT ? kOut : kIn;
}

std::string SetupPrefix(Direction inDirection) {
    return std::string("bool Tonekey::InitialiseMidi(Direction ") + TextsFor(inDirection).name + ")";
}

}  // namespace

bool KeyloomTonekey::InitialiseMidi(Direction inDirection) {
    try {
        return inDirection == OUT ? InitialiseMidiOut() : InitialiseMidiIn();
    } catch (const RtMidiError& error) {
        ExitWithPrejudice(inDirection, error.getMessage());
        // Nothing more of this event is handled.
        throw;
    }
}

// Opens the chosen port on a fresh object of either direction. Runs with no
// lock held: opening talks to the MIDI server.
// outOpenedName receives the own name of the physical port opened.
template <class MidiObject>
static bool OpenChosenPort(KeyloomTonekey::GlobalSettings& ioGlobal, MidiObject& ioObject, uint64_t inEpoch,
                           Direction inDirection, bool inDebug,
                           const std::function<void(const std::string&)>& inLog, std::string& outOpenedName) {
    const DirectionTexts& texts = TextsFor(inDirection);
    const std::string prefix = SetupPrefix(inDirection) + ": ";
    if (ioGlobal.useVirtualPort) {
        if (inDebug) inLog(prefix + "opening virtual " + texts.upper + " port called: " + ioGlobal.portName);
        ioObject.openVirtualPort(ioGlobal.portName);
        return true;
    }
    int& storedIndex = inDirection == OUT ? ioGlobal.selectedOutPortIndex : ioGlobal.selectedInPortIndex;
    const std::string& storedName = inDirection == OUT ? ioGlobal.selectedOutPortName : ioGlobal.selectedInPortName;
    const PortNameSource ports = PortsOf(ioObject, inEpoch);
    const PortChoice choice = ChoosePhysicalPort(ports, storedIndex, storedName);
    const std::string outOfRange =
        prefix + texts.settingStem + "Index is out of range - something has gone wrong";
    switch (choice.outcome) {
        case PortChoice::Outcome::NoPorts:
            inLog(prefix + "no midi " + texts.name + " device available");
            return false;
        case PortChoice::Outcome::ListChanged:
            inLog(outOfRange);
            return false;
        case PortChoice::Outcome::NameMatchesIndex:
            if (!choice.indexInRange) {
                inLog(outOfRange);
                return false;
            }
            if (inDebug)
                inLog(prefix + "portName and portIndex match - opening " + texts.upper +
                      " port index: " + std::to_string(choice.index) +
                      " called: " + DisplayablePortName(ports.NameAt(choice.index)));
            break;
        case PortChoice::Outcome::Rescanned:
            inLog(prefix + texts.settingStem + "Name and " + texts.settingStem + "Index DON'T match - setting " +
                  texts.settingStem + "Index to the correct name");
            storedIndex = choice.index;
            // A stale index (a device unplugged since it was chosen) must not
            // end the process: it is refused here instead of failing to open.
            if (!choice.indexInRange) {
                inLog(outOfRange);
                return false;
            }
            if (inDebug)
                inLog(prefix + "opening " + texts.upper + " port index: " + std::to_string(choice.index) +
                      " called: " + DisplayablePortName(ports.NameAt(choice.index)));
            break;
    }
    outOpenedName = ports.NameAt(choice.index);
    ioObject.openPort(static_cast<unsigned int>(choice.index));
    return true;
}

bool KeyloomTonekey::InitialiseMidiOut() {
    const std::string prefix = SetupPrefix(OUT);
    Log(prefix);
    // The old port hears the end of every note it still plays.
    SilenceSoundingNotes(true);
    // Take the old object out under the send lock, then close it and build the
    // new one without any lock: both talk to the MIDI server. Messages sent
    // meanwhile go nowhere, as with no port open.
    std::unique_ptr<RtMidiOut> replaced;
    {
        std::lock_guard<std::mutex> lock(midiSendMutex);
        replaced = std::move(midiOut);
        outputPortOpen = false;
    }
    if (replaced) {
        Log(prefix + ": midiOut is already initialised - deleting");
        DestroyMidiObject(replaced, midiOutEpoch);
    }
    Log(prefix + ": creating a new midiOut");
    const uint64_t epoch = MidiServerEpoch();
    std::unique_ptr<RtMidiOut> fresh = CreateMidiOut();
    std::string openedName;
    const bool opened = OpenChosenPort(*mGlobalSettings, *fresh, epoch, OUT, IsDebug(),
                                       [this](const std::string& line) { Log(line); }, openedName);
    NoteChosenPort(OUT, opened, openedName);
    std::lock_guard<std::mutex> lock(midiSendMutex);
    midiOut = std::move(fresh);
    libraryRoom.Reset();
    outputStalled = false;
    droppedWhileStalled = 0;
    midiOutEpoch = epoch;
    outputPortOpen = opened;
    return opened;
}

void KeyloomTonekey::RetireMidiIn() {
    {
        // From here on callbacks of the old object are dropped; a message
        // being handled now finishes first.
        std::lock_guard<std::mutex> lock(midiInMutex);
        inputAccepting = false;
    }
    // Closing joins or waits for the back end's input thread, which may be
    // waiting for midiInMutex: so it happens with no lock held. Once it has
    // returned, the old object calls back no more.
    DestroyMidiObject(midiIn, midiInEpoch);
}

bool KeyloomTonekey::InitialiseMidiIn() {
    const std::string prefix = SetupPrefix(IN);
    Log(prefix);
    if (midiIn) {
        Log(prefix + ": midiIn is already initialised - deleting");
    }
    RetireMidiIn();
    Log(prefix + ": creating a new midiIn");
    midiInEpoch = MidiServerEpoch();
    midiIn = CreateMidiIn();
    midiIn->setCallback(&KeyloomTonekey::MidiInputCallback, this);
    midiIn->ignoreTypes(false, false, false);
    {
        std::lock_guard<std::mutex> lock(midiInMutex);
        inputAccepting = true;
    }
    std::string openedName;
    const bool opened = OpenChosenPort(*mGlobalSettings, *midiIn, midiInEpoch, IN, IsDebug(),
                                       [this](const std::string& line) { Log(line); }, openedName);
    NoteChosenPort(IN, opened, openedName);
    return opened;
}

void KeyloomTonekey::ExitWithPrejudice(Direction inDirection, const std::string& inError) {
    Log(SetupPrefix(inDirection) + ": problem with RtMidi - exiting with prejudice");
    Log(inError);
    SystemLog("MIDI port set-up failed: %s\n", inError.c_str());
    exitStatus = 1;
    // Ending the connection lets the two lines above reach the host first;
    // the process then tears down and exits with the status above.
    if (mConnectionManager != nullptr) mConnectionManager->CloseConnection("MIDI port set-up failed");
}

PortList KeyloomTonekey::GetMidiPortList(Direction inDirection) {
    const std::string prefix =
        std::string("std::map <std::string, std::string> Tonekey::GetMidiPortList(Direction ") +
        TextsFor(inDirection).name + ")";
    Log(prefix);
    // One reading of the list (under the send lock for the output object).
    const std::vector<std::string> names = PortNamesNow(inDirection);
    const bool anyPort = !names.empty();
    const PortList list = BuildPortList(PortNameSource::FromNames(names), inDirection);
    if (IsDebug() && anyPort) {
        for (const auto& entry : list) Log(prefix + ": " + entry.first + " has port index: " + entry.second);
    }
    return list;
}
