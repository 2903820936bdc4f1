// The host core's pure parts: the settings file, the page's message checks,
// the port-name rule of the monitor, the MIDI descriptions, and the socket
// table that tells the plug-in's connection from a stranger's.
#include "BrowserHost.h"
#include "JackLibrary.h"
#include "MidiClientEnvironment.h"
#include "LogFile.h"
#include "MidiMonitor.h"
#include "PageMessages.h"
#include "PluginModel.h"
#include "PortLists.h"
#include "Tablet.h"
#include "Pages.h"
#include "SettingsStore.h"
#include "SocketTable.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Environment = std::map<std::string, std::string>;
// Turns a fixed map into the getter that PipeWireSocketPath and PipeWireClientSettings take, so
// the tests feed them whole environments without touching the process's own variables. The map is
// captured by value, so the returned function stays usable after the temporary maps in the case
// tables are gone. A name that is absent gives nullopt, while a name set to "" gives an empty
// string; the PIPEWIRE_REMOTE and PIPEWIRE_PROPS cases rely on that difference.
std::function<std::optional<std::string>(const char*)> Reading(const Environment& inEnvironment) {
    return [inEnvironment](const char* inName) -> std::optional<std::string> {
        const auto found = inEnvironment.find(inName);
        if (found == inEnvironment.end()) return std::nullopt;
        return found->second;
    };
}

// A unique folder under /tmp for one test, removed with everything in it when the test ends. Every
// test therefore starts from an empty folder, and the FilesIn checks count only what the code
// under test left behind.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X's in place, so the pattern must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tonekey-store-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempFolder() {
        // The error_code overload of remove_all reports a failure instead of throwing, so the
        // destructor cannot throw.
        std::error_code ignored;
        fs::remove_all(mPath, ignored);
    }
    // The first / returns a plain fs::path, so a chain such as folder / "nested" / "settings.json"
    // goes on with fs::path's own operator/.
    fs::path operator/(const std::string& inName) const { return mPath / inName; }
    const fs::path& path() const { return mPath; }

private:
    fs::path mPath;
};

// Reads the whole file into one string, so tests can compare exact bytes before and after a save.
std::string ReadAll(const fs::path& inPath) {
    std::ifstream file(inPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of this statement, so the text is complete on disk
// before the next line opens the file.
void WriteAll(const fs::path& inPath, const std::string& inText) { std::ofstream(inPath) << inText; }

// Returns bare file names, sorted, so a comparison with a literal list does not depend on the
// order the directory yields its entries.
std::vector<fs::path> FilesIn(const fs::path& inFolder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(inFolder)) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

// The "nested" folder does not exist yet, so the store has to create it on Save. The inner block
// ends the first store before a second one reads the file, as a restart would.
TEST(SettingsStore, KeysAndGlobalSettingsComeBackAfterARestart) {
    TempFolder folder;
    const fs::path file = folder / "nested" / "settings.json";
    {
        SettingsStore store(file);
        // Load returns an empty string when there is nothing to report; a missing file counts as
        // nothing to report.
        EXPECT_EQ(store.Load(), "");  // absent: empty, no complaint
        // The StoredKey fields are given in the order row, column, action, context, settings, as
        // the checks below read them back.
        store.keys["c1"] = {1, 4, "org.tonekey.midi.cc", "c1", {{"ccMode", 2}, {"fadeTime", 0.25}, {"dataByte1", 7}}};
        store.keys["c2"] = {0, 0, "org.tonekey.midi.noteon", "c2", json::object()};
        // The non-ASCII port name checks that UTF-8 text survives a save and a load unchanged.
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
    // json equality compares values, so the order in which members were written does not matter
    // here.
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
    // A hard link is a second name for the same file. If Save rewrote the file in place, "old"
    // would show the new text as well. Only writing a new file and renaming it onto the name
    // leaves "old" with the previous bytes.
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
    // A non-empty directory now stands where the settings file should be, so renaming the new file
    // onto that name fails.
    fs::create_directories(file / "in-the-way");
    SettingsStore store(file);
    store.globalSettings = {{"printDebug", true}};
    EXPECT_THROW(store.Save(), std::runtime_error);
    // The directory in the way is untouched, and the folder holds no temporary next to it.
    EXPECT_TRUE(fs::is_directory(file / "in-the-way"));
    EXPECT_EQ(FilesIn(folder.path()), (std::vector<fs::path>{"settings.json"}));
}

TEST(SettingsStore, ADamagedFileIsKeptAsideAndTheStoreStartsEmpty) {
    // Each text is broken differently: cut-off JSON, the wrong top-level type, a member of the
    // wrong type, a key with a missing member, a row given as a string, and no "keys" at all.
    const std::vector<std::string> damaged = {
        "{\"keys\": [",                                                                  // cut off
        "[]",                                                                            // not an object
        R"({"keys":[],"globalSettings":[]})",                                            // global settings not an object
        R"({"keys":[{"row":0,"column":0,"action":"a","context":"c"}],"globalSettings":{}})",  // key without settings
        R"({"keys":[{"row":"0","column":0,"action":"a","context":"c","settings":{}}],"globalSettings":{}})",
        R"({"globalSettings":{}})",                                                      // no keys
    };
    for (const std::string& text : damaged) {
        // SCOPED_TRACE adds the damaged text to any failure inside this iteration.
        SCOPED_TRACE(text);
        // A fresh folder for each case, so the single-file check below sees only the copy this
        // case put aside.
        TempFolder folder;
        const fs::path file = folder / "settings.json";
        WriteAll(file, text);
        SettingsStore store(file);
        const std::string message = store.Load();
        EXPECT_NE(message.find("could not be read"), std::string::npos) << message;
        EXPECT_TRUE(store.keys.empty());
        EXPECT_EQ(store.globalSettings, json::object());
        // The damaged file is moved aside rather than copied, so the next Save does not replace
        // the only copy of what the user had.
        EXPECT_FALSE(fs::exists(file));
        const std::vector<fs::path> files = FilesIn(folder.path());
        ASSERT_EQ(files.size(), 1u);
        // rfind with position 0 is a starts-with test. Only the "settings.json.damaged-" prefix is
        // fixed; the rest of the name is not checked.
        EXPECT_EQ(files[0].string().rfind("settings.json.damaged-", 0), 0u);
        // The message names the aside file, so the user can find the old text.
        EXPECT_NE(message.find(files[0].string()), std::string::npos);
        EXPECT_EQ(ReadAll(folder / files[0].string()), text);
    }
}

// A file that is there but cannot be read is never taken for an absent one:
// it stays as it was, the store says why and refuses to save over it.
TEST(SettingsStore, AFileThatCannotBeReadIsLeftAloneAndNeverSavedOver) {
    TempFolder folder;
    const fs::path file = folder / "settings.json";
    // A non-empty directory at the file's path exists, yet reading it fails with "Is a directory".
    // That is the case that must not be mistaken for an absent file.
    fs::create_directories(file / "keys-inside");  // reading it fails (a folder in its place)
    SettingsStore store(file);
    const std::string message = store.Load();
    // The exact text includes the system's wording of the error in parentheses.
    EXPECT_EQ(message, "The settings file " + file.string() +
                           " cannot be read (Is a directory); it is left as it is and nothing is saved to it. "
                           "The host starts with no keys.");
    // writable() is false once Load has failed this way, and Save then refuses before touching the
    // disk.
    EXPECT_FALSE(store.writable());
    store.globalSettings = {{"printDebug", true}};
    // If Save returns normally, ADD_FAILURE records a failure without ending the test, so the
    // checks on the directory below still run.
    try {
        store.Save();
        ADD_FAILURE() << "saved over a file it could not read";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "the settings file " + file.string() +
                                                 " could not be read (Is a directory), so it is not written over");
    }
    // The directory, and what it holds, are exactly as before the refused save.
    EXPECT_TRUE(fs::is_directory(file / "keys-inside"));
    EXPECT_EQ(FilesIn(folder.path()), (std::vector<fs::path>{"settings.json"}));
}

// A write that fails half way (here: the file size limit) leaves the old
// file and no temporary behind.
TEST(SettingsStore, ASaveThatFailsWhileWritingLeavesTheOldFileAndNoTemporary) {
    TempFolder folder;
    const fs::path file = folder / "settings.json";
    SettingsStore store(file);
    store.globalSettings = {{"portName", "before"}};
    store.Save();
    const std::string before = ReadAll(file);

    // The first save of a short port name stays far below 4096 bytes. This text, with 8192
    // characters in one value, cannot fit under the limit set below.
    store.globalSettings = {{"portName", std::string(8192, 'x')}};
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past RLIMIT_FSIZE sends SIGXFSZ, whose default action ends the process. Ignoring it
    // makes the write fail with EFBIG instead, which reads as "File too large".
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered and the hard limit is kept, so the process can raise it back
    // to the saved value without privileges.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string why;
    try {
        store.Save();
    } catch (const std::runtime_error& error) {
        why = error.what();
    }
    // The limit and the handler are restored before any check, because later code in this process
    // writes files as well.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    // why stays empty if Save did not throw, and then find fails this check.
    EXPECT_NE(why.find("File too large"), std::string::npos) << why;
    // The file that was there before the failed save still holds its old bytes.
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_EQ(FilesIn(folder.path()), (std::vector<fs::path>{"settings.json"}));
}

// A settings file that is a link to a file elsewhere stays a link: saving
// replaces the file it leads to.
TEST(SettingsStore, ALinkedFileIsWrittenThroughTheLink) {
    TempFolder folder;
    fs::create_directories(folder / "dotfiles");
    const fs::path target = folder / "dotfiles" / "tonekey.json";
    const fs::path file = folder / "settings.json";
    WriteAll(target, R"({"keys":[],"globalSettings":{"portName":"linked"}})");
    // settings.json is a symbolic link into dotfiles, as when a user keeps the real file in a
    // separate folder.
    fs::create_symlink(target, file);

    SettingsStore store(file);
    EXPECT_EQ(store.Load(), "");
    EXPECT_EQ(store.globalSettings, json::parse(R"({"portName":"linked"})"));
    store.globalSettings = {{"portName", "saved"}};
    store.Save();

    // Renaming a new file onto the link's own name would turn the link into a regular file. These
    // two checks show that the store follows the link and replaces the file it points to.
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), target);
    EXPECT_EQ(json::parse(ReadAll(target))["globalSettings"], json::parse(R"({"portName":"saved"})"));
    // The target's folder holds only the target, so no temporary is left next to it.
    EXPECT_EQ(FilesIn(folder / "dotfiles"), (std::vector<fs::path>{"tonekey.json"}));
}

TEST(SettingsStore, ASecondHostOnTheSameFileIsRefused) {
    TempFolder folder;
    const fs::path file = folder / "settings.json";
    // The link is made before settings.json exists, so it dangles. It still has to name the same
    // file as far as the lock is concerned.
    fs::create_symlink(file, folder / "other-name.json");
    {
        // The first lock is held until this block ends.
        SettingsLock first(file);
        // Both spellings of the same file must be refused. The message repeats the name as it was
        // given, not the resolved one.
        for (const fs::path& same : {file, folder / "other-name.json"}) {
            try {
                SettingsLock second(same);
                ADD_FAILURE() << "two hosts on " << same;
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), "another tonekey-host uses the settings file " + same.string() +
                                                         "; stop it first, or give this one other settings with "
                                                         "--settings FILE");
            }
        }
        // A temporary lock on a different file is taken and released at once, with no clash
        // against the held one.
        EXPECT_NO_THROW(SettingsLock(folder / "elsewhere.json"));
    }
    // The first lock was released when its block ended, so the same file can be locked again.
    EXPECT_NO_THROW(SettingsLock again(file));  // free once the first host is gone
}

// At most two sizes' worth on disk: the current file and one older copy.
TEST(LogFile, TheFileBecomesTheOldCopyAtItsSize) {
    TempFolder folder;
    const fs::path file = folder / "host.log";
    LogFile log(file, 1000);
    const std::string line(99, 'a');  // 100 bytes with its newline
    for (int i = 0; i < 25; ++i) log.Write(line);
    log.Write("last");
    EXPECT_EQ(FilesIn(folder.path()), (std::vector<fs::path>{"host.log", "host.log.1"}));
    EXPECT_EQ(fs::file_size(folder / "host.log.1"), 1000u);
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += line + "\n";
    EXPECT_EQ(ReadAll(file), expected + "last\n");
}

// What a person played and set is in the log: the owner's alone, also for a
// file an older host left readable, and for the file that follows a rotation.
TEST(LogFile, OnlyItsOwnerMayReadIt) {
    TempFolder folder;
    // Masking with perms::all keeps only the read, write and execute bits, so set-id and sticky
    // bits cannot affect the comparison.
    const auto mode = [](const fs::path& inFile) { return fs::status(inFile).permissions() & fs::perms::all; };
    const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
    LogFile fresh(folder / "fresh.log", 1000);
    fresh.Write("a line");
    // A newly created log is readable and writable by its owner only.
    EXPECT_EQ(mode(folder / "fresh.log"), owner);

    std::ofstream(folder / "old.log") << "from an older host\n";
    // The older file is also readable by group and others, as an older host might have left it.
    fs::permissions(folder / "old.log", owner | fs::perms::group_read | fs::perms::others_read);
    LogFile old(folder / "old.log", 1000);
    const std::string line(99, 'a');
    // 19 bytes already there plus 12 lines of 100 bytes makes 1219, more than 1000, so at least
    // one rotation happens and old.log.1 exists for the check below.
    for (int i = 0; i < 12; ++i) old.Write(line);
    EXPECT_EQ(mode(folder / "old.log"), owner);
    EXPECT_EQ(mode(folder / "old.log.1"), owner);
}

TEST(PageOutbox, APageThatLagsMissesLinesButNoKeyState) {
    PageOutbox outbox;
    const json line = {{"type", "log"}, {"source", "plugin"}, {"text", "x"}};
    // A page that is 0 bytes behind gets each notice at once, as its dump.
    EXPECT_EQ(outbox.Offer(line, 0), std::vector<std::string>{line.dump()});
    // One byte past kLagBytes puts the page into the lagging state.
    const size_t behind = PageOutbox::kLagBytes + 1;
    const json key1 = {{"type", "key"}, {"key", {{"context", "c1"}, {"state", 1}}}};
    const json key1Later = {{"type", "key"}, {"key", {{"context", "c1"}, {"state", 0}}}};
    const json key2 = {{"type", "key"}, {"key", {{"context", "c2"}, {"state", 1}}}};
    const json midi = {{"type", "midi"}, {"bytes", {144, 60, 100}}, {"text", "note on"}};
    const json mark = {{"type", "mark"}, {"context", "c1"}, {"mark", "ok"}};
    const json error = {{"type", "error"}, {"request", "press"}, {"message", "no such key"}};
    // While the page lags, Offer sends nothing. What comes out later is each context's latest key
    // state and the error. The log lines, the MIDI notice and the mark are not sent.
    for (const json& notice : {line, key1, midi, key2, mark, error, key1Later, line})
        EXPECT_TRUE(outbox.Offer(notice, behind).empty()) << notice;
    EXPECT_TRUE(outbox.lagging());
    // Once it is behind, it stays behind until it has nearly caught up.
    EXPECT_TRUE(outbox.Offer(line, 0).empty());
    // One byte over kCaughtUpBytes keeps the page lagging. At kCaughtUpBytes, Drain returns a
    // "dropped" notice with the count, then the kept notices, and ends the lag.
    EXPECT_TRUE(outbox.Drain(PageOutbox::kCaughtUpBytes + 1).empty());
    EXPECT_EQ(outbox.Drain(PageOutbox::kCaughtUpBytes),
              (std::vector<std::string>{R"({"count":5,"type":"dropped"})", key1Later.dump(), key2.dump(), error.dump()}));
    EXPECT_FALSE(outbox.lagging());
    // After catching up, notices go straight through again.
    EXPECT_EQ(outbox.Offer(line, 0), std::vector<std::string>{line.dump()});
}

TEST(Pages, AKeyIsReleasedForAPageThatGoesUnlessAnotherPageHoldsIt) {
    // The ints are only distinct owners. Pages tells its pages apart by these pointers.
    const auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
    Pages pages;
    pages.Add(a);
    pages.Add(b);
    pages.Pressed(a, "k1");
    pages.Pressed(a, "k2");
    pages.Pressed(a, "k3");
    pages.Released(a, "k3");
    pages.Pressed(b, "k2");
    // a held k1 and k2, having released k3, while b also holds k2. Removing a therefore releases
    // only k1.
    EXPECT_EQ(pages.Remove(a), (std::vector<std::string>{"k1"}));
    // TakeHeld hands over b's held keys and clears them, so the second call returns an empty list.
    EXPECT_EQ(pages.TakeHeld(b), (std::vector<std::string>{"k2"}));
    EXPECT_TRUE(pages.TakeHeld(b).empty());
    // After Remove, a has no outbox left.
    EXPECT_EQ(pages.Outbox(a), nullptr);
}

TEST(BrowserHost, ListeningBeyondThisMachineWarnsThatTheTokenTravelsInClearText) {
    for (const char* loopback : {"127.0.0.1", "127.0.1.1", "::1"}) EXPECT_EQ(BrowserHost::ListenWarning(loopback), "") << loopback;
    // The wildcard addresses and a LAN address all get the same warning text.
    for (const char* open : {"0.0.0.0", "192.168.1.20", "::"})
        EXPECT_EQ(BrowserHost::ListenWarning(open),
                  "Warning: pages from other devices reach this host over plain HTTP; the token (and everything "
                  "played) travels in clear text, readable by anyone on that network. Use --listen only on a "
                  "network you trust.")
            << open;
}

TEST(SettingsStore, TheFileLivesInTheUsersConfigurationFolder) {
    // getenv's pointer may not survive the setenv below, so the old value is copied into keep
    // first.
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string keep = savedConfig ? savedConfig : "";
    setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    EXPECT_EQ(SettingsStore::DefaultFile(), fs::path("/somewhere/config/tonekey-host/settings.json"));
    unsetenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset, the file goes under HOME/.config.
    EXPECT_EQ(SettingsStore::DefaultFile(), fs::path(std::getenv("HOME")) / ".config/tonekey-host/settings.json");
    // A relative XDG_CONFIG_HOME is ignored and gives the same HOME-based path as an unset one.
    setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    EXPECT_EQ(SettingsStore::DefaultFile(), fs::path(std::getenv("HOME")) / ".config/tonekey-host/settings.json");
    // Restores the variable as it was, set or unset, so later tests see the real environment.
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
        R"({"type":"settings","context":"abc","settings":{"showValue":true,"minHoldMs":5000,"chord":[64,67,0,127,1,2,3,4]}})",
        R"({"type":"settings","context":"abc","settings":{"minHoldMs":0,"chord":[]}})",
        R"({"type":"global","settings":{"useVirtualPort":false,"selectedOutPortIndex":3,"selectedOutPortName":"","portName":"P","printDebug":true}})",
        R"({"type":"inspector","context":"abc","payload":{"event":"getMidiPorts"}})",
        R"({"type":"midi","bytes":[144,60,100]})",
        R"({"type":"midi","bytes":[192,5]})",
    };
    // The arguments 3 and 5 allow rows 0 to 2 and columns 0 to 4. The bad cases show this: row 2
    // column 4 passes, while row 3 and column -1 fail. An empty string means the message is
    // accepted.
    for (const char* text : good) EXPECT_EQ(CheckPageMessage(json::parse(text), 3, 5), "") << text;
}

TEST(PageMessages, BadMessagesAreRefusedWithTheReason) {
    // Each reason is matched as a substring. Some give only the field's prefix, such as "context:"
    // or "bytes:", so the rest of the wording is free. Together with the good cases the limits
    // are: a status byte from 128 to 239, data bytes from 0 to 127, a fadeTime above 0 and at most
    // 60, a whole minHoldMs from 0 to 5000, and at most 8 chord notes.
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
        {R"({"type":"settings","context":"a","settings":{"showValue":"yes"}})", "showValue: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"minHoldMs":5001}})", "minHoldMs: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"minHoldMs":2.5}})", "minHoldMs: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"chord":[60,128]}})", "chord: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"chord":[1,2,3,4,5,6,7,8,9]}})", "chord: value out of range"},
        {R"({"type":"settings","context":"a","settings":{"chord":64}})", "chord: value out of range"},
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
        // CheckPageMessage returns the reason instead of throwing, so every bad case is tried in
        // one pass.
        const std::string problem = CheckPageMessage(json::parse(text), 3, 5);
        EXPECT_NE(problem.find(reason), std::string::npos) << text << " gave: " << problem;
    }
    // A 64-character port name fails with the exact message, so the length limit is below 64.
    const json longName = {{"type", "global"}, {"settings", {{"portName", std::string(64, 'x')}}}};
    EXPECT_EQ(CheckPageMessage(longName, 3, 5), "portName: value out of range");
}

TEST(PluginModel, ARefusalNamesTheSettingItConcerns) {
    const std::vector<std::pair<const char*, const char*>> key = {
        {R"({"fadeTime":61})", "fadeTime"},
        {R"({"dataByte1":1,"velocity":3})", "velocity"},
        {R"([1])", "settings"},
    };
    for (const auto& [text, field] : key) {
        // A refusal's field names the offending setting. When the settings are not an object at
        // all, the field is "settings".
        const auto refusal = PluginModel::CheckKeySettings(json::parse(text));
        ASSERT_TRUE(refusal) << text;
        EXPECT_EQ(refusal->field, field) << text;
    }
    const auto global = PluginModel::CheckGlobalSettings(json::parse(R"({"portName":""})"));
    ASSERT_TRUE(global);
    EXPECT_EQ(global->field, "portName");
    // fadeTime 60 is accepted, so the upper bound includes 60, and a three-note chord is valid.
    EXPECT_FALSE(PluginModel::CheckKeySettings(json::parse(R"({"chord":[60,64,67],"fadeTime":60})")));
}

// The plug-in's own lines, with both class names it writes them under; a
// line that only looks alike must read as nothing but what it says.
TEST(PluginLines, EachRecogniserKnowsItsLine) {
    // One expected reading of a plug-in line: the four flags, and the port change written as text
    // so it compares with one string.
    struct Case {
        const char* line;
        bool outputReady, trace, midiSent, problem;
        const char* port;  // "out gone NAME" / "in back NAME", or "" for none
    };
    // The class name decides the reading. Trace lines come under KeyloomTonekey, while a sent
    // message counts only for the bare "void Tonekey::SendMidiMessage()". Any extra text after a
    // known line, as in "is back again", makes it read as nothing. A port name may contain a quote
    // or be empty.
    const std::vector<Case> cases = {
        {"void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully", true, false, false, false, ""},
        {"void Tonekey::DidReceiveGlobalSettings(): MIDI input initialised successfully", false, false, false, false, ""},
        {"void Tonekey::DidReceiveGlobalSettings(): something went wrong initialising MIDI output", false, false, false,
         true, ""},
        {"MIDI OUT port 'Synth:in' is gone - waiting for it to return", false, false, false, true, "out gone Synth:in"},
        {"MIDI IN port 'Synth:out 24:0' is gone - waiting for it to return", false, false, false, true,
         "in gone Synth:out 24:0"},
        {"MIDI OUT port 'Synth:in' is back", false, false, false, false, "out back Synth:in"},
        {"MIDI IN port 'Synth:out 24:0' is back", false, false, false, false, "in back Synth:out 24:0"},
        {"MIDI OUT port 'it's' is back", false, false, false, false, "out back it's"},
        {"MIDI OUT port '' is back", false, false, false, false, "out back "},
        {"MIDI server is gone - waiting for it to return", false, false, false, true, ""},
        {"MIDI server is back", false, false, false, false, ""},
        {"MIDI OUT port 'Synth:in' is back again", false, false, false, false, ""},
        {"void KeyloomTonekey::HandleMidiInput()", false, true, false, false, ""},
        {"void KeyloomTonekey::GetMidiInput(): received a midi message with 3 bytes, with byte 0 = 144, ", false, true,
         false, false, ""},
        {"void Tonekey::HandleMidiInput()", false, false, false, false, ""},
        {"void Tonekey::SendMidiMessage()", false, false, true, false, ""},
        {"void Tonekey::SendMidiMessage(): sending MIDI message with byte 1: 144 ", false, false, false, false, ""},
        {"void KeyloomTonekey::SendMidiMessage()", false, false, false, false, ""},
        {"void Tonekey::InitialiseMidi(): Could not open the MIDI output port", false, false, false, true, ""},
        {"tonekey exited with status 1", false, false, false, true, ""},
    };
    for (const Case& c : cases) {
        const PluginModel::LineReading reading = PluginModel::ReadLine(c.line);
        EXPECT_EQ(reading.outputReady, c.outputReady) << c.line;
        EXPECT_EQ(reading.trace, c.trace) << c.line;
        EXPECT_EQ(reading.midiSent, c.midiSent) << c.line;
        EXPECT_EQ(reading.problem, c.problem) << c.line;
        std::string port;
        // Renders a port change as "out back NAME" or "in gone NAME" to match the table's last
        // column.
        if (reading.port)
            port = std::string(reading.port->direction == PluginModel::PortDirection::Out ? "out" : "in") +
                   (reading.port->present ? " back " : " gone ") + reading.port->name;
        EXPECT_EQ(port, c.port) << c.line;
    }
    // ToJson output has its keys in sorted order, as dump prints them.
    EXPECT_EQ(PluginModel::ToJson(*PluginModel::ReadLine("MIDI IN port 'Synth:out' is back").port).dump(),
              R"({"direction":"in","name":"Synth:out","present":true,"type":"port"})");
}

TEST(MidiMonitor, APortIsFoundByItsWholeNameOnly) {
    // A listed port is "client:port". The client is "RtMidi client" with an optional JACK "-01"
    // suffix, and ALSA may add " 128:0" at the end. The asked name must fill the port part
    // exactly, so a longer, shorter or prefixed name fails, as does a half-written ALSA number.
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
    // Channels count from 1 from the low nibble. Note on with velocity 0 reads as note off. Note
    // 60 is C4, so 0 is C-1 and 127 is G9. An MMC command outside those it names is given in
    // decimal, so 0x0C prints as 12. Other status bytes print in decimal.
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

// The lists leave out the plug-in's ports and the host's monitor, on JACK
// and on ALSA, and keep every other program's, with the plug-in's indices.
TEST(PortLists, TonekeysOwnPortsAndTheHostsAreLeftOut) {
    // The plug-in's client name and the prefix the host's own clients use.
    const OwnPorts own{"Tonekey host 1a2b", "Tonekey host"};
    // Own ports are the plug-in's client on JACK or ALSA, the RtMidi default port names under an
    // RtMidi client, and the host's monitor and player. A name that only contains these, such as
    // "Synth:RtMidi Output" or "RtMidi clientele", belongs to another program.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"RtMidi client:Tonekey host 1a2b", true},
        {"RtMidi Input Client:Tonekey host 1a2b", true},
        {"RtMidi client:Tonekey host 1a2b 129:0", true},
        {"RtMidi client:RtMidi Output", true},
        {"RtMidi client-01:RtMidi Output", true},
        {"RtMidi Input Client:RtMidi Input 130:0", true},
        {"Tonekey host monitor:monitor", true},
        {"Tonekey host player:player 131:0", true},
        {"a2j:Midi Through [14] (capture): Midi Through Port-0", false},
        {"Midi Through:Midi Through Port-0 14:0", false},
        {"RtMidi client:Tonekey host 1a2b3", false},
        {"Synth:RtMidi Output", false},
        {"RtMidi clientele:RtMidi Output", false},
        {"ERROR - no MIDI output port available", false},
    };
    for (const auto& [name, isOwn] : cases) EXPECT_EQ(IsOwnPort(name, own), isOwn) << name;
    const json list = {{"RtMidi client:Tonekey host 1a2b", "0"}, {"Synth:in", "1"}, {"Tonekey host player:player", "2"}};
    // Only the entries that stay are kept, with their own indices, so "Synth:in" keeps "1" and is
    // not renumbered.
    EXPECT_EQ(WithoutOwnPorts(list, own), json({{"Synth:in", "1"}}));
}

// The QR code a tablet's camera reads: the size a tokened address needs, the
// three finder patterns, and the terminal's two rows per line.
TEST(Tablet, TheAddressBecomesAQrCode) {
    const std::string address = "http://192.168.1.20:41234/?token=0123456789abcdef0123456789abcdef";
    const auto modules = QrModules(address);
    // A version-5 symbol is 17 + 4 x 5 = 37 modules on a side.
    ASSERT_EQ(modules.size(), 37u);  // 67 bytes: version 5 at error correction M (up to 84)
    // Checks a 7 x 7 finder pattern whose top-left module is at x, y.
    const auto finderAt = [&modules](size_t inX, size_t inY) {
        for (size_t i = 0; i < 7; ++i) {
            // The outer ring is dark, the ring inside it light, the 3 x 3 core dark.
            if (!modules[inY][inX + i] || !modules[inY + 6][inX + i]) return false;
            if (!modules[inY + i][inX] || !modules[inY + i][inX + 6]) return false;
        }
        for (size_t i = 1; i < 6; ++i)
            if (modules[inY + 1][inX + i] || modules[inY + 5][inX + i]) return false;
        return modules[inY + 3][inX + 3];
    };
    EXPECT_TRUE(finderAt(0, 0));
    // 30 is 37 - 7, the last place a finder fits on the right side or at the bottom.
    EXPECT_TRUE(finderAt(30, 0));
    EXPECT_TRUE(finderAt(0, 30));
    // A QR code has no finder pattern in its bottom-right corner.
    EXPECT_FALSE(finderAt(30, 30));
    const std::string terminal = QrForTerminal(address);
    EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 21);  // 37 + 2 x 2 quiet rows, two a line
    // Given a specific address, only that address is offered.
    EXPECT_EQ(ReachableAddresses("192.168.1.20"), std::vector<std::string>{"192.168.1.20"});
    // 4000 bytes do not fit any QR version, and the result is then empty instead of an error.
    EXPECT_TRUE(QrModules(std::string(4000, 'x')).empty());
}

// PipeWire's libjack goes first on the path only where PipeWire serves JACK
// and no JACK server answers; the server is asked last.
TEST(JackLibrary, PipeWiresLibjackOnlyWhereNoJackServerAnswers) {
    const std::string folder = "/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack";
    // The facts PipeWireLibraryPath is given: the current library path, whether pipewire-jack is
    // installed, whether PipeWire's socket exists, and a call that asks a JACK server. expected is
    // the path to set, or none to leave it as it is.
    struct Case {
        const char* what;
        std::string libraryPath;
        bool installed;
        bool socket;
        bool jackAnswers;
        std::optional<std::string> expected;
        bool asksServer;
    };
    // The server is asked only when the cheaper facts already point to PipeWire. A folder that is
    // on the path but not first is put first again, and the old entry stays behind it. A trailing
    // slash still counts as the same folder.
    const std::vector<Case> cases = {
        {"PipeWire alone", "", true, true, false, folder, true},
        {"the user's path kept behind", "/opt/lib", true, true, false, folder + ":/opt/lib", true},
        {"a JACK server answers", "", true, true, true, std::nullopt, true},
        {"pipewire-jack not installed", "", false, true, false, std::nullopt, false},
        {"no PipeWire server", "", true, false, false, std::nullopt, false},
        {"already first on the path", folder + ":/opt/lib", true, true, false, std::nullopt, false},
        {"already first, with a slash", folder + "/", true, true, false, std::nullopt, false},
        {"on the path, but not first", "/opt/lib:" + folder, true, true, false, folder + ":/opt/lib:" + folder, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool asked = false;
        // The lambda records that it was called, so the test can tell whether the server was asked
        // at all.
        const JackLibraryFacts facts{c.libraryPath, c.installed, c.socket, [&] {
                                         asked = true;
                                         return c.jackAnswers;
                                     }};
        EXPECT_EQ(PipeWireLibraryPath(facts, folder), c.expected);
        EXPECT_EQ(asked, c.asksServer);
    }
}

TEST(JackLibrary, ThePipeWireSocketIsFoundWhereItsClientsLook) {
    // PIPEWIRE_RUNTIME_DIR is used before XDG_RUNTIME_DIR. A relative PIPEWIRE_REMOTE is a name
    // inside that folder, an absolute one is used as it stands, and an empty one counts as unset.
    // With neither folder set, the result is "".
    const std::vector<std::pair<Environment, std::string>> cases = {
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/run/user/1000/pipewire-0"},
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"PIPEWIRE_REMOTE", "studio"}}, "/run/user/1000/studio"},
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"PIPEWIRE_RUNTIME_DIR", "/run/pw"}}, "/run/pw/pipewire-0"},
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"PIPEWIRE_REMOTE", "/srv/pw.sock"}}, "/srv/pw.sock"},
        {{{"PIPEWIRE_REMOTE", ""}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/run/user/1000/pipewire-0"},
        {{}, ""},
    };
    for (const auto& [environment, expected] : cases) EXPECT_EQ(PipeWireSocketPath(Reading(environment)), expected);
}

// A small quantum unless the user chose one; raw MIDI events for our
// readers, merged into the user's own properties, whose own choice of that
// property stands.
TEST(MidiClientEnvironment, PipeWireClientsAskForASmallQuantumAndRawMidi) {
    // Only the variables to change are returned. A blank latency counts as unset. The user's
    // properties are trimmed and wrapped in braces when they have none, and jack.fix-midi-events
    // is appended after them. If the user set that property, even to true, nothing is returned.
    const std::vector<std::pair<Environment, std::vector<EnvironmentSetting>>> cases = {
        {{},
         {{"PIPEWIRE_LATENCY", "64/48000"}, {"PIPEWIRE_PROPS", "{ jack.fix-midi-events = false }"}}},
        {{{"PIPEWIRE_LATENCY", "256/48000"}}, {{"PIPEWIRE_PROPS", "{ jack.fix-midi-events = false }"}}},
        {{{"PIPEWIRE_LATENCY", " "}, {"PIPEWIRE_PROPS", ""}},
         {{"PIPEWIRE_LATENCY", "64/48000"}, {"PIPEWIRE_PROPS", "{ jack.fix-midi-events = false }"}}},
        {{{"PIPEWIRE_LATENCY", "128/48000"}, {"PIPEWIRE_PROPS", "{ node.name = studio }"}},
         {{"PIPEWIRE_PROPS", "{ node.name = studio jack.fix-midi-events = false }"}}},
        {{{"PIPEWIRE_LATENCY", "128/48000"}, {"PIPEWIRE_PROPS", " node.name = studio, media.role = DAW "}},
         {{"PIPEWIRE_PROPS", "{ node.name = studio, media.role = DAW jack.fix-midi-events = false }"}}},
        {{{"PIPEWIRE_LATENCY", "128/48000"}, {"PIPEWIRE_PROPS", "{ jack.fix-midi-events = true }"}}, {}},
    };
    for (const auto& [environment, expected] : cases) EXPECT_EQ(PipeWireClientSettings(Reading(environment)), expected);
}

// Rows as a little-endian kernel prints them: each 32-bit word of an address
// in network order, printed as a number.
TEST(SocketTable, OnlyTheWholeFourTupleFindsASocket) {
    const std::string table =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:C350 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4141 1 0 100 0 0 10 0\n"
        "   1: 0100007F:A1B2 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 20 4 30 10 -1\n"
        "   2: 0200007F:A1B2 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 4343 1 0 20 4 30 10 -1\n"
        "   3: 0100007F:C350 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        0 4444 1 0 20 4 30 10 -1\n"
        "   4: 00000000000000000000000001000000:A1B3 00000000000000000000000001000000:C350 01 00000000:00000000 "
        "00:00000000 00000000     0        0 4545 1 0 20 4 30 10 -1\n"
        "   5: 0000000000000000FFFF00000100007F:A1B4 0000000000000000FFFF00000100007F:C350 01 00000000:00000000 "
        "00:00000000 00000000     0        0 4646 1 0 20 4 30 10 -1\n"
        "   6: 0100007F:A1B5 0100007F:C350 06 00000000:00000000 03:00000087 00000000     0        0 0 3 0\n";
    // Builds an endpoint from text and a port number, in the form FindSocketInode compares.
    const auto at = [](const char* inAddress, unsigned short inPort) {
        return asio::ip::tcp::endpoint(asio::ip::make_address(inAddress), inPort);
    };
    const struct {
        const char* what;
        asio::ip::tcp::endpoint local, remote;
        unsigned long inode;
    } cases[] = {
        {"the plug-in's end", at("127.0.0.1", 41394), at("127.0.0.1", 50000), 4242},
        {"a stranger from 127.0.0.2 on the same port", at("127.0.0.2", 41394), at("127.0.0.1", 50000), 4343},
        {"nobody from 127.0.0.3", at("127.0.0.3", 41394), at("127.0.0.1", 50000), 0},
        {"the other end on another address", at("127.0.0.1", 41394), at("127.0.0.2", 50000), 0},
        {"the host's own end", at("127.0.0.1", 50000), at("127.0.0.1", 41394), 4444},
        {"over IPv6", at("::1", 41395), at("::1", 50000), 4545},
        {"the IPv6 row is not the IPv4 address", at("127.0.0.1", 41395), at("127.0.0.1", 50000), 0},
        {"a v4-mapped row, asked in IPv4", at("127.0.0.1", 41396), at("127.0.0.1", 50000), 4646},
        {"a v4-mapped row, asked v4-mapped", at("::ffff:127.0.0.1", 41396), at("::ffff:127.0.0.1", 50000), 4646},
        {"a socket gone to TIME_WAIT has no inode", at("127.0.0.1", 41397), at("127.0.0.1", 50000), 0},
        {"the listener is no connection", at("127.0.0.1", 50000), at("0.0.0.0", 0), 4141},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh stream, because FindSocketInode reads the stream through.
        std::istringstream rows(table);
        EXPECT_EQ(FindSocketInode(rows, c.local, c.remote), c.inode) << c.what;
    }
}

TEST(SocketTable, TheHeadingAndDamagedRowsAreNoSockets) {
    // Each of these is refused rather than read in part: the heading, an empty line, a row cut
    // short, a non-hex digit, junk after a port, an address with too few digits, and an inode that
    // is not a number.
    for (const char* row : {
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
             "",
             "   1: 0100007F:A1B2 0100007F",
             "   1: 0100007G:A1B2 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 4242 1",
             "   1: 0100007F:A1B2Z 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 4242 1",
             "   1: 00007F:A1B2 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 4242 1",
             "   1: 0100007F:A1B2 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 x 1",
         })
        EXPECT_FALSE(ParseSocketRow(row).has_value()) << row;
    const std::optional<SocketRow> row = ParseSocketRow(
        "   1: 0100007F:A1B2 0200007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 4242 1");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->local, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 41394));
    EXPECT_EQ(row->remote, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 50000));
    EXPECT_EQ(row->inode, 4242u);
}
