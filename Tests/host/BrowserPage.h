// Driving Debian's chromium, headless, through its DevTools socket: a child
// process group that ends with its owner, and one page of the browser with
// real mouse, touch and key input. For the page's tests and its bench.
#pragma once

#include "JsonSocket.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef TONEKEY_SCREENSHOT_DIR
// A relative path, so screenshots land under the test process's working directory unless the build
// defines another folder.
#define TONEKEY_SCREENSHOT_DIR "screenshots"
#endif

namespace browser {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// execve gets this path as the program itself, with no search of PATH.
inline const char* const kChromium = "/usr/bin/chromium";

// A child process that gets SIGTERM when the test ends, however it ends.
class Child {
public:
    // With `inStdoutIsJournal`, the child's standard output (the pipe) is
    // named in JOURNAL_STREAM, as systemd names the journal's.
    Child(const std::vector<std::string>& inArguments, int* outStdout = nullptr, bool inStdoutIsJournal = false) {
        // The pipe is made only when the caller asks for the child's output; otherwise both ends
        // stay -1 and the child keeps the parent's stdout.
        int pipeFds[2] = {-1, -1};
        if (outStdout != nullptr && pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
        std::vector<char*> argv;
        // argv points into the caller's strings, which stay alive until execve because the
        // constructor holds the reference throughout.
        for (const std::string& argument : inArguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> environment;
        for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
        std::string journal;
        // JOURNAL_STREAM carries the device and inode of the pipe's write end; the child's stdout
        // becomes a dup of that end, so it reports the same pair.
        struct stat pipeStat {};
        if (inStdoutIsJournal && outStdout != nullptr && fstat(pipeFds[1], &pipeStat) == 0) {
            journal = "JOURNAL_STREAM=" + std::to_string(pipeStat.st_dev) + ":" + std::to_string(pipeStat.st_ino);
            // The pointer goes into the environment, so `journal` must outlive the fork and execve
            // below; it does, as a local of this constructor.
            environment.push_back(journal.data());
        }
        environment.push_back(nullptr);
        // Read before fork so that the child can compare it with its own parent afterwards.
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid < 0) throw std::runtime_error("fork failed");
        if (mPid == 0) {
            // If the parent died between fork and prctl, the death signal would never come; the
            // getppid check catches that case, and the child exits.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            // A new process group whose id is the child's pid, so Stop's kill(-mPid) also reaches
            // every descendant still in that group.
            setpgid(0, 0);
            if (outStdout != nullptr) dup2(pipeFds[1], STDOUT_FILENO);
            // stderr is discarded; if /dev/null cannot be opened, the child keeps the parent's
            // stderr.
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0) dup2(quiet, STDERR_FILENO);
            execve(argv[0], argv.data(), environment.data());
            // Reached only when execve fails, and Stop then reports 127.
            _exit(127);
        }
        if (outStdout != nullptr) {
            // The parent closes its copy of the write end, so ReadLine sees end of file once the
            // child and its descendants close their stdout.
            close(pipeFds[1]);
            *outStdout = pipeFds[0];
        }
    }
    ~Child() { Stop(); }
    pid_t pid() const { return mPid; }
    // SIGTERM to the child's whole group (the browser's helpers too), then wait.
    int Stop() {
        // A second Stop, including the one the destructor makes, only returns the status saved the
        // first time.
        if (mPid <= 0) return mStatus;
        kill(-mPid, SIGTERM);
        int status = 0;
        // The group gets up to 200 polls of 50 ms, that is 10 s, to exit after SIGTERM.
        for (int i = 0; i < 200 && waitpid(mPid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (waitpid(mPid, &status, WNOHANG) == 0) {
            kill(-mPid, SIGKILL);
            waitpid(mPid, &status, 0);
        }
        // A clean exit gives its code, and death by a signal gives 128 plus the signal number, for
        // example 143 for SIGTERM.
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        mPid = -1;
        return mStatus;
    }

private:
    pid_t mPid = -1;
    int mStatus = -1;
};

// Reads one byte at a time so that nothing after the newline is consumed; the newline is dropped,
// and a partial line is returned on timeout or end of file.
inline std::string ReadLine(int inFd, std::chrono::seconds inTimeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + inTimeout;
    // F_SETFL replaces the status flags with O_NONBLOCK alone, so a read with nothing waiting
    // fails at once, and the loop sleeps 20 ms instead of blocking past the deadline.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
        char c;
        const ssize_t n = read(inFd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line += c;
        } else if (n == 0) {
            return line;  // the writer is gone: nothing more comes
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    return line;
}

// Characters outside the alphabet, such as '=' padding and line breaks, are skipped. For example,
// "TWE=" gives 19, 22 and 4: after twelve bits the byte 0x4D ('M') comes out, and after eighteen
// bits the byte 0x61 ('a') does, so the result is "Ma".
inline std::string DecodeBase64(const std::string& inText) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned int buffer = 0;
    int bits = 0;
    for (char c : inText) {
        const size_t value = kAlphabet.find(c);
        if (value == std::string::npos) continue;
        // Only the bits not yet written out are kept.
        buffer = ((buffer << 6) | static_cast<unsigned int>(value)) & 0x3FFFu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return bytes;
}

// One page of the browser, driven through the DevTools protocol.
class BrowserPage {
public:
    BrowserPage(const std::string& inBrowserSocket, const std::string& inUrl) : mSocket(inBrowserSocket) {
        if (!mSocket.opened()) throw std::runtime_error("no DevTools socket at " + inBrowserSocket);
        // mSession is still empty here, so both Target calls go to the browser itself rather than
        // to a page.
        const std::string target = Call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
        mSession = Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
        // The size is set before navigating, so the page lays out at 1280×860 from its first load.
        Resize(1280, 860, false);
        Call("Page.navigate", {{"url", inUrl}});
    }

    // Ids count up from 1 for each page, and WaitFor picks the answer by its id. An error answer,
    // or no answer within 30 s, throws with the method's name.
    json Call(const std::string& inMethod, const json& inParams = json::object()) {
        const int id = mNextId++;
        json message = {{"id", id}, {"method", inMethod}, {"params", inParams}};
        // In flattened mode the sessionId routes the command to this page's target.
        if (!mSession.empty()) message["sessionId"] = mSession;
        mSocket.Send(message);
        const auto answer = mSocket.WaitFor([id](const json& m) { return m.value("id", -1) == id; }, 0, 30s);
        if (!answer) throw std::runtime_error(inMethod + ": no answer");
        if (answer->contains("error")) throw std::runtime_error(inMethod + ": " + (*answer)["error"].dump());
        return (*answer)["result"];
    }
    json Eval(const std::string& inScript) {
        // returnByValue brings the result back as JSON, and awaitPromise lets async scripts settle
        // before the answer comes.
        const json result = Call("Runtime.evaluate", {{"expression", inScript}, {"returnByValue", true}, {"awaitPromise", true}});
        if (result.contains("exceptionDetails"))
            throw std::runtime_error("script failed: " + inScript + ": " + result["exceptionDetails"].dump().substr(0, 600));
        // A script that yields undefined has no "value" field, and the caller gets a null json.
        return result["result"].value("value", json());
    }
    // The condition is wrapped in try, so a missing element counts as false instead of making Eval
    // throw; the check is repeated every 100 ms.
    bool WaitUntil(const std::string& inCondition, std::chrono::milliseconds inTimeout = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + inTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Before the page has loaded, its elements are not there yet.
            if (Eval("(() => { try { return !!(" + inCondition + "); } catch (e) { return false; } })()") == true)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Real mouse input at the middle of the element.
    void Mouse(const std::string& inSelector, const std::string& inType) {
        // The selector is placed inside a single-quoted JS string without escaping, so it must not
        // contain a single quote; an element that does not exist makes Eval throw.
        const json box = Eval("(() => { const r = document.querySelector('" + inSelector +
                              "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
        // A move to the point comes before a press, so the page sees the pointer arrive before the
        // button goes down.
        if (inType == "mousePressed") Call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", box[0]}, {"y", box[1]}});
        Call("Input.dispatchMouseEvent", {{"type", inType},
                                          {"x", box[0]},
                                          {"y", box[1]},
                                          {"button", "left"},
                                          {"buttons", inType == "mousePressed" ? 1 : 0},
                                          {"clickCount", 1}});
    }
    void Click(const std::string& inSelector) {
        Mouse(inSelector, "mousePressed");
        Mouse(inSelector, "mouseReleased");
    }
    std::pair<double, double> Middle(const std::string& inSelector) {
        const json box = Eval("(() => { const r = document.querySelector('" + inSelector +
                              "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
        return {box[0].get<double>(), box[1].get<double>()};
    }
    // Drags from one element to another in steps, with the mouse or a finger.
    void Drag(const std::string& inFrom, const std::string& inTo, bool inTouch) {
        const auto [x0, y0] = Middle(inFrom);
        const auto [x1, y1] = Middle(inTo);
        // Nine points, from i = 0 to 8, in eighths of the way. For example, from (100, 50) to
        // (300, 50), i = 4 gives (200, 50).
        const auto at = [&](int i) { return std::make_pair(x0 + (x1 - x0) * i / 8, y0 + (y1 - y0) * i / 8); };
        for (int i = 0; i <= 8; ++i) {
            const auto [x, y] = at(i);
            if (inTouch) {
                const std::string type = i == 0 ? "touchStart" : "touchMove";
                Call("Input.dispatchTouchEvent", {{"type", type}, {"touchPoints", {{{"x", x}, {"y", y}}}}});
            } else {
                Call("Input.dispatchMouseEvent", {{"type", i == 0 ? "mousePressed" : "mouseMoved"}, {"x", x}, {"y", y},
                                                  {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
            }
        }
        if (inTouch)
            Call("Input.dispatchTouchEvent", {{"type", "touchEnd"}, {"touchPoints", json::array()}});
        else
            Call("Input.dispatchMouseEvent", {{"type", "mouseReleased"}, {"x", x1}, {"y", y1}, {"button", "left"},
                                              {"buttons", 0}, {"clickCount", 1}});
    }
    // A key typed where the focus is.
    void Type(const std::string& inKey) {
        // keyDown carries "text", so the focused element receives the character; keyUp has none.
        Call("Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", inKey}, {"text", inKey}});
        Call("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", inKey}});
    }
    // Types into a field as a person would, then leaves it.
    void Fill(const std::string& inId, const std::string& inValue) {
        // The value is set by script, not typed, and the inId and inValue are inserted unescaped
        // into single-quoted strings. A SELECT gets a change event, and any other field gets
        // input.
        Eval("(() => { const f = document.getElementById('" + inId + "'); f.focus(); f.value = '" + inValue +
             "'; f.dispatchEvent(new Event(f.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); })()");
    }
    void Resize(int inWidth, int inHeight, bool inPhone) {
        // A scale factor of 1 makes screenshot pixels equal CSS pixels.
        Call("Emulation.setDeviceMetricsOverride",
             {{"width", inWidth}, {"height", inHeight}, {"deviceScaleFactor", 1}, {"mobile", inPhone}});
    }
    void Screenshot(const std::string& inName) {
        fs::create_directories(TONEKEY_SCREENSHOT_DIR);
        const json shot = Call("Page.captureScreenshot", {{"format", "png"}});
        // The answer's data is a base64 PNG; the temporary stream writes it in binary, overwriting
        // any earlier file of that name, and closes at the end of the statement.
        std::ofstream(fs::path(TONEKEY_SCREENSHOT_DIR) / inName, std::ios::binary) << DecodeBase64(shot["data"]);
    }

private:
    JsonSocket mSocket;
    std::string mSession;
    int mNextId = 1;
};


// Starts chromium headless with a profile in `inProfile`; the DevTools
// address, or empty when it did not open one.
inline std::string StartChromium(std::unique_ptr<Child>& outBrowser, const fs::path& inProfile) {
    outBrowser = std::make_unique<Child>(std::vector<std::string>{
        kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--window-size=1280,860", "--user-data-dir=" + inProfile.string(), "--remote-debugging-port=0", "about:blank"});
    const fs::path portFile = inProfile / "DevToolsActivePort";
    // Waits up to 300 × 100 ms, that is 30 s, for the file to appear.
    for (int i = 0; i < 300 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(100ms);
    // The file may appear before its contents are written, so there is a short extra wait before
    // reading it.
    std::this_thread::sleep_for(100ms);
    std::ifstream ports(portFile);
    std::string port, path;
    std::getline(ports, port);
    std::getline(ports, path);
    return port.empty() ? "" : "ws://127.0.0.1:" + port + path;
}

}  // namespace browser
