/*
 * Works out the PipeWire variables this process's JACK clients should get and sets them in the
 * process environment. It also tells whether the loaded libjack is PipeWire's by its version
 * string. PipeWireClientSettings reads through an injected function, so the rules can be checked
 * against plain values. It returns only the variables to change. UsePipeWireClientSettings feeds
 * it the real environment and writes the result back.
 */
#include "MidiClientEnvironment.h"

#include <jack/jack.h>

#include <cstdlib>
#include <cstring>

namespace {

const char* const kLatency = "PIPEWIRE_LATENCY";
const char* const kProperties = "PIPEWIRE_PROPS";
const char* const kFixMidiEvents = "jack.fix-midi-events";

std::string Trimmed(const std::string& inText) {
    const size_t first = inText.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    // A text of only whitespace gives "". Otherwise both ends are cut, e.g. "  a b \n" gives "a
    // b".
    return inText.substr(first, inText.find_last_not_of(" \t\r\n") - first + 1);
}

// PipeWire reads the properties as one object, braces optional; ours goes
// in beside the user's.
std::string WithRawMidiEvents(const std::string& inUserProperties) {
    std::string inner = Trimmed(inUserProperties);
    // Braces go only when both ends carry one. "{ x = 1 }" becomes "x = 1" and then "{ x = 1
    // jack.fix-midi-events = false }". An empty input gives "{ jack.fix-midi-events = false }".
    if (inner.size() >= 2 && inner.front() == '{' && inner.back() == '}')
        inner = Trimmed(inner.substr(1, inner.size() - 2));
    return "{ " + (inner.empty() ? "" : inner + " ") + kFixMidiEvents + " = false }";
}

}  // namespace

std::vector<EnvironmentSetting> PipeWireClientSettings(
    const std::function<std::optional<std::string>(const char*)>& inRead) {
    std::vector<EnvironmentSetting> settings;
    const std::optional<std::string> latency = inRead(kLatency);
    // An unset value and a whitespace-only value both count as no latency chosen.
    if (!latency || Trimmed(*latency).empty()) settings.push_back({kLatency, "64/48000"});
    const std::string properties = inRead(kProperties).value_or("");
    // Any occurrence of the key, even inside another word, leaves the user's properties untouched.
    if (properties.find(kFixMidiEvents) == std::string::npos)
        settings.push_back({kProperties, WithRawMidiEvents(properties)});
    return settings;
}

void UsePipeWireClientSettings() {
    const auto read = [](const char* inName) -> std::optional<std::string> {
        const char* value = std::getenv(inName);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    for (const EnvironmentSetting& setting : PipeWireClientSettings(read))
        setenv(setting.name.c_str(), setting.value.c_str(), 1);
}

bool JackLibraryIsPipeWires() {
    // "3.0.0.0 (using PipeWire 0.3.65)"; jackd2's says "1.9.21".
    const char* version = jack_get_version_string();
    return version != nullptr && std::strstr(version, "PipeWire") != nullptr;
}
