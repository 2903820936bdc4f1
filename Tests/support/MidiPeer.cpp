/*
 * Runs a JACK client that stands in for the MIDI equipment around the plug-in. It records what
 * arrives on its input ports, sends queued messages out, and connects ports by full name. The test
 * thread adds ports and queues sends, and the JACK process callback drains the queue and fills the
 * record. One mutex guards the port lists and the queue between those two threads. Ports added
 * before activation and the callback set before it are both in place for the first cycle.
 */
#include "MidiPeer.h"

#include <jack/midiport.h>

#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

MidiPeer::MidiPeer(const std::string& inClientName, bool inWithDefaultPorts) : mClientName(inClientName) {
    jack_status_t status;
    // JackNoStartServer makes the open fail rather than start a server, so a test only ever talks
    // to the server it started itself.
    mClient = jack_client_open(inClientName.c_str(), JackNoStartServer, &status);
    if (mClient == nullptr) throw std::runtime_error("cannot open JACK client " + inClientName);
    // The name JACK actually gave the client replaces the requested one, so FullName builds port
    // names that exist.
    mClientName = jack_get_client_name(mClient);
    // The callback must be set before jack_activate, and it receives this object as its argument.
    jack_set_process_callback(mClient, &MidiPeer::Process, this);
    if (inWithDefaultPorts) {
        AddInputPort("in");
        AddOutputPort("out");
    }
    if (jack_activate(mClient) != 0) throw std::runtime_error("cannot activate JACK client");
}

MidiPeer::~MidiPeer() {
    if (mClient == nullptr) return;
    // Once deactivated, the process callback no longer runs on this object.
    jack_deactivate(mClient);
    // Seen under ThreadSanitizer: libjack's close can wait for ever on a lock
    // of its own. The close gets a few seconds; after that it is left to
    // finish (or not) on its own thread, and the test goes on.
    auto closed = std::make_shared<std::promise<void>>();
    // The promise is shared with the closing thread, so that thread can still set it after this
    // destructor has returned.
    std::future<void> done = closed->get_future();
    jack_client_t* client = mClient;
    std::thread([client, closed] {
        jack_client_close(client);
        closed->set_value();
    }).detach();
    // If the wait times out, the detached thread keeps its own copy of the client pointer and the
    // promise, so nothing it touches belongs to this object.
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        std::fprintf(stderr, "MidiPeer: closing the JACK client did not finish; left behind\n");
}

void MidiPeer::AddInputPort(const std::string& inShortName) {
    // Registration happens outside the lock; only the list change is guarded, because Process
    // walks mInputs on the JACK thread.
    jack_port_t* port =
        jack_port_register(mClient, inShortName.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port == nullptr) throw std::runtime_error("cannot register " + inShortName);
    std::lock_guard<std::mutex> lock(mMutex);
    mInputs.push_back(port);
}

void MidiPeer::AddOutputPort(const std::string& inShortName) {
    jack_port_t* port =
        jack_port_register(mClient, inShortName.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port == nullptr) throw std::runtime_error("cannot register " + inShortName);
    std::lock_guard<std::mutex> lock(mMutex);
    mOutputs.push_back(port);
}

bool MidiPeer::PortExists(const std::string& inFullName) const {
    return jack_port_by_name(mClient, inFullName.c_str()) != nullptr;
}

std::vector<std::string> MidiPeer::MidiPorts() const {
    std::vector<std::string> names;
    // A null name pattern and flags of 0 list the MIDI ports of every client. The returned array
    // ends with a null entry and must be released with jack_free; a null result means no ports and
    // is returned as an empty list.
    const char** ports = jack_get_ports(mClient, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
    if (ports == nullptr) return names;
    for (size_t i = 0; ports[i] != nullptr; ++i) names.emplace_back(ports[i]);
    jack_free(ports);
    return names;
}

bool MidiPeer::Connect(const std::string& inSource, const std::string& inDestination,
                       std::chrono::milliseconds inTimeout) {
    // One deadline covers both the wait for the ports and WaitConnected, so the whole call takes
    // at most inTimeout.
    const auto deadline = std::chrono::steady_clock::now() + inTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Both ports must exist before connecting, and the check is retried every 20 ms. A
        // jack_connect error other than EEXIST also leads to a retry until the deadline.
        if (PortExists(inSource) && PortExists(inDestination)) {
            const int result = jack_connect(mClient, inSource.c_str(), inDestination.c_str());
            // EEXIST means the ports are already connected, which counts as success.
            if (result == 0 || result == EEXIST) return WaitConnected(inSource, inDestination, deadline);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool MidiPeer::Disconnect(const std::string& inSource, const std::string& inDestination) {
    // Unlike Connect, this neither retries nor waits for the graph to change.
    return jack_disconnect(mClient, inSource.c_str(), inDestination.c_str()) == 0;
}

// A connection carries MIDI only once the server has moved to the new graph,
// which under load can take a while after jack_connect returns.
bool MidiPeer::WaitConnected(const std::string& inSource, const std::string& inDestination,
                             std::chrono::steady_clock::time_point inDeadline) {
    while (std::chrono::steady_clock::now() < inDeadline) {
        // The port is looked up again on each pass, since it may appear only after the first pass.
        jack_port_t* source = jack_port_by_name(mClient, inSource.c_str());
        if (source != nullptr && jack_port_connected_to(source, inDestination.c_str())) {
            // Let a few process cycles pass so the new graph is in use.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void MidiPeer::Send(const MidiBytes& inMessage) {
    std::lock_guard<std::mutex> lock(mMutex);
    mToSend.push_back(inMessage);
}

// Lets a test wait until Process has written every queued message.
size_t MidiPeer::PendingSends() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mToSend.size();
}

int MidiPeer::Process(jack_nframes_t inFrames, void* inSelf) {
    auto* self = static_cast<MidiPeer*>(inSelf);
    // The record has a mutex of its own, which is always taken while this one is held, never the
    // other way round.
    std::lock_guard<std::mutex> lock(self->mMutex);
    for (jack_port_t* port : self->mInputs) {
        void* buffer = jack_port_get_buffer(port, inFrames);
        const jack_nframes_t count = jack_midi_get_event_count(buffer);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            // Events that cannot be read are skipped, not recorded.
            if (jack_midi_event_get(&event, buffer, i) != 0) continue;
            self->mRecord.Add(MidiBytes(event.buffer, event.buffer + event.size));
        }
    }
    for (size_t p = 0; p < self->mOutputs.size(); ++p) {
        void* buffer = jack_port_get_buffer(self->mOutputs[p], inFrames);
        // Every output buffer is cleared every cycle, so a port that has nothing to send carries
        // no events.
        jack_midi_clear_buffer(buffer);
        if (p != 0) continue;  // sends go through the first output port
        jack_nframes_t frame = 0;
        // Each message takes its own frame: 0, 1, 2 and so on, which keeps event times rising as
        // JACK requires. A cycle can therefore carry at most inFrames messages. With 64 frames and
        // 100 queued messages, 64 go now and 36 go in the next cycle.
        while (!self->mToSend.empty() && frame < inFrames) {
            const MidiBytes& message = self->mToSend.front();
            // A full buffer stops the loop and leaves the message at the front of the queue for
            // the next cycle.
            if (jack_midi_event_write(buffer, frame, message.data(), message.size()) != 0) break;
            self->mToSend.pop_front();
            ++frame;
        }
    }
    // Returning 0 keeps the client running.
    return 0;
}
