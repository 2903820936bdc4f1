// Incoming MIDI against stored keys: toggle keys (note on and CC, some
// sharing their status and data byte, one on data byte 0) and keys of the
// other actions with the same bytes, stored once at start-up.
//
// Input layout:
//   byte 0        bit 0: verbose logging on for this input
//   bytes 1..8    time stamp of every message (any bits: NaN, infinities)
//   then messages, each a length byte followed by that many bytes (fewer
//   at the end of the input); a length of 0 is an empty message.
#include "FuzzPlugin.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kKeys[] = {
    R"({"event":"willAppear","action":"org.tonekey.midi.noteontoggle","context":"note60","device":"D",
        "payload":{"settings":{"statusByte":144,"dataByte1":60,"dataByte2":100}}})",
    R"({"event":"willAppear","action":"org.tonekey.midi.noteontoggle","context":"note60b","device":"D",
        "payload":{"settings":{"statusByte":144,"dataByte1":60,"dataByte2":1}}})",
    R"({"event":"willAppear","action":"org.tonekey.midi.noteontoggle","context":"note0","device":"D",
        "payload":{"settings":{"statusByte":144,"dataByte1":0,"dataByte2":100}}})",
    R"({"event":"willAppear","action":"org.tonekey.midi.noteontoggle","context":"noteWide","device":"D",
        "payload":{"settings":{"statusByte":400,"dataByte1":316,"dataByte2":100}}})",
    R"({"event":"willAppear","action":"org.tonekey.midi.cctoggle","context":"cc7","device":"D",
        "payload":{"settings":{"statusByte":176,"dataByte1":7,"dataByte2":0,"dataByte2Alt":127}}})",
    R"({"event":"willAppear","action":"org.tonekey.midi.cctoggle","context":"cc7same","device":"D",
        "payload":{"settings":{"statusByte":176,"dataByte1":7,"dataByte2":127,"dataByte2Alt":127}}})",
    R"({"event":"willAppear","action":"org.tonekey.midi.cctoggle","context":"cc10fade","device":"D",
        "payload":{"settings":{"statusByte":177,"dataByte1":10,"dataByte2":20,"dataByte2Alt":90,
                               "toggleFade":true,"fadeTime":0.05,"fadeCurve":0}}})",
    R"({"event":"willAppear","action":"org.tonekey.midi.noteon","context":"plain60","device":"D",
        "payload":{"settings":{"statusByte":144,"dataByte1":60,"dataByte2":90,"noteOffMode":2}}})",
    R"({"event":"willAppear","action":"org.tonekey.midi.cc","context":"plain7","device":"D",
        "payload":{"settings":{"statusByte":176,"dataByte1":7,"dataByte2":5,"dataByte2Alt":6,"ccMode":1}}})",
    R"({"event":"willAppear","action":"org.tonekey.midi.programchange","context":"program","device":"D",
        "payload":{"settings":{"statusByte":192,"dataByte1":60}}})",
    R"({"event":"willAppear","action":"org.tonekey.midi.mmc","context":"mmc","device":"D",
        "payload":{"settings":{"dataByte5":2}}})",
};

bool sDebug = false;

void SetDebug(KeyloomTonekey& ioPlugin, bool inDebug) {
    if (inDebug == sDebug) return;
    // printDebug alone is no port change: no port set-up runs.
    KLDConnectionManager::DispatchMessageText(
        std::string(R"({"event":"didReceiveGlobalSettings","payload":{"settings":{"printDebug":)") +
            (inDebug ? "true" : "false") + "}}}",
        ioPlugin);
    sDebug = inDebug;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tonekey_fuzz::AnchorCommandLinePaths(argc, argv);
    KeyloomTonekey& plugin = tonekey_fuzz::StartPlugin();
    for (const char* key : kKeys) KLDConnectionManager::DispatchMessageText(key, plugin);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KeyloomTonekey& plugin = tonekey_fuzz::StartPlugin();
    if (size < 1) return 0;
    SetDebug(plugin, (data[0] & 1) != 0);
    double stamp = 0.0;
    std::memcpy(&stamp, data + 1, size - 1 < sizeof(stamp) ? size - 1 : sizeof(stamp));
    size_t at = 1 + sizeof(stamp);
    while (at < size) {
        const size_t length = data[at++];
        const size_t available = length < size - at ? length : size - at;
        const std::vector<unsigned char> message(data + at, data + at + available);
        at += available;
        plugin.HandleMidiInput(stamp, message);
    }
    return 0;
}
