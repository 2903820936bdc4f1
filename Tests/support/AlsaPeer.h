// MIDI equipment on the ALSA sequencer, played with RtMidi's ALSA back end:
// it receives what the plug-in sends, sends what the plug-in should receive,
// and lists the ports as the plug-in sees them. On ALSA the peer subscribes
// to the plug-in's ports itself (RtMidi opens a port of ours and connects it),
// so there is no separate connect step as with JACK.
#pragma once

#include "MidiRecord.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RtMidiIn;
class RtMidiOut;

// True when an ALSA sequencer client can be opened on this machine: the
// plug-in then picks ALSA, and tests written against JACK do not apply.
bool AlsaSequencerOpens();

// RtMidi names an ALSA port "client:port N:M". A client that quits and comes
// back gets new numbers, so names are compared without the trailing " N:M".
std::string WithoutAlsaAddress(const std::string& inName);
bool HasAlsaAddress(const std::string& inName);

class AlsaPeer {
public:
    explicit AlsaPeer(const std::string& inClientName = "peer");
    ~AlsaPeer();

    AlsaPeer(const AlsaPeer&) = delete;
    AlsaPeer& operator=(const AlsaPeer&) = delete;

    // Ports as RtMidi lists them: sources (what an input object can open) and
    // destinations (what an output object can open), in the system's order.
    std::vector<std::string> Sources() const;
    std::vector<std::string> Destinations() const;
    // The full name of the listed port whose name, without its numbers, is
    // `inName` without its numbers; empty when there is none.
    std::string FindSource(const std::string& inName) const;
    std::string FindDestination(const std::string& inName) const;

    // Receives from the source of that name, waiting for it to appear (the
    // plug-in may still be opening it). Replaces an earlier source; what it
    // received stays recorded.
    bool ListenTo(const std::string& inSource, std::chrono::milliseconds inTimeout = std::chrono::seconds(30));
    // Sends to the destination of that name from now on.
    bool SendTo(const std::string& inDestination, std::chrono::milliseconds inTimeout = std::chrono::seconds(30));
    // Offers ports of our own under these names, for the plug-in to open:
    // a destination that records what arrives, and a source that Send uses.
    void OfferDestination(const std::string& inPortName);
    void OfferSource(const std::string& inPortName);

    // Sent at once (from any thread); goes nowhere before SendTo or OfferSource.
    void Send(const MidiBytes& inMessage);

    std::vector<MidiBytes> Received() const { return mRecord.Received(); }
    std::vector<std::chrono::steady_clock::time_point> Arrivals() const { return mRecord.Arrivals(); }
    size_t ReceivedCount() const { return mRecord.Count(); }
    void ClearReceived() { mRecord.Clear(); }
    bool WaitForCount(size_t inCount, std::chrono::milliseconds inTimeout) const {
        return mRecord.WaitForCount(inCount, inTimeout);
    }
    void WaitQuiet(std::chrono::milliseconds inQuiet, std::chrono::milliseconds inTimeout) const {
        mRecord.WaitQuiet(inQuiet, inTimeout);
    }

private:
    static void OnMessage(double inStamp, std::vector<unsigned char>* inMessage, void* inSelf);
    std::unique_ptr<RtMidiIn> NewInput();
    std::unique_ptr<RtMidiOut> NewOutput() const;

    std::string mClientName;
    std::unique_ptr<RtMidiIn> mLister;  // lists sources; never opens a port
    std::unique_ptr<RtMidiOut> mDestinationLister;
    std::unique_ptr<RtMidiIn> mIn;      // test thread only
    mutable std::mutex mSendMutex;      // guards mOut: Send may come from a feeder thread
    std::unique_ptr<RtMidiOut> mOut;
    MidiRecord mRecord;
};
