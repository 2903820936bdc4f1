// One host message, as the host link receives it, decoded and dispatched into
// a real plug-in object that keeps its state from one input to the next:
// keys stored by one message are pressed by later ones, global settings
// switch verbose logging and set up the ports, the fade tick runs meanwhile.
#include "FuzzPlugin.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;

bool IsPlainPortName(const std::string& inName) {
    if (inName.empty() || inName.size() > 32) return false;
    for (unsigned char c : inName)
        if (!std::isalnum(c) && c != ' ') return false;
    return true;
}

// A virtual port name that the MIDI system refuses makes port set-up fail,
// and a MIDI library failure during set-up ends the process by design (exit
// status 1): the fuzzer would stop at the first such name. So a global-
// settings message whose "portName" is a text other than a short plain name
// (letters, digits and blanks, 1 to 32 characters) gets a plain name instead;
// every other member, and every other message, is dispatched as it came.
std::string WithPlainPortName(const std::string& inText) {
    if (inText.find("didReceiveGlobalSettings") == std::string::npos) return inText;
    json message;
    try {
        // The same depth limit as the host link's, so that nothing parses
        // here that the host link would refuse (and the other way round).
        message = json::parse(inText, [](int depth, json::parse_event_t, json&) {
            if (depth > 512) throw std::length_error("too deep");
            return true;
        });
    } catch (...) {
        return inText;
    }
    if (!message.is_object() || message.value("event", json()) != "didReceiveGlobalSettings") return inText;
    auto payload = message.find("payload");
    if (payload == message.end() || !payload->is_object()) return inText;
    auto settings = payload->find("settings");
    if (settings == payload->end() || !settings->is_object()) return inText;
    auto portName = settings->find("portName");
    if (portName == settings->end() || !portName->is_string() || IsPlainPortName(portName->get<std::string>()))
        return inText;
    *portName = "Fuzz Port";
    return message.dump();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tonekey_fuzz::AnchorCommandLinePaths(argc, argv);
    tonekey_fuzz::StartPlugin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KeyloomTonekey& plugin = tonekey_fuzz::StartPlugin();
    tonekey_fuzz::RestartCallsInterruptedByTheTimeout();
    const std::string text(reinterpret_cast<const char*>(data), size);
    KLDConnectionManager::DispatchMessageText(WithPlainPortName(text), plugin);
    tonekey_fuzz::RemoveFadeDumps();
    return 0;
}
