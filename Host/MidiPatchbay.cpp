/*
 * Makes and checks MIDI connections by port name through a client of the patchbay's own, on either
 * the ALSA sequencer or JACK. Open fills exactly one of mSeq or mJack, and every method then
 * branches on mSeq: null means JACK, which uses full port names, while non-null means ALSA, whose
 * "client:port" number addresses are parsed by AlsaNumbers. OwnPort polls until a port of this
 * process shows up, Link and Linked make, undo or test one connection, and SourcesOf lists what
 * feeds an input, leaving out the host's own clients. The destructor closes whichever handle Open
 * made.
 */
#include "MidiPatchbay.h"

#include "MidiClientEnvironment.h"
#include "MidiSystem.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A new port shows in JACK's lists from its next cycle: on a loaded machine
// that can take a while.
constexpr auto kPortAppears = std::chrono::seconds(2);

// "130:0": an ALSA sequencer address.
bool AlsaNumbers(const std::string& inText, snd_seq_addr_t& outAddress) {
    int client = -1;
    int port = -1;
    char rest = 0;
    // sscanf returns 2 only when nothing follows the port number: the trailing %c catches any
    // extra character, so "130:0" gives 2 and is taken, while "130:0 x" or "130:0 " gives 3 and is
    // refused. The 0..255 bounds keep the casts below from wrapping.
    if (std::sscanf(inText.c_str(), "%d:%d%c", &client, &port, &rest) != 2 || client < 0 || client > 255 ||
        port < 0 || port > 255)
        return false;
    outAddress.client = static_cast<unsigned char>(client);
    outAddress.port = static_cast<unsigned char>(port);
    return true;
}

// From one "client:port" to another; false when either is no address.
bool AlsaSubscription(const std::string& inSource, const std::string& inDestination,
                      snd_seq_port_subscribe_t* outSubscription) {
    snd_seq_addr_t source{};
    snd_seq_addr_t destination{};
    // Both addresses are checked before either is written into the subscription, so a false return
    // leaves it untouched.
    if (!AlsaNumbers(inSource, source) || !AlsaNumbers(inDestination, destination)) return false;
    snd_seq_port_subscribe_set_sender(outSubscription, &source);
    snd_seq_port_subscribe_set_dest(outSubscription, &destination);
    return true;
}

std::string AlsaText(const snd_seq_addr_t& inAddress) {
    return std::to_string(inAddress.client) + ":" + std::to_string(inAddress.port);
}

bool IsOwnAlsaClient(snd_seq_t* inSeq, int inClient, const std::string& inClientName) {
    snd_seq_client_info_t* info = nullptr;
    // The info is allocated on this function's stack and freed on return.
    snd_seq_client_info_alloca(&info);
    // A client whose info cannot be read counts as not the host's own, so SourcesOf keeps its
    // ports.
    return snd_seq_get_any_client_info(inSeq, inClient, info) == 0 &&
           IsOwnPort(snd_seq_client_info_get_name(info), inClientName);
}

// JACK matches port names with extended regular expressions.
std::string EscapeRegex(const std::string& inText) {
    std::string escaped;
    for (const char c : inText) {
        // Each regex metacharacter gets a backslash, so the name "a.b" becomes "a\.b" and its dot
        // matches only a dot.
        if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

bool IsOwnPort(const std::string& inPort, const std::string& inClientName) {
    // This is a prefix match: the name "host" matches "host:in", "host-01:in" and also
    // "hostile:in".
    return inPort.compare(0, inClientName.size(), inClientName) == 0;
}

std::unique_ptr<MidiPatchbay> MidiPatchbay::Open(bool inAlsa, const std::string& inClientName) {
    std::unique_ptr<MidiPatchbay> patchbay(new MidiPatchbay);
    // The name starts with the host's client name, so IsOwnPort with that name also covers the
    // patchbay's own client.
    const std::string name = inClientName + " patchbay";
    if (inAlsa) {
        if (snd_seq_open(&patchbay->mSeq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
            // The handle is reset so the destructor, which runs when this unique_ptr is dropped,
            // does not close a handle that never opened.
            patchbay->mSeq = nullptr;
            return nullptr;
        }
        snd_seq_set_client_name(patchbay->mSeq, name.c_str());
        return patchbay;
    }
    // JackNoStartServer makes this fail rather than launch a server; a null client leaves mJack
    // null for the destructor.
    patchbay->mJack = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (patchbay->mJack == nullptr) return nullptr;
    // Told on the client's own thread, which a never-activated client has on
    // jackd2. PipeWire's libjack tells only an active client of its server's
    // end: there it is activated.
    jack_on_shutdown(
        patchbay->mJack, [](void* inGone) { static_cast<std::atomic<bool>*>(inGone)->store(true); },
        &patchbay->mGone);
    // On failure the patchbay is dropped here, and its destructor closes the JACK client.
    if (JackLibraryIsPipeWires() && jack_activate(patchbay->mJack) != 0) return nullptr;
    return patchbay;
}

MidiPatchbay::~MidiPatchbay() {
    if (mJack != nullptr) jack_client_close(mJack);
    if (mSeq != nullptr) snd_seq_close(mSeq);
}

std::string MidiPatchbay::Address(const std::string& inListed) const {
    // On JACK the listed name already is the full port name the patchbay uses.
    if (mSeq == nullptr) return inListed;
    int client = -1;
    int port = -1;
    // An empty result makes Link and Linked return false, since AlsaNumbers rejects it.
    if (!MidiSystem::SequencerNumbers(inListed, client, port)) return "";
    return std::to_string(client) + ":" + std::to_string(port);
}

std::string MidiPatchbay::OwnPort(const std::string& inClient, const std::string& inPort, bool inReceives) const {
    const auto deadline = std::chrono::steady_clock::now() + kPortAppears;
    for (;;) {
        const std::string found = mSeq != nullptr ? OwnAlsaPort(inClient, inPort) : OwnJackPort(inClient, inPort, inReceives);
        // The lookup runs before the deadline check, so even a late call looks once; otherwise it
        // retries every 10 ms for up to kPortAppears.
        if (!found.empty() || std::chrono::steady_clock::now() > deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// JACK says nothing of which process owns a client, and renames a client
// whose name is taken ("name-01"). Among the ports of that name, ours is
// the one not yet connected to anything: another host's is connected to
// its plug-in. Two unconnected ones cannot be told apart.
std::string MidiPatchbay::OwnJackPort(const std::string& inClient, const std::string& inPort, bool inReceives) const {
    // For client "host" and port "in" this gives "^host(-[0-9]+)?:in$", which matches "host:in"
    // and "host-01:in" but not "host2:in".
    const std::string pattern = "^" + EscapeRegex(inClient) + "(-[0-9]+)?:" + EscapeRegex(inPort) + "$";
    const char** ports = jack_get_ports(mJack, pattern.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                        inReceives ? JackPortIsInput : JackPortIsOutput);
    std::vector<std::string> unconnected;
    for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
        const jack_port_t* port = jack_port_by_name(mJack, ports[i]);
        // jack_port_connected gives the number of connections, so 0 means the port is connected to
        // nothing.
        if (port != nullptr && jack_port_connected(port) == 0) unconnected.emplace_back(ports[i]);
    }
    if (ports != nullptr) jack_free(ports);
    // Either no match or two or more unconnected matches return empty, and OwnPort keeps polling
    // until its deadline.
    return unconnected.size() == 1 ? unconnected.front() : "";
}

// On the sequencer a client says which process it belongs to.
std::string MidiPatchbay::OwnAlsaPort(const std::string& inClient, const std::string& inPort) const {
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // Starting at -1 makes the first query return the first client.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(mSeq, client) >= 0) {
        // Only clients of this process with exactly that name are searched; the first port
        // carrying the exact name wins.
        if (snd_seq_client_info_get_pid(client) != getpid() || inClient != snd_seq_client_info_get_name(client))
            continue;
        snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(mSeq, port) >= 0)
            if (inPort == snd_seq_port_info_get_name(port)) return AlsaText(*snd_seq_port_info_get_addr(port));
    }
    return "";
}

bool MidiPatchbay::Link(const std::string& inSource, const std::string& inDestination, bool inConnect) const {
    if (inSource.empty() || inDestination.empty()) return false;
    if (mSeq == nullptr) {
        if (!inConnect) return jack_disconnect(mJack, inSource.c_str(), inDestination.c_str()) == 0;
        const int status = jack_connect(mJack, inSource.c_str(), inDestination.c_str());
        // EEXIST means the ports were already connected, which counts as done; a disconnect has no
        // such case.
        return status == 0 || status == EEXIST;
    }
    snd_seq_port_subscribe_t* subscription = nullptr;
    snd_seq_port_subscribe_alloca(&subscription);
    if (!AlsaSubscription(inSource, inDestination, subscription)) return false;
    if (!inConnect) return snd_seq_unsubscribe_port(mSeq, subscription) == 0;
    const int status = snd_seq_subscribe_port(mSeq, subscription);
    // -EBUSY means this subscription already exists, which counts as done.
    return status == 0 || status == -EBUSY;
}

bool MidiPatchbay::Linked(const std::string& inSource, const std::string& inDestination) const {
    if (mSeq == nullptr) {
        const jack_port_t* destination = jack_port_by_name(mJack, inDestination.c_str());
        // The check is made from the destination's side, by the source's full name.
        return destination != nullptr && jack_port_connected_to(destination, inSource.c_str()) != 0;
    }
    snd_seq_port_subscribe_t* subscription = nullptr;
    snd_seq_port_subscribe_alloca(&subscription);
    if (!AlsaSubscription(inSource, inDestination, subscription)) return false;
    // This returns 0 only when exactly this sender-to-destination subscription exists.
    return snd_seq_get_port_subscription(mSeq, subscription) == 0;
}

std::set<std::string> MidiPatchbay::SourcesOf(const std::string& inInput, const std::string& inOwnClients) const {
    std::set<std::string> feeding;
    if (mSeq == nullptr) {
        const jack_port_t* input = jack_port_by_name(mJack, inInput.c_str());
        if (input == nullptr) return feeding;
        const char** ports = jack_port_get_all_connections(mJack, input);
        for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i)
            if (!IsOwnPort(ports[i], inOwnClients)) feeding.insert(ports[i]);
        if (ports != nullptr) jack_free(ports);
        return feeding;
    }
    snd_seq_addr_t root{};
    if (!AlsaNumbers(inInput, root)) return feeding;
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_query_subscribe_alloca(&query);
    snd_seq_query_subscribe_set_root(query, &root);
    // The write-type query lists the ports that send to the root, that is, its sources.
    snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_WRITE);
    snd_seq_query_subscribe_set_index(query, 0);
    while (snd_seq_query_port_subscribers(mSeq, query) >= 0) {
        const snd_seq_addr_t source = *snd_seq_query_subscribe_get_addr(query);
        if (!IsOwnAlsaClient(mSeq, source.client, inOwnClients)) feeding.insert(AlsaText(source));
        // The index advances one subscriber each round, and the loop ends when the query fails
        // past the last one.
        snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
    }
    return feeding;
}
