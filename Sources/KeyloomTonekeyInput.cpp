// MIDI input feedback: a message matching a toggle key's status byte and
// first data byte switches the key, and the host is told its new state.
#include "KeyloomTonekey.h"

#include "Common/KLDConnectionManager.h"

#include <cstdio>

namespace {

std::string FormatStamp(double inSeconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%f", inSeconds);
    return buffer;
}

}  // namespace

void KeyloomTonekey::MidiInputCallback(double inTimeStamp, std::vector<unsigned char>* inMessage, void* inUserData) {
    if (inUserData == nullptr || inMessage == nullptr) return;
    try {
        static_cast<KeyloomTonekey*>(inUserData)->HandleMidiInput(inTimeStamp, *inMessage);
    } catch (...) {
        // This runs on the MIDI library's thread: nothing may escape into it.
        static_cast<KeyloomTonekey*>(inUserData)->midiInputFailures.Note();
    }
}

void KeyloomTonekey::HandleMidiInput(double inTimeStamp, const std::vector<unsigned char>& inMessage) {
    Log("void KeyloomTonekey::HandleMidiInput()");
    std::lock_guard<std::mutex> inputLock(midiInMutex);
    // A message from an input object that is being replaced is not handled.
    if (!inputAccepting) return;
    if (inMessage.empty()) return;

    const bool debug = IsDebug();
    std::string line = "void KeyloomTonekey::GetMidiInput()";
    if (debug) line += ": received a midi message with " + std::to_string(inMessage.size()) + " bytes, with ";
    for (size_t i = 0; i < inMessage.size(); ++i)
        line += "byte " + std::to_string(i) + " = " + std::to_string(inMessage[i]) + ", ";
    line += ", stamp = " + FormatStamp(inTimeStamp);
    Log(line);

    // Matching reads the status byte and the first data byte; a shorter
    // message matches nothing.
    if (inMessage.size() < 2) return;
    const int status = inMessage[0];
    const int data1 = inMessage[1];

    if (inMessage.size() >= 3 && (status & 0xF0) == 0xB0) NoteControllerValue(status, data1, inMessage[2]);
    std::lock_guard<std::mutex> keysLock(keysMutex);
    for (auto& entry : storedButtonSettings) {
        ButtonSettings& key = entry.second;
        if (key.statusByte != status || key.dataByte1 <= 0 || key.dataByte1 != data1) continue;
        if (key.showValue && inMessage.size() >= 3 && (key.action == SEND_CC || key.action == SEND_CC_TOGGLE))
            ShowValue(entry.first, inMessage[2]);
        // A CC toggle key also reads the value byte: without one, no match.
        if (key.action == SEND_CC_TOGGLE && inMessage.size() < 3) continue;
        if (IsDebug())
            Log("void KeyloomTonekey::GetMidiInput(): storedButtonSettings status byte for button " + entry.first +
                " is " + std::to_string(key.statusByte) + " which matches incoming status byte of " +
                std::to_string(status) + " and data byte 1 of " + std::to_string(data1));
        if (key.action == SEND_NOTE_ON_TOGGLE) {
            key.toggleState = !key.toggleState;
            ChangeButtonState(entry.first);
        } else if (key.action == SEND_CC_TOGGLE) {
            // The key is lit for the value its own presses leave it lit for.
            // A press in state 0 sends dataByte2 and the host then shows
            // state 1; a fading key's press in state 0 fades towards
            // dataByte2Alt instead. With both values equal, dataByte2's
            // meaning wins.
            const int value = inMessage[2];
            if (value == key.dataByte2) {
                key.toggleState = !key.toggleFade;
                ChangeButtonState(entry.first);
            } else if (value == key.dataByte2Alt) {
                key.toggleState = key.toggleFade;
                ChangeButtonState(entry.first);
            }
        }
    }
}

void KeyloomTonekey::ChangeButtonState(const std::string& inContext) {
    // Called with keysMutex held, for a context present in the map.
    const bool state = storedButtonSettings.at(inContext).toggleState;
    const int stateNumber = state ? 1 : 0;
    if (IsDebug())
        Log("void Tonekey::ChangeButtonState(): inContext" + inContext + ", and required state " +
            std::to_string(stateNumber));
    else
        Log("void Tonekey::ChangeButtonState()");
    if (mConnectionManager != nullptr) mConnectionManager->SetState(stateNumber, inContext);
}
