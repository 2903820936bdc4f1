// The MIDI key plug-in: one object that receives every host event and owns
// the keys' settings, the fades, the MIDI ports and the fade tick.
//
// The class is split over source files by concern:
//   KeyloomTonekey.cpp               construction, teardown, lifecycle events, logging
//   KeyloomTonekeySettings.cpp       per-key settings and the fade-table dump
//   KeyloomTonekeyGlobalSettings.cpp plug-in-wide settings
//   KeyloomTonekeyKeys.cpp           key presses to MIDI, chords, the notes left sounding
//   KeyloomTonekeyHolds.cpp          releases held back for a minimum time
//   KeyloomTonekeyValueTitles.cpp    controller values shown on keys
//   KeyloomTonekeyFades.cpp          FadeSet and the fade tick
//   KeyloomTonekeyPorts.cpp          MIDI port set-up and port lists
//   KeyloomTonekeyPortWatch.cpp      ports that leave and return, a MIDI server that restarts
//   KeyloomTonekeyInput.cpp          MIDI input feedback to toggle keys
//   KeyloomTonekeyInspector.cpp      the configuration-page exchange
//   KeyloomTonekeyIcons.cpp          transport key icons
#pragma once

#include "Common/KLDBasePlugin.h"
#include "Common/SwallowedFailures.h"
#include "MidiPorts.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

class RtMidiIn;
class RtMidiOut;
class Timer;

extern const std::string SEND_NOTE_ON_TOGGLE;
extern const std::string SEND_CC_TOGGLE;
extern const std::string SEND_NOTE_ON;
extern const std::string SEND_CC;
extern const std::string SEND_PROGRAM_CHANGE;
extern const std::string SEND_MMC;

std::string BoolToString(bool inValue);

class KeyloomTonekey : public KLDBasePlugin {
public:
    // When a Note On key's note ends: never, right after it starts, or when
    // the key is let go.
    enum class NoteOffMode : int { None = 0, AtOnce = 1, OnRelease = 2 };
    // What a CC key sends: its value on press; that and a second value on
    // release; or a fade, forward or backward.
    enum class CcMode : int { Press = 0, PressAndRelease = 1, FadeForward = 2, FadeBackward = 3 };

    struct ButtonSettings {
        std::string action;
        std::string context;
        int statusByte = 144;
        int dataByte1 = 0;
        int dataByte2 = 0;
        int dataByte2Alt = 0;
        int dataByte5 = 0;
        int noteOffMode = 0;
        bool toggleState = false;
        int ccMode = 0;
        bool toggleFade = false;
        float fadeTime = 0.0f;
        float fadeCurve = 0.0f;
        bool iconActive = false;
        // Beyond the classic settings; a key without them plays as before.
        bool showValue = false;  // CC keys: the title shows the controller's value
        int minHoldMs = 0;       // the release waits this long after the press
        std::vector<int> chord;  // Note On keys: notes played with the key's own

        // The modes are stored as the host sent them: a value no mode has
        // compares unequal to every mode and so does nothing, as it always did.
        NoteOffMode NoteOff() const { return static_cast<NoteOffMode>(noteOffMode); }
        CcMode Cc() const { return static_cast<CcMode>(ccMode); }
        bool Fades() const { return Cc() == CcMode::FadeForward || Cc() == CcMode::FadeBackward; }
    };

    struct GlobalSettings {
        std::string portName = "Keyloom MIDI";
        int selectedOutPortIndex = 0;
        int selectedInPortIndex = 0;
        std::string selectedOutPortName;
        std::string selectedInPortName;
        bool useVirtualPort = false;
        // Read by the fade tick and the MIDI input thread as well.
        std::atomic<bool> printDebug{false};
        int sampleInterval = 5;
    };

    // One key's fade: two precomputed value tables and the walk along them.
    struct FadeSet {
        FadeSet() = default;
        FadeSet(int inStartValue, int inEndValue, float inFadeTime, float inFadeCurve, int inSampleInterval);

        // True when currentValue holds a value that must be sent now.
        bool UpdateFade();
        void FadeButtonPressed() {
            fadeRunning = !fadeRunning;
            completedAtEnd = false;
        }
        void ReverseFade() { reversing = true; }
        // The key of a fade that runs while held comes up: a running fade
        // turns back, one that completed while held fades back from its end,
        // a paused one resumes.
        void HeldKeyReleased();
        // False when a curve pushed a table entry out of the float range.
        bool HasFiniteTables() const;
        // Fade times a table is built for: positive, finite, at most an hour.
        // Others cannot describe a fade a musician plays (negative or
        // non-finite times have no steps, huge ones would exhaust memory).
        static bool IsUsableFadeTime(float inSeconds);

        bool fadeRunning = false;
        bool fadeFinished = false;
        int32_t currentValue = 0;
        int32_t fadeDirection = -1;  // 1: forwardTable, 0: reverseTable, else: does not advance
        int32_t numSteps = 0;
        int32_t startValue = 0;
        int32_t endValue = 0;
        std::vector<float> forwardTable;
        std::vector<float> reverseTable;
        int32_t stepIndex = 0;
        int32_t lastForwardValue = 0;
        int32_t lastReverseValue = 0;
        float stepTime = 0.0f;
        bool reversing = false;
        // The last fade completed at its far end and has not run since: a
        // release then returns from there instead of replaying the fade.
        bool completedAtEnd = false;

    private:
        // The value a walk sends for a table entry, rounded as that walk rounds.
        float SteppedValue(int32_t inIndex, bool inWalkingBack) const;
        void ReturnFromEnd();
    };

    KeyloomTonekey();
    ~KeyloomTonekey() override;

    // Stops the fade tick (waiting for a running tick) and closes both MIDI
    // objects. Called once the host connection has ended; idempotent.
    void Teardown();
    // The process's exit status once the connection has ended: 1 after a
    // MIDI library failure during port set-up, else 0.
    int ExitStatus() const { return exitStatus; }

    void DidReceiveGlobalSettings(const nlohmann::json& inPayload) override;
    void DidReceiveSettings(const std::string& inAction, const std::string& inContext,
                            const nlohmann::json& inPayload, const std::string& inDeviceID) override;
    void KeyDownForAction(const std::string& inAction, const std::string& inContext,
                          const nlohmann::json& inPayload, const std::string& inDeviceID) override;
    void KeyUpForAction(const std::string& inAction, const std::string& inContext,
                        const nlohmann::json& inPayload, const std::string& inDeviceID) override;
    void WillAppearForAction(const std::string& inAction, const std::string& inContext,
                             const nlohmann::json& inPayload, const std::string& inDeviceID) override;
    void WillDisappearForAction(const std::string& inAction, const std::string& inContext,
                                const nlohmann::json& inPayload, const std::string& inDeviceID) override;
    void DeviceDidConnect(const std::string& inDeviceID, const nlohmann::json& inDeviceInfo) override;
    void DeviceDidDisconnect(const std::string& inDeviceID) override;
    void SendToPlugin(const std::string& inAction, const std::string& inContext,
                      const nlohmann::json& inPayload, const std::string& inDeviceID) override;

    // The MIDI input's entry point (the input thread's callback calls it;
    // the fuzz target feeds it directly).
    void HandleMidiInput(double inTimeStamp, const std::vector<unsigned char>& inMessage);

private:
    void InitialSetup();
    void StoreButtonSettings(const std::string& inAction, const std::string& inContext,
                             const nlohmann::json& inPayload, const std::string& inDeviceID);
    bool WriteFile(const std::string& inFileName, const std::string& inText);
    // True when the message was handed to an open output port. Called with
    // midiSendMutex held by ioSendLock, which a wait for room in the MIDI
    // library's buffer lets go meanwhile. outLibraryTime, when given,
    // receives how long the message took to be taken: long only when the
    // buffer had no room.
    bool SendMidiMessage(const std::vector<unsigned char>& inMessage, std::unique_lock<std::mutex>& ioSendLock,
                         std::chrono::steady_clock::duration* outLibraryTime = nullptr);
    void UpdateTimer();
    bool InitialiseMidi(Direction inDirection);
    PortList GetMidiPortList(Direction inDirection);
    void ChangeButtonState(const std::string& inContext);
    void SetActionIcon(const std::string& inAction, const std::string& inContext,
                       const nlohmann::json& inPayload, const std::string& inDeviceID);
    std::string GetPngAsString(const std::string& inPath);
    std::vector<unsigned char> ReadFile(const std::string& inPath);

    static void MidiInputCallback(double inTimeStamp, std::vector<unsigned char>* inMessage, void* inUserData);

    bool IsDebug() const { return mGlobalSettings->printDebug.load(std::memory_order_relaxed); }
    // Every diagnostic line goes to the host; gated lines are built only in debug.
    void Log(const std::string& inText);

    // True when the message was handed to an open output port.
    bool ComposeAndSend(std::initializer_list<int> inBytes);
    // Under midiSendMutex: an open port on a server that is still there.
    bool OutputReady() const;
    // Under midiSendMutex (let go while it waits, a bounded time): whether
    // the MIDI library has room for the message. An output that has not
    // taken messages for that long is stalled: its messages are dropped at
    // once, and counted, until it takes them again.
    bool AwaitLibraryRoom(size_t inBytes, std::unique_lock<std::mutex>& ioSendLock);
    bool LibraryRoomNow(size_t inBytes);
    void KeyDownForActionLocked(const std::string& inAction, const std::string& inContext,
                                const nlohmann::json& inPayload, ButtonSettings& ioSettings);
    void KeyUpForActionLocked(const std::string& inAction, const std::string& inContext);
    bool ReadToggleSelector(const std::string& inAction, const nlohmann::json& inPayload, int& outSelector);
    void PressFadeToggle(FadeSet* ioFade, int inSelector);
    FadeSet* FindFadeSet(const std::string& inContext);
    void ReadButtonSettings(const nlohmann::json& inSettings, ButtonSettings& ioSettings);
    void ReadPlayingExtras(const nlohmann::json& inSettings, ButtonSettings& ioSettings);
    void LogButtonDetails(const ButtonSettings& inSettings);
    // A key's new fade, built before the key's record is touched.
    struct FadeBuild {
        std::optional<FadeSet> usable;
        bool refused = false;  // the settings ask for a fade that cannot be played
        std::string dump;      // the table dump, in debug only
    };
    FadeBuild BuildFadeSet(const ButtonSettings& inSettings) const;
    void LogFadeSetStored(const FadeBuild& inFade, bool inReplaced);
    std::string BuildFadeDump(const std::string& inContext, const ButtonSettings& inSettings,
                              const FadeSet& inFade) const;
    void RunFadeTick();
    void ComposeFadePass();
    // Nothing for the tick to do: no fade runs, none has just ended, nothing
    // waits to be sent. The timer then rests until a press wakes it.
    bool FadesIdle();
    // After a press that may have set a fade running.
    void WakeFadeTick();
    // Sends the waiting values in order; false when it stopped at a send the
    // MIDI library made wait, the rest kept for the next tick.
    bool SendFadeOutbox();
    // Notes left sounding: a held Note On key (note off on release) and a
    // Note On Toggle key switched on. Silenced before their port goes, so
    // nothing keeps sounding; with the port already gone they are forgotten.
    // A note off is always built from the note that sounds, never from the
    // key's settings, which may have changed since. All under keysMutex but
    // SilenceSoundingNotes and EndKeyNote, which take it.
    struct SoundingNote {
        int statusByte = 0;
        std::vector<int> notes;  // the key's own, then its chord's
        bool toggle = false;     // a Note On Toggle key, shown as on
    };
    using MidiMessage3 = std::array<int, 3>;
    static std::vector<int> NotesOf(const ButtonSettings& inSettings);
    static std::vector<MidiMessage3> NoteOffs(int inStatusByte, const std::vector<int>& inNotes);
    // The key's note and its chord; true when the key's own note went out.
    bool SendNoteOns(const ButtonSettings& inSettings);
    void SendMessages(const std::vector<MidiMessage3>& inMessages);

    // A minimum hold: a key's release (its note offs, or a CC key's second
    // value) leaves no earlier than minHoldMs after its press. The fade tick
    // sends it when due; a new press of the key, teardown, a port switch, the
    // key leaving and new settings send it at once. Under keysMutex.
    struct HeldRelease {
        std::vector<MidiMessage3> messages;
        std::chrono::steady_clock::time_point due;
        bool showsValue = false;  // the key's title follows what it sends
    };
    void NotePressTime(const std::string& inContext, const ButtonSettings& inSettings);
    // Sends the release now, or holds it until the minimum hold is over.
    void ReleaseOrHold(const std::string& inContext, const ButtonSettings& inSettings,
                       std::vector<MidiMessage3> inMessages, bool inShowsValue);
    // A held Note On key's release during its minimum hold: its sounding
    // note's offs are held back. False when nothing was held.
    bool HoldSoundingNote(const std::string& inContext, const ButtonSettings& inSettings);
    void SendHeldRelease(const std::string& inContext);
    void SendAllHeldReleases(bool inPortStillThere);
    void SendDueReleases();
    std::map<std::string, HeldRelease> heldReleases;                         // under keysMutex
    std::map<std::string, std::chrono::steady_clock::time_point> pressTimes;  // under keysMutex

    // Values shown on keys (showValue): after each value a CC key sends and
    // each matching input, its title shows the value, at most once per 50 ms
    // per key; the latest waits for the tick. titlesMutex is taken last.
    struct ValueTitle {
        std::string shown;  // the title last sent
        std::chrono::steady_clock::time_point shownAt;
        std::optional<std::string> waiting;
    };
    void ShowSentValue(const std::string& inContext, const ButtonSettings& inSettings, int inValue);
    void ShowValue(const std::string& inContext, int inValue);
    void NoteControllerValue(int inStatusByte, int inController, int inValue);
    void ShowValueOnAppear(const std::string& inContext);
    void SendDueTitles();
    bool TitlesWaiting();
    std::mutex titlesMutex;
    std::map<std::string, ValueTitle> valueTitles;           // under titlesMutex
    std::map<std::pair<int, int>, int> controllerValues;     // (status, controller) -> value, under titlesMutex
    void RecordNoteOn(const std::string& inContext, const ButtonSettings& inSettings, bool inToggle, bool inSounding);
    void SendKeyNoteOff(const std::string& inContext, const ButtonSettings& inSettings);
    // Sends the note offs of the key's sounding note; false when none sounds.
    bool EndSoundingNote(const std::string& inContext);
    void EndNoteEarly(std::map<std::string, SoundingNote>::iterator inNote, bool inPortStillThere);
    void EndNoteOfChangedKey(const ButtonSettings& inNewSettings);
    void SilenceSoundingNotes(bool inPortStillThere);
    void EndKeyNote(const std::string& inContext);
    bool InitialiseMidiOut();
    bool InitialiseMidiIn();
    void RetireMidiIn();
    bool ApplyGlobalSetting(const nlohmann::json& inSettings, const char* inKey);

    // The port watch, on the host thread every kPortWatchInterval once the
    // ports were first set up: a chosen physical port that leaves the system
    // is closed and opened again when a port of its name returns; the ports
    // of a lost MIDI server are set up again when a server runs once more.
    struct WatchedPort {
        bool physical = false;  // a physical port was chosen: it is watched
        bool open = false;
        // Open by a stale index while the chosen port is missing: it stands
        // in until a port of the chosen name appears.
        bool standIn = false;
        // The chosen port, looked for while it is not open: the own name of
        // the port the choice opened; while none was, the stored name, which
        // came through JSON and is compared with the ports' names as shown.
        std::string name;
        bool nameAsShown = false;
        std::string openedName;  // the own name of the port open now, byte for byte
        // A connection just made shows in the server's graph only from its
        // next cycle: it counts as lost once it was seen, or when two looks
        // in a row miss it.
        bool linkSeen = false;
        int looksWithoutLink = 0;
    };
    bool LinkLost(WatchedPort& ioWatched, Direction inDirection);
    void StartPortWatch();
    void WatchPorts();
    void WatchPort(Direction inDirection);
    void PortGone(Direction inDirection);
    void ClosePort(Direction inDirection, bool inPortStillThere);
    void PortBack(Direction inDirection, int inIndex, const std::string& inName);
    void RecoverMidiServer();
    bool MidiServerLost() const;
    std::vector<std::string> PortNamesNow(Direction inDirection);
    void NoteChosenPort(Direction inDirection, bool inOpened, const std::string& inOpenedName);
    void ExitWithPrejudice(Direction inDirection, const std::string& inError);

    // Locks, always taken in this order (each may be taken alone):
    //   midiInMutex -> keysMutex -> midiSendMutex -> titlesMutex
    // (titlesMutex is taken last, also after keysMutex alone, and nothing is
    // taken under it: it guards the values shown on keys.)
    // - keysMutex guards storedButtonSettings, storedFadeSets and
    //   soundingNotes (the maps and every field of their records). Host handlers take it while they read
    //   or change keys, the fade tick for its whole pass, the input callback
    //   while it matches and switches toggle keys.
    // - midiSendMutex guards the midiOut pointer and object, outputPortOpen,
    //   midiOutEpoch, libraryRoom and the stall fields: one message is sent
    //   whole; port set-up swaps the object under it. A send that waits for
    //   room lets it go while it sleeps. Only the host thread writes
    //   midiOutEpoch, so it reads it without the lock.
    // - midiInMutex serialises input handling against retiring the input
    //   object (inputAccepting).
    // No lock is held across a call into the MIDI system that waits for the
    // server (creating, opening, closing a client): the input callback may run
    // on the MIDI system's own process thread and wait for keysMutex, so such
    // a call made under a lock could wait for itself. Host commands (log lines,
    // setState, showOk) only queue a frame and may be sent under any lock.
    // printDebug is atomic; the port fields of mGlobalSettings belong to the
    // host thread alone.
    std::unique_ptr<GlobalSettings> mGlobalSettings;
    std::mutex midiSendMutex;
    std::mutex midiInMutex;
    std::unique_ptr<RtMidiOut> midiOut;
    std::unique_ptr<RtMidiIn> midiIn;
    // Messages are sent only through a port we opened: the JACK back end
    // waits for room when its buffer is full, and a buffer with no port (or
    // no server) behind it is never emptied. RtMidi's own isPortOpen() does
    // not cover virtual ports.
    bool outputPortOpen = false;
    // Room in the library's buffer of the output object now; a stalled
    // output and the messages dropped since it stalled. Under midiSendMutex.
    MidiOutputRoom libraryRoom;
    bool outputStalled = false;
    size_t droppedWhileStalled = 0;
    // The MIDI server epoch each object was created in.
    uint64_t midiOutEpoch = 0;
    uint64_t midiInEpoch = 0;  // host thread only
    // False from the moment an input object is retired until its successor
    // is wired: messages of an object being replaced are not handled.
    bool inputAccepting = true;  // under midiInMutex
    std::unique_ptr<Timer> fadeTimer;
    std::mutex keysMutex;
    std::map<std::string, ButtonSettings> storedButtonSettings;
    std::map<std::string, FadeSet> storedFadeSets;
    std::map<std::string, SoundingNote> soundingNotes;  // under keysMutex
    // Keys whose note was ended before their own release (port switched or
    // lost, settings changed, key gone): that release sends nothing.
    std::set<std::string> notesEndedEarly;  // under keysMutex
    WatchedPort watchedOut;  // host thread only
    WatchedPort watchedIn;   // host thread only
    // The fade values of a pass, waiting to be sent after the keys lock is
    // released; while the output cannot keep up, only each key's latest.
    // Fade tick thread only.
    struct PendingFadeValue {
        std::array<int, 3> message{};
        bool hasValue = false;
        bool showOk = false;  // the fade ended: the host hears it after the value
        uint64_t settingsVersion = 0;  // of the key's settings it was composed from
        bool showValue = false;        // the key's title follows its values
    };
    // Each store of a key's settings gives it a new version, so that a fade
    // value composed before the store is not sent after it. Written under
    // keysMutex and midiSendMutex together; read under either.
    std::map<std::string, uint64_t> keySettingsVersions;
    uint64_t lastKeySettingsVersion = 0;
    uint64_t KeySettingsVersion(const std::string& inContext) const;
    std::map<std::string, PendingFadeValue> fadeOutbox;
    std::vector<std::string> fadeOutboxOrder;  // contexts in the order they became due
    std::chrono::steady_clock::time_point fadeSendsHeldUntil;
    bool lastFadePassCut = false;  // the previous tick stopped at a send that waited
    // Key presses about to send: the fade tick lets them go first.
    std::atomic<int> keySendsWaiting{0};
    // Messages handed to the library since the start of the MIDI server's
    // cycle last seen, so that fades never write more than a cycle carries.
    // Under midiSendMutex.
    size_t messagesThisCycle = 0;
    size_t messagesPerCycle = 0;
    uint32_t pacedCycleStart = 0;
    bool CycleHasRoom();
    bool AwaitCycleRoom(std::chrono::steady_clock::time_point inGiveUpAt);
    bool portWatchStarted = false;    // host thread only
    bool serverLossReported = false;  // host thread only
    // Set once the global-settings request went out; a request that failed
    // leaves it unset so the next willAppear asks again. Host thread only
    // (a plain flag: std::call_once is not reliable when its function throws).
    bool initialSetupFlag = false;
    bool tornDown = false;
    int exitStatus = 0;  // host thread only
    // What the guards of the timer, the MIDI input thread and the port
    // watch passed over (each atomic; no lock).
    SwallowedFailures fadeTickFailures{"a fade tick"};
    SwallowedFailures midiInputFailures{"handling MIDI input"};
    SwallowedFailures portWatchFailures{"a look at the MIDI ports"};
};
