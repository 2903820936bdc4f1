// A JACK client playing the MIDI equipment around the plug-in: it receives
// what the plug-in sends, sends what the plug-in should receive, and offers
// ports with chosen names for the plug-in's port lists.
#pragma once

#include "MidiRecord.h"

#include <jack/jack.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class MidiPeer {
public:
    // Creates the client and, optionally, one input port "in" and one output port "out".
    explicit MidiPeer(const std::string& inClientName, bool inWithDefaultPorts = true);
    ~MidiPeer();

    MidiPeer(const MidiPeer&) = delete;
    MidiPeer& operator=(const MidiPeer&) = delete;

    // Extra ports, e.g. named Alpha, Beta, Gamma for port-list tests. An input
    // port of ours is an output port from the plug-in's side, and vice versa.
    void AddInputPort(const std::string& inShortName);
    void AddOutputPort(const std::string& inShortName);

    std::string FullName(const std::string& inShortName) const { return mClientName + ":" + inShortName; }

    // Connects two ports by full name; waits up to the timeout for the
    // source to exist (the plug-in may still be opening it).
    bool Connect(const std::string& inSource, const std::string& inDestination,
                 std::chrono::milliseconds inTimeout = std::chrono::seconds(10));
    bool Disconnect(const std::string& inSource, const std::string& inDestination);
    bool PortExists(const std::string& inFullName) const;
    std::vector<std::string> MidiPorts() const;

    // Queued and written on the next process cycles through "out".
    void Send(const MidiBytes& inMessage);
    // Everything received on "in" (or any input port), in arrival order.
    std::vector<MidiBytes> Received() const { return mRecord.Received(); }
    size_t ReceivedCount() const { return mRecord.Count(); }
    // When each message of Received() arrived (its process cycle).
    std::vector<std::chrono::steady_clock::time_point> Arrivals() const { return mRecord.Arrivals(); }
    void ClearReceived() { mRecord.Clear(); }
    bool WaitForCount(size_t inCount, std::chrono::milliseconds inTimeout) const {
        return mRecord.WaitForCount(inCount, inTimeout);
    }
    // Waits until nothing new has arrived for the quiet period.
    void WaitQuiet(std::chrono::milliseconds inQuiet, std::chrono::milliseconds inTimeout) const {
        mRecord.WaitQuiet(inQuiet, inTimeout);
    }
    size_t PendingSends() const;

private:
    static int Process(jack_nframes_t inFrames, void* inSelf);
    bool WaitConnected(const std::string& inSource, const std::string& inDestination,
                       std::chrono::steady_clock::time_point inDeadline);

    std::string mClientName;
    jack_client_t* mClient = nullptr;
    mutable std::mutex mMutex;  // guards the port lists and the send queue
    std::vector<jack_port_t*> mInputs;
    std::vector<jack_port_t*> mOutputs;
    std::deque<MidiBytes> mToSend;
    MidiRecord mRecord;
};
