// Plug-in-wide settings: verbose logging and the port choice. Any change of a
// port value sets up both ports again, input first.
#include "KeyloomTonekey.h"

#include "JsonNumbers.h"

#include <rtmidi/RtMidi.h>

using nlohmann::json;

namespace {
// Prefix for the log lines written while global settings are applied, here and in
// ApplyGlobalSetting.
const char* const kGlobalPrefix = "void Tonekey::DidReceiveGlobalSettings(): ";
}

// Stores one port-related key when it differs from the record; true when it did.
bool KeyloomTonekey::ApplyGlobalSetting(const json& inSettings, const char* inKey) {
    // A settings value that is not an object, or one without this key, leaves the record untouched
    // and counts as no change.
    if (!inSettings.is_object() || !inSettings.contains(inKey)) return false;
    const json& value = inSettings.at(inKey);
    GlobalSettings& global = *mGlobalSettings;
    const std::string key = inKey;
    bool changed = false;
    // Booleans and integers compare as JSON values (1.0 equals 1, another type
    // differs); texts compare after conversion to text.
    if (key == "useVirtualPort") {
        changed = value != json(global.useVirtualPort);
        if (changed) { Log(std::string(kGlobalPrefix) + key + " has changed"); global.useVirtualPort = value.get<bool>(); }
    } else if (key == "selectedOutPortIndex" || key == "selectedInPortIndex") {
        // Both index keys share one comparison and write, choosing their field through this
        // reference; the new value is converted with JsonNumberToInt.
        int& field = key == "selectedOutPortIndex" ? global.selectedOutPortIndex : global.selectedInPortIndex;
        changed = value != json(field);
        if (changed) { Log(std::string(kGlobalPrefix) + key + " has changed"); field = JsonNumberToInt(value); }
    } else {
        // Any key that is neither portName nor selectedOutPortName writes selectedInPortName, so
        // only the six keys listed by the caller should reach this branch.
        std::string& field = key == "portName"              ? global.portName
                             : key == "selectedOutPortName" ? global.selectedOutPortName
                                                            : global.selectedInPortName;
        // get<std::string> throws for a value that is not text, which leaves the method before the
        // field is written.
        const std::string text = value.get<std::string>();
        changed = text != field;
        if (changed) { Log(std::string(kGlobalPrefix) + key + " has changed"); field = text; }
    }
    return changed;
}

void KeyloomTonekey::DidReceiveGlobalSettings(const json& inPayload) {
    if (IsDebug())
        Log(std::string(kGlobalPrefix) + "inPayload = " + inPayload.dump());
    else
        Log("void Tonekey::DidReceiveGlobalSettings()");

    // A payload that is not an object is refused here by the JSON library; an
    // object without "settings" changes nothing.
    const json noSettings = json::object();
    const bool withoutSettings = inPayload.is_object() && !inPayload.contains("settings");
    // With no settings, the empty object makes every later lookup find nothing, so the method logs
    // that nothing changed and returns.
    const json& settings = withoutSettings ? noSettings : inPayload.at("settings");

    if (settings.is_object() && settings.contains("printDebug")) {
        const json& value = settings.at("printDebug");
        // The flag is written only when the incoming value differs as JSON from the current one;
        // get<bool> then throws for a value that is not a boolean.
        if (value != json(IsDebug())) {
            const bool debug = value.get<bool>();
            mGlobalSettings->printDebug = debug;
            Log(std::string(kGlobalPrefix) + "mGlobalSettings->printDebug is set to " + BoolToString(debug) +
                (debug ? " - will print all debug messages" : " - won't print verbose debug messages"));
        }
    }

    bool changed = false;
    // Every key is applied even after an earlier one reported a change, because the call comes
    // before the || and short-circuiting cannot skip it.
    for (const char* key : {"useVirtualPort", "portName", "selectedOutPortIndex", "selectedInPortIndex",
                            "selectedOutPortName", "selectedInPortName"})
        changed = ApplyGlobalSetting(settings, key) || changed;
    if (!changed) {
        Log(std::string(kGlobalPrefix) + "no settings changed - returning");
        return;
    }

    const GlobalSettings& global = *mGlobalSettings;
    if (IsDebug()) {
        if (global.useVirtualPort) {
            Log(std::string(kGlobalPrefix) + "opening the virtual port with portName " + global.portName);
        } else {
            // The lock is held only while the name is read, so the log write does not hold up a
            // fade send.
            std::string outName;
            {
                // The fade tick may be sending through this object meanwhile.
                std::lock_guard<std::mutex> lock(midiSendMutex);
                outName = DisplayablePortName(PortsOf(*midiOut, midiOutEpoch).NameAt(global.selectedOutPortIndex));
            }
            Log(std::string(kGlobalPrefix) + "opening the physical OUTPUT port with index " +
                std::to_string(global.selectedOutPortIndex) + " & port name " + outName);
            Log(std::string(kGlobalPrefix) + "opening the physical INPUT port with index " +
                std::to_string(global.selectedInPortIndex) + " & port name " +
                DisplayablePortName(PortsOf(*midiIn, midiInEpoch).NameAt(global.selectedInPortIndex)));
        }
    }

    // This runs only after a port value changed; a change to printDebug alone reopens nothing.
    StartPortWatch();
    // Input is set up first, and if it fails the method returns without touching the output.
    if (!InitialiseMidi(IN)) {
        Log(std::string(kGlobalPrefix) + "something went wrong initialising MIDI input");
        return;
    }
    Log(std::string(kGlobalPrefix) + "MIDI input initialised successfully");
    // A failed output is only logged; the input already opened stays as it is.
    if (InitialiseMidi(OUT))
        Log(std::string(kGlobalPrefix) + "MIDI output initialised successfully");
    else
        Log(std::string(kGlobalPrefix) + "something went wrong initialising MIDI output");
}
