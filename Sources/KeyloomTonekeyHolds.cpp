// A minimum hold: a key's release leaves no earlier than its minHoldMs after
// the press. DAWs drop a note off that follows its note on within a few
// milliseconds, and a macro can send a press and its release together. The
// release waits in heldReleases and the fade tick sends it when due; nothing
// sleeps on the host thread.
#include "KeyloomTonekey.h"

namespace {

// A little beyond the hold: the MIDI server delivers in cycles, and the press
// may have gone out at the end of one while its release goes at the start of
// another; measured where it arrives, the hold must still be whole.
constexpr auto kHoldMargin = std::chrono::milliseconds(3);

std::chrono::steady_clock::time_point ReleaseDue(std::chrono::steady_clock::time_point inPressed, int inHoldMs) {
    return inPressed + std::chrono::milliseconds(inHoldMs) + kHoldMargin;
}

}  // namespace

void KeyloomTonekey::NotePressTime(const std::string& inContext, const ButtonSettings& inSettings) {
    if (inSettings.minHoldMs > 0) pressTimes[inContext] = std::chrono::steady_clock::now();
}

void KeyloomTonekey::ReleaseOrHold(const std::string& inContext, const ButtonSettings& inSettings,
                                   std::vector<MidiMessage3> inMessages, bool inShowsValue) {
    const auto pressed = pressTimes.find(inContext);
    const auto due = pressed == pressTimes.end()
                         ? std::chrono::steady_clock::time_point{}
                         : ReleaseDue(pressed->second, inSettings.minHoldMs);
    if (inSettings.minHoldMs > 0 && std::chrono::steady_clock::now() < due) {
        heldReleases[inContext] = HeldRelease{std::move(inMessages), due, inShowsValue && inSettings.showValue};
        WakeFadeTick();
        return;
    }
    for (const MidiMessage3& message : inMessages) {
        const bool sent = ComposeAndSend({message[0], message[1], message[2]});
        if (sent && inShowsValue) ShowSentValue(inContext, inSettings, message[2]);
    }
}

bool KeyloomTonekey::HoldSoundingNote(const std::string& inContext, const ButtonSettings& inSettings) {
    const auto sounding = soundingNotes.find(inContext);
    const auto pressed = pressTimes.find(inContext);
    if (inSettings.minHoldMs <= 0 || sounding == soundingNotes.end() || pressed == pressTimes.end()) return false;
    const auto due = ReleaseDue(pressed->second, inSettings.minHoldMs);
    if (std::chrono::steady_clock::now() >= due) return false;
    heldReleases[inContext] = HeldRelease{NoteOffs(sounding->second.statusByte, sounding->second.notes), due, false};
    soundingNotes.erase(sounding);
    WakeFadeTick();
    return true;
}

void KeyloomTonekey::SendHeldRelease(const std::string& inContext) {
    const auto held = heldReleases.find(inContext);
    if (held == heldReleases.end()) return;
    const HeldRelease release = std::move(held->second);
    heldReleases.erase(held);
    for (const MidiMessage3& message : release.messages) {
        const bool sent = ComposeAndSend({message[0], message[1], message[2]});
        if (sent && release.showsValue) ShowValue(inContext, message[2]);
    }
}

void KeyloomTonekey::SendAllHeldReleases(bool inPortStillThere) {
    // With the port gone there is nothing to send them through.
    if (!inPortStillThere) heldReleases.clear();
    while (!heldReleases.empty()) SendHeldRelease(heldReleases.begin()->first);
}

void KeyloomTonekey::SendDueReleases() {
    std::lock_guard<std::mutex> lock(keysMutex);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> due;
    for (const auto& held : heldReleases)
        if (held.second.due <= now) due.push_back(held.first);
    for (const std::string& context : due) SendHeldRelease(context);
}
