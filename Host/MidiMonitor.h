// The host's own MIDI clients on the plug-in's ports: one listens to what
// the plug-in sends, one plays into the plug-in's input, and, where the
// plug-in reads a physical port, one more reads that port beside it (the
// MIDI system lets a port have several readers), so a person sees what
// reaches Tonekey too. The plug-in's ports are its virtual ports, named by
// the host, or on physical ports the MIDI library's default port names. The
// monitor connects only to the one port that carries the exact name, never
// to a port found by part of a name, and refuses when two ports carry that
// name (another program's port could be among them).
//
// Threads: the MIDI library's input thread calls the message handler; the
// other member functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class MidiPatchbay;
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

// Where the monitor connects.
struct MonitorPorts {
    std::string output;       // the plug-in's port that sends
    std::string input;        // the plug-in's port that receives
    std::string inputSource;  // the physical port the plug-in reads, as listed; empty: none
    // Virtual ports: whatever other programs connect to the plug-in's input
    // is read too, through the same connections.
    bool followSources = false;
    bool operator==(const MonitorPorts& inOther) const;
};

// The ports the plug-in uses under these global settings.
MonitorPorts PluginPorts(const std::string& inVirtualPortName, bool inUsesVirtualPorts,
                         const std::string& inChosenInput);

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
    // The same on any of the plug-in's ports. A physical input source that
    // cannot be read is no failure: `outWhy` then says so and true is returned.
    bool Open(const MonitorPorts& inPorts, std::chrono::milliseconds inTimeout, std::string& outWhy);
    // Undoes the connections; once it returns, no handler is called until
    // the next open.
    void Close();
    bool IsOpen() const;
    // Whether every port the monitor connected to is still listed. A port
    // that went (a plug-in that died, a device unplugged) leaves the monitor
    // deaf to whatever replaces it until it connects again.
    bool PortsStillThere() const;
    // Connects the monitor's reader to every port that now feeds the
    // plug-in's virtual input, and lets go of those that stopped; each look
    // follows the changes since the last.
    void FollowInputSources();

    void SetHandler(std::function<void(const MidiBytes&)> inHandler);
    // What the physical input source sends the plug-in.
    void SetInputHandler(std::function<void(const MidiBytes&)> inHandler);
    // Into the plug-in's input; false when not open.
    bool Send(const MidiBytes& inBytes);

private:
    using Link = std::pair<std::string, std::string>;  // source, destination
    struct Clients;
    std::shared_ptr<Clients> MakeClients(std::string& outWhy);
    bool LiveLocked() const;
    void FollowSourcesLocked();
    bool ConnectedLocked() const;
    void UnlinkLocked(const Clients& inClients, const std::vector<Link>& inLinks) const;
    bool AwaitLinks(const Clients& inClients, const std::vector<Link>& inLinks, uint64_t inGeneration);
    static void OnMessage(double inDelta, std::vector<unsigned char>* inMessage, void* inSelf);
    static void OnInput(double inDelta, std::vector<unsigned char>* inMessage, void* inSelf);

    const std::string mClientName;
    // Lock order: mMutex, then mSendMutex, then mHandlerMutex; each may be
    // taken alone. None is held across a wait (a sleep, making a client, a
    // port that is yet to appear): each guards single library calls only, so
    // a Send never waits for an open. The handlers run under mHandlerMutex on
    // the MIDI threads and take none of the monitor's locks.
    //
    // mMutex guards everything below down to mSendMutex: the state of the
    // connections, the listener's and the reader's use, and the patchbay's.
    mutable std::mutex mMutex;
    // The monitor's own clients and virtual ports, made once (again after the
    // MIDI server came back). Shared, so that an open makes them outside the
    // lock; replaced only under mMutex and mSendMutex both.
    std::shared_ptr<Clients> mClients;
    // Each open and close takes a new one: an open that finds it changed was
    // overtaken by a close, and leaves the monitor as that left it.
    uint64_t mGeneration = 0;
    bool mOpen = false;
    // What it was asked to read, the connections it made for that, and the
    // ports it connected to, as listed when it did.
    MonitorPorts mRequested;
    std::string mOpenedWhy;
    std::vector<Link> mLinks;
    std::string mListenedPort;
    std::string mPlayedPort;
    std::string mReadPort;
    // Following the sources of the plug-in's virtual input: the plug-in's
    // input as the patchbay names it, and the sources connected to our reader.
    std::string mTonekeyInput;
    std::set<std::string> mFollowed;
    // Guards the player's use (sending, listing) and whether Send may send.
    mutable std::mutex mSendMutex;
    bool mSendOpen = false;
    // Guards the handlers and whether they are called; the MIDI threads read them.
    std::mutex mHandlerMutex;
    bool mDelivering = false;
    std::function<void(const MidiBytes&)> mHandler;
    std::function<void(const MidiBytes&)> mInputHandler;
};
