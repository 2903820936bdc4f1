#include "MidiMonitor.h"

#include "MidiPatchbay.h"
#include "MidiSystem.h"

#include <rtmidi/RtMidi.h>

#include <sstream>
#include <thread>

namespace {

// The same choice of MIDI system the plug-in makes, so both meet in it.
template <class MidiObject, class... Args>
std::unique_ptr<MidiObject> OpenMidiObject(Args... inArgs) {
    return MidiSystem::Create<MidiObject>({}, inArgs...);
}

enum class Found { One, None, Several };

// The one port called `inPortName`, as listed. The library reads the list
// again for each place, so a port that comes or goes meanwhile can show
// twice: a port counts once by its listed name, which is unique (JACK's
// full name; on ALSA with its numbers).
template <class MidiObject>
Found FindOnlyPort(MidiObject& inObject, const std::string& inPortName, std::string& outListed) {
    std::set<std::string> found;
    for (unsigned int i = 0; i < inObject.getPortCount(); ++i) {
        const std::string listed = inObject.getPortName(i);
        if (IsPortNamed(listed, inPortName)) found.insert(listed);
    }
    if (found.size() != 1) return found.empty() ? Found::None : Found::Several;
    outListed = *found.begin();
    return Found::One;
}

// `inLook` finds the port once.
template <class Look>
Found WaitForOnlyPort(Look inLook, std::chrono::milliseconds inTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + inTimeout;
    for (;;) {
        // Two of a name may be a plug-in that died and its successor, until
        // the MIDI server has let go of the first: wait for that too.
        const Found found = inLook();
        if (found == Found::One || std::chrono::steady_clock::now() > deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

template <class MidiObject>
bool Lists(MidiObject& inObject, const std::string& inPortName) {
    for (unsigned int i = 0; i < inObject.getPortCount(); ++i)
        if (inObject.getPortName(i) == inPortName) return true;
    return false;
}

std::string PortProblem(Found inFound, const std::string& inWhat, const std::string& inPortName) {
    if (inFound == Found::Several)
        return "two ports are called \"" + inPortName + "\"; the " + inWhat +
               " is not connected, since one of them is not this host's plug-in";
    return "no port called \"" + inPortName + "\" appeared for the " + inWhat;
}

}  // namespace

bool IsPortNamed(const std::string& inListedName, const std::string& inPortName) {
    return MidiSystem::IsPortNamed(inListedName, inPortName);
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

bool MonitorPorts::operator==(const MonitorPorts& inOther) const {
    return output == inOther.output && input == inOther.input && inputSource == inOther.inputSource &&
           followSources == inOther.followSources;
}

MonitorPorts PluginPorts(const std::string& inVirtualPortName, bool inUsesVirtualPorts,
                         const std::string& inChosenInput) {
    if (inUsesVirtualPorts) return {inVirtualPortName, inVirtualPortName, "", true};
    // The plug-in opens physical ports under the MIDI library's default names.
    return {"RtMidi Output", "RtMidi Input", inChosenInput};
}

MidiMonitor::MidiMonitor(std::string inClientName) : mClientName(std::move(inClientName)) {}

// The monitor's own clients live as long as it does: a reopen only moves
// connections. Closing a JACK client stops its threads from under it, and a
// client made and closed at every reopen would leave the monitor deaf for as
// long as making one takes.
struct MidiMonitor::Clients {
    std::unique_ptr<RtMidiIn> listener;
    std::unique_ptr<RtMidiOut> player;
    std::unique_ptr<RtMidiIn> reader;
    std::unique_ptr<MidiPatchbay> patchbay;
    // Our ports, as the patchbay names them.
    std::string listenerPort;
    std::string playerPort;
    std::string readerPort;
    ~Clients() {
        if (patchbay && patchbay->Gone()) {
            // libjack has freed what a client of a lost server holds:
            // closing would touch it. They are kept, never to be used again.
            static auto* const sKept = new std::vector<void*>();
            sKept->insert(sKept->end(), {listener.release(), player.release(), reader.release(), patchbay.release()});
            return;
        }
        // The callbacks stay set (the library clears one without waiting for
        // its delivering thread); closing the client ends the deliveries
        // before the monitor and its handlers go.
        for (RtMidiIn* in : {reader.get(), listener.get()})
            if (in != nullptr) in->closePort();
        if (player) player->closePort();
    }
};

MidiMonitor::~MidiMonitor() {
    Close();
    std::shared_ptr<Clients> clients;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::lock_guard<std::mutex> sendLock(mSendMutex);
        clients = std::move(mClients);
    }
    clients.reset();
}

namespace {
// Said by an open that a close overtook: only a Close on another thread
// while the open connected can cause it.
const char* const kOvertaken = "the monitor was closed while it connected";
}  // namespace

// Made on the first open, and again when the MIDI server went and came back;
// with no lock held, since making a client waits for the MIDI server and
// each of our ports waits to be listed.
std::shared_ptr<MidiMonitor::Clients> MidiMonitor::MakeClients(std::string& outWhy) {
    auto clients = std::make_shared<Clients>();
    clients->listener = OpenMidiObject<RtMidiIn>(mClientName + " monitor", 1000u);
    clients->player = OpenMidiObject<RtMidiOut>(mClientName + " player");
    clients->reader = OpenMidiObject<RtMidiIn>(mClientName + " input reader", 1000u);
    clients->patchbay = MidiPatchbay::Open(clients->listener->getCurrentApi() == RtMidi::LINUX_ALSA, mClientName);
    if (!clients->patchbay) {
        outWhy = "the MIDI system cannot be asked to connect the monitor";
        return nullptr;
    }
    clients->listener->ignoreTypes(false, false, false);
    clients->listener->setCallback(&MidiMonitor::OnMessage, this);
    clients->listener->openVirtualPort("monitor");
    clients->reader->ignoreTypes(false, false, false);
    clients->reader->setCallback(&MidiMonitor::OnInput, this);
    clients->reader->openVirtualPort("input reader");
    clients->player->openVirtualPort("player");
    clients->listenerPort = clients->patchbay->OwnPort(mClientName + " monitor", "monitor", true);
    clients->playerPort = clients->patchbay->OwnPort(mClientName + " player", "player", false);
    clients->readerPort = clients->patchbay->OwnPort(mClientName + " input reader", "input reader", true);
    if (clients->listenerPort.empty() || clients->playerPort.empty() || clients->readerPort.empty()) {
        outWhy = "the monitor's own ports cannot be told apart from another program's";
        return nullptr;
    }
    return clients;
}

bool MidiMonitor::Open(const std::string& inPortName, std::chrono::milliseconds inTimeout, std::string& outWhy) {
    return Open(MonitorPorts{inPortName, inPortName, ""}, inTimeout, outWhy);
}

bool MidiMonitor::Open(const MonitorPorts& inPorts, std::chrono::milliseconds inTimeout, std::string& outWhy) {
    // Asked again for what it already reads (the plug-in reporting ports the
    // monitor found gone and reconnected to), it keeps its connections.
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mOpen && inPorts == mRequested && ConnectedLocked()) {
            outWhy = mOpenedWhy;
            return true;
        }
    }
    Close();
    // Whatever clients this open leaves unused go once every lock is let go:
    // closing a client is a round trip to the MIDI server.
    std::shared_ptr<Clients> unused;
    try {
        uint64_t mine = 0;
        std::shared_ptr<Clients> clients;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mine = ++mGeneration;
            if (LiveLocked()) clients = mClients;
        }
        if (!clients) {
            std::shared_ptr<Clients> made = MakeClients(outWhy);
            if (!made) return false;
            std::lock_guard<std::mutex> lock(mMutex);
            if (mine != mGeneration) {
                unused = std::move(made);
                outWhy = kOvertaken;
                return false;
            }
            std::lock_guard<std::mutex> sendLock(mSendMutex);
            unused = std::move(mClients);
            mClients = made;
            clients = std::move(made);
        }
        std::string listened;
        std::string played;
        // Each look lists under the lock that guards that client (the
        // library's objects are not shared between threads unguarded) and
        // waits without it.
        const auto look = [this, &clients](bool inSender, const std::string& inName, std::string& outListed) {
            return [this, &clients, inSender, &inName, &outListed] {
                if (clients->patchbay->Gone()) return Found::None;
                if (inSender) {
                    std::lock_guard<std::mutex> lock(mMutex);
                    return FindOnlyPort(*clients->listener, inName, outListed);
                }
                std::lock_guard<std::mutex> lock(mSendMutex);
                return FindOnlyPort(*clients->player, inName, outListed);
            };
        };
        Found found = WaitForOnlyPort(look(true, inPorts.output, listened), inTimeout);
        if (found != Found::One) {
            outWhy = PortProblem(found, "monitor", inPorts.output);
            return false;
        }
        found = WaitForOnlyPort(look(false, inPorts.input, played), inTimeout);
        if (found != Found::One) {
            outWhy = PortProblem(found, "player", inPorts.input);
            return false;
        }
        std::vector<Link> links;
        std::string why;
        std::string readPort;
        std::string tonekeyInput;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mine != mGeneration) {
                outWhy = kOvertaken;
                return false;
            }
            if (clients->patchbay->Gone()) {
                outWhy = "the MIDI server went away";
                return false;
            }
            const MidiPatchbay& patchbay = *clients->patchbay;
            const std::vector<Link> wanted = {{patchbay.Address(listened), clients->listenerPort},
                                              {clients->playerPort, patchbay.Address(played)}};
            for (const Link& link : wanted) {
                if (!patchbay.Link(link.first, link.second, true)) {
                    UnlinkLocked(*clients, wanted);
                    outWhy = "the monitor could not be connected to \"" + (&link == &wanted[0] ? listened : played) + "\"";
                    return false;
                }
            }
            links = wanted;
            if (inPorts.followSources) {
                tonekeyInput = patchbay.Address(played);
                if (tonekeyInput.empty()) why = "what other programs send into Tonekey cannot be shown";
            } else if (!inPorts.inputSource.empty()) {
                const Link source = {patchbay.Address(inPorts.inputSource), clients->readerPort};
                if (!Lists(*clients->reader, inPorts.inputSource) || !patchbay.Link(source.first, source.second, true)) {
                    why = "the input \"" + inPorts.inputSource + "\" is not there to be read";
                } else {
                    readPort = inPorts.inputSource;
                    links.push_back(source);
                }
            }
        }
        // Open means heard: JACK carries a new connection from its next cycle.
        if (!AwaitLinks(*clients, links, mine)) {
            outWhy = kOvertaken;
            return false;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (mine != mGeneration) {
            UnlinkLocked(*clients, links);
            outWhy = kOvertaken;
            return false;
        }
        outWhy = why;
        mListenedPort = listened;
        mPlayedPort = played;
        mReadPort = readPort;
        mTonekeyInput = tonekeyInput;
        mLinks = links;
        mRequested = inPorts;
        mOpenedWhy = why;
        mOpen = true;
        {
            std::lock_guard<std::mutex> sendLock(mSendMutex);
            mSendOpen = true;
        }
        {
            std::lock_guard<std::mutex> handlerLock(mHandlerMutex);
            mDelivering = true;
        }
        FollowSourcesLocked();
        return true;
    } catch (const RtMidiError& error) {
        outWhy = error.getMessage();
        return false;
    }
}

void MidiMonitor::UnlinkLocked(const Clients& inClients, const std::vector<Link>& inLinks) const {
    if (inClients.patchbay->Gone()) return;
    for (const Link& link : inLinks) inClients.patchbay->Link(link.first, link.second, false);
}

void MidiMonitor::Close() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mGeneration;
    if (LiveLocked()) {
        UnlinkLocked(*mClients, mLinks);
        for (const std::string& source : mFollowed) mClients->patchbay->Link(source, mClients->readerPort, false);
    }
    mLinks.clear();
    mFollowed.clear();
    mTonekeyInput.clear();
    mReadPort.clear();
    mOpen = false;
    {
        std::lock_guard<std::mutex> sendLock(mSendMutex);
        mSendOpen = false;
    }
    // What is still on its way through a connection just undone is not
    // handed on: once closed, the handlers are not called.
    std::lock_guard<std::mutex> handlerLock(mHandlerMutex);
    mDelivering = false;
}

// Clients of a MIDI server that went are never touched again.
bool MidiMonitor::LiveLocked() const { return mClients && !mClients->patchbay->Gone(); }

bool MidiMonitor::IsOpen() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpen;
}

void MidiMonitor::FollowInputSources() {
    std::lock_guard<std::mutex> lock(mMutex);
    FollowSourcesLocked();
}

// Our reader takes the connections the plug-in's input has, but the host's own.
void MidiMonitor::FollowSourcesLocked() {
    if (!LiveLocked() || mTonekeyInput.empty()) return;
    const MidiPatchbay& patchbay = *mClients->patchbay;
    const std::string& reader = mClients->readerPort;
    const std::set<std::string> feeding = patchbay.SourcesOf(mTonekeyInput, mClientName);
    for (auto followed = mFollowed.begin(); followed != mFollowed.end();) {
        if (feeding.count(*followed) != 0) {
            ++followed;
            continue;
        }
        patchbay.Link(*followed, reader, false);
        followed = mFollowed.erase(followed);
    }
    for (const std::string& source : feeding)
        if (mFollowed.count(source) == 0 && patchbay.Link(source, reader, true)) mFollowed.insert(source);
}

bool MidiMonitor::PortsStillThere() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return ConnectedLocked();
}

// Each port still listed and each connection still made: a port that left
// and came back between two looks is listed again, but the connection to it
// went with it.
bool MidiMonitor::ConnectedLocked() const {
    if (!mOpen || !LiveLocked()) return false;
    try {
        if (!Lists(*mClients->listener, mListenedPort)) return false;
        {
            std::lock_guard<std::mutex> sendLock(mSendMutex);
            if (!Lists(*mClients->player, mPlayedPort)) return false;
        }
        if (!mReadPort.empty() && !Lists(*mClients->reader, mReadPort)) return false;
    } catch (const RtMidiError&) {
        return false;
    }
    for (const Link& link : mLinks)
        if (!mClients->patchbay->Linked(link.first, link.second)) return false;
    return true;
}

// Each look holds the lock for its own calls only; a close meanwhile ends
// the wait, and the connections this open made are undone.
bool MidiMonitor::AwaitLinks(const Clients& inClients, const std::vector<Link>& inLinks, uint64_t inGeneration) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (inGeneration != mGeneration) {
                UnlinkLocked(inClients, inLinks);
                return false;
            }
            bool all = true;
            for (const Link& link : inLinks)
                if (!inClients.patchbay->Linked(link.first, link.second)) all = false;
            if (all || std::chrono::steady_clock::now() >= deadline) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void MidiMonitor::SetHandler(std::function<void(const MidiBytes&)> inHandler) {
    std::lock_guard<std::mutex> lock(mHandlerMutex);
    mHandler = std::move(inHandler);
}

// Under mSendMutex alone: mClients is replaced only while it is held too.
bool MidiMonitor::Send(const MidiBytes& inBytes) {
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (!mSendOpen || !mClients || mClients->patchbay->Gone()) return false;
    try {
        mClients->player->sendMessage(&inBytes);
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
    if (self->mDelivering && self->mInputHandler && inMessage != nullptr) self->mInputHandler(*inMessage);
}

void MidiMonitor::OnMessage(double, std::vector<unsigned char>* inMessage, void* inSelf) {
    auto* self = static_cast<MidiMonitor*>(inSelf);
    std::lock_guard<std::mutex> lock(self->mHandlerMutex);
    if (self->mDelivering && self->mHandler && inMessage != nullptr) self->mHandler(*inMessage);
}
