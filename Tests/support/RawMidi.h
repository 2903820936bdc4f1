// The raw side of a virtual raw MIDI device (/dev/snd/midiC0D0...): bytes
// written here leave the device's sequencer port as MIDI events, and events
// sent to that port arrive here as bytes. It stands for a hardware interface
// that the plug-in opens as a physical port.
#pragma once

#include "MidiRecord.h"

#include <atomic>
#include <string>
#include <thread>

// Splits a MIDI byte stream into messages (running status, System
// Exclusive and real-time bytes between the bytes of a message included).
class MidiStreamParser {
public:
    explicit MidiStreamParser(MidiRecord& ioRecord) : mRecord(ioRecord) {}
    void Feed(unsigned char inByte);

private:
    MidiRecord& mRecord;
    MidiBytes mMessage;
    unsigned char mRunningStatus = 0;
    size_t mExpected = 0;  // data bytes of the current message
    bool mInSysEx = false;
};

class RawMidiDevice {
public:
    // Opens the device and reads it from a thread of its own; throws when it
    // cannot be opened. A virtual raw MIDI device passes events on only once
    // its raw side is being read, which the constructor has started.
    explicit RawMidiDevice(const std::string& inPath);
    ~RawMidiDevice();

    RawMidiDevice(const RawMidiDevice&) = delete;
    RawMidiDevice& operator=(const RawMidiDevice&) = delete;

    void Send(const MidiBytes& inMessage);

    std::vector<MidiBytes> Received() const { return mRecord.Received(); }
    size_t ReceivedCount() const { return mRecord.Count(); }
    void ClearReceived() { mRecord.Clear(); }
    bool WaitForCount(size_t inCount, std::chrono::milliseconds inTimeout) const {
        return mRecord.WaitForCount(inCount, inTimeout);
    }
    void WaitQuiet(std::chrono::milliseconds inQuiet, std::chrono::milliseconds inTimeout) const {
        mRecord.WaitQuiet(inQuiet, inTimeout);
    }

private:
    void ReadUntilStopped();

    int mFd = -1;
    std::atomic<bool> mStop{false};
    MidiRecord mRecord;
    MidiStreamParser mParser{mRecord};  // reader thread only
    std::thread mReader;
};

// The raw device of the virtual raw MIDI device whose sequencer port RtMidi
// names "Virtual Raw MIDI 0-N:VirMIDI 0-N ...".
inline std::string VirMidiPath(int inDevice) { return "/dev/snd/midiC0D" + std::to_string(inDevice); }
