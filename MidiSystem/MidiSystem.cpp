/*
 * Shares the chosen MIDI back end across the process and reads the " N:M" sequencer address that
 * ALSA appends to port names. The suffix is found by counting digit runs backwards from the end of
 * the name, and the other functions build on SequencerSuffixLength.
 */
#include "MidiSystem.h"

#include <cctype>

namespace MidiSystem {

namespace {
// Atomic, so Choose and Chosen never race; UNSPECIFIED until Choose is first called.
std::atomic<int> sChosen{RtMidi::UNSPECIFIED};

// Counts the run of digits that ends just before inPosition.
size_t DigitsBefore(const std::string& inText, size_t inPosition) {
    size_t start = inPosition;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(inText[start - 1]))) --start;
    return inPosition - start;
}

}  // namespace

RtMidi::Api Chosen() { return static_cast<RtMidi::Api>(sChosen.load()); }

void Choose(RtMidi::Api inApi) { sChosen = inApi; }

// Example "Foo 128:0": the port run is "0" with ':' before it, and the client run is "128" with '
// ' before it, giving 9 - 3 = 6, the length of " 128:0". A name made only of digits fails the "==
// end" checks, because it leaves no room for the separator.
size_t SequencerSuffixLength(const std::string& inName) {
    size_t end = inName.size();
    const size_t portDigits = DigitsBefore(inName, end);
    if (portDigits == 0 || portDigits == end || inName[end - portDigits - 1] != ':') return 0;
    end -= portDigits + 1;
    const size_t clientDigits = DigitsBefore(inName, end);
    if (clientDigits == 0 || clientDigits == end || inName[end - clientDigits - 1] != ' ') return 0;
    return inName.size() - (end - clientDigits - 1);
}

bool SequencerNumbers(const std::string& inName, int& outClient, int& outPort) {
    const size_t suffix = SequencerSuffixLength(inName);
    if (suffix == 0) return false;
    const std::string numbers = inName.substr(inName.size() - suffix + 1);
    const size_t colon = numbers.find(':');
    // Digits only, so a long run of them is simply too large.
    if (colon > 3 || numbers.size() - colon - 1 > 3) return false;
    outClient = std::stoi(numbers.substr(0, colon));
    outPort = std::stoi(numbers.substr(colon + 1));
    // Values of 256 or more are rejected after conversion, e.g. "300:0".
    return outClient < 256 && outPort < 256;
}

bool SameDevicePort(const std::string& inName, const std::string& inWanted) {
    if (inName == inWanted) return true;
    const size_t nameAddress = SequencerSuffixLength(inName);
    const size_t wantedAddress = SequencerSuffixLength(inWanted);
    if (nameAddress == 0 || wantedAddress == 0) return false;
    // Both names need an address. Their parts before it must then match exactly: "Foo 20:0" equals
    // "Foo 24:0", but "Foo 20:0" never equals a plain "Foo".
    return inName.compare(0, inName.size() - nameAddress, inWanted, 0, inWanted.size() - wantedAddress) == 0;
}

bool IsPortNamed(const std::string& inListedName, const std::string& inPortName) {
    const size_t colon = inListedName.find(':');
    if (colon == std::string::npos || inPortName.empty()) return false;
    const std::string rest = inListedName.substr(colon + 1);
    if (rest == inPortName) return true;
    // ALSA adds " client:port" in numbers, and nothing else.
    const size_t suffix = SequencerSuffixLength(rest);
    // "Out 128:0" matches "Out"; "Out2 128:0" does not, because the part left after removing the
    // suffix must have the wanted length.
    return suffix != 0 && rest.size() - suffix == inPortName.size() && rest.compare(0, inPortName.size(), inPortName) == 0;
}

}  // namespace MidiSystem
