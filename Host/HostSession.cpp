/*
 * Runs a host session for the plug-in: it launches the plug-in process, holds the stored keys and
 * settings, and turns the plug-in's commands into notices for a front end. One mutex, mMutex,
 * guards all shared state. Three kinds of thread take it: the caller's thread (Start, Stop and the
 * front-end methods such as Assign and Press), the watcher thread (WatchPlugin), and the link's
 * callbacks (OnFrame and OnDisconnected). Nothing is sent to the plug-in until it registers with
 * the session's uuid. Its exits are watched, and it is restarted within a per-minute limit. Start
 * must come before Stop.
 */
#include "HostSession.h"

#include "HostEvents.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const char* const kRegisterEvent = "registerPlugin";
// The engine and mutex are shared by every caller on every thread; the lock serialises draws from
// the engine. Each digit is one draw taken modulo 16, so RandomHex(4) gives four lowercase hex
// characters.
std::string RandomHex(size_t inDigits) {
    static std::mutex sMutex;
    static std::mt19937_64 sEngine{std::random_device{}()};
    static const char* const kDigits = "0123456789abcdef";
    std::lock_guard<std::mutex> lock(sMutex);
    std::string text;
    for (size_t i = 0; i < inDigits; ++i) text += kDigits[sEngine() % 16];
    return text;
}

std::string Now() {
    // "YYYY-MM-DD HH:MM:SS" is 19 characters plus the terminator, well inside 32.
    char text[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

fs::path StderrFile(const HostSession::Options& inOptions) {
    // The plug-in's standard error goes to a file beside the settings file, which LoaderFailure
    // later reads back.
    return inOptions.settingsFile.parent_path() / "tonekey-stderr.txt";
}

}  // namespace

HostSession::HostSession(Options inOptions, Listener inListener)
    : mOptions(std::move(inOptions)), mListener(std::move(inListener)), mUuid(RandomHex(32)),
      mPortsContext("ports-" + RandomHex(26)),
      mLink(mOptions.pluginFolder, StderrFile(mOptions).string()),
      mStore(mOptions.settingsFile), mLogFile(mOptions.logFile) {
    // The folder of the settings file must exist before saving. A failure here is ignored and
    // shows up later as a save error.
    std::error_code ec;
    fs::create_directories(mOptions.settingsFile.parent_path(), ec);
    // The first handler does nothing. Frames and disconnects re-enter the session and take mMutex
    // themselves.
    mLink.SetHandlers({[] {}, [this](const HostFrame& inFrame) { OnFrame(inFrame); },
                       [this] { OnDisconnected(); }});
}

HostSession::~HostSession() { Stop(); }

void HostSession::Start() {
    std::unique_lock<std::mutex> lock(mMutex);
    // A load problem is always logged, but it becomes the lasting store problem only when the
    // store cannot be written.
    const std::string problem = mStore.Load();
    if (!problem.empty()) {
        HostLog(problem);
        if (!mStore.writable()) {
            mStoreProblem = problem;
            Notify({{"type", "store"}, {"ok", false}, {"text", problem}});
        }
    }
    // Empty global settings get defaults. The random suffix gives this host a port name of its
    // own, and the defaults are saved only if the store is writable.
    if (mStore.globalSettings.empty()) {
        // A port name of this host's own, so that its monitor finds exactly
        // the ports of its own plug-in.
        mStore.globalSettings = {{"useVirtualPort", true},
                                 {"portName", "Tonekey host " + RandomHex(4)},
                                 {"printDebug", false}};
        if (mStore.writable()) SaveStore();
    }
    // Looks are not stored: each stored key starts with a default look until the plug-in sets an
    // image, title or state.
    for (const auto& [context, key] : mStore.keys) mLooks[context] = KeyLook{};
    LaunchPlugin(lock);
    // The watcher starts only after the first launch, so it always has a process to watch.
    mWatcher = std::thread([this] { WatchPlugin(); });
}

void HostSession::Stop() {
    const auto asked = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // A second Stop, including the one from the destructor, returns here at once.
        if (mStopping) return;
        mStopping = true;
        mWake.notify_all();
        if (mRegistered && SendEvent(HostEvents::DeviceDidDisconnect())) {
            // The plug-in may still be answering: close once it has been
            // quiet for a moment (at most half a second).
            const auto sent = std::chrono::steady_clock::now();
            // Example: the notice is sent at 0 ms and frames arrive at 40 and 100 ms. The check at
            // about 300 ms sees 200 ms of quiet (more than 150) and stops waiting. With no answer
            // at all, the wait ends at the first check past 150 ms.
            while (std::chrono::steady_clock::now() - sent < 500ms) {
                mWake.wait_for(lock, 50ms);
                const auto quietSince = std::max(sent, mLastFrame);
                if (std::chrono::steady_clock::now() - quietSince > 150ms) break;
            }
        }
    }
    // The watcher sees mStopping and exits, so no restart can race with the close below.
    if (mWatcher.joinable()) mWatcher.join();
    mLink.Close("host closing");
    // Tonekey closes its MIDI clients before it exits, which a MIDI server
    // busy with a client gone may hold up for seconds: the host does not
    // wait for that, and Tonekey exits by itself.
    const auto spent = std::chrono::steady_clock::now() - asked;
    // The exit wait gets what is left of kStopTime since Stop was called. If that is less than 100
    // ms, or negative, the wait is 100 ms.
    const std::optional<int> status =
        mLink.WaitExit(std::max<std::chrono::milliseconds>(
            100ms, std::chrono::duration_cast<std::chrono::milliseconds>(kStopTime - spent)));
    std::lock_guard<std::mutex> lock(mMutex);
    if (status) {
        HostLog("tonekey exited with status " + std::to_string(*status));
    } else {
        HostLog("tonekey is still closing; it exits by itself");
        // A process that did not exit in time is let go rather than waited for.
        mLink.LetGo();
    }
}

void HostSession::LaunchPlugin(std::unique_lock<std::mutex>& inLock) {
    // Clearing mRegistered first makes SendEvent drop every event until the new process registers
    // with mUuid.
    mRegistered = false;
    const json info = {{"application", {{"language", mOptions.language}, {"platform", "linux"}, {"version", "1.0"}}},
                       {"plugin", {{"uuid", "org.tonekey.midi"}, {"version", "1.0.0"}}},
                       {"devices", json::array({{{"id", HostEvents::kDevice},
                                                 {"name", "Tonekey host grid"},
                                                 {"size", {{"columns", mOptions.columns}, {"rows", mOptions.rows}}},
                                                 {"type", 0}}})}};
    mLaunched = std::chrono::steady_clock::now();
    mWaitShown = false;
    mLateReported = false;
    // Launching waits for the program to be executed: not under the lock.
    inLock.unlock();
    // The plug-in receives the link's port, the session uuid, the register event name and the info
    // object as a JSON string.
    const std::string failed = mLink.Launch(PluginLink::HostArguments(mLink.port(), mUuid, kRegisterEvent, info.dump()));
    inLock.lock();
    if (!failed.empty()) {
        CannotRun(failed);
        return;
    }
    HostLog("started tonekey (process " + std::to_string(mLink.childPid()) + ")");
    // A quick plug-in may have registered meanwhile.
    if (!mRegistered) Notify({{"type", "plugin"}, {"running", true}, {"text", "starting"}});
}

// Starting the same program again fails the same way: said once, and no
// restart until the host starts again.
void HostSession::CannotRun(const std::string& inWhy) {
    // A non-empty mCannotRun stops WatchPlugin from restarting and stops WatchRegistration from
    // reporting.
    mCannotRun = inWhy;
    HostLog(inWhy);
    Notify({{"type", "plugin"}, {"running", false}, {"text", inWhy}, {"cannotRun", true}});
}

// Tonekey opens its MIDI clients before it dials the host; a MIDI server
// that is still letting go of a killed Tonekey's clients holds the new one
// there. The page says why it waits, and a wait that goes on is reported.
void HostSession::WatchRegistration() {
    // Called from the watcher under the lock about every 100 ms. Each of the two notices is sent
    // at most once per launch, because the flags are reset in LaunchPlugin.
    if (mRegistered || !mCannotRun.empty()) return;
    const auto waited = std::chrono::steady_clock::now() - mLaunched;
    const bool dialed = mLink.DialedSinceLaunch();
    if (!mWaitShown && waited >= kWaitShownAfter && !dialed) {
        mWaitShown = true;
        Notify({{"type", "plugin"}, {"running", true}, {"text", "starting"}, {"waiting", "midi"}});
    }
    if (!mLateReported && waited >= kRegistrationLimit) {
        mLateReported = true;
        // "dialed" tells a plug-in that connected but never registered apart from one that never
        // connected.
        const std::string why = dialed ? "it connected but has not registered"
                                       : "the MIDI server has not let it in yet";
        const std::string text = "tonekey has not registered within " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRegistrationLimit).count()) +
                                 " s: " + why;
        HostLog(text);
        Notify({{"type", "plugin"},
                {"running", true},
                {"text", "starting"},
                {"waiting", dialed ? "registration" : "midi"},
                {"late", text},
                {"lateAfter", std::chrono::duration_cast<std::chrono::seconds>(kRegistrationLimit).count()}});
    }
}

// A loader that cannot find a library runs the program no further: it is
// the same failure as a program that cannot be run.
std::string HostSession::LoaderFailure() const {
    std::istringstream lines(mLink.Stderr());
    std::string line;
    // Only the first matching stderr line is used, from the phrase onward, after the program's
    // path.
    while (std::getline(lines, line))
        if (line.find("error while loading shared libraries") != std::string::npos)
            return "cannot run " + mOptions.pluginFolder + "/tonekey: " +
                   line.substr(line.find("error while loading shared libraries"));
    return "";
}

// The plug-in exited: say so, and start it again unless that happened too
// often in the last minute; then wait until the oldest restart is a minute old.
void HostSession::WatchPlugin() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
        // Wakes every 100 ms, or earlier when Stop or OnDisconnected notify.
        mWake.wait_for(lock, 100ms);
        if (mStopping) break;
        // The exit check runs without the lock, so frames and front-end calls are not held up
        // meanwhile.
        lock.unlock();
        const std::optional<int> status = mLink.WaitExit(0ms);
        lock.lock();
        if (mStopping || !mCannotRun.empty()) continue;
        if (!status) {
            WatchRegistration();
            continue;
        }
        // Status 127 counts as a failure to run only when stderr holds the loader's message.
        // Otherwise it is treated like any other exit.
        if (*status == 127) {
            if (const std::string failure = LoaderFailure(); !failure.empty()) {
                CannotRun(failure);
                continue;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        while (!mRestarts.empty() && now - mRestarts.front() > 60s) mRestarts.pop_front();
        // Example: the limit is 3, restarts happened at 0, 10 and 20 s, and the plug-in exits at
        // 25 s. Nothing is dropped, so again is 60 s and restartIn is 35 + 1 = 36 s. The +1 rounds
        // up the truncated seconds.
        if (static_cast<int>(mRestarts.size()) >= mOptions.restartsPerMinute) {
            const auto again = mRestarts.front() + 60s;
            const std::string text = "tonekey exited with status " + std::to_string(*status) +
                                     "; it exited too often, so it starts again in " +
                                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(again - now).count() + 1) +
                                     " s";
            HostLog(text);
            Notify({{"type", "plugin"},
                    {"running", false},
                    {"text", text},
                    {"exitStatus", *status},
                    {"restartIn", std::chrono::duration_cast<std::chrono::seconds>(again - now).count() + 1}});
            // Stop can cut the pause short. The lock is released while waiting.
            mWake.wait_until(lock, again, [this] { return mStopping; });
            if (mStopping) break;
        } else {
            const std::string text = "tonekey exited with status " + std::to_string(*status) + "; starting it again";
            HostLog(text);
            Notify({{"type", "plugin"}, {"running", false}, {"text", text}, {"exitStatus", *status}, {"restartIn", 0}});
        }
        // Both paths record the restart and launch again, the limited one only after its pause.
        mRestarts.push_back(std::chrono::steady_clock::now());
        LaunchPlugin(lock);
    }
}

void HostSession::OnDisconnected() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Commands that arrive before the next registration are dropped by OnFrame's check.
    mRegistered = false;
    // The plug-in's connection closes as it dies: look for its exit now.
    mWake.notify_all();
}

void HostSession::OnFrame(const HostFrame& inFrame) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Every frame counts toward the quiet time measured in Stop, even one that is ignored.
    mLastFrame = inFrame.arrival;
    const json& message = inFrame.message;
    if (!message.is_object()) {
        HostLog("ignored a frame from tonekey that is not a JSON object");
        return;
    }
    if (!mRegistered) {
        // Before registration, only the register event carrying this session's uuid is accepted.
        // Every other frame is dropped.
        if (message.value("event", "") == kRegisterEvent && message.value("uuid", "") == mUuid) {
            mRegistered = true;
            HostLog("tonekey registered");
            Notify({{"type", "plugin"}, {"running", true}, {"text", "running"}});
            HandOverKeys();
        }
        return;
    }
    try {
        HandleCommand(message);
    } catch (const json::exception&) {
        // Missing or mistyped fields read with at() or get() throw and end up here. The logged
        // text is cut to 200 characters.
        HostLog("ignored a malformed command from tonekey: " + inFrame.text.substr(0, 200));
    }
}

// What a host does when a plug-in has registered: the device, then every key.
void HostSession::HandOverKeys() {
    SendEvent(HostEvents::DeviceDidConnect(mOptions.rows, mOptions.columns));
    std::vector<const StoredKey*> keys;
    // The pointers point into mStore.keys, which does not change during this loop, so they stay
    // valid.
    for (const auto& [context, key] : mStore.keys) keys.push_back(&key);
    // Keys are announced in grid order: by row, then by column within a row.
    std::sort(keys.begin(), keys.end(), [](const StoredKey* a, const StoredKey* b) {
        return std::tie(a->row, a->column) < std::tie(b->row, b->column);
    });
    for (const StoredKey* key : keys)
        SendEvent(HostEvents::WillAppearAt(key->action, key->context, key->settings, key->row, key->column,
                                           StateFor(*key)));
}

void HostSession::HandleCommand(const json& inCommand) {
    const std::string event = inCommand.value("event", "");
    const std::string context = inCommand.value("context", "");
    const json payload = inCommand.contains("payload") ? inCommand["payload"] : json();
    // Commands that belong to no key are handled before the key lookup.
    if (event == "logMessage") {
        const std::string text = payload.at("message").get<std::string>();
        NotifyPluginLine(text);
        return;
    }
    if (event == "getGlobalSettings") {
        SendEvent(HostEvents::GlobalSettings(mStore.globalSettings));
        return;
    }
    if (event == "setGlobalSettings") {
        mStore.globalSettings = payload.is_object() ? payload : json::object();
        SaveStore();
        Notify({{"type", "global"}, {"settings", mStore.globalSettings}});
        return;
    }
    // The ports context is not a stored key; it is the one AskForPorts uses. Its answers must be
    // caught before the unknown-key check below.
    if (context == mPortsContext && event == "sendToPropertyInspector") {
        Notify({{"type", "inspector"}, {"context", context}, {"action", inCommand.value("action", "")}, {"payload", payload}});
        return;
    }
    const auto key = mStore.keys.find(context);
    if (key == mStore.keys.end()) {
        // A key just removed still answers MIDI input (titles, states) for a
        // while: one line per key, not one per answer.
        if (mUnshownLogged.size() >= kUnshownRemembered) mUnshownLogged.clear();
        if (mUnshownLogged.insert(context).second)
            HostLog("tonekey sent " + event + " for a key this host does not show: " + context);
        return;
    }
    KeyLook& look = mLooks[context];
    if (event == "setImage") {
        look.image = payload.at("image").get<std::string>();
    } else if (event == "setTitle") {
        look.title = payload.at("title").get<std::string>();
    } else if (event == "setState") {
        const int state = payload.at("state").get<int>();
        // Only states 0 and 1 are accepted; any other value is dropped without a notice.
        if (state != 0 && state != 1) return;
        look.state = state;
    } else if (event == "setSettings") {
        // Settings that are not an object are dropped, so a key's settings stay an object.
        if (!payload.is_object()) return;
        key->second.settings = payload;
        SaveStore();
    } else if (event == "showOk" || event == "showAlert") {
        Notify({{"type", "mark"}, {"context", context}, {"mark", event == "showOk" ? "ok" : "alert"}});
        return;
    } else if (event == "sendToPropertyInspector") {
        Notify({{"type", "inspector"},
                {"context", context},
                {"action", inCommand.value("action", "")},
                {"payload", payload}});
        return;
    } else {
        HostLog("tonekey sent an unknown command: " + event);
        return;
    }
    // Only the image, title, state and settings changes reach this line. Each one sends the key's
    // full current form.
    Notify({{"type", "key"}, {"key", KeyJson(key->second)}});
}

json HostSession::Snapshot() const {
    std::lock_guard<std::mutex> lock(mMutex);
    json keys = json::array();
    for (const auto& [context, key] : mStore.keys) keys.push_back(KeyJson(key));
    // "running" means registered, not merely launched.
    return {{"type", "snapshot"},
            {"rows", mOptions.rows},
            {"columns", mOptions.columns},
            {"keys", keys},
            {"globalSettings", mStore.globalSettings},
            {"running", mRegistered},
            {"store", mStoreProblem}};
}

json HostSession::GlobalSettings() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStore.globalSettings;
}

std::string HostSession::Assign(int inRow, int inColumn, const std::string& inAction) {
    // Place and action are checked before the lock is taken, because they need no session state.
    if (inRow < 0 || inRow >= mOptions.rows || inColumn < 0 || inColumn >= mOptions.columns)
        return "there is no key at that place";
    const PluginModel::ActionSpec* action = PluginModel::FindAction(inAction);
    if (!action) return "unknown action";
    std::lock_guard<std::mutex> lock(mMutex);
    // A key that is reassigned is a new key to the plug-in.
    if (const StoredKey* old = KeyAt(inRow, inColumn)) {
        // The key is copied because erasing it from the map would leave old dangling.
        const StoredKey gone = *old;
        SendEvent(HostEvents::WillDisappear(gone.action, gone.context, gone.settings, gone.row, gone.column));
        mStore.keys.erase(gone.context);
        mLooks.erase(gone.context);
        Notify({{"type", "keyRemoved"}, {"context", gone.context}, {"row", gone.row}, {"column", gone.column}});
    }
    StoredKey key;
    key.row = inRow;
    key.column = inColumn;
    key.action = inAction;
    // A new random context makes the reassigned key a different key to the plug-in.
    key.context = RandomHex(32);
    key.settings = action->fresh;
    mStore.keys[key.context] = key;
    mLooks[key.context] = KeyLook{};
    // The key is shown and announced even if saving fails. The returned text is the save error, or
    // empty on success.
    const std::string unsaved = SaveStore();
    Notify({{"type", "key"}, {"key", KeyJson(key)}});
    // If the plug-in is not registered, this event is dropped; HandOverKeys announces the key
    // after the next registration.
    SendEvent(HostEvents::WillAppearAt(key.action, key.context, key.settings, key.row, key.column, StateFor(key)));
    return unsaved;
}

std::string HostSession::Remove(int inRow, int inColumn) {
    std::lock_guard<std::mutex> lock(mMutex);
    const StoredKey* found = KeyAt(inRow, inColumn);
    if (found == nullptr) return "no key at that place";
    // Copied for the same reason as in Assign: the erase below removes the stored key.
    const StoredKey key = *found;
    SendEvent(HostEvents::WillDisappear(key.action, key.context, key.settings, key.row, key.column));
    mStore.keys.erase(key.context);
    mLooks.erase(key.context);
    const std::string unsaved = SaveStore();
    Notify({{"type", "keyRemoved"}, {"context", key.context}, {"row", key.row}, {"column", key.column}});
    return unsaved;
}

std::string HostSession::Press(const std::string& inContext) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto key = mStore.keys.find(inContext);
    if (key == mStore.keys.end()) return "no such key";
    if (!mRegistered) return "tonekey is not running";
    const StoredKey& k = key->second;
    // The key's current state goes with the key-down event; the state is not changed here.
    SendEvent(HostEvents::KeyDown(k.action, k.context, k.settings, mLooks[inContext].state));
    return "";
}

std::string HostSession::Release(const std::string& inContext) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto key = mStore.keys.find(inContext);
    if (key == mStore.keys.end()) return "no such key";
    if (!mRegistered) return "tonekey is not running";
    const StoredKey& k = key->second;
    KeyLook& look = mLooks[inContext];
    SendEvent(HostEvents::KeyUpWithState(k.action, k.context, k.settings, look.state));
    // A two-state key moves to its other state when it comes up.
    if (Actions::HasTwoStates(k.action)) {
        // The key-up carries the old state, then the state flips: a key in state 0 sends keyUp
        // with state 0 and then shows state 1.
        look.state = 1 - look.state;
        Notify({{"type", "key"}, {"key", KeyJson(k)}});
    }
    return "";
}

std::string HostSession::ChangeSettings(const std::string& inContext, const json& inSettings) {
    if (!inSettings.is_object()) return "settings must be an object";
    std::lock_guard<std::mutex> lock(mMutex);
    const auto key = mStore.keys.find(inContext);
    if (key == mStore.keys.end()) return "no such key";
    // The new settings replace the old ones whole, and are stored even while the plug-in is not
    // registered.
    key->second.settings = inSettings;
    const std::string unsaved = SaveStore();
    Notify({{"type", "key"}, {"key", KeyJson(key->second)}});
    // The change is saved and shown first, then told to the plug-in. When the plug-in is not
    // registered, only the send is lost.
    SendEvent(HostEvents::DidReceiveSettings(key->second.action, inContext, inSettings));
    return unsaved;
}

std::string HostSession::ChangeGlobalSettings(const json& inSettings) {
    if (!inSettings.is_object()) return "settings must be an object";
    std::lock_guard<std::mutex> lock(mMutex);
    mStore.globalSettings = inSettings;
    const std::string unsaved = SaveStore();
    Notify({{"type", "global"}, {"settings", inSettings}});
    SendEvent(HostEvents::GlobalSettings(inSettings));
    return unsaved;
}

std::string HostSession::ToPlugin(const std::string& inContext, const json& inPayload) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto key = mStore.keys.find(inContext);
    if (key == mStore.keys.end()) return "no such key";
    if (!mRegistered) return "tonekey is not running";
    SendEvent(HostEvents::SendToPlugin(key->second.action, inContext, inPayload));
    return "";
}

std::string HostSession::AskForPorts() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mRegistered) return "tonekey is not running";
    // The request goes under the note-on action with the ports context, so the answer comes back
    // through HandleCommand's ports branch.
    SendEvent(HostEvents::SendToPlugin(Actions::kNoteOn, mPortsContext, {{"event", "getMidiPorts"}}));
    return "";
}

bool HostSession::SendEvent(const json& inEvent) {
    // Returns false when the plug-in is unregistered or Send throws. Most callers ignore the
    // result.
    if (!mRegistered) return false;
    try {
        mLink.Send(inEvent);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void HostSession::Notify(const json& inNotice) {
    // Called with mMutex held, so the listener must not call back into this session.
    if (mListener) mListener(inNotice);
}

// The plug-in's line as it reads, then what it means for a front end.
void HostSession::NotifyPluginLine(const std::string& inText) {
    const PluginModel::LineReading reading = PluginModel::ReadLine(inText);
    WriteLog("tonekey", inText, reading.trace);
    json notice = {{"type", "log"}, {"source", "plugin"}, {"text", inText}};
    // The trace and problem flags are added only when set.
    if (reading.trace) notice["trace"] = true;
    if (reading.problem) notice["problem"] = true;
    Notify(notice);
    if (reading.port) Notify(PluginModel::ToJson(*reading.port));
    if (reading.outputReady) Notify({{"type", "outputReady"}});
}

void HostSession::HostLog(const std::string& inText) {
    WriteLog("host", inText);
    Notify({{"type", "log"}, {"source", "host"}, {"text", inText}});
}

void HostSession::WriteLog(const std::string& inSource, const std::string& inText, bool inputTrace) {
    // The plug-in traces every incoming MIDI message (clock too: 48 a second
    // at 120 BPM); the file keeps those only while verbose logging is on.
    const json& global = mStore.globalSettings;
    // Verbose logging counts as on only when printDebug is exactly true.
    const bool verbose = global.is_object() && global.contains("printDebug") && global["printDebug"] == true;
    if (inputTrace && !verbose) return;
    mLogFile.Write(Now() + ' ' + inSource + ": " + inText);
}

std::string HostSession::SaveStore() {
    try {
        mStore.Save();
        // A successful save clears an earlier store problem, which Snapshot reports as an empty
        // string.
        mStoreProblem.clear();
        return "";
    } catch (const std::exception& error) {
        const std::string text = std::string("the settings were not saved: ") + error.what();
        mStoreProblem = text;
        HostLog(text);
        Notify({{"type", "store"}, {"ok", false}, {"text", text}});
        return text;
    }
}

json HostSession::KeyJson(const StoredKey& inKey) const {
    const auto look = mLooks.find(inKey.context);
    // A key with no look yet is shown with a default look.
    const KeyLook shown = look == mLooks.end() ? KeyLook{} : look->second;
    return {{"row", inKey.row},         {"column", inKey.column}, {"action", inKey.action},
            {"context", inKey.context}, {"settings", inKey.settings}, {"state", shown.state},
            {"image", shown.image},     {"title", shown.title}};
}

const StoredKey* HostSession::KeyAt(int inRow, int inColumn) const {
    // A linear search that returns the first key at that place, or null when there is none.
    for (const auto& [context, key] : mStore.keys)
        if (key.row == inRow && key.column == inColumn) return &key;
    return nullptr;
}

std::optional<int> HostSession::StateFor(const StoredKey& inKey) const {
    if (!Actions::HasTwoStates(inKey.action)) return std::nullopt;
    const auto look = mLooks.find(inKey.context);
    // One-state actions get no state. A two-state key without a look counts as state 0.
    return look == mLooks.end() ? 0 : look->second.state;
}
