// The port lists a person chooses from: the plug-in lists every port of the
// MIDI system, its own and the host's monitor among them. Choosing one of
// those would loop Tonekey into itself, so a front end shows the lists
// without them; the indices stay the plug-in's.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

using nlohmann::json;

// The names a port list is cleared of: the plug-in's virtual port, the
// ports the plug-in opens on a physical port (the MIDI library's default
// names, under its default client names) and every port of the host's own
// clients (their names begin with `hostClient`).
struct OwnPorts {
    std::string virtualPortName;
    std::string hostClient;
};

// True for a listed name ("client:port", on ALSA with " N:M" after it) that
// belongs to Tonekey or to the host.
bool IsOwnPort(const std::string& inListedName, const OwnPorts& inOwn);
// The plug-in's list {name: index} without the own ports.
json WithoutOwnPorts(const json& inList, const OwnPorts& inOwn);
