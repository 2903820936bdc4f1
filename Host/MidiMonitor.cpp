#include "MidiMonitor.h"

#include "MidiPatchbay.h"

#include <rtmidi/RtMidi.h>

#include <cctype>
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

template <class MidiObject>
Found WaitForOnlyPort(MidiObject& inObject, const std::string& inPortName, std::chrono::milliseconds inTimeout,
                      std::string& outListed) {
    const auto deadline = std::chrono::steady_clock::now() + inTimeout;
    for (;;) {
        // Two of a name may be a plug-in that died and its successor, until
        // the MIDI server has let go of the first: wait for that too.
        const Found found = FindOnlyPort(inObject, inPortName, outListed);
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
        std::string listened;
        std::string played;
        Found found = WaitForOnlyPort(*listener, inPorts.output, inTimeout, listened);
        if (found != Found::One) {
            outWhy = PortProblem(found, "monitor", inPorts.output);
            return false;
        }
        found = WaitForOnlyPort(*player, inPorts.input, inTimeout, played);
        if (found != Found::One) {
            outWhy = PortProblem(found, "player", inPorts.input);
            return false;
        }
        auto patchbay = MidiPatchbay::Open(listener->getCurrentApi() == RtMidi::LINUX_ALSA, mClientName);
        if (!patchbay) {
            outWhy = "the MIDI system cannot be asked to connect the monitor";
            return false;
        }
        listener->ignoreTypes(false, false, false);
        listener->setCallback(&MidiMonitor::OnMessage, this);
        listener->openVirtualPort("monitor");
        player->openVirtualPort("player");
        if (!patchbay->Link(patchbay->Address(listened), patchbay->OwnPort(mClientName + " monitor", "monitor", true),
                            true)) {
            outWhy = "the monitor could not be connected to \"" + listened + "\"";
            return false;
        }
        if (!patchbay->Link(patchbay->OwnPort(mClientName + " player", "player", false), patchbay->Address(played),
                            true)) {
            outWhy = "the player could not be connected to \"" + played + "\"";
            return false;
        }
        std::unique_ptr<RtMidiIn> reader;
        std::string readerPort;
        if (inPorts.followSources || !inPorts.inputSource.empty()) {
            reader = OpenMidiObject<RtMidiIn>(mClientName + " input reader", 1000u);
            reader->ignoreTypes(false, false, false);
            reader->setCallback(&MidiMonitor::OnInput, this);
            reader->openVirtualPort("input reader");
            readerPort = patchbay->OwnPort(mClientName + " input reader", "input reader", true);
        }
        std::string read;
        std::string tonekeyInput;
        outWhy.clear();
        if (inPorts.followSources) {
            tonekeyInput = patchbay->Address(played);
            if (readerPort.empty() || tonekeyInput.empty()) {
                outWhy = "what other programs send into Tonekey cannot be shown";
                reader.reset();
            }
        } else if (!inPorts.inputSource.empty()) {
            if (!Lists(*reader, inPorts.inputSource) ||
                !patchbay->Link(patchbay->Address(inPorts.inputSource), readerPort, true)) {
                outWhy = "the input \"" + inPorts.inputSource + "\" is not there to be read";
                reader.reset();
            } else {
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
        mPatchbay = std::move(patchbay);
        mReaderPort = mInputReader ? readerPort : "";
        mTonekeyInput = mInputReader ? tonekeyInput : "";
        mFollowed.clear();
        FollowSourcesLocked();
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
    std::unique_ptr<MidiPatchbay> patchbay;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        listener = std::move(mListener);
        player = std::move(mPlayer);
        reader = std::move(mInputReader);
        patchbay = std::move(mPatchbay);
        mTonekeyInput.clear();
        mFollowed.clear();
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

// Our reader takes the connections the plug-in's input has, but the host's own.
void MidiMonitor::FollowSourcesLocked() {
    if (!mPatchbay || mTonekeyInput.empty()) return;
    const std::set<std::string> feeding = mPatchbay->SourcesOf(mTonekeyInput, mClientName);
    for (auto followed = mFollowed.begin(); followed != mFollowed.end();) {
        if (feeding.count(*followed) != 0) {
            ++followed;
            continue;
        }
        mPatchbay->Link(*followed, mReaderPort, false);
        followed = mFollowed.erase(followed);
    }
    for (const std::string& source : feeding)
        if (mFollowed.count(source) == 0 && mPatchbay->Link(source, mReaderPort, true)) mFollowed.insert(source);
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
