// The host's own MIDI client on the plug-in's virtual ports: it listens to
// what the plug-in sends and can play into the plug-in's input. It connects
// only to the one port that carries the exact name the host gave its own
// plug-in, never to a port found by part of a name, and refuses when two
// ports carry that name (another program's port could be among them).
//
// Threads: the MIDI library's input thread calls the message handler; the
// other member functions may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RtMidiIn;
class RtMidiOut;

using MidiBytes = std::vector<unsigned char>;

// True when a port name as the MIDI library lists it is the port called
// `inPortName` of some client: "client:name" (JACK) or "client:name 128:0" (ALSA).
bool IsPortNamed(const std::string& inListedName, const std::string& inPortName);

// Note names with middle C as C4 (note 60).
std::string NoteName(int inNote);
// One line for a person: "note on ch1 60 (C4) vel 100", "MMC play", ...
std::string DescribeMidi(const MidiBytes& inBytes);

class MidiMonitor {
public:
    explicit MidiMonitor(std::string inClientName);
    ~MidiMonitor();

    MidiMonitor(const MidiMonitor&) = delete;
    MidiMonitor& operator=(const MidiMonitor&) = delete;

    // Connects to the plug-in's virtual output and input called `inPortName`,
    // waiting up to the timeout for them to appear. On failure, returns false
    // with the reason in `outWhy` and stays closed.
    bool Open(const std::string& inPortName, std::chrono::milliseconds inTimeout, std::string& outWhy);
    void Close();
    bool IsOpen() const;

    void SetHandler(std::function<void(const MidiBytes&)> inHandler);
    // Into the plug-in's input; false when not open.
    bool Send(const MidiBytes& inBytes);

private:
    static void OnMessage(double inDelta, std::vector<unsigned char>* inMessage, void* inSelf);

    const std::string mClientName;
    // Guards the MIDI objects against a Send or Close on another thread.
    mutable std::mutex mMutex;
    std::unique_ptr<RtMidiIn> mListener;
    std::unique_ptr<RtMidiOut> mPlayer;
    // Guards the handler, which the input thread reads.
    std::mutex mHandlerMutex;
    std::function<void(const MidiBytes&)> mHandler;
};
