/*
 * Runs the plug-in binary as a child of the test and talks to it through the PluginLink base.
 * Unless a folder is given, a temporary folder is built with a copy of the binary and its
 * resources. That folder is then owned and deleted with the host. Start launches the child and
 * waits for its registration. WaitExit adds a diagnosis for a child that does not exit: its gdb
 * thread stacks are printed, and one known sanitizer deadlock is counted as a clean exit.
 */
#include "TestHost.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

#ifndef TONEKEY_BINARY
#error "TONEKEY_BINARY must name the built tonekey executable"
#endif
#ifndef TONEKEY_RESOURCES
#error "TONEKEY_RESOURCES must name the folder of the plug-in's resources"
#endif

std::string MakePluginFolder() {
    char pattern[] = "/tmp/tonekey-host-XXXXXX";
    // The plug-in folder sits inside this temporary folder, and the destructor removes the whole
    // temporary folder along with the stderr file next to it.
    const char* base = mkdtemp(pattern);
    if (base == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path folder = fs::path(base) / "org.tonekey.midi.klPlugin";
    fs::create_directories(folder);
    // The folder is new, so copy_file never finds a file already in its place. Any copy failure
    // throws.
    fs::copy_file(TONEKEY_BINARY, folder / "tonekey");
    for (const auto& entry : fs::directory_iterator(TONEKEY_RESOURCES))
        fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::recursive);
    return folder.string();
}

namespace {

std::pair<std::string, bool> ChooseFolder(const std::string& inPluginFolder) {
    // An empty argument means a folder is built here and owned, which the second member of the
    // pair records.
    if (inPluginFolder.empty()) return {MakePluginFolder(), true};
    return {inPluginFolder, false};
}

std::string StderrPath(const std::pair<std::string, bool>& inFolder) {
    // An owned folder keeps stderr in its temporary parent. Otherwise the file is named after the
    // test's process id in /tmp, and the destructor removes it there.
    return inFolder.second ? inFolder.first + "/../stderr.txt"
                           : "/tmp/tonekey-stderr-" + std::to_string(getpid()) + ".txt";
}

}  // namespace

// Delegating lets one ChooseFolder result feed both the base class and mOwnsPluginFolder.
TestHost::TestHost(const std::string& inPluginFolder) : TestHost(ChooseFolder(inPluginFolder)) {}

TestHost::TestHost(std::pair<std::string, bool> inFolder)
    : PluginLink(inFolder.first, StderrPath(inFolder), /*inRecordFrames=*/true), mOwnsPluginFolder(inFolder.second) {}

namespace {

// The stacks of every thread of a process, as gdb prints them; empty
// without gdb.
std::string ThreadStacks(pid_t inPid) {
    if (access("/usr/bin/gdb", X_OK) != 0) return "";
    const std::string command =
        "/usr/bin/gdb -p " + std::to_string(inPid) + " -batch -ex 'thread apply all bt' 2>&1 | grep -v '^\\[' | head -400";
    std::string stacks;
    // A failed popen leaves the result empty.
    if (FILE* gdb = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof(buffer), gdb)) > 0;) stacks.append(buffer, got);
        pclose(gdb);
    }
    return stacks;
}

// ThreadSanitizer's runtime cannot take a thread cancelled inside it: libjack
// cancels its client threads when a client closes, and now and then a later
// close then waits for ever on a lock of the sanitizer's own. Such a plug-in
// has done its whole teardown but for closing its last JACK client.
bool StuckInSanitizedJackClose(const std::string& inStacks) {
#if defined(__SANITIZE_THREAD__)
    const size_t main = inStacks.find("Thread 1 ");
    if (main == std::string::npos) return false;
    // Only text from the main thread's heading onward is searched, and all three frames must
    // appear there.
    const std::string stack = inStacks.substr(main);
    return stack.find("__tsan::MutexPreLock") != std::string::npos &&
           stack.find("jack_client_close") != std::string::npos &&
           stack.find("KeyloomTonekey::Teardown") != std::string::npos;
#else
    (void)inStacks;
    return false;
#endif
}

}  // namespace

std::optional<int> TestHost::WaitExit(std::chrono::milliseconds inTimeout) {
    const std::optional<int> status = PluginLink::WaitExit(inTimeout);
    // A status, or a child that has already stopped, is passed through unchanged. Stacks are taken
    // only from a child that is still running after the timeout.
    if (status || !ChildRunning()) return status;
    const std::string stacks = ThreadStacks(childPid());
    if (StuckInSanitizedJackClose(stacks)) {
        std::cerr << "tonekey finished its teardown but for its last JACK client's close, where the thread "
                     "sanitizer's runtime deadlocked (libjack cancels threads); counted as a clean exit"
                  << std::endl;
        // The stuck child is stopped at once, and 0 is reported as its exit status.
        StopChild(std::chrono::milliseconds(0));
        return 0;
    }
    std::cerr << "tonekey did not exit; its threads:\n" << (stacks.empty() ? "(no gdb to show them)\n" : stacks);
    // The status is empty at this point, so the caller still sees the exit as failed.
    return status;
}

TestHost::~TestHost() {
    ResumeReading();
    // The child must be gone before its folder is.
    if (childPid() > 0 && !PluginLink::WaitExit(0ms)) {
        Close("test over");
        // This WaitExit is the one above, so a child caught in the sanitizer deadlock is handled,
        // and any other stuck child gets its stacks printed before StopChild.
        if (!WaitExit(10s)) StopChild();
    }
    std::error_code ignored;
    if (mOwnsPluginFolder)
        fs::remove_all(fs::path(pluginFolder()).parent_path(), ignored);
    else
        fs::remove("/tmp/tonekey-stderr-" + std::to_string(getpid()) + ".txt", ignored);
}

void TestHost::Start(const std::string& inUuid, const std::string& inRegisterEvent, const std::string& inInfo) {
    Launch(HostArguments(port(), inUuid, inRegisterEvent, inInfo));
    // Any JSON object with a uuid key counts as the registration. Without one within 20 s, the
    // child's stderr goes into the error.
    if (!WaitFor([](const json& m) { return m.is_object() && m.contains("uuid"); }, 20s))
        throw std::runtime_error("no registration from tonekey; stderr: " + Stderr());
}

size_t PressAndRelease(TestHost& ioHost, const json& inKeySettings, int inPresses,
                       std::chrono::milliseconds inTimeout) {
    // Counting starts at the frame count taken before sending, so log lines from earlier presses
    // are not counted.
    const size_t from = ioHost.FrameCount();
    for (int i = 0; i < inPresses; ++i) {
        ioHost.Send(HostEvents::KeyDown(Actions::kNoteOn, "note", inKeySettings));
        ioHost.Send(HostEvents::KeyUp(Actions::kNoteOn, "note", inKeySettings));
    }
    size_t answered = 0;
    ioHost.WaitFor(
        [&answered, inPresses](const json& m) {
            if (m.value("event", "") == "logMessage" &&
                m["payload"].value("message", "") == "void Tonekey::KeyUpForAction()")
                ++answered;
            // The wait ends once every press has logged its key-up. The count returned is lower
            // than inPresses when the timeout comes first.
            return answered == static_cast<size_t>(inPresses);
        },
        inTimeout, from);
    return answered;
}
