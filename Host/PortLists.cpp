/*
 * Clears the plug-in's port list of ports that lead back to the plug-in or the host. IsOwnPort
 * splits a listed name at its first colon and matches it three ways: the virtual port name under
 * any client, any client whose name begins with `hostClient`, or one of the library's default
 * client and port pairs. WithoutOwnPorts copies every other entry with its index unchanged.
 */
#include "PortLists.h"

#include "MidiMonitor.h"

namespace {

// The MIDI library's client and port names where the plug-in names none.
struct DefaultPort {
    const char* client;
    const char* port;
};
const DefaultPort kPluginDefaults[] = {{"RtMidi client", "RtMidi Output"}, {"RtMidi Input Client", "RtMidi Input"}};

// JACK makes a taken client name unique with a suffix ("RtMidi client-01").
bool IsClient(const std::string& inClient, const std::string& inName) {
    // Example: "RtMidi client-01" matches "RtMidi client"; "RtMidi client-" does not, because at
    // least one character must follow the dash.
    if (inClient == inName) return true;
    return inClient.size() > inName.size() + 1 && inClient.compare(0, inName.size(), inName) == 0 &&
           inClient[inName.size()] == '-';
}

}  // namespace

bool IsOwnPort(const std::string& inListedName, const OwnPorts& inOwn) {
    const size_t colon = inListedName.find(':');
    if (colon == std::string::npos) return false;
    const std::string client = inListedName.substr(0, colon);
    if (!inOwn.virtualPortName.empty() && IsPortNamed(inListedName, inOwn.virtualPortName)) return true;
    // A prefix match: "hostClient" also covers any longer client name that starts with it.
    if (!inOwn.hostClient.empty() && client.compare(0, inOwn.hostClient.size(), inOwn.hostClient) == 0) return true;
    for (const DefaultPort& own : kPluginDefaults)
        if (IsClient(client, own.client) && IsPortNamed(inListedName, own.port)) return true;
    return false;
}

json WithoutOwnPorts(const json& inList, const OwnPorts& inOwn) {
    // Anything but an object, such as null, is passed back untouched.
    if (!inList.is_object()) return inList;
    json kept = json::object();
    for (const auto& [name, index] : inList.items())
        if (!IsOwnPort(name, inOwn)) kept[name] = index;
    return kept;
}
