// The configuration-page exchange: port lists and selected indices on
// "getMidiPorts"; any message from a transport key's page refreshes its icon.
#include "KeyloomTonekey.h"

#include "Common/KJUJSONUtils.h"
#include "Common/KLDConnectionManager.h"

using nlohmann::json;

namespace {
const char* const kInspectorPrefix = "void Tonekey::SendToPlugin(): ";

// Each pair of the port list becomes one JSON member, its first element as the key; a repeated key
// keeps the value read last.
json PortListObject(const PortList& inList) {
    json object = json::object();
    for (const auto& entry : inList) object[entry.first] = entry.second;
    return object;
}
}  // namespace

void KeyloomTonekey::SendToPlugin(const std::string& inAction, const std::string& inContext, const json& inPayload,
                                  const std::string& inDeviceID) {
    if (IsDebug())
        Log(std::string(kInspectorPrefix) + inPayload.dump());
    else
        Log("void Tonekey::SendToPlugin()");

    // An MMC key's page has its icon set on any message, before the event is checked, so an
    // unexpected event still refreshes it.
    if (inAction == SEND_MMC) {
        if (IsDebug()) Log(std::string(kInspectorPrefix) + "new MMC action - set the action icon");
        SetActionIcon(inAction, inContext, inPayload, inDeviceID);
    }

    // Only "getMidiPorts" gets an answer; any other event is logged with its payload and goes no
    // further.
    if (KJUJSONUtils::GetStringByName(inPayload, "event", "") != "getMidiPorts") {
        Log(std::string(kInspectorPrefix) +
            "something went wrong - not expecting this message to be sent. Dumping payload: " + inPayload.dump());
        return;
    }

    const auto answer = [&](const json& payload, const std::string& debugPrefix) {
        if (IsDebug()) Log(debugPrefix + payload.dump());
        mConnectionManager->SendToPropertyInspector(inAction, inContext, payload);
    };
    // Four replies go to the same page in a fixed order: the OUT port list, the OUT selected
    // index, the IN port list, then the IN selected index.
    answer({{"event", "midiOutPorts"}, {"midiOutPortList", PortListObject(GetMidiPortList(OUT))}},
           std::string(kInspectorPrefix) + "get list of MIDI OUT ports - ");
    answer({{"event", "midiOutPortSelected"}, {"midiOutPortSelected", mGlobalSettings->selectedOutPortIndex}},
           std::string(kInspectorPrefix) + "selected MIDI OUT port - ");
    answer({{"event", "midiInPorts"}, {"midiInPortList", PortListObject(GetMidiPortList(IN))}},
           std::string(kInspectorPrefix) + "get list of MIDI IN ports - ");
    // The empty prefix makes this reply's debug line the bare payload.
    answer({{"event", "midiInPortSelected"}, {"midiInPortSelected", mGlobalSettings->selectedInPortIndex}}, "");
}
