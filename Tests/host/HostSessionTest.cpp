// The host core against the real tonekey: the events a host sends at start,
// on assigning, changing, pressing and removing keys and at shutdown (read
// back from the plug-in's own log lines and MIDI), the store across a
// restart of the host, and the restart of a plug-in that was killed.
#include "HostEvents.h"
#include "HostSession.h"
#include "JackServer.h"
#include "JsonRecord.h"
#include "MidiMonitor.h"
#include "MidiPeer.h"
#include "PrivateShm.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <iterator>
#include <sys/syscall.h>
#include <unistd.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Everything the session reports, in order, for tests to wait on.
class Notices : public JsonRecord {
public:
    bool WaitForLog(const std::string& inText, size_t inFrom = 0, std::chrono::milliseconds inTimeout = 20s) {
        return WaitFor([&](const json& n) { return n.value("type", "") == "log" && n.value("text", "") == inText; },
                       inFrom, inTimeout)
            .has_value();
    }
    std::string Dump() const {
        std::string text;
        for (const json& n : From(0)) text += n.dump().substr(0, 200) + "\n";
        return text;
    }
    bool WaitForRunning(size_t inFrom = 0, std::chrono::milliseconds inTimeout = 20s) {
        return WaitFor([](const json& n) { return n.value("type", "") == "plugin" && n.value("text", "") == "running"; },
                       inFrom, inTimeout)
            .has_value();
    }
    // The plug-in's log lines from notice `inFrom` on that are one of the given lines.
    std::vector<std::string> PluginLines(size_t inFrom, const std::vector<std::string>& inLines) const {
        std::vector<std::string> lines;
        for (const json& n : From(inFrom)) {
            if (n.value("type", "") != "log" || n.value("source", "") != "plugin") continue;
            const std::string text = n.value("text", "");
            if (std::find(inLines.begin(), inLines.end(), text) != inLines.end()) lines.push_back(text);
        }
        return lines;
    }
};

// The entry lines of the handlers, one per host event.
const std::vector<std::string> kEventLines = {
    "void Tonekey::DeviceDidConnect()",          "void Tonekey::DeviceDidDisconnect()",
    "void Tonekey::WillAppearForAction()",       "void KeyloomTonekey::WillDisappearForAction()",
    "void Tonekey::DidReceiveSettings()",        "void Tonekey::KeyDownForAction()",
    "void Tonekey::KeyUpForAction()",            "void Tonekey::DidReceiveGlobalSettings()",
    "void Tonekey::SendToPlugin()"};

class HostSessionTest : public ::testing::Test {
protected:
    explicit HostSessionTest(bool inSynchronousServer = true)
        : mPrivate(UsePrivateShm()), mJack("", 0, inSynchronousServer), mPluginFolder(MakePluginFolder()) {
        mOptions.pluginFolder = mPluginFolder;
        mOptions.settingsFile = fs::path(mPluginFolder).parent_path() / "config" / "settings.json";
        mOptions.logFile = fs::path(mPluginFolder).parent_path() / "config" / "host.log";
    }
    ~HostSessionTest() override {
        // The monitor's thread writes the record: it ends before the record does.
        mMonitor.Close();
        {
            std::lock_guard<std::mutex> lock(mMidiMutex);
            mMidi.clear();
        }
        mSession.reset();
        std::error_code ignored;
        fs::remove_all(fs::path(mPluginFolder).parent_path(), ignored);
    }

    HostSession& StartSession() {
        mSession = std::make_unique<HostSession>(mOptions, [this](const json& n) { mNotices.Add(n); });
        mSession->Start();
        return *mSession;
    }

    // Waits until the plug-in has opened its virtual ports (the first key
    // makes it ask for the global settings) and connects a monitor to them.
    void ListenToPlugin(size_t inFrom) {
        ASSERT_TRUE(mNotices.WaitForLog(
            "void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully", inFrom));
        std::string why;
        ASSERT_TRUE(mMonitor.Open(mSession->GlobalSettings().value("portName", ""), 10s, why)) << why;
        mMonitor.SetHandler([this](const MidiBytes& inBytes) {
            std::lock_guard<std::mutex> lock(mMidiMutex);
            mMidi.push_back(inBytes);
            mMidiChanged.notify_all();
        });
    }
    bool WaitForMidi(const MidiBytes& inBytes, std::chrono::milliseconds inTimeout = 10s) {
        std::unique_lock<std::mutex> lock(mMidiMutex);
        return mMidiChanged.wait_for(lock, inTimeout, [&] {
            return std::find(mMidi.begin(), mMidi.end(), inBytes) != mMidi.end();
        });
    }

    bool mPrivate;
    JackServer mJack;
    std::string mPluginFolder;
    HostSession::Options mOptions;
    Notices mNotices;
    std::unique_ptr<HostSession> mSession;
    MidiMonitor mMonitor{"session test"};
    std::mutex mMidiMutex;
    std::condition_variable mMidiChanged;
    std::vector<MidiBytes> mMidi;
};

}  // namespace

TEST_F(HostSessionTest, ThePluginHearsWhatAHostSendsFromStartToShutdown) {
    HostSession& session = StartSession();
    ASSERT_TRUE(mNotices.WaitForRunning());
    ASSERT_TRUE(mNotices.WaitForLog("void Tonekey::DeviceDidConnect()"));

    size_t from = mNotices.Count();
    ASSERT_EQ(session.Assign(0, 2, Actions::kNoteOn), "");
    ListenToPlugin(from);
    const std::string context = session.Snapshot()["keys"][0]["context"];
    EXPECT_EQ(mNotices.PluginLines(from, kEventLines),
              (std::vector<std::string>{"void Tonekey::WillAppearForAction()",
                                        "void Tonekey::DidReceiveGlobalSettings()"}));

    from = mNotices.Count();
    ASSERT_EQ(session.ChangeSettings(context, {{"statusByte", 145}, {"dataByte1", 64}, {"dataByte2", 90}, {"noteOffMode", 2}}), "");
    ASSERT_EQ(session.Press(context), "");
    ASSERT_TRUE(WaitForMidi({145, 64, 90}));
    ASSERT_EQ(session.Release(context), "");
    ASSERT_TRUE(WaitForMidi({145, 64, 0}));
    ASSERT_EQ(session.ToPlugin(context, {{"event", "getMidiPorts"}}), "");
    ASSERT_TRUE(mNotices.WaitFor([](const json& n) {
        return n.value("type", "") == "inspector" && n["payload"].value("event", "") == "midiInPortSelected";
    }, from));
    ASSERT_EQ(session.Remove(0, 2), "");
    ASSERT_TRUE(mNotices.WaitForLog("void KeyloomTonekey::WillDisappearForAction()", from));
    EXPECT_EQ(mNotices.PluginLines(from, kEventLines),
              (std::vector<std::string>{"void Tonekey::DidReceiveSettings()", "void Tonekey::KeyDownForAction()",
                                        "void Tonekey::KeyUpForAction()", "void Tonekey::SendToPlugin()",
                                        "void KeyloomTonekey::WillDisappearForAction()"}));

    from = mNotices.Count();
    const pid_t plugin = session.pluginPid();
    session.Stop();
    EXPECT_EQ(mNotices.PluginLines(from, kEventLines), (std::vector<std::string>{"void Tonekey::DeviceDidDisconnect()"}));
    EXPECT_NE(kill(plugin, 0), 0);  // gone, and reaped
}

TEST_F(HostSessionTest, KeysAndSettingsAreHandedToThePluginAgainAfterTheHostRestarts) {
    std::string context;
    {
        HostSession& session = StartSession();
        ASSERT_TRUE(mNotices.WaitForRunning());
        ASSERT_EQ(session.Assign(1, 3, Actions::kCC), "");
        context = session.Snapshot()["keys"][0]["context"];
        json global = session.GlobalSettings();
        global["printDebug"] = true;
        ASSERT_EQ(session.ChangeGlobalSettings(global), "");
        ASSERT_EQ(session.ChangeSettings(context, {{"statusByte", 177}, {"dataByte1", 11}, {"ccMode", 1}}), "");
        mSession.reset();
    }
    const size_t from = mNotices.Count();
    HostSession& session = StartSession();
    ASSERT_TRUE(mNotices.WaitForRunning(from));
    const json keys = session.Snapshot()["keys"];
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]["row"], 1);
    EXPECT_EQ(keys[0]["column"], 3);
    EXPECT_EQ(keys[0]["action"], Actions::kCC);
    EXPECT_EQ(keys[0]["context"], context);
    EXPECT_EQ(session.GlobalSettings().value("printDebug", false), true);
    // The plug-in gets the stored key with its settings (channel 2, controller
    // 11, value 0 on press), and its global settings when it asks for them.
    ListenToPlugin(from);
    EXPECT_TRUE(mNotices.WaitForLog("void Tonekey::DidReceiveGlobalSettings(): mGlobalSettings->printDebug is set to "
                                    "true - will print all debug messages", from));
    ASSERT_EQ(session.Press(context), "");
    EXPECT_TRUE(WaitForMidi({177, 11, 0}));
}

TEST_F(HostSessionTest, AKilledPluginIsStartedAgainAndGetsItsKeysBackButNotTooOften) {
    mOptions.restartsPerMinute = 1;
    HostSession& session = StartSession();
    ASSERT_TRUE(mNotices.WaitForRunning());
    ASSERT_EQ(session.Assign(0, 0, Actions::kNoteOnToggle), "");
    const std::string context = session.Snapshot()["keys"][0]["context"];

    size_t from = mNotices.Count();
    const pid_t first = session.pluginPid();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(mNotices.WaitFor([](const json& n) {
        return n.value("type", "") == "plugin" && n.value("text", "") == "tonekey exited with status 137; starting it again";
    }, from));
    // The MIDI server takes its time to let go of the killed process's
    // clients, and the new plug-in opens its own before it connects.
    ASSERT_TRUE(mNotices.WaitForRunning(from, 90s)) << mNotices.Dump();
    EXPECT_NE(session.pluginPid(), first);
    EXPECT_TRUE(mNotices.WaitForLog("void Tonekey::WillAppearForAction()", from));
    EXPECT_EQ(session.Press(context), "");

    // The second exit within the minute waits.
    from = mNotices.Count();
    const pid_t second = session.pluginPid();
    ASSERT_EQ(kill(second, SIGKILL), 0);
    const auto notice = mNotices.WaitFor([](const json& n) { return n.value("type", "") == "plugin"; }, from);
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["text"].get<std::string>().rfind("tonekey exited with status 137; it exited too often, so it starts again in ", 0), 0u)
        << *notice;
    EXPECT_FALSE(mNotices.WaitForRunning(from + 1, 2s));
    EXPECT_EQ(session.Press(context), "tonekey is not running");
}

namespace {

// A stand-in plug-in in bash: dials the host, registers with the uuid of its
// command line, then sends the frames given (each under 126 bytes), and
// when the host closes, runs `inOnClose` and exits.
std::string StandIn(const std::vector<std::string>& inFrames, const std::string& inOnClose = "") {
    std::string script =
        "#!/bin/bash\n"
        "exec 3<>/dev/tcp/127.0.0.1/$2 || exit 1\n"
        "printf 'GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n' >&3\n"
        "while IFS= read -r line <&3 && [ \"$line\" != $'\\r' ]; do :; done\n"
        "frame() { printf \"\\\\x81\\\\x$(printf %x $((128 + ${#1})))\\\\x00\\\\x00\\\\x00\\\\x00%s\" \"$1\" >&3; }\n"
        "frame \"{\\\"event\\\":\\\"$6\\\",\\\"uuid\\\":\\\"$4\\\"}\"\n";
    for (const std::string& frame : inFrames) script += "frame '" + frame + "'\n";
    // Reads the host's frames until its close (a NUL byte reads as empty: 0).
    return script +
           "byte() { IFS= LC_ALL=C read -r -d '' -N 1 c <&3 || exit 0; LC_ALL=C printf -v b %d \"'$c\"; }\n"
           "while :; do\n"
           "  byte; op=$((b & 15)); byte; n=$((b & 127))\n"
           "  if [ $n = 126 ]; then byte; n=$((b * 256)); byte; n=$((n + b)); fi\n"
           "  [ $op = 8 ] && break\n"
           "  for ((i = 0; i < n; i++)); do byte; done\n"
           "done\n" +
           inOnClose + "\nexit 0\n";
}

void WriteProgram(const fs::path& inFile, const std::string& inText, fs::perms inMode) {
    fs::remove(inFile);
    std::ofstream(inFile) << inText;
    fs::permissions(inFile, inMode);
}

}  // namespace

// A program that cannot be run fails alike at every start: the host says
// what failed, once, and does not start it again.
TEST_F(HostSessionTest, APluginThatCannotBeRunIsReportedOnceAndNeverRestarted) {
    const fs::path program = fs::path(mPluginFolder) / "tonekey";
    const std::string loaderLine =
        "error while loading shared libraries: libtonekey-gone.so.1: cannot open shared object file: No such file or directory";
    const struct {
        const char* what;
        std::string text;
        fs::perms mode;
        std::string report;
    } cases[] = {
        {"not executable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write,
         "cannot run " + program.string() + ": permission denied"},
        {"its interpreter is missing", "#!/nonexistent/interpreter\n", fs::perms::owner_all,
         "cannot run " + program.string() + ": no such file or directory"},
        // As the loader says it, and with its status, before the program runs.
        {"a library is missing", "#!/bin/sh\necho \"$0: " + loaderLine + "\" >&2\nexit 127\n", fs::perms::owner_all,
         "cannot run " + program.string() + ": " + loaderLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteProgram(program, c.text, c.mode);
        const size_t from = mNotices.Count();
        StartSession();
        const auto report = mNotices.WaitFor([](const json& n) {
            return n.value("type", "") == "plugin" && n.value("cannotRun", false);
        }, from, 10s);
        ASSERT_TRUE(report) << mNotices.Dump();
        EXPECT_EQ((*report)["text"], c.report);
        EXPECT_EQ((*report)["running"], false);
        // Nothing more: a restart would follow the exit at once.
        EXPECT_FALSE(mNotices.WaitFor([](const json& n) {
            return n.value("type", "") == "log" && n.value("text", "").rfind("started tonekey", 0) == 0;
        }, mNotices.Count(), 1s));
        EXPECT_TRUE(mNotices.WaitForLog(c.report, from, 0ms));
        mSession.reset();
    }
}

// A key the page removed still answers MIDI input for a while: one line
// for it in the host's log, not one per title.
TEST_F(HostSessionTest, CommandsForAKeyTheHostDoesNotShowAreLoggedOncePerKey) {
    std::vector<std::string> frames;
    for (const char* context : {"gone1", "gone2"})
        for (int i = 0; i < 10; ++i)
            frames.push_back(std::string(R"({"event":"setTitle","context":")") + context + R"(","payload":{"title":"7"}})");
    frames.push_back(R"({"event":"logMessage","payload":{"message":"all sent"}})");
    WriteProgram(fs::path(mPluginFolder) / "tonekey", StandIn(frames), fs::perms::owner_all);
    StartSession();
    ASSERT_TRUE(mNotices.WaitForLog("all sent")) << mNotices.Dump();
    std::vector<std::string> lines;
    for (const json& n : mNotices.From(0))
        if (n.value("type", "") == "log" && n.value("text", "").find("does not show") != std::string::npos)
            lines.push_back(n["text"]);
    EXPECT_EQ(lines, (std::vector<std::string>{"tonekey sent setTitle for a key this host does not show: gone1",
                                               "tonekey sent setTitle for a key this host does not show: gone2"}));
    std::ifstream file(mOptions.logFile);
    const std::string log(std::istreambuf_iterator<char>(file), {});
    size_t count = 0;
    for (size_t at = log.find("does not show"); at != std::string::npos; at = log.find("does not show", at + 1)) ++count;
    EXPECT_EQ(count, 2u);
}

// JACK as users usually start it: asynchronous, with its default client timeout.
class HostSessionOnAsyncJackTest : public HostSessionTest {
protected:
    HostSessionOnAsyncJackTest() : HostSessionTest(false) {}
};

// The MIDI server lets go of a killed plug-in's clients one client timeout
// at a time; the new plug-in is back within two seconds all the same. The
// median of the rounds is held to it: one round on a machine busy with other
// tests may take the server longer, which is the server's time, not ours.
TEST_F(HostSessionOnAsyncJackTest, AKilledPluginIsBackWithinTwoSeconds) {
    HostSession& session = StartSession();
    ASSERT_TRUE(mNotices.WaitForRunning());
    ASSERT_EQ(session.Assign(0, 0, Actions::kNoteOnToggle), "");
    size_t from = 0;
    std::vector<std::chrono::steady_clock::duration> times;
    for (int round = 0; round < mOptions.restartsPerMinute; ++round) {
        // Its ports open, as a plug-in that plays.
        ASSERT_TRUE(mNotices.WaitForLog("void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully",
                                        from));
        from = mNotices.Count();
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(session.pluginPid(), SIGKILL), 0);
        ASSERT_TRUE(mNotices.WaitForRunning(from, 30s)) << mNotices.Dump();
        const auto back = std::chrono::steady_clock::now() - killed;
        std::cout << "round " << round << ": registered "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms after the kill\n";
        times.push_back(back);
    }
    std::sort(times.begin(), times.end());
    EXPECT_LT(times[times.size() / 2], 2s);
}

// A plug-in started again is closed like the first at the host's stop: not
// sent SIGTERM when the thread that started it ends.
TEST_F(HostSessionTest, ARestartedPluginIsClosedAtTheStopNotSignalled) {
    WriteProgram(fs::path(mPluginFolder) / "tonekey", StandIn({}), fs::perms::owner_all);
    HostSession& session = StartSession();
    ASSERT_TRUE(mNotices.WaitForRunning());
    const size_t from = mNotices.Count();
    ASSERT_EQ(kill(session.pluginPid(), SIGKILL), 0);
    ASSERT_TRUE(mNotices.WaitForRunning(from)) << mNotices.Dump();
    const size_t stopping = mNotices.Count();
    session.Stop();
    EXPECT_TRUE(mNotices.WaitForLog("tonekey exited with status 0", stopping, 0ms)) << mNotices.Dump();
}

// Closing its MIDI clients may take Tonekey seconds on a busy MIDI server:
// the host stops within a second all the same, and the plug-in, closed,
// finishes and exits by itself (its host's end sends it SIGTERM).
TEST_F(HostSessionTest, TheHostStopsWithinASecondAndASlowPluginExitsByItself) {
    const fs::path finished = fs::path(mPluginFolder).parent_path() / "finished";
    WriteProgram(fs::path(mPluginFolder) / "tonekey",
                 StandIn({}, "trap '' TERM\nsleep 2\necho > " + finished.string()), fs::perms::owner_all);
    HostSession& session = StartSession();
    ASSERT_TRUE(mNotices.WaitForRunning());
    const size_t from = mNotices.Count();
    const auto asked = std::chrono::steady_clock::now();
    session.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(mNotices.WaitForLog("tonekey is still closing; it exits by itself", from, 0ms)) << mNotices.Dump();
    mSession.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(finished) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(finished));
}

// A settings file the host cannot read (here a folder in its place) is never
// replaced: the person is told why, and every change says it was not saved.
TEST_F(HostSessionTest, ASettingsFileThatCannotBeReadIsNeverSavedOver) {
    fs::create_directories(mOptions.settingsFile / "keys-inside");
    HostSession& session = StartSession();
    const std::string why = "The settings file " + mOptions.settingsFile.string() +
                            " cannot be read (Is a directory); it is left as it is and nothing is saved to it. "
                            "The host starts with no keys.";
    EXPECT_TRUE(mNotices.WaitFor([&](const json& n) {
        return n.value("type", "") == "store" && n.value("text", "") == why;
    }, 0, 5s));
    EXPECT_EQ(session.Snapshot()["store"], why);
    ASSERT_TRUE(mNotices.WaitForRunning());
    EXPECT_EQ(session.Assign(0, 0, Actions::kNoteOn),
              "the settings were not saved: the settings file " + mOptions.settingsFile.string() +
                  " could not be read (Is a directory), so it is not written over");
    EXPECT_EQ(session.Snapshot()["keys"].size(), 1u);  // played all the same
    EXPECT_TRUE(fs::is_directory(mOptions.settingsFile / "keys-inside"));
}

// The plug-in traces every incoming MIDI message; the log file keeps those
// lines only while verbose logging is on, the page sees them always.
TEST_F(HostSessionTest, TheLogFileKeepsTheInputTraceOnlyWhileVerbose) {
    HostSession& session = StartSession();
    ASSERT_TRUE(mNotices.WaitForRunning());
    size_t from = mNotices.Count();
    ASSERT_EQ(session.Assign(0, 0, Actions::kNoteOnToggle), "");
    ListenToPlugin(from);
    const auto readLog = [this] {
        std::ifstream file(mOptions.logFile);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    for (const bool verbose : {false, true}) {
        json global = session.GlobalSettings();
        global["printDebug"] = verbose;
        from = mNotices.Count();
        ASSERT_EQ(session.ChangeGlobalSettings(global), "");
        ASSERT_TRUE(mNotices.WaitForLog("void Tonekey::DidReceiveGlobalSettings()", from));
        from = mNotices.Count();
        ASSERT_TRUE(mMonitor.Send({0xF8}));
        ASSERT_TRUE(mNotices.WaitForLog("void KeyloomTonekey::HandleMidiInput()", from));
        session.Press(session.Snapshot()["keys"][0]["context"]);  // a line after it, for the file to be written up to
        ASSERT_TRUE(mNotices.WaitForLog("void Tonekey::KeyDownForAction()", from));
        EXPECT_EQ(readLog().find("tonekey: void KeyloomTonekey::HandleMidiInput()") != std::string::npos, verbose);
        EXPECT_NE(readLog().find("tonekey: void Tonekey::KeyDownForAction()"), std::string::npos);
    }
}

namespace {

// A monitor on a device's "out" and "in"; Hears waits until a message the
// device plays is read (a connection carries from the server's next cycle,
// so the device plays on until then).
struct DeviceMonitor {
    MidiMonitor monitor{"device test"};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<MidiBytes> heard;
    DeviceMonitor() {
        monitor.SetHandler([this](const MidiBytes& inBytes) {
            std::lock_guard<std::mutex> lock(mutex);
            heard.push_back(inBytes);
            changed.notify_all();
        });
    }
    bool Hears(MidiPeer& ioDevice, const MidiBytes& inMessage) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            ioDevice.Send(inMessage);
            std::unique_lock<std::mutex> lock(mutex);
            if (changed.wait_for(lock, 100ms, [&] { return std::find(heard.begin(), heard.end(), inMessage) != heard.end(); }))
                return true;
        }
        return false;
    }
};

}  // namespace

// The MIDI library opens a port by its place in the list, which it looks up
// again while opening; another program's port that comes and goes before
// the plug-in's in the list must not leave the monitor reading the wrong
// port, or none. Each round the monitor opens anew and must hear the port
// it named.
TEST(MidiMonitorOnJack, ItReadsThePortItNamedWhileOtherPortsComeAndGo) {
    UsePrivateShm();
    JackServer jack;
    jack_client_t* churn = jack_client_open("Churn", JackNoStartServer, nullptr);
    ASSERT_NE(churn, nullptr);
    // Registered first, its port takes the lowest place and comes back there.
    jack_port_t* port = jack_port_register(churn, "c", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    MidiPeer device("Device");
    std::atomic<bool> stop{false};
    std::thread churner([&] {
        while (!stop) {
            if (port != nullptr) jack_port_unregister(churn, port);
            port = jack_port_register(churn, "c", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        }
    });

    DeviceMonitor reader;
    int misses = 0;
    for (int round = 0; round < 30; ++round) {
        reader.monitor.Close();
        std::string why;
        ASSERT_TRUE(reader.monitor.Open(MonitorPorts{"out", "in", ""}, 2s, why)) << why;
        if (!reader.Hears(device, {0x90, 60, static_cast<unsigned char>(round + 1)})) ++misses;
    }
    stop = true;
    churner.join();
    reader.monitor.Close();
    jack_client_close(churn);
    EXPECT_EQ(misses, 0) << "rounds in which the monitor did not read the port it named";
}

// The monitor's clients outlive its reopenings, but not the MIDI server:
// once the server is back, the next open makes them again.
TEST(MidiMonitorOnJack, ItReadsAgainOnceTheMidiServerIsBack) {
    UsePrivateShm();
    auto jack = std::make_unique<JackServer>();
    const std::string name = jack->name();
    auto device = std::make_unique<MidiPeer>("Device");
    DeviceMonitor reader;
    std::string why;
    ASSERT_TRUE(reader.monitor.Open(MonitorPorts{"out", "in", ""}, 2s, why)) << why;
    EXPECT_TRUE(reader.Hears(*device, {0x90, 60, 1}));

    device.reset();
    jack.reset();
    jack = std::make_unique<JackServer>(name);
    device = std::make_unique<MidiPeer>("Device");
    EXPECT_FALSE(reader.monitor.PortsStillThere());
    ASSERT_TRUE(reader.monitor.Open(MonitorPorts{"out", "in", ""}, 5s, why)) << why;
    EXPECT_TRUE(reader.Hears(*device, {0x90, 60, 2}));
    reader.monitor.Close();
}

namespace {

// Whether the thread is asleep in a call other than a lock's wait: waiting
// on the MIDI server, here.
bool WaitsOutsideALock(pid_t inThread) {
    const std::string task = "/proc/self/task/" + std::to_string(inThread);
    std::ifstream statFile(task + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
    std::ifstream syscallFile(task + "/syscall");
    long number = -1;
    return static_cast<bool>(syscallFile >> number) && number != SYS_futex;
}

}  // namespace

// An open that waits for a MIDI server that does not answer (here frozen)
// holds no lock a Send needs: the page's player is refused at once, not held
// until the open gives up.
TEST(MidiMonitorOnJack, ASlowOpenDoesNotHoldUpSend) {
    UsePrivateShm();
    JackServer jack;
    MidiMonitor monitor{"slow open test"};
    std::atomic<pid_t> opener{0};
    std::atomic<bool> openReturned{false};
    std::atomic<bool> thawed{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    jack.Pause();
    // Lets the server go on after a while, so that an open that holds the
    // lock ends too; and before teardown, however the test ends.
    std::thread thaw([&] {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, 5s, [&] { return done; });
        thawed = true;
        jack.Resume();
    });
    std::thread opening([&] {
        opener = static_cast<pid_t>(syscall(SYS_gettid));
        std::string why;
        monitor.Open(MonitorPorts{"nobody", "nobody", ""}, 100ms, why);
        openReturned = true;
    });
    struct Teardown {
        std::function<void()> run;
        ~Teardown() { run(); }
    } teardown{[&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        thaw.join();
        opening.join();
    }};

    bool waiting = false;
    while (!openReturned && !(waiting = opener != 0 && WaitsOutsideALock(opener)))
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waiting) << "the open ended before it waited for the server";
    EXPECT_FALSE(monitor.Send({0x90, 60, 1}));
    EXPECT_FALSE(thawed) << "Send waited for the open, which waited for the frozen server";
}
