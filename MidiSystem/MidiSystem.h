// The rules of the MIDI systems that the plug-in and the host both follow,
// so that they meet in the same system and read port names alike.
#pragma once

#include <rtmidi/RtMidi.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace MidiSystem {

// The back end the first object of this process was made on; UNSPECIFIED
// before then.
RtMidi::Api Chosen();
void Choose(RtMidi::Api inApi);

// The ALSA sequencer when it can be opened, otherwise JACK. The first that
// worked is kept for the process, so every later object meets the others.
// `inBeforeJack` runs before any JACK object is made (the plug-in watches
// its server from then on).
template <class MidiObject, class... Args>
std::unique_ptr<MidiObject> Create(const std::function<void()>& inBeforeJack, Args... inArgs) {
    const RtMidi::Api chosen = Chosen();
    if (chosen == RtMidi::UNIX_JACK && inBeforeJack) inBeforeJack();
    if (chosen != RtMidi::UNSPECIFIED) return std::make_unique<MidiObject>(chosen, inArgs...);
    // Without a sequencer device the ALSA back end could only fail.
    if (access("/dev/snd/seq", R_OK | W_OK) == 0) {
        try {
            auto object = std::make_unique<MidiObject>(RtMidi::LINUX_ALSA, inArgs...);
            Choose(RtMidi::LINUX_ALSA);
            return object;
        } catch (const RtMidiError&) {
            // No ALSA sequencer to be had: JACK is the other system we speak.
        }
    }
    if (inBeforeJack) inBeforeJack();
    auto object = std::make_unique<MidiObject>(RtMidi::UNIX_JACK, inArgs...);
    Choose(RtMidi::UNIX_JACK);
    return object;
}

// Port names as the MIDI library lists them. On ALSA a name ends in the
// port's sequencer address, " client:port" in numbers.

// The length of that " N:M" at the end of the name, or 0 when it has none.
size_t SequencerSuffixLength(const std::string& inName);
// The numbers of that suffix; false when there is none or either is 256 or more.
bool SequencerNumbers(const std::string& inName, int& outClient, int& outPort);
// The same name, or on ALSA the same but for the address (a device that
// came back under other numbers).
bool SameDevicePort(const std::string& inName, const std::string& inWanted);
// Whether a listed name is the port called `inPortName` of some client:
// "client:name" (JACK) or "client:name 128:0" (ALSA).
bool IsPortNamed(const std::string& inListedName, const std::string& inPortName);

}  // namespace MidiSystem
