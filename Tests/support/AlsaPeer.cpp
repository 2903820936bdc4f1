/*
 * Implements the ALSA peer on RtMidi. Two lister objects that never open a port answer port lists.
 * ListenTo and SendTo each make a fresh RtMidi object, poll that object's own port list until a
 * name matches with the trailing numbers ignored, and open the matching index. Arrivals pass
 * through the static OnMessage callback into mRecord. The output object is swapped under
 * mSendMutex, so a Send on another thread never reaches an object being replaced; the old object
 * is destroyed only after the lock is left.
 */
#include "AlsaPeer.h"

#include <rtmidi/RtMidi.h>

#include <fcntl.h>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

// Matches a space, then digits, a colon and digits at the very end, so "Keyloom MIDI 130:0" loses
// " 130:0" and a name without numbers is unchanged.
const std::regex kAlsaAddress(" [0-9]+:[0-9]+$");

template <class MidiObject>
std::vector<std::string> ListPorts(MidiObject& inObject) {
    std::vector<std::string> names;
    const unsigned int count = inObject.getPortCount();
    for (unsigned int i = 0; i < count; ++i) names.push_back(inObject.getPortName(i));
    return names;
}

// Index of the port whose name matches, or -1.
int IndexOf(const std::vector<std::string>& inNames, const std::string& inName) {
    // Both sides are stripped, so a wanted name given with or without numbers matches a listed
    // port carrying any numbers; the first match wins.
    const std::string wanted = WithoutAlsaAddress(inName);
    for (size_t i = 0; i < inNames.size(); ++i)
        if (WithoutAlsaAddress(inNames[i]) == wanted) return static_cast<int>(i);
    return -1;
}

// Waits until a port of that name is listed; its index at that moment, or -1.
template <class MidiObject>
int AwaitPort(MidiObject& inObject, const std::string& inName, std::chrono::milliseconds inTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + inTimeout;
    for (;;) {
        const int index = IndexOf(ListPorts(inObject), inName);
        // The list is read at least once even when the timeout is zero; the deadline is checked
        // only after a read that found nothing.
        if (index >= 0 || std::chrono::steady_clock::now() > deadline) return index;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool AlsaSequencerOpens() {
    // What the ALSA library does first when it opens a sequencer client.
    static const bool sOpens = [] {
        const int fd = open("/dev/snd/seq", O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        close(fd);
        return true;
    }();
    return sOpens;
}

std::string WithoutAlsaAddress(const std::string& inName) { return std::regex_replace(inName, kAlsaAddress, ""); }

bool HasAlsaAddress(const std::string& inName) { return std::regex_search(inName, kAlsaAddress); }

AlsaPeer::AlsaPeer(const std::string& inClientName)
    : mClientName(inClientName),
      mLister(std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, inClientName + " lister")),
      mDestinationLister(std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, inClientName + " lister")) {}

AlsaPeer::~AlsaPeer() {
    mIn.reset();  // joins RtMidi's input thread: no callback after this
    // Waits for a Send in progress to finish before its output object is destroyed.
    std::lock_guard<std::mutex> lock(mSendMutex);
    mOut.reset();
}

std::vector<std::string> AlsaPeer::Sources() const { return ListPorts(*mLister); }
std::vector<std::string> AlsaPeer::Destinations() const { return ListPorts(*mDestinationLister); }

std::string AlsaPeer::FindSource(const std::string& inName) const {
    const std::vector<std::string> names = Sources();
    const int index = IndexOf(names, inName);
    // Hands back the listed name with its numbers, as RtMidi needs it.
    return index < 0 ? std::string() : names[static_cast<size_t>(index)];
}

std::string AlsaPeer::FindDestination(const std::string& inName) const {
    const std::vector<std::string> names = Destinations();
    const int index = IndexOf(names, inName);
    return index < 0 ? std::string() : names[static_cast<size_t>(index)];
}

std::unique_ptr<RtMidiIn> AlsaPeer::NewInput() {
    auto input = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, mClientName);
    // Passing false for all three lets system exclusive, timing and active sensing messages
    // through to the record.
    input->ignoreTypes(false, false, false);
    input->setCallback(&AlsaPeer::OnMessage, this);
    return input;
}

std::unique_ptr<RtMidiOut> AlsaPeer::NewOutput() const {
    return std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, mClientName);
}

bool AlsaPeer::ListenTo(const std::string& inSource, std::chrono::milliseconds inTimeout) {
    // The old input is closed before the new one is made, so its callback can no longer add to the
    // record; if no source appears in time, the peer listens to nothing.
    mIn.reset();
    std::unique_ptr<RtMidiIn> input = NewInput();
    // The index is looked up on the object that opens it, so it refers to that object's own port
    // list.
    const int index = AwaitPort(*input, inSource, inTimeout);
    // On failure mOut is left untouched, and the earlier destination stays in use.
    if (index < 0) return false;
    input->openPort(static_cast<unsigned int>(index), "listen");
    mIn = std::move(input);
    return true;
}

bool AlsaPeer::SendTo(const std::string& inDestination, std::chrono::milliseconds inTimeout) {
    std::unique_ptr<RtMidiOut> output = NewOutput();
    const int index = AwaitPort(*output, inDestination, inTimeout);
    if (index < 0) return false;
    output->openPort(static_cast<unsigned int>(index), "send");
    std::unique_ptr<RtMidiOut> replaced;  // closed after the lock is left
    std::lock_guard<std::mutex> lock(mSendMutex);
    replaced = std::move(mOut);
    mOut = std::move(output);
    return true;
}

void AlsaPeer::OfferDestination(const std::string& inPortName) {
    mIn.reset();
    std::unique_ptr<RtMidiIn> input = NewInput();
    input->openVirtualPort(inPortName);
    mIn = std::move(input);
}

void AlsaPeer::OfferSource(const std::string& inPortName) {
    std::unique_ptr<RtMidiOut> output = NewOutput();
    output->openVirtualPort(inPortName);
    std::unique_ptr<RtMidiOut> replaced;  // closed after the lock is left
    std::lock_guard<std::mutex> lock(mSendMutex);
    replaced = std::move(mOut);
    mOut = std::move(output);
}

void AlsaPeer::Send(const MidiBytes& inMessage) {
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mOut) mOut->sendMessage(&inMessage);
}

// Empty messages are ignored; inSelf is the peer that NewInput registered.
void AlsaPeer::OnMessage(double, std::vector<unsigned char>* inMessage, void* inSelf) {
    if (inMessage == nullptr || inMessage->empty()) return;
    static_cast<AlsaPeer*>(inSelf)->mRecord.Add(*inMessage);
}
