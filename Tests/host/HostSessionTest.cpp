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

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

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
    HostSessionTest() : mPrivate(UsePrivateShm()), mPluginFolder(MakePluginFolder()) {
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
