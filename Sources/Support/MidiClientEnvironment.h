// What Tonekey's own JACK clients ask of PipeWire's libjack, which reads
// these variables when a client opens (jackd2's libjack ignores them):
//   PIPEWIRE_LATENCY  a small quantum, 64/48000 (1.3 ms), unless the user set
//                     one; PipeWire otherwise runs a JACK client at the
//                     graph's quantum (1024/48000, 21 ms, on a desktop).
//   PIPEWIRE_PROPS    jack.fix-midi-events = false, merged into the user's
//                     own properties: a reading client then gets a note on
//                     with velocity 0 as it was sent, not made a note off,
//                     so toggle keys follow it as on jackd2 and ALSA. A user
//                     who set that property keeps their own value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct EnvironmentSetting {
    std::string name;
    std::string value;
    bool operator==(const EnvironmentSetting& inOther) const {
        return name == inOther.name && value == inOther.value;
    }
};

// The variables to set, given how the environment reads now (nullopt: unset).
std::vector<EnvironmentSetting> PipeWireClientSettings(
    const std::function<std::optional<std::string>(const char*)>& inRead);

// Whether the libjack this process loaded is PipeWire's. Its clients differ:
// only an activated one hears of its server's end.
bool JackLibraryIsPipeWires();

// Sets them in this process (and so in every child it starts). Call before
// any thread starts and before the first MIDI client opens.
void UsePipeWireClientSettings();
