// Key presses to MIDI: every action's bytes on key down and key up, and the
// one routine through which every MIDI message leaves the process.
#include "KeyloomTonekey.h"

#include "Common/KLDConnectionManager.h"
#include "JsonNumbers.h"

#include <rtmidi/RtMidi.h>

#include <thread>

using nlohmann::json;

namespace {
const char* const kKeyDownPrefix = "void Tonekey::KeyDownForAction(): ";
const char* const kKeyUpPrefix = "void Tonekey::KeyUpForAction(): ";
constexpr auto kLibraryRoomWait = std::chrono::milliseconds(200);
constexpr auto kLibraryRoomLook = std::chrono::microseconds(250);
}  // namespace

bool KeyloomTonekey::ComposeAndSend(std::initializer_list<int> inBytes) {
    std::vector<unsigned char> message;
    for (int byte : inBytes) message.push_back(static_cast<unsigned char>(byte & 0xFF));
    // Announced before the lock is taken, so that the fade tick lets it go first.
    keySendsWaiting.fetch_add(1);
    std::unique_lock<std::mutex> lock(midiSendMutex);
    keySendsWaiting.fetch_sub(1);
    return SendMidiMessage(message, lock);
}

bool KeyloomTonekey::OutputReady() const {
    return midiOut && outputPortOpen && midiOutEpoch == MidiServerEpoch();
}

bool KeyloomTonekey::LibraryRoomNow(size_t inBytes) {
    const std::optional<MidiCycle> cycle = CurrentMidiCycle();
    return libraryRoom.HasRoom(inBytes, cycle ? std::optional<uint32_t>(cycle->startFrame) : std::nullopt);
}

bool KeyloomTonekey::AwaitLibraryRoom(size_t inBytes, std::unique_lock<std::mutex>& ioSendLock) {
    if (!MidiOutputBuffered()) return true;
    bool room = LibraryRoomNow(inBytes);
    if (!room && !outputStalled) {
        // Several cycles of the slowest usual period: a server that runs
        // empties the buffer within that.
        const auto giveUpAt = std::chrono::steady_clock::now() + kLibraryRoomWait;
        while (!room && std::chrono::steady_clock::now() < giveUpAt) {
            // The send keeps its turn: the fade tick lets waiting sends go first.
            keySendsWaiting.fetch_add(1);
            ioSendLock.unlock();
            std::this_thread::sleep_for(kLibraryRoomLook);
            ioSendLock.lock();
            keySendsWaiting.fetch_sub(1);
            // The port may have been switched or lost meanwhile.
            if (!OutputReady()) return false;
            room = LibraryRoomNow(inBytes);
        }
        if (!room) {
            outputStalled = true;
            Log("MIDI output is not taking messages - dropping them until it does");
        }
    }
    if (room && outputStalled) {
        outputStalled = false;
        Log("MIDI output takes messages again - " + std::to_string(droppedWhileStalled) + " dropped meanwhile");
        droppedWhileStalled = 0;
    }
    if (!room) ++droppedWhileStalled;
    return room;
}

bool KeyloomTonekey::SendMidiMessage(const std::vector<unsigned char>& inMessage,
                                     std::unique_lock<std::mutex>& ioSendLock,
                                     std::chrono::steady_clock::duration* outLibraryTime) {
    std::string line = "void Tonekey::SendMidiMessage()";
    if (IsDebug()) {
        line += ": sending MIDI message with ";
        for (size_t i = 0; i < inMessage.size(); ++i)
            line += "byte " + std::to_string(i + 1) + ": " + std::to_string(inMessage[i]) + " ";
    }
    Log(line);
    // Without an open port (before the global settings, a missing device,
    // ports being set up, a lost server) the message goes nowhere at once.
    if (!OutputReady()) return false;
    // Only the fade tick asks for the time; key presses read no clock.
    const auto start = outLibraryTime ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (!AwaitLibraryRoom(inMessage.size(), ioSendLock)) return false;
    midiOut->sendMessage(&inMessage);
    libraryRoom.Took(inMessage.size());
    ++messagesThisCycle;
    if (outLibraryTime) *outLibraryTime = std::chrono::steady_clock::now() - start;
    return true;
}

KeyloomTonekey::FadeSet* KeyloomTonekey::FindFadeSet(const std::string& inContext) {
    auto fade = storedFadeSets.find(inContext);
    return fade == storedFadeSets.end() ? nullptr : &fade->second;
}

void KeyloomTonekey::KeyDownForAction(const std::string& inAction, const std::string& inContext,
                                      const json& inPayload, const std::string& inDeviceID) {
    Log("void Tonekey::KeyDownForAction()");
    if (IsDebug()) Log(std::string(kKeyDownPrefix) + "dumping the JSON payload: " + inPayload.dump());
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(keysMutex);
        known = storedButtonSettings.count(inContext) != 0;
    }
    if (!known) {
        if (IsDebug()) Log(std::string(kKeyDownPrefix) + "No storedButtonSettings - something went wrong");
        StoreButtonSettings(inAction, inContext, inPayload, inDeviceID);
    }
    try {
        std::lock_guard<std::mutex> lock(keysMutex);
        auto settings = storedButtonSettings.find(inContext);
        if (settings != storedButtonSettings.end()) KeyDownForActionLocked(inAction, inContext, inPayload, settings->second);
    } catch (const std::exception& error) {
        Log(std::string(kKeyDownPrefix) + "Something's gone wrong - an unknown error has occurred as below");
        Log(error.what());
    }
}

bool KeyloomTonekey::ReadToggleSelector(const std::string& inAction, const json& inPayload, int& outSelector) {
    const bool hasState = inPayload.contains("state");
    const bool hasDesired = inPayload.contains("userDesiredState");
    if (IsDebug()) {
        if (hasState) Log(std::string(kKeyDownPrefix) + "we have a state of " +
                          std::to_string(JsonNumberToInt(inPayload["state"])));
        if (hasDesired) Log(std::string(kKeyDownPrefix) + "we have a userDesiredState of " +
                            std::to_string(JsonNumberToInt(inPayload["userDesiredState"])));
    }
    if (!hasState) {
        Log(std::string(kKeyDownPrefix) + (inAction == SEND_NOTE_ON_TOGGLE
                                               ? "something went wrong - should have a state, and we don't have"
                                               : "Something's gone wrong - should have a state, and we don't have"));
        return false;
    }
    outSelector = JsonNumberToInt(hasDesired ? inPayload["userDesiredState"] : inPayload["state"]);
    return true;
}

void KeyloomTonekey::PressFadeToggle(FadeSet* ioFade, int inSelector) {
    if (ioFade == nullptr) return;
    if (ioFade->fadeRunning) {
        ioFade->FadeButtonPressed();  // pauses
        return;
    }
    ioFade->fadeDirection = inSelector == 0 ? 1 : 0;
    ioFade->fadeRunning = true;
    WakeFadeTick();
}

void KeyloomTonekey::KeyDownForActionLocked(const std::string& inAction, const std::string& inContext,
                                            const json& inPayload, ButtonSettings& ioSettings) {
    static const std::string* const kKnownActions[] = {&SEND_NOTE_ON, &SEND_NOTE_ON_TOGGLE, &SEND_CC,
                                                       &SEND_CC_TOGGLE, &SEND_PROGRAM_CHANGE, &SEND_MMC};
    bool recognised = false;
    for (const std::string* known : kKnownActions) recognised = recognised || inAction == *known;
    if (!recognised) {
        Log(std::string(kKeyDownPrefix) +
            "Something's gone wrong - no inAction sent, which shouldn't be possible");
        return;
    }
    if (IsDebug()) Log(std::string(kKeyDownPrefix) + "inAction " + inAction + " for inContext " + inContext);

    const ButtonSettings& s = ioSettings;
    if (inAction == SEND_NOTE_ON) {
        // A release still held back goes before the press that follows it.
        SendHeldRelease(inContext);
        const bool sounding = SendNoteOns(s);
        NotePressTime(inContext, s);
        if (s.NoteOff() == NoteOffMode::OnRelease) RecordNoteOn(inContext, s, false, sounding);
        if (s.NoteOff() == NoteOffMode::None) {
            if (IsDebug()) Log("void Tonekey::SendNoteOn(noteOffMode = 0): no note off message");
        } else if (s.NoteOff() == NoteOffMode::AtOnce) {
            if (IsDebug()) Log("void Tonekey::SendNoteOn(noteOffMode = 1): send note off immediately");
            ReleaseOrHold(inContext, s, NoteOffs(s.statusByte, NotesOf(s)), false);
        } else if (s.NoteOff() == NoteOffMode::OnRelease) {
            if (IsDebug()) Log("void Tonekey::SendNoteOn(noteOffMode = 2): send note off on KeyUp");
        }
    } else if (inAction == SEND_NOTE_ON_TOGGLE) {
        int selector = 0;
        if (!ReadToggleSelector(inAction, inPayload, selector)) return;
        if (selector == 0) {
            // A key shown off whose notes are still recorded as sounding (a
            // note on the input switched it off): they end before they are
            // struck again, so that no note is on twice and the press that
            // turns the key off ends everything.
            EndSoundingNote(inContext);
            RecordNoteOn(inContext, s, true, SendNoteOns(s));
            ioSettings.toggleState = false;
        } else if (selector == 1) {
            SendKeyNoteOff(inContext, s);
            ioSettings.toggleState = true;
        }
    } else if (inAction == SEND_CC) {
        if (s.Cc() == CcMode::Press || s.Cc() == CcMode::PressAndRelease) {
            SendHeldRelease(inContext);
            if (ComposeAndSend({s.statusByte, s.dataByte1, s.dataByte2})) ShowSentValue(inContext, s, s.dataByte2);
            NotePressTime(inContext, s);
        } else if (s.Fades()) {
            // A key without fade tables (its fade was refused) does nothing.
            if (FadeSet* fade = FindFadeSet(inContext)) {
                fade->FadeButtonPressed();
                WakeFadeTick();
            }
        }
    } else if (inAction == SEND_CC_TOGGLE) {
        int selector = 0;
        if (!ReadToggleSelector(inAction, inPayload, selector)) return;
        if (selector != 0 && selector != 1) return;
        if (s.toggleFade) {
            PressFadeToggle(FindFadeSet(inContext), selector);
        } else if (selector == 0) {
            if (ComposeAndSend({s.statusByte, s.dataByte1, s.dataByte2})) ShowSentValue(inContext, s, s.dataByte2);
            ioSettings.toggleState = false;
        } else {
            if (ComposeAndSend({s.statusByte, s.dataByte1, s.dataByte2Alt}))
                ShowSentValue(inContext, s, s.dataByte2Alt);
            ioSettings.toggleState = true;
        }
    } else if (inAction == SEND_PROGRAM_CHANGE) {
        ComposeAndSend({s.statusByte, s.dataByte1});
    } else if (inAction == SEND_MMC) {
        ComposeAndSend({0xF0, 0x7F, 0x7F, 0x06, s.dataByte5, 0xF7});
    }
}

void KeyloomTonekey::KeyUpForAction(const std::string& inAction, const std::string& inContext, const json&,
                                    const std::string&) {
    Log("void Tonekey::KeyUpForAction()");
    try {
        std::lock_guard<std::mutex> lock(keysMutex);
        KeyUpForActionLocked(inAction, inContext);
    } catch (const std::exception& error) {
        Log(std::string(kKeyUpPrefix) + "something went wrong - error message follows");
        Log(error.what());
    }
}

void KeyloomTonekey::KeyUpForActionLocked(const std::string& inAction, const std::string& inContext) {
    // A key never stored has nothing to release; storing defaults here would
    // make its next press send them instead of its own settings.
    auto settings = storedButtonSettings.find(inContext);
    if (settings == storedButtonSettings.end()) return;
    const ButtonSettings& s = settings->second;

    if (inAction == SEND_NOTE_ON) {
        if (s.NoteOff() == NoteOffMode::OnRelease) {
            if (IsDebug()) Log(std::string(kKeyUpPrefix) + "send note off");
            if (!HoldSoundingNote(inContext, s)) SendKeyNoteOff(inContext, s);
        } else {
            // The release a note ended early waited for has come.
            notesEndedEarly.erase(inContext);
        }
    } else if (inAction == SEND_CC) {
        if (s.Cc() == CcMode::PressAndRelease) {
            if (IsDebug()) Log(std::string(kKeyUpPrefix) + "send secondary CC value");
            ReleaseOrHold(inContext, s, {{s.statusByte, s.dataByte1, s.dataByte2Alt}}, true);
        } else if (s.Fades()) {
            if (IsDebug()) Log(std::string(kKeyUpPrefix) + "ReverseFade()");
            FadeSet* fade = FindFadeSet(inContext);
            if (fade == nullptr) return;
            fade->HeldKeyReleased();
            WakeFadeTick();
        }
    }
}

void KeyloomTonekey::RecordNoteOn(const std::string& inContext, const ButtonSettings& inSettings, bool inToggle,
                                  bool inSounding) {
    // A new note on of the key: a note ended early belongs to the past.
    notesEndedEarly.erase(inContext);
    if (inSounding) soundingNotes[inContext] = SoundingNote{inSettings.statusByte, NotesOf(inSettings), inToggle};
}

void KeyloomTonekey::SendKeyNoteOff(const std::string& inContext, const ButtonSettings& inSettings) {
    if (EndSoundingNote(inContext)) return;
    // Already ended (its port switched, its settings changed, the key gone):
    // a second note off would go to a port that never had the note.
    if (notesEndedEarly.erase(inContext) > 0) return;
    // A note the plug-in never saw sounding (sent while no port was open, or
    // a release without a press): the key's release is sent as configured.
    SendMessages(NoteOffs(inSettings.statusByte, NotesOf(inSettings)));
}

bool KeyloomTonekey::EndSoundingNote(const std::string& inContext) {
    // The note off ends the note that sounds, whatever the key's settings
    // say now: they may have changed since its note on.
    const auto sounding = soundingNotes.find(inContext);
    if (sounding == soundingNotes.end()) return false;
    SendMessages(NoteOffs(sounding->second.statusByte, sounding->second.notes));
    soundingNotes.erase(sounding);
    return true;
}

void KeyloomTonekey::EndNoteEarly(std::map<std::string, SoundingNote>::iterator inNote, bool inPortStillThere) {
    const std::string& context = inNote->first;
    const SoundingNote& note = inNote->second;
    if (inPortStillThere) SendMessages(NoteOffs(note.statusByte, note.notes));
    // A toggle key that showed "on" shows "off", as its sound is.
    if (note.toggle && mConnectionManager != nullptr) mConnectionManager->SetState(0, context);
    notesEndedEarly.insert(context);
    soundingNotes.erase(inNote);
}

void KeyloomTonekey::SilenceSoundingNotes(bool inPortStillThere) {
    std::lock_guard<std::mutex> lock(keysMutex);
    // What a minimum hold still holds back goes first, while there is a port.
    SendAllHeldReleases(inPortStillThere);
    while (!soundingNotes.empty()) EndNoteEarly(soundingNotes.begin(), inPortStillThere);
}

void KeyloomTonekey::EndKeyNote(const std::string& inContext) {
    // The key leaves the page: a held key's release never comes, and a toggle
    // shown again starts as off.
    std::lock_guard<std::mutex> lock(keysMutex);
    SendHeldRelease(inContext);
    const auto sounding = soundingNotes.find(inContext);
    if (sounding != soundingNotes.end()) EndNoteEarly(sounding, true);
}

void KeyloomTonekey::EndNoteOfChangedKey(const ButtonSettings& inNewSettings) {
    // Under keysMutex. New settings that would release the sounding note
    // differently (another note, channel, action or note-off mode) end it
    // now; the same note under other values (velocity, say) sounds on.
    SendHeldRelease(inNewSettings.context);
    const auto sounding = soundingNotes.find(inNewSettings.context);
    if (sounding == soundingNotes.end()) return;
    const SoundingNote& note = sounding->second;
    const bool sameRelease = note.statusByte == inNewSettings.statusByte && note.notes == NotesOf(inNewSettings) &&
                             (note.toggle ? inNewSettings.action == SEND_NOTE_ON_TOGGLE
                                          : inNewSettings.action == SEND_NOTE_ON &&
                                                inNewSettings.NoteOff() == NoteOffMode::OnRelease);
    if (!sameRelease) EndNoteEarly(sounding, true);
}

std::vector<int> KeyloomTonekey::NotesOf(const ButtonSettings& inSettings) {
    std::vector<int> notes{inSettings.dataByte1};
    notes.insert(notes.end(), inSettings.chord.begin(), inSettings.chord.end());
    return notes;
}

std::vector<KeyloomTonekey::MidiMessage3> KeyloomTonekey::NoteOffs(int inStatusByte, const std::vector<int>& inNotes) {
    // The key's own note first, then the chord's, as they were played.
    std::vector<MidiMessage3> offs;
    for (int note : inNotes) offs.push_back({inStatusByte, note, 0});
    return offs;
}

bool KeyloomTonekey::SendNoteOns(const ButtonSettings& inSettings) {
    const bool sounding = ComposeAndSend({inSettings.statusByte, inSettings.dataByte1, inSettings.dataByte2});
    for (int note : inSettings.chord) ComposeAndSend({inSettings.statusByte, note, inSettings.dataByte2});
    return sounding;
}

void KeyloomTonekey::SendMessages(const std::vector<MidiMessage3>& inMessages) {
    for (const MidiMessage3& message : inMessages) ComposeAndSend({message[0], message[1], message[2]});
}
