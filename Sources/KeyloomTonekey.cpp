/*
 * Builds the MIDI output and input objects and the fade timer, and tears them down in an order
 * that keeps the tick off freed objects. A failure to create the MIDI objects ends the process
 * before the host link exists. Lifecycle events from the host log a line and store or end a key's
 * state. Log lines go through the connection manager and are dropped while there is none.
 */
#include "KeyloomTonekey.h"

#include "Common/KLDConnectionManager.h"
#include "Common/SystemLog.h"
#include "Support/timer.h"

#include <rtmidi/RtMidi.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

// Adjacent literals concatenate, so each action id is this prefix followed by its own suffix.
#define TONEKEY_ACTION_PREFIX "org.tonekey.midi"
const std::string SEND_NOTE_ON_TOGGLE = TONEKEY_ACTION_PREFIX ".noteontoggle";
const std::string SEND_CC_TOGGLE = TONEKEY_ACTION_PREFIX ".cctoggle";
const std::string SEND_NOTE_ON = TONEKEY_ACTION_PREFIX ".noteon";
const std::string SEND_CC = TONEKEY_ACTION_PREFIX ".cc";
const std::string SEND_PROGRAM_CHANGE = TONEKEY_ACTION_PREFIX ".programchange";
const std::string SEND_MMC = TONEKEY_ACTION_PREFIX ".mmc";

std::string BoolToString(bool inValue) { return inValue ? "true" : "false"; }

KeyloomTonekey::KeyloomTonekey() : mGlobalSettings(std::make_unique<GlobalSettings>()) {
    try {
        // One epoch reading stamps both objects, taken before either is created.
        midiOutEpoch = midiInEpoch = MidiServerEpoch();
        midiOut = CreateMidiOut();
        midiIn = CreateMidiIn();
        // Every input object carries the callback, so each can be closed alike.
        midiIn->setCallback(&KeyloomTonekey::MidiInputCallback, this);
    } catch (const RtMidiError& error) {
        SystemLog("Could not create the MIDI objects (no ALSA sequencer and no JACK): %s\n",
                  error.getMessage().c_str());
        // Ends the process with status 1 from inside the constructor, so main never reaches the
        // host link.
        std::exit(1);
    }
    // The tick runs every sampleInterval milliseconds, 5 by default. Its lambdas capture this,
    // which is why Teardown stops the timer before anything else.
    const auto interval = std::chrono::milliseconds(mGlobalSettings->sampleInterval);
    fadeTimer = std::make_unique<Timer>(interval);
    fadeTimer->set_interval(interval, [this] { UpdateTimer(); });
    // A tick with no fade to walk would only cost a wake-up every 5 ms.
    fadeTimer->rest_when([this] { return FadesIdle(); });
}

// After main's own Teardown, the tornDown flag makes this call do nothing.
KeyloomTonekey::~KeyloomTonekey() { Teardown(); }

void KeyloomTonekey::Teardown() {
    if (tornDown) return;
    // Set before the work begins, so a repeated call returns at once.
    tornDown = true;
    // The tick uses the output object and the maps: it goes first.
    fadeTimer->stop();
    // Nothing this process played keeps sounding after it.
    SilenceSoundingNotes(true);
    // The output object is moved out under the lock but destroyed after the lock is released,
    // because closing a client may wait for the server.
    std::unique_ptr<RtMidiOut> oldOut;
    {
        std::lock_guard<std::mutex> lock(midiSendMutex);
        oldOut = std::move(midiOut);
        // Cleared together with the pointer, so no send sees an open port without an object.
        outputPortOpen = false;
    }
    DestroyMidiObject(oldOut, midiOutEpoch);
    RetireMidiIn();
    CloseMidiServerWatch();
}

void KeyloomTonekey::Log(const std::string& inText) {
    if (mConnectionManager != nullptr) mConnectionManager->LogMessage(inText);
}

void KeyloomTonekey::WillAppearForAction(const std::string& inAction, const std::string& inContext,
                                         const nlohmann::json& inPayload, const std::string& inDeviceID) {
    Log("void Tonekey::WillAppearForAction()");
    // Sends the global-settings request once; a failed request is sent again on the next
    // appearance.
    InitialSetup();
    if (IsDebug())
        Log("void Tonekey::WillAppearForAction(): setting the storedButtonSettings for button: " + inContext);
    StoreButtonSettings(inAction, inContext, inPayload, inDeviceID);
    // Runs after the store, so the title reflects the key's current settings.
    ShowValueOnAppear(inContext);
}

void KeyloomTonekey::WillDisappearForAction(const std::string&, const std::string& inContext, const nlohmann::json&,
                                            const std::string&) {
    Log("void KeyloomTonekey::WillDisappearForAction()");
    // Ends any note the key left sounding as it leaves.
    EndKeyNote(inContext);
}

void KeyloomTonekey::InitialSetup() {
    std::string line = "void KeyloomTonekey::InitialSetup()";
    try {
        if (!initialSetupFlag) {
            // The throw reaches the catch below, which leaves initialSetupFlag unset.
            if (mConnectionManager == nullptr) throw std::logic_error("no host link yet");
            mConnectionManager->GetGlobalSettings();
            initialSetupFlag = true;
        }
    } catch (...) {
        // The flag stays unset, so the next willAppear asks again.
        if (IsDebug()) line += ": haven't called mConnectionManager->GetGlobalSettings() - initial setup complete";
    }
    // The line is logged in every case; in debug, the suffix marks a request that was not sent.
    Log(line);
}

void KeyloomTonekey::DeviceDidConnect(const std::string&, const nlohmann::json&) {
    Log("void Tonekey::DeviceDidConnect()");
}

void KeyloomTonekey::DeviceDidDisconnect(const std::string&) { Log("void Tonekey::DeviceDidDisconnect()"); }
