// The page in a real browser: Debian's chromium, headless, driven through
// its DevTools socket, against the real tonekey-host and tonekey. A person's
// steps: assign a key, configure it, press it and watch the monitor; hold a
// fade key; fill the port lists from the plug-in. Screenshots of the grid,
// of a configuration page and of the phone layout land in the build folder.
#include "JackServer.h"
#include "JsonSocket.h"
#include "PrivateShm.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const kChromium = "/usr/bin/chromium";

// A child process that gets SIGTERM when the test ends, however it ends.
class Child {
public:
    Child(const std::vector<std::string>& inArguments, int* outStdout = nullptr) {
        int pipeFds[2] = {-1, -1};
        if (outStdout != nullptr && pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
        std::vector<char*> argv;
        for (const std::string& argument : inArguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid < 0) throw std::runtime_error("fork failed");
        if (mPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            setpgid(0, 0);
            if (outStdout != nullptr) dup2(pipeFds[1], STDOUT_FILENO);
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0) dup2(quiet, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (outStdout != nullptr) {
            close(pipeFds[1]);
            *outStdout = pipeFds[0];
        }
    }
    ~Child() { Stop(); }
    // SIGTERM to the child's whole group (the browser's helpers too), then wait.
    int Stop() {
        if (mPid <= 0) return mStatus;
        kill(-mPid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && waitpid(mPid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (waitpid(mPid, &status, WNOHANG) == 0) {
            kill(-mPid, SIGKILL);
            waitpid(mPid, &status, 0);
        }
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        mPid = -1;
        return mStatus;
    }

private:
    pid_t mPid = -1;
    int mStatus = -1;
};

std::string ReadLine(int inFd, std::chrono::seconds inTimeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + inTimeout;
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
        char c;
        const ssize_t n = read(inFd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line += c;
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    return line;
}

std::string DecodeBase64(const std::string& inText) {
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
        const std::string target = Call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
        mSession = Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
        Resize(1280, 860, false);
        Call("Page.navigate", {{"url", inUrl}});
    }

    json Call(const std::string& inMethod, const json& inParams = json::object()) {
        const int id = mNextId++;
        json message = {{"id", id}, {"method", inMethod}, {"params", inParams}};
        if (!mSession.empty()) message["sessionId"] = mSession;
        mSocket.Send(message);
        const auto answer = mSocket.WaitFor([id](const json& m) { return m.value("id", -1) == id; }, 0, 30s);
        if (!answer) throw std::runtime_error(inMethod + ": no answer");
        if (answer->contains("error")) throw std::runtime_error(inMethod + ": " + (*answer)["error"].dump());
        return (*answer)["result"];
    }
    json Eval(const std::string& inScript) {
        const json result = Call("Runtime.evaluate", {{"expression", inScript}, {"returnByValue", true}, {"awaitPromise", true}});
        if (result.contains("exceptionDetails")) throw std::runtime_error("script failed: " + inScript);
        return result["result"].value("value", json());
    }
    bool WaitUntil(const std::string& inCondition, std::chrono::milliseconds inTimeout = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + inTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Eval("!!(" + inCondition + ")") == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Real mouse input at the middle of the element.
    void Mouse(const std::string& inSelector, const std::string& inType) {
        const json box = Eval("(() => { const r = document.querySelector('" + inSelector +
                              "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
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
    // Types into a field as a person would, then leaves it.
    void Fill(const std::string& inId, const std::string& inValue) {
        Eval("(() => { const f = document.getElementById('" + inId + "'); f.focus(); f.value = '" + inValue +
             "'; f.dispatchEvent(new Event(f.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); })()");
    }
    void Resize(int inWidth, int inHeight, bool inPhone) {
        Call("Emulation.setDeviceMetricsOverride",
             {{"width", inWidth}, {"height", inHeight}, {"deviceScaleFactor", 1}, {"mobile", inPhone}});
    }
    void Screenshot(const std::string& inName) {
        fs::create_directories(TONEKEY_SCREENSHOT_DIR);
        const json shot = Call("Page.captureScreenshot", {{"format", "png"}});
        std::ofstream(fs::path(TONEKEY_SCREENSHOT_DIR) / inName, std::ios::binary) << DecodeBase64(shot["data"]);
    }

private:
    JsonSocket mSocket;
    std::string mSession;
    int mNextId = 1;
};

class BrowserPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
        UsePrivateShm();
        mJack = std::make_unique<JackServer>();
        mPluginFolder = MakePluginFolder();
        mScratch = fs::path(mPluginFolder).parent_path();
        int out = -1;
        mHost = std::make_unique<Child>(std::vector<std::string>{TONEKEY_HOST_BINARY, "--settings",
                                                                 (mScratch / "config/settings.json").string(),
                                                                 "--language", "en", mPluginFolder},
                                        &out);
        const std::string line = ReadLine(out, 20s);
        close(out);
        const size_t at = line.find("http://");
        ASSERT_NE(at, std::string::npos) << "tonekey-host said: " << line;
        mAddress = line.substr(at);

        const fs::path profile = mScratch / "browser";
        mBrowser = std::make_unique<Child>(std::vector<std::string>{
            kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--window-size=1280,860", "--user-data-dir=" + profile.string(), "--remote-debugging-port=0", "about:blank"});
        const fs::path portFile = profile / "DevToolsActivePort";
        for (int i = 0; i < 300 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(100ms);
        std::ifstream ports(portFile);
        std::string port, path;
        std::getline(ports, port);
        std::getline(ports, path);
        ASSERT_FALSE(port.empty()) << "chromium did not open its DevTools socket";
        mDevTools = "ws://127.0.0.1:" + port + path;
    }
    void TearDown() override {
        mBrowser.reset();
        if (mHost) {
            EXPECT_EQ(mHost->Stop(), 0);
        }
        std::error_code ignored;
        if (!mScratch.empty()) fs::remove_all(mScratch, ignored);
    }

    // Picks a key with the mouse and gives it an action from the list.
    void Assign(BrowserPage& ioPage, int inRow, int inColumn, const std::string& inAction) {
        const std::string key = "#key-" + std::to_string(inRow) + "-" + std::to_string(inColumn);
        ioPage.Click(key);
        ASSERT_TRUE(ioPage.WaitUntil("!document.getElementById('key-assign').hidden"));
        ioPage.Eval("document.querySelector('#assign-list button[data-action=\"org.tonekey.midi." + inAction + "\"]').click()");
        ASSERT_TRUE(ioPage.WaitUntil("!document.querySelector('" + key + "').classList.contains('empty') && "
                                     "!document.getElementById('key-form').hidden"));
    }

    std::unique_ptr<JackServer> mJack;
    std::string mPluginFolder;
    fs::path mScratch;
    std::unique_ptr<Child> mHost;
    std::unique_ptr<Child> mBrowser;
    std::string mAddress;
    std::string mDevTools;
};

// What the page shows, for a failure message; and a picture of it.
std::string Explain(BrowserPage& ioPage) {
    ioPage.Screenshot("failure.png");
    return ioPage.Eval("'monitor: ' + document.getElementById('monitor').innerText + '\\nlog: ' + "
                       "document.getElementById('log').innerText.slice(0, 3000)").get<std::string>();
}

const char* const kMonitorHas = "[...document.querySelectorAll('#monitor li')].some(li => li.dataset.text === '%s')";

std::string MonitorHas(const std::string& inText) {
    char text[256];
    std::snprintf(text, sizeof(text), kMonitorHas, inText.c_str());
    return text;
}

}  // namespace

TEST_F(BrowserPageTest, APersonAssignsConfiguresAndPlaysKeys) {
    BrowserPage page(mDevTools, mAddress);
    ASSERT_TRUE(page.WaitUntil("document.querySelectorAll('.key').length === 15 && "
                               "document.getElementById('plugin-status').classList.contains('good')", 30s));
    EXPECT_EQ(page.Eval("document.querySelectorAll('#palette .chip').length"), 6);
    EXPECT_EQ(page.Eval("document.querySelector('#palette .chip[data-action=\"org.tonekey.midi.cctoggle\"]').textContent"),
              "Control Change Toggle");

    // A Note On key: a refused value, then note 60 at velocity 90.
    Assign(page, 0, 0, "noteon");
    page.Fill("f-velocity", "200");
    ASSERT_TRUE(page.WaitUntil("document.getElementById('e-velocity').textContent !== ''"));
    EXPECT_EQ(page.Eval("document.getElementById('e-velocity').textContent"), "Enter a whole number from 0 to 127.");
    page.Fill("f-velocity", "90");
    page.Fill("f-note", "60");
    ASSERT_TRUE(page.WaitUntil("document.querySelector('#key-0-0 .sub').textContent === 'ch 1 · 90'"));
    EXPECT_EQ(page.Eval("document.getElementById('e-velocity').textContent"), "");
    EXPECT_EQ(page.Eval("document.getElementById('n-note').textContent"), "C4");

    ASSERT_TRUE(page.WaitUntil("document.getElementById('monitor-status').classList.contains('good')", 20s));
    page.Mouse("#key-0-0", "mousePressed");
    ASSERT_TRUE(page.WaitUntil(MonitorHas("note on ch1 60 (C4) vel 90"))) << Explain(page);
    EXPECT_FALSE(page.Eval(MonitorHas("note off ch1 60 (C4)")).get<bool>());  // held: no note off yet
    page.Mouse("#key-0-0", "mouseReleased");
    ASSERT_TRUE(page.WaitUntil(MonitorHas("note off ch1 60 (C4)")));

    // A CC key that fades from 0 to 127 while held.
    Assign(page, 0, 1, "cc");
    page.Fill("f-controller", "7");
    page.Fill("f-value", "0");
    page.Fill("f-ccMode", "2");
    page.Fill("f-altValue", "127");
    page.Fill("f-fadeTime", "1.5");
    ASSERT_TRUE(page.WaitUntil("document.querySelector('#key-0-1 .sub').textContent === '0↗127'"));
    page.Mouse("#key-0-1", "mousePressed");
    ASSERT_TRUE(page.WaitUntil("[...document.querySelectorAll('#monitor li')].some(li => "
                               "(li.dataset.text || '').startsWith('fade cc ch1 #7 = ') && "
                               "li.dataset.text.split(' ').length > 12)"));
    const json values = page.Eval("[...document.querySelectorAll('#monitor li')].map(li => li.dataset.text || '')"
                                  ".find(t => t.startsWith('fade cc ch1 #7 = ')).split(' ').slice(6).map(Number)");
    page.Mouse("#key-0-1", "mouseReleased");
    ASSERT_GE(values.size(), 7u) << values;
    for (size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i].get<int>(), values[i - 1].get<int>()) << values;
    EXPECT_GT(values.back().get<int>(), values.front().get<int>());
    page.Screenshot("configuration.png");
    page.Eval("document.getElementById('tab-midi').click()");
    page.Screenshot("monitor.png");
    page.Eval("document.getElementById('tab-key').click()");

    // More keys for the picture of the grid; the transport key shows the
    // icon the plug-in sends.
    Assign(page, 0, 4, "mmc");
    Assign(page, 1, 0, "noteontoggle");
    Assign(page, 1, 1, "cctoggle");
    Assign(page, 2, 2, "programchange");
    ASSERT_TRUE(page.WaitUntil("document.querySelector('#key-0-4 img') !== null"));
    EXPECT_EQ(page.Eval("document.querySelector('#key-0-4 img').src.startsWith('data:image/png;base64,')"), true);
    page.Click("#key-1-0");
    page.Click("#key-1-0");  // a toggle key: on after the first release, off after the second
    page.Click("#key-1-0");
    ASSERT_TRUE(page.WaitUntil("document.getElementById('key-1-0').classList.contains('on')"));
    page.Screenshot("grid.png");

    // The port lists come from the plug-in through the configuration page.
    page.Eval("document.getElementById('tab-ports').click()");
    ASSERT_TRUE(page.WaitUntil("document.getElementById('ports-note').textContent === 'Port lists from the plug-in.' && "
                               "document.querySelectorAll('#g-out option').length > 0 && "
                               "document.querySelectorAll('#g-in option').length > 0"));
    page.Screenshot("ports.png");

    // A second page sees the same grid, and follows a change made in the first.
    BrowserPage second(mDevTools, mAddress);
    ASSERT_TRUE(second.WaitUntil("document.querySelector('#key-0-0 .sub') && "
                                 "document.querySelector('#key-0-0 .sub').textContent === 'ch 1 · 90'", 20s));
    page.Eval("document.getElementById('tab-key').click()");
    page.Click("#key-0-0");
    page.Fill("f-velocity", "64");
    EXPECT_TRUE(second.WaitUntil("document.querySelector('#key-0-0 .sub').textContent === 'ch 1 · 64'"));

    page.Resize(390, 844, true);
    page.Eval("window.scrollTo(0, 0)");
    std::this_thread::sleep_for(300ms);
    page.Screenshot("phone.png");
}
