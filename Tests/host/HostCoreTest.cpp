// The host core's pure parts: the settings file, the page's message checks,
// the port-name rule of the monitor, and the MIDI descriptions.
#include "MidiMonitor.h"
#include "PageMessages.h"
#include "SettingsStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/tonekey-store-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(mPath, ignored);
    }
    fs::path operator/(const std::string& inName) const { return mPath / inName; }
    const fs::path& path() const { return mPath; }

private:
    fs::path mPath;
};

std::string ReadAll(const fs::path& inPath) {
    std::ifstream file(inPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteAll(const fs::path& inPath, const std::string& inText) { std::ofstream(inPath) << inText; }

std::vector<fs::path> FilesIn(const fs::path& inFolder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(inFolder)) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(SettingsStore, KeysAndGlobalSettingsComeBackAfterARestart) {
    TempFolder folder;
    const fs::path file = folder / "nested" / "settings.json";
    {
        SettingsStore store(file);
        EXPECT_EQ(store.Load(), "");  // absent: empty, no complaint
        store.keys["c1"] = {1, 4, "org.tonekey.midi.cc", "c1", {{"ccMode", 2}, {"fadeTime", 0.25}, {"dataByte1", 7}}};
        store.keys["c2"] = {0, 0, "org.tonekey.midi.noteon", "c2", json::object()};
        store.globalSettings = {{"portName", "Über Port"}, {"useVirtualPort", true}};
        store.Save();
    }
    SettingsStore again(file);
    EXPECT_EQ(again.Load(), "");
    ASSERT_EQ(again.keys.size(), 2u);
    const StoredKey& cc = again.keys.at("c1");
    EXPECT_EQ(cc.row, 1);
    EXPECT_EQ(cc.column, 4);
    EXPECT_EQ(cc.action, "org.tonekey.midi.cc");
    EXPECT_EQ(cc.settings, json::parse(R"({"ccMode":2,"fadeTime":0.25,"dataByte1":7})"));
    EXPECT_EQ(again.keys.at("c2").settings, json::object());
    EXPECT_EQ(again.globalSettings, json::parse(R"({"portName":"Über Port","useVirtualPort":true})"));
}

// A reader holding the old file (here: a second name for it) still sees the
// whole old text: the new text went to a new file that replaced the name.
TEST(SettingsStore, SavingReplacesTheFileInsteadOfRewritingIt) {
    TempFolder folder;
    const fs::path file = folder / "settings.json";
    SettingsStore store(file);
    store.globalSettings = {{"printDebug", false}};
    store.Save();
    const std::string before = ReadAll(file);
    fs::create_hard_link(file, folder / "old");

    store.globalSettings = {{"printDebug", true}};
    store.Save();

    EXPECT_EQ(ReadAll(folder / "old"), before);
    EXPECT_NE(ReadAll(file), before);
    EXPECT_EQ(FilesIn(folder.path()), (std::vector<fs::path>{"old", "settings.json"}));  // no temporary left
}

// When the new file cannot take the old one's place, saving says so and
// leaves neither a half-written file nor its temporary behind.
TEST(SettingsStore, ASaveThatCannotReplaceTheFileThrowsAndLeavesNothingBehind) {
    TempFolder folder;
    const fs::path file = folder / "settings.json";
    fs::create_directories(file / "in-the-way");
    SettingsStore store(file);
    store.globalSettings = {{"printDebug", true}};
    EXPECT_THROW(store.Save(), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(file / "in-the-way"));
    EXPECT_EQ(FilesIn(folder.path()), (std::vector<fs::path>{"settings.json"}));
}

TEST(SettingsStore, ADamagedFileIsKeptAsideAndTheStoreStartsEmpty) {
    const std::vector<std::string> damaged = {
        "{\"keys\": [",                                                                  // cut off
        "[]",                                                                            // not an object
        R"({"keys":[],"globalSettings":[]})",                                            // global settings not an object
        R"({"keys":[{"row":0,"column":0,"action":"a","context":"c"}],"globalSettings":{}})",  // key without settings
        R"({"keys":[{"row":"0","column":0,"action":"a","context":"c","settings":{}}],"globalSettings":{}})",
        R"({"globalSettings":{}})",                                                      // no keys
    };
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        TempFolder folder;
        const fs::path file = folder / "settings.json";
        WriteAll(file, text);
        SettingsStore store(file);
        const std::string message = store.Load();
        EXPECT_NE(message.find("could not be read"), std::string::npos) << message;
        EXPECT_TRUE(store.keys.empty());
        EXPECT_EQ(store.globalSettings, json::object());
        EXPECT_FALSE(fs::exists(file));
        const std::vector<fs::path> files = FilesIn(folder.path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].string().rfind("settings.json.damaged-", 0), 0u);
        EXPECT_NE(message.find(files[0].string()), std::string::npos);
        EXPECT_EQ(ReadAll(folder / files[0].string()), text);
    }
}

TEST(SettingsStore, TheFileLivesInTheUsersConfigurationFolder) {
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string keep = savedConfig ? savedConfig : "";
    setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    EXPECT_EQ(SettingsStore::DefaultFile(), fs::path("/somewhere/config/tonekey-host/settings.json"));
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(SettingsStore::DefaultFile(), fs::path(std::getenv("HOME")) / ".config/tonekey-host/settings.json");
    setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    EXPECT_EQ(SettingsStore::DefaultFile(), fs::path(std::getenv("HOME")) / ".config/tonekey-host/settings.json");
    if (savedConfig) setenv("XDG_CONFIG_HOME", keep.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

TEST(PageMessages, WellFormedMessagesPass) {
    const char* const good[] = {
        R"({"type":"assign","row":2,"column":4,"action":"org.tonekey.midi.cctoggle"})",
        R"({"type":"remove","row":0,"column":0})",
        R"({"type":"press","context":"abc"})",
        R"({"type":"release","context":"abc"})",
        R"({"type":"settings","context":"abc","settings":{"statusByte":191,"dataByte1":127,"ccMode":3,"toggleFade":true,"fadeTime":0.5,"fadeCurve":-2.5}})",
        R"({"type":"settings","context":"abc","settings":{}})",
        R"({"type":"global","settings":{"useVirtualPort":false,"selectedOutPortIndex":3,"selectedOutPortName":"","portName":"P","printDebug":true}})",
        R"({"type":"inspector","context":"abc","payload":{"event":"getMidiPorts"}})",
        R"({"type":"midi","bytes":[144,60,100]})",
        R"({"type":"midi","bytes":[192,5]})",
    };
    for (const char* text : good) EXPECT_EQ(CheckPageMessage(json::parse(text), 3, 5), "") << text;
}

TEST(PageMessages, BadMessagesAreRefusedWithTheReason) {
    const std::vector<std::pair<const char*, const char*>> bad = {
        {R"([])", "a message is an object"},
        {R"({"type":7})", "a message is an object"},
        {R"({"type":"reboot"})", "unknown message type"},
        {R"({"type":"assign","row":3,"column":0,"action":"org.tonekey.midi.cc"})", "row: out of range"},
        {R"({"type":"assign","row":0,"column":-1,"action":"org.tonekey.midi.cc"})", "column: out of range"},
        {R"({"type":"assign","row":0.5,"column":0,"action":"org.tonekey.midi.cc"})", "row: out of range"},
        {R"({"type":"assign","row":0,"column":0,"action":"org.tonekey.midi.other"})", "action: unknown action"},
        {R"({"type":"press"})", "context:"},
        {R"({"type":"press","context":""})", "context:"},
        {R"({"type":"press","context":12})", "context:"},
        {R"({"type":"settings","context":"a","settings":[]})", "settings: an object is needed"},
        {R"({"type":"settings","context":"a","settings":{"statusByte":127}})", "statusByte: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"statusByte":240}})", "statusByte: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"dataByte1":128}})", "dataByte1: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"dataByte2":"5"}})", "dataByte2: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"noteOffMode":3}})", "noteOffMode: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"ccMode":-1}})", "ccMode: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"toggleFade":1}})", "toggleFade: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"fadeTime":0}})", "fadeTime: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"fadeTime":61}})", "fadeTime: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"velocity":3}})", "velocity: not a setting of a key"},
        {R"({"type":"global","settings":{"portName":""}})", "portName: value out of range"},
        {R"({"type":"global","settings":{"selectedInPortIndex":-1}})", "selectedInPortIndex: value out of range"},
        {R"({"type":"global","settings":{"useVirtualPort":"yes"}})", "useVirtualPort: value out of range"},
        {R"({"type":"global","settings":{"sampleInterval":5}})", "sampleInterval: not a global setting"},
        {R"({"type":"inspector","context":"a","payload":{}})", "payload:"},
        {R"({"type":"midi","bytes":[]})", "bytes:"},
        {R"({"type":"midi","bytes":[240,1,2]})", "bytes:"},
        {R"({"type":"midi","bytes":[144,128,1]})", "bytes:"},
        {R"({"type":"midi","bytes":[144,1,2,3]})", "bytes:"},
    };
    for (const auto& [text, reason] : bad) {
        const std::string problem = CheckPageMessage(json::parse(text), 3, 5);
        EXPECT_NE(problem.find(reason), std::string::npos) << text << " gave: " << problem;
    }
    const json longName = {{"type", "global"}, {"settings", {{"portName", std::string(64, 'x')}}}};
    EXPECT_EQ(CheckPageMessage(longName, 3, 5), "portName: value out of range");
}

TEST(MidiMonitor, APortIsFoundByItsWholeNameOnly) {
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"RtMidi client:Tonekey demo 42", "Tonekey demo 42", true},             // JACK
        {"RtMidi client-01:Tonekey demo 42", "Tonekey demo 42", true},          // JACK, second client of that name
        {"RtMidi client:Tonekey demo 42 128:0", "Tonekey demo 42", true},       // ALSA
        {"RtMidi client:Tonekey demo 421", "Tonekey demo 42", false},
        {"RtMidi client:Tonekey demo 4", "Tonekey demo 42", false},
        {"RtMidi client:Keyloom MIDI", "Tonekey demo 42", false},
        {"RtMidi client:x Tonekey demo 42", "Tonekey demo 42", false},
        {"RtMidi client:Tonekey demo 42 128:", "Tonekey demo 42", false},
        {"RtMidi client:Tonekey demo 42 extra", "Tonekey demo 42", false},
        {"Tonekey demo 42", "Tonekey demo 42", false},                          // no client part
        {"RtMidi client:", "", false},
    };
    for (const auto& [listed, name, expected] : cases) EXPECT_EQ(IsPortNamed(listed, name), expected) << listed;
}

TEST(MidiMonitor, MessagesAreDescribedForPeople) {
    const std::vector<std::pair<MidiBytes, std::string>> cases = {
        {{0x90, 60, 100}, "note on ch1 60 (C4) vel 100"},
        {{0x9F, 61, 0}, "note off ch16 61 (C#4)"},
        {{0x80, 0, 0}, "note off ch1 0 (C-1)"},
        {{0xB2, 7, 127}, "cc ch3 #7 = 127"},
        {{0xC0, 5}, "program change ch1 5"},
        {{0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}, "MMC play"},
        {{0xF0, 0x7F, 0x7F, 0x06, 0x09, 0xF7}, "MMC pause"},
        {{0xF0, 0x7F, 0x7F, 0x06, 0x0C, 0xF7}, "MMC command 12"},
        {{0xF0, 0x01, 0xF7}, "sysex, 3 bytes"},
        {{0xF8}, "status 248"},
        {{}, "empty message"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(DescribeMidi(bytes), text);
    EXPECT_EQ(NoteName(127), "G9");
    EXPECT_EQ(NoteName(128), "?");
}
