#include "MidiMonitor.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// The ALSA sequencer when it can be opened, otherwise JACK: the same choice
// the plug-in makes, so both meet in the same MIDI system.
template <class MidiObject, class... Args>
std::unique_ptr<MidiObject> OpenMidiObject(Args... inArgs) {
    if (access("/dev/snd/seq", R_OK | W_OK) == 0) {
        try {
            return std::make_unique<MidiObject>(RtMidi::LINUX_ALSA, inArgs...);
        } catch (const RtMidiError&) {
            // Falls through to JACK, as the plug-in does.
        }
    }
    return std::make_unique<MidiObject>(RtMidi::UNIX_JACK, inArgs...);
}

// The index of the one port called `inPortName`; -1 when there is none,
// -2 when there are several.
template <class MidiObject>
int FindOnlyPort(MidiObject& inObject, const std::string& inPortName) {
    int found = -1;
    for (unsigned int i = 0; i < inObject.getPortCount(); ++i) {
        if (!IsPortNamed(inObject.getPortName(i), inPortName)) continue;
        if (found >= 0) return -2;
        found = static_cast<int>(i);
    }
    return found;
}

template <class MidiObject>
int WaitForOnlyPort(MidiObject& inObject, const std::string& inPortName, std::chrono::milliseconds inTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + inTimeout;
    for (;;) {
        // Two of a name may be a plug-in that died and its successor, until
        // the MIDI server has let go of the first: wait for that too.
        const int index = FindOnlyPort(inObject, inPortName);
        if (index >= 0 || std::chrono::steady_clock::now() > deadline) return index;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Whether a listed JACK port belongs to one of the host's own clients, all
// named after `inClientName`.
bool IsOwnPort(const std::string& inPort, const std::string& inClientName) {
    return inPort.compare(0, inClientName.size(), inClientName) == 0;
}

template <class MidiObject>
bool Lists(MidiObject& inObject, const std::string& inPortName) {
    for (unsigned int i = 0; i < inObject.getPortCount(); ++i)
        if (inObject.getPortName(i) == inPortName) return true;
    return false;
}

std::string PortProblem(int inIndex, const std::string& inWhat, const std::string& inPortName) {
    if (inIndex == -2)
        return "two ports are called \"" + inPortName + "\"; the " + inWhat +
               " is not connected, since one of them is not this host's plug-in";
    return "no port called \"" + inPortName + "\" appeared for the " + inWhat;
}

}  // namespace

bool IsPortNamed(const std::string& inListedName, const std::string& inPortName) {
    const size_t colon = inListedName.find(':');
    if (colon == std::string::npos || inPortName.empty()) return false;
    const std::string rest = inListedName.substr(colon + 1);
    if (rest == inPortName) return true;
    // ALSA adds " client:port" in numbers.
    if (rest.size() <= inPortName.size() + 1 || rest.compare(0, inPortName.size(), inPortName) != 0 ||
        rest[inPortName.size()] != ' ')
        return false;
    const std::string numbers = rest.substr(inPortName.size() + 1);
    const size_t split = numbers.find(':');
    if (split == std::string::npos || split == 0 || split + 1 == numbers.size()) return false;
    for (size_t i = 0; i < numbers.size(); ++i)
        if (i != split && !std::isdigit(static_cast<unsigned char>(numbers[i]))) return false;
    return true;
}

std::string NoteName(int inNote) {
    static const char* const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    if (inNote < 0 || inNote > 127) return "?";
    return std::string(kNames[inNote % 12]) + std::to_string(inNote / 12 - 1);
}

std::string DescribeMidi(const MidiBytes& inBytes) {
    std::ostringstream text;
    if (inBytes.empty()) return "empty message";
    const int status = inBytes[0];
    const int channel = (status & 0x0F) + 1;
    const auto byte = [&inBytes](size_t i) { return i < inBytes.size() ? static_cast<int>(inBytes[i]) : -1; };
    if (status == 0xF0) {
        if (inBytes.size() == 6 && inBytes[1] == 0x7F && inBytes[3] == 0x06 && inBytes[5] == 0xF7) {
            static const char* const kCommands[] = {"command 0",     "stop",          "play",
                                                    "deferred play", "fast forward",  "rewind",
                                                    "record strobe", "record exit",   "record pause",
                                                    "pause"};
            const int command = inBytes[4];
            text << "MMC " << (command < 10 ? kCommands[command] : "command " + std::to_string(command));
            return text.str();
        }
        text << "sysex, " << inBytes.size() << " bytes";
        return text.str();
    }
    switch (status & 0xF0) {
        case 0x90:
            if (byte(2) == 0)
                text << "note off ch" << channel << ' ' << byte(1) << " (" << NoteName(byte(1)) << ")";
            else
                text << "note on ch" << channel << ' ' << byte(1) << " (" << NoteName(byte(1)) << ") vel " << byte(2);
            break;
        case 0x80: text << "note off ch" << channel << ' ' << byte(1) << " (" << NoteName(byte(1)) << ")"; break;
        case 0xB0: text << "cc ch" << channel << " #" << byte(1) << " = " << byte(2); break;
        case 0xC0: text << "program change ch" << channel << ' ' << byte(1); break;
        default:
            text << "status " << status;
            for (size_t i = 1; i < inBytes.size(); ++i) text << ' ' << byte(i);
    }
    return text.str();
}

MonitorPorts PluginPorts(const std::string& inVirtualPortName, bool inUsesVirtualPorts,
                         const std::string& inChosenInput) {
    if (inUsesVirtualPorts) return {inVirtualPortName, inVirtualPortName, "", true};
    // The plug-in opens physical ports under the MIDI library's default names.
    return {"RtMidi Output", "RtMidi Input", inChosenInput};
}

// On JACK ports are named; on the ALSA sequencer they are "client:port"
// numbers, kept here as text too.
struct MidiMonitor::SourceWatch {
    jack_client_t* client = nullptr;
    snd_seq_t* seq = nullptr;
    std::string readerPort;
    snd_seq_addr_t readerAddress{};
    snd_seq_addr_t tonekeyInput{};
    std::set<std::string> followed;
    ~SourceWatch() {
        if (client != nullptr) jack_client_close(client);
        if (seq != nullptr) snd_seq_close(seq);
    }
};

namespace {

// "130:0": an ALSA sequencer address.
bool AlsaNumbers(const std::string& inText, snd_seq_addr_t& outAddress) {
    int client = -1;
    int port = -1;
    char rest = 0;
    if (std::sscanf(inText.c_str(), "%d:%d%c", &client, &port, &rest) != 2 || client < 0 || client > 255 ||
        port < 0 || port > 255)
        return false;
    outAddress.client = static_cast<unsigned char>(client);
    outAddress.port = static_cast<unsigned char>(port);
    return true;
}

// "name 130:0" as RtMidi lists an ALSA port: its address.
bool AlsaAddressOf(const std::string& inListed, snd_seq_addr_t& outAddress) {
    const size_t space = inListed.rfind(' ');
    return space != std::string::npos && AlsaNumbers(inListed.substr(space + 1), outAddress);
}

std::string AlsaText(const snd_seq_addr_t& inAddress) {
    return std::to_string(inAddress.client) + ":" + std::to_string(inAddress.port);
}

// Whether a sequencer client is one of the host's own, all named after
// `inClientName`, as on JACK.
bool IsOwnAlsaClient(snd_seq_t* inSeq, int inClient, const std::string& inClientName) {
    snd_seq_client_info_t* info = nullptr;
    snd_seq_client_info_alloca(&info);
    return snd_seq_get_any_client_info(inSeq, inClient, info) == 0 &&
           IsOwnPort(snd_seq_client_info_get_name(info), inClientName);
}

}  // namespace

std::unique_ptr<MidiMonitor::SourceWatch> MidiMonitor::WatchJackSources(const std::string& inClientName) {
    auto sources = std::make_unique<SourceWatch>();
    sources->client = jack_client_open((inClientName + " sources").c_str(), JackNoStartServer, nullptr);
    if (sources->client == nullptr) return nullptr;
    const std::string readerClient = inClientName + " input reader";
    const char** ports = jack_get_ports(sources->client, ":input reader$", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i)
        if (IsOwnPort(ports[i], readerClient)) sources->readerPort = ports[i];
    if (ports != nullptr) jack_free(ports);
    if (sources->readerPort.empty()) return nullptr;
    return sources;
}

std::unique_ptr<MidiMonitor::SourceWatch> MidiMonitor::WatchAlsaSources(const std::string& inClientName,
                                                                         const std::string& inTonekeyInput) {
    auto sources = std::make_unique<SourceWatch>();
    if (!AlsaAddressOf(inTonekeyInput, sources->tonekeyInput)) return nullptr;
    if (snd_seq_open(&sources->seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
        sources->seq = nullptr;
        return nullptr;
    }
    snd_seq_set_client_name(sources->seq, (inClientName + " sources").c_str());
    // The reader's port: "input reader" of our own client of that name.
    const std::string readerClient = inClientName + " input reader";
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (sources->readerPort.empty() && snd_seq_query_next_client(sources->seq, client) >= 0) {
        if (snd_seq_client_info_get_pid(client) != getpid() || readerClient != snd_seq_client_info_get_name(client))
            continue;
        snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(sources->seq, port) >= 0) {
            if (std::string(snd_seq_port_info_get_name(port)) != "input reader") continue;
            sources->readerAddress = *snd_seq_port_info_get_addr(port);
            sources->readerPort = AlsaText(sources->readerAddress);
            break;
        }
    }
    if (sources->readerPort.empty()) return nullptr;
    return sources;
}

MidiMonitor::MidiMonitor(std::string inClientName) : mClientName(std::move(inClientName)) {}

MidiMonitor::~MidiMonitor() { Close(); }

bool MidiMonitor::Open(const std::string& inPortName, std::chrono::milliseconds inTimeout, std::string& outWhy) {
    return Open(MonitorPorts{inPortName, inPortName, ""}, inTimeout, outWhy);
}

bool MidiMonitor::Open(const MonitorPorts& inPorts, std::chrono::milliseconds inTimeout, std::string& outWhy) {
    Close();
    try {
        auto listener = OpenMidiObject<RtMidiIn>(mClientName + " monitor", 1000u);
        auto player = OpenMidiObject<RtMidiOut>(mClientName + " player");
        const int out = WaitForOnlyPort(*listener, inPorts.output, inTimeout);
        if (out < 0) {
            outWhy = PortProblem(out, "monitor", inPorts.output);
            return false;
        }
        const int in = WaitForOnlyPort(*player, inPorts.input, inTimeout);
        if (in < 0) {
            outWhy = PortProblem(in, "player", inPorts.input);
            return false;
        }
        const std::string listened = listener->getPortName(static_cast<unsigned int>(out));
        const std::string played = player->getPortName(static_cast<unsigned int>(in));
        listener->ignoreTypes(false, false, false);
        listener->setCallback(&MidiMonitor::OnMessage, this);
        listener->openPort(static_cast<unsigned int>(out), "monitor");
        player->openPort(static_cast<unsigned int>(in), "player");
        std::unique_ptr<RtMidiIn> reader;
        std::string read;
        std::unique_ptr<SourceWatch> sources;
        outWhy.clear();
        if (inPorts.followSources) {
            reader = OpenMidiObject<RtMidiIn>(mClientName + " input reader", 1000u);
            reader->ignoreTypes(false, false, false);
            reader->setCallback(&MidiMonitor::OnInput, this);
            reader->openVirtualPort("input reader");
            sources = reader->getCurrentApi() == RtMidi::UNIX_JACK ? WatchJackSources(mClientName)
                                                                    : WatchAlsaSources(mClientName, played);
            if (!sources) {
                outWhy = "what other programs send into Tonekey cannot be shown";
                reader.reset();
            }
        } else if (!inPorts.inputSource.empty()) {
            reader = OpenMidiObject<RtMidiIn>(mClientName + " input reader", 1000u);
            int source = -1;
            for (unsigned int i = 0; i < reader->getPortCount(); ++i)
                if (reader->getPortName(i) == inPorts.inputSource) source = static_cast<int>(i);
            if (source < 0) {
                outWhy = "the input \"" + inPorts.inputSource + "\" is not there to be read";
                reader.reset();
            } else {
                reader->ignoreTypes(false, false, false);
                reader->setCallback(&MidiMonitor::OnInput, this);
                reader->openPort(static_cast<unsigned int>(source), "input reader");
                read = inPorts.inputSource;
            }
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mListener = std::move(listener);
        mPlayer = std::move(player);
        mInputReader = std::move(reader);
        mListenedPort = listened;
        mPlayedPort = played;
        mReadPort = read;
        mSources = std::move(sources);
        if (mSources) FollowSourcesLocked();
        return true;
    } catch (const RtMidiError& error) {
        outWhy = error.getMessage();
        return false;
    }
}

void MidiMonitor::Close() {
    std::unique_ptr<RtMidiIn> listener;
    std::unique_ptr<RtMidiOut> player;
    std::unique_ptr<RtMidiIn> reader;
    std::unique_ptr<SourceWatch> sources;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        listener = std::move(mListener);
        player = std::move(mPlayer);
        reader = std::move(mInputReader);
        sources = std::move(mSources);
    }
    if (reader) {
        reader->cancelCallback();
        reader->closePort();
    }
    if (listener) {
        listener->cancelCallback();
        listener->closePort();
    }
    if (player) player->closePort();
}

bool MidiMonitor::IsOpen() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mListener != nullptr;
}

void MidiMonitor::FollowInputSources() {
    std::lock_guard<std::mutex> lock(mMutex);
    FollowSourcesLocked();
}

void MidiMonitor::FollowSourcesLocked() {
    if (!mSources) return;
    const std::set<std::string> feeding = mSources->seq != nullptr ? AlsaSourcesLocked() : JackSourcesLocked();
    for (auto followed = mSources->followed.begin(); followed != mSources->followed.end();) {
        if (feeding.count(*followed) != 0) {
            ++followed;
            continue;
        }
        Follow(*followed, false);
        followed = mSources->followed.erase(followed);
    }
    for (const std::string& source : feeding)
        if (mSources->followed.count(source) == 0 && Follow(source, true)) mSources->followed.insert(source);
}

// The ports that now feed the plug-in's input, but the host's own.
std::set<std::string> MidiMonitor::JackSourcesLocked() const {
    std::set<std::string> feeding;
    jack_port_t* input = jack_port_by_name(mSources->client, mPlayedPort.c_str());
    if (input == nullptr) return feeding;
    const char** ports = jack_port_get_all_connections(mSources->client, input);
    for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i)
        if (!IsOwnPort(ports[i], mClientName)) feeding.insert(ports[i]);
    if (ports != nullptr) jack_free(ports);
    return feeding;
}

std::set<std::string> MidiMonitor::AlsaSourcesLocked() const {
    std::set<std::string> feeding;
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_query_subscribe_alloca(&query);
    snd_seq_query_subscribe_set_root(query, &mSources->tonekeyInput);
    snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_WRITE);
    snd_seq_query_subscribe_set_index(query, 0);
    while (snd_seq_query_port_subscribers(mSources->seq, query) >= 0) {
        const snd_seq_addr_t source = *snd_seq_query_subscribe_get_addr(query);
        if (!IsOwnAlsaClient(mSources->seq, source.client, mClientName)) feeding.insert(AlsaText(source));
        snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
    }
    return feeding;
}

// Connects a source to the reader, or lets go of it; true when done.
bool MidiMonitor::Follow(const std::string& inSource, bool inConnect) {
    if (mSources->seq == nullptr) {
        const char* reader = mSources->readerPort.c_str();
        if (!inConnect) return jack_disconnect(mSources->client, inSource.c_str(), reader) == 0;
        const int status = jack_connect(mSources->client, inSource.c_str(), reader);
        return status == 0 || status == EEXIST;
    }
    snd_seq_addr_t source{};
    if (!AlsaNumbers(inSource, source)) return false;
    snd_seq_port_subscribe_t* subscription = nullptr;
    snd_seq_port_subscribe_alloca(&subscription);
    snd_seq_port_subscribe_set_sender(subscription, &source);
    snd_seq_port_subscribe_set_dest(subscription, &mSources->readerAddress);
    if (!inConnect) return snd_seq_unsubscribe_port(mSources->seq, subscription) == 0;
    const int status = snd_seq_subscribe_port(mSources->seq, subscription);
    return status == 0 || status == -EBUSY;
}

bool MidiMonitor::PortsStillThere() const {
    std::lock_guard<std::mutex> lock(mMutex);
    try {
        if (mListener && !Lists(*mListener, mListenedPort)) return false;
        if (mPlayer && !Lists(*mPlayer, mPlayedPort)) return false;
        if (mInputReader && !mReadPort.empty() && !Lists(*mInputReader, mReadPort)) return false;
    } catch (const RtMidiError&) {
        return false;
    }
    return true;
}

void MidiMonitor::SetHandler(std::function<void(const MidiBytes&)> inHandler) {
    std::lock_guard<std::mutex> lock(mHandlerMutex);
    mHandler = std::move(inHandler);
}

bool MidiMonitor::Send(const MidiBytes& inBytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mPlayer) return false;
    try {
        mPlayer->sendMessage(&inBytes);
        return true;
    } catch (const RtMidiError&) {
        return false;
    }
}

void MidiMonitor::SetInputHandler(std::function<void(const MidiBytes&)> inHandler) {
    std::lock_guard<std::mutex> lock(mHandlerMutex);
    mInputHandler = std::move(inHandler);
}

void MidiMonitor::OnInput(double, std::vector<unsigned char>* inMessage, void* inSelf) {
    auto* self = static_cast<MidiMonitor*>(inSelf);
    std::lock_guard<std::mutex> lock(self->mHandlerMutex);
    if (self->mInputHandler && inMessage != nullptr) self->mInputHandler(*inMessage);
}

void MidiMonitor::OnMessage(double, std::vector<unsigned char>* inMessage, void* inSelf) {
    auto* self = static_cast<MidiMonitor*>(inSelf);
    std::lock_guard<std::mutex> lock(self->mHandlerMutex);
    if (self->mHandler && inMessage != nullptr) self->mHandler(*inMessage);
}
