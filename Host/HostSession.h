// The host's side of the protocol, for any front end: keeps the keys of one
// virtual device (a grid) and the settings store, starts the plug-in and
// hands it its keys, turns a person's actions into the events a host sends,
// carries out the plug-in's commands, and restarts a plug-in that exited.
//
// The front end hears of every change through one listener that receives
// notices, JSON objects with a "type":
//   "key"        {"key": key}            a key appeared or changed (settings, state, image, title)
//   "keyRemoved" {"context","row","column"}
//   "mark"       {"context","mark": "ok"|"alert"}   show the mark briefly
//   "log"        {"text","source": "plugin"|"host"}; a plug-in line adds
//                "trace": true (one per incoming MIDI message) and
//                "problem": true (a person should notice it) when so
//   "port"       {"direction": "out"|"in","name","present"}   a chosen port of
//                the plug-in left or came back (after the line that says so)
//   "outputReady" {}                                 the plug-in opened its output
//   "plugin"     {"running": bool, "text"}           the plug-in started, registered or exited;
//                an exit adds "exitStatus" (128 + signal when killed) and
//                "restartIn" (seconds until it starts again, 0: at once);
//                one that cannot be run adds "cannotRun": true (no restart);
//                one still starting may add "waiting": "midi" (it waits for
//                the MIDI server) or "registration", and "late" (the report
//                of a registration overdue) with "lateAfter" (its seconds)
//   "inspector"  {"context","action","payload"}      for the open configuration page of that key,
//                or for the host's own (AskForPorts)
//   "global"     {"settings"}                        the global settings changed
//   "store"      {"ok": false, "text"}               the settings file could not be read or saved
// where key = {"row","column","action","context","settings","state","image","title"}.
// The listener is called with the session's lock held, from the caller's
// thread or the link's loop thread: it must not call back into the session.
#pragma once

#include "LogFile.h"
#include "PluginLink.h"
#include "SettingsStore.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class HostSession {
public:
    struct Options {
        std::string pluginFolder;
        std::filesystem::path settingsFile;
        std::filesystem::path logFile;  // empty: no log file
        std::string language = "en";
        int rows = 3;
        int columns = 5;
        // Restarts of an exited plug-in allowed within one minute.
        int restartsPerMinute = 3;
    };
    using Listener = std::function<void(const json& inNotice)>;

    HostSession(Options inOptions, Listener inListener);
    ~HostSession();

    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Loads the store (reporting a damaged file through the listener) and
    // starts the plug-in.
    void Start();
    // Tells the plug-in the device is gone and closes the connection; waits
    // for the plug-in to exit for under a second, then leaves it to exit by
    // itself.
    void Stop();

    // Everything a new front end needs to draw: rows, columns, keys, global
    // settings, whether the plug-in runs.
    json Snapshot() const;

    // A person's actions. Each returns an empty text when done, else why not
    // (a change that was made but could not be saved says so).
    std::string Assign(int inRow, int inColumn, const std::string& inAction);
    std::string Remove(int inRow, int inColumn);
    std::string Press(const std::string& inContext);
    std::string Release(const std::string& inContext);
    std::string ChangeSettings(const std::string& inContext, const json& inSettings);
    std::string ChangeGlobalSettings(const json& inSettings);
    std::string ToPlugin(const std::string& inContext, const json& inPayload);
    // Asks the plug-in for its port lists through a configuration page of the
    // host's own (a context no key has), so they come with no key assigned;
    // the answers arrive as "inspector" notices for that context.
    std::string AskForPorts();

    json GlobalSettings() const;
    pid_t pluginPid() const { return mLink.childPid(); }
    const std::filesystem::path& settingsFile() const { return mStore.file(); }

private:
    struct KeyLook {
        int state = 0;
        std::string image;
        std::string title;
    };

    // How long a started plug-in may take to dial before the page hears it
    // waits for the MIDI server, and to register before that is reported.
    static constexpr std::chrono::milliseconds kWaitShownAfter{500};
    static constexpr std::chrono::milliseconds kRegistrationLimit{10000};
    // How long Stop waits for the plug-in to exit, from its start.
    static constexpr std::chrono::milliseconds kStopTime{900};
    // Keys not shown whose commands were logged, remembered up to this many.
    static constexpr size_t kUnshownRemembered = 256;

    void LaunchPlugin(std::unique_lock<std::mutex>& inLock);
    void CannotRun(const std::string& inWhy);
    void WatchRegistration();
    std::string LoaderFailure() const;
    void OnFrame(const HostFrame& inFrame);
    void OnDisconnected();
    void HandleCommand(const json& inCommand);
    void HandOverKeys();
    void WatchPlugin();
    void Notify(const json& inNotice);
    void HostLog(const std::string& inText);
    void NotifyPluginLine(const std::string& inText);
    void WriteLog(const std::string& inSource, const std::string& inText, bool inputTrace = false);
    std::string SaveStore();
    bool SendEvent(const json& inEvent);
    json KeyJson(const StoredKey& inKey) const;
    const StoredKey* KeyAt(int inRow, int inColumn) const;
    std::optional<int> StateFor(const StoredKey& inKey) const;

    const Options mOptions;
    const Listener mListener;
    const std::string mUuid;
    const std::string mPortsContext;
    PluginLink mLink;

    // Guards everything below. Lock order: mMutex, then the link's own lock.
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    SettingsStore mStore;
    std::string mStoreProblem;  // why the file was not read or last not saved
    LogFile mLogFile;
    std::map<std::string, KeyLook> mLooks;  // by context
    bool mRegistered = false;
    std::chrono::steady_clock::time_point mLastFrame;
    bool mStopping = false;
    std::chrono::steady_clock::time_point mLaunched;
    bool mWaitShown = false;     // the page was told the plug-in waits for the MIDI server
    bool mLateReported = false;  // its registration's lateness was reported
    std::string mCannotRun;      // why the program cannot be run: it is not started again
    std::set<std::string> mUnshownLogged;
    std::deque<std::chrono::steady_clock::time_point> mRestarts;
    std::thread mWatcher;
};
