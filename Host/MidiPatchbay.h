// Connections between MIDI ports made by name, never by a port's place in a
// list. The MIDI library opens a port by its place and looks the place up
// again while opening; a port that comes or goes meanwhile (another
// program's, a plug-in restarting) shifts the places, and the host's
// monitor would read some other program's port, or none. So the monitor
// opens virtual ports of its own and connects them here, through a client of
// the patchbay's own: on JACK one without ports (activated only on
// PipeWire), on the ALSA sequencer a handle that only subscribes.
//
// Ports are named as the patchbay addresses them: on JACK the full port
// name, on ALSA "client:port" in numbers (see Address).
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

typedef struct _jack_client jack_client_t;
typedef struct _snd_seq snd_seq_t;

class MidiPatchbay {
public:
    // On the ALSA sequencer or JACK, as the MIDI library chose; null when
    // the MIDI system cannot be reached.
    static std::unique_ptr<MidiPatchbay> Open(bool inAlsa, const std::string& inClientName);
    ~MidiPatchbay();

    MidiPatchbay(const MidiPatchbay&) = delete;
    MidiPatchbay& operator=(const MidiPatchbay&) = delete;

    // Whether the MIDI server went away (JACK): the ports made on it went too.
    bool Gone() const { return mGone; }
    // A port as the MIDI library lists it ("client:port", or on ALSA
    // "client:port 130:0"), as the patchbay addresses it; empty when the
    // listing carries no address.
    std::string Address(const std::string& inListed) const;
    // The port `inPort` of this process's client `inClient`, waiting a
    // moment for it to appear (JACK shows a new port from its next cycle);
    // empty when it cannot be told apart from another program's.
    std::string OwnPort(const std::string& inClient, const std::string& inPort, bool inReceives) const;
    // Connects a source to a destination, or lets go; true when done (or
    // already so).
    bool Link(const std::string& inSource, const std::string& inDestination, bool inConnect) const;
    // Whether the source is connected to the destination now.
    bool Linked(const std::string& inSource, const std::string& inDestination) const;
    // The ports that feed `inInput`, but those of clients whose names begin
    // with `inOwnClients`.
    std::set<std::string> SourcesOf(const std::string& inInput, const std::string& inOwnClients) const;

private:
    MidiPatchbay() = default;
    std::string OwnJackPort(const std::string& inClient, const std::string& inPort, bool inReceives) const;
    std::string OwnAlsaPort(const std::string& inClient, const std::string& inPort) const;

    jack_client_t* mJack = nullptr;
    snd_seq_t* mSeq = nullptr;
    std::atomic<bool> mGone{false};
};

// Whether a client or port name belongs to the host's own clients, all
// named after `inClientName`.
bool IsOwnPort(const std::string& inPort, const std::string& inClientName);
