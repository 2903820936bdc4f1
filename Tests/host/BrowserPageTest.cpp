// The page in a real browser: Debian's chromium, headless, driven through
// its DevTools socket, against the real tonekey-host and tonekey. A person's
// steps: assign a key, configure it, press it and watch the monitor; hold a
// fade key; fill the port lists from the plug-in; play and edit apart; a
// plug-in that dies and a host that stops; titles, holds and chords; a
// physical port chosen, followed and lost; the page in German. Screenshots
// land in the build folder.
#include "JackServer.h"
#include "BrowserPage.h"
#include "JsonSocket.h"
#include "MidiPeer.h"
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

using browser::BrowserPage;
using browser::Child;

class BrowserPageTest : public ::testing::Test {
protected:
    virtual std::string Language() const { return "en"; }
    // 0: jackd's own (5 s without real-time scheduling).
    virtual int JackClientTimeoutMs() const { return 0; }
    void SetUp() override {
        if (access(browser::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
        UsePrivateShm();
        mJack = std::make_unique<JackServer>("", JackClientTimeoutMs());
        mPluginFolder = MakePluginFolder();
        mScratch = fs::path(mPluginFolder).parent_path();
        int out = -1;
        mHost = std::make_unique<Child>(std::vector<std::string>{TONEKEY_HOST_BINARY, "--settings",
                                                                 (mScratch / "config/settings.json").string(),
                                                                 "--language", Language(), "--no-browser", mPluginFolder},
                                        &out);
        const std::string line = browser::ReadLine(out, 20s);
        close(out);
        const size_t at = line.find("http://");
        ASSERT_NE(at, std::string::npos) << "tonekey-host said: " << line;
        mAddress = line.substr(at);

        mDevTools = browser::StartChromium(mBrowser, mScratch / "browser");
        ASSERT_FALSE(mDevTools.empty()) << "chromium did not open its DevTools socket";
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
    return ioPage.Eval("'monitor: ' + document.getElementById('monitor-status').textContent + ' ' + document.getElementById('monitor').innerText + '\\nlog: ' + "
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
    page.Eval("document.getElementById('mode-edit').click()");
    page.Click("#key-0-0");
    page.Fill("f-velocity", "64");
    EXPECT_TRUE(second.WaitUntil("document.querySelector('#key-0-0 .sub').textContent === 'ch 1 · 64'"));

    page.Resize(390, 844, true);
    page.Eval("window.scrollTo(0, 0)");
    std::this_thread::sleep_for(300ms);
    page.Screenshot("phone.png");
}

namespace {

// The tonekey the host runs: its only child.
// The host's child, whichever of its threads started it.
pid_t PluginOf(pid_t inHost) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(inHost) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        pid_t child = -1;
        if (children >> child) return child;
    }
    return -1;
}

const char* const kNoMidi = "![...document.querySelectorAll('#monitor li')].some(li => li.dataset.direction === 'out')";

}  // namespace

// Play mode plays; edit mode selects and sends nothing; a chip dragged with
// the mouse or a finger assigns in either mode; E switches.
TEST_F(BrowserPageTest, PlayAndEditAreApartAndDragAssignsInBoth) {
    BrowserPage page(mDevTools, mAddress);
    ASSERT_TRUE(page.WaitUntil("document.getElementById('plugin-status').classList.contains('good')", 30s));
    EXPECT_EQ(page.Eval("document.body.classList.contains('mode-play')"), true);
    EXPECT_EQ(page.Eval("document.getElementById('mode-hint').textContent"), "Play mode: a press plays the key. Press E to edit.");

    page.Drag("#palette .chip[data-action=\"org.tonekey.midi.programchange\"]", "#key-0-0", false);
    ASSERT_TRUE(page.WaitUntil("document.querySelector('#key-0-0 .label') && "
                               "document.querySelector('#key-0-0 .label').textContent === 'PC 0'"));
    ASSERT_TRUE(page.WaitUntil("document.getElementById('monitor-status').classList.contains('good')", 20s));

    // Edit: a click selects the key for its panel, and nothing is played.
    page.Eval("document.activeElement.blur()");
    page.Type("e");
    ASSERT_TRUE(page.WaitUntil("document.body.classList.contains('mode-edit')"));
    page.Click("#key-1-2");
    page.Click("#key-0-0");
    ASSERT_TRUE(page.WaitUntil("!document.getElementById('key-form').hidden && "
                               "document.getElementById('key-0-0').classList.contains('selected')"));
    page.Fill("f-program", "5");
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(page.Eval(kNoMidi).get<bool>()) << Explain(page);
    page.Drag("#palette .chip[data-action=\"org.tonekey.midi.noteon\"]", "#key-1-1", true);
    ASSERT_TRUE(page.WaitUntil("document.querySelector('#key-1-1 .label') && "
                               "document.querySelector('#key-1-1 .label').textContent === 'C4'"));
    EXPECT_EQ(page.Eval("document.getElementById('key-1-1').classList.contains('selected')"), true);
    page.Screenshot("edit-mode.png");
    EXPECT_TRUE(page.Eval(kNoMidi).get<bool>()) << Explain(page);

    // Play: the same click plays the program change.
    page.Eval("document.activeElement.blur()");
    page.Type("E");
    ASSERT_TRUE(page.WaitUntil("document.body.classList.contains('mode-play')"));
    page.Click("#key-0-0");
    EXPECT_TRUE(page.WaitUntil(MonitorHas("program change ch1 5"))) << Explain(page);
    page.Screenshot("play-mode.png");
}

// The MIDI server holds a killed plug-in's three clients for ten client
// timeouts each before a new client may open: 15 s with jackd's default
// here. The host's own JACK server (scripts/host) runs with 30 ms, as here.
class BrowserPageCrashTest : public BrowserPageTest {
protected:
    int JackClientTimeoutMs() const override { return 30; }
};

// A plug-in killed is shown at once with its reason, the keys greyed, and
// its successor runs within two seconds; a host that stops is shown too.
TEST_F(BrowserPageCrashTest, ACrashIsShownAtOnceAndThePluginIsBackWithinTwoSeconds) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A sanitized client takes longer than 30 ms in some cycles, and the
    // server then drops it: the times here are the normal build's to keep.
    GTEST_SKIP() << "timed against a server that drops clients slower than 30 ms";
#endif
    BrowserPage page(mDevTools, mAddress);
    ASSERT_TRUE(page.WaitUntil("document.getElementById('plugin-status').classList.contains('good')", 30s));
    Assign(page, 0, 0, "noteon");
    ASSERT_TRUE(page.WaitUntil("document.getElementById('monitor-status').classList.contains('good')", 20s));
    const pid_t plugin = PluginOf(mHost->pid());
    ASSERT_GT(plugin, 0);

    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(plugin, SIGKILL), 0);
    ASSERT_TRUE(page.WaitUntil("document.body.classList.contains('no-plugin') && "
                               "!document.getElementById('plugin-banner').hidden", 5s));
    const auto shown = std::chrono::steady_clock::now() - killed;
    page.Screenshot("crash.png");
    EXPECT_EQ(page.Eval("document.getElementById('plugin-banner').textContent"),
              "Tonekey killed by signal 9 (SIGKILL). Starting it again…");
    ASSERT_TRUE(page.WaitUntil("document.getElementById('plugin-status').classList.contains('good')", 20s));
    const auto back = std::chrono::steady_clock::now() - killed;
    EXPECT_FALSE(page.Eval("document.body.classList.contains('no-plugin')").get<bool>());
    std::printf("crash shown after %lld ms, plug-in registered again after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));
    EXPECT_LT(shown, 500ms);
    EXPECT_LT(back, 2s);
    // The key plays, and the monitor, once connected, hears its note.
    const auto playsAndIsHeard = [&page] {
        ASSERT_TRUE(page.WaitUntil("document.getElementById('monitor-status').classList.contains('good')", 20s))
            << Explain(page);
        page.Eval("document.getElementById('monitor').textContent = ''");
        page.Mouse("#key-0-0", "mousePressed");
        page.Mouse("#key-0-0", "mouseReleased");
        EXPECT_TRUE(page.WaitUntil(MonitorHas("note on ch1 60 (C4) vel 100"), 10s)) << Explain(page);
    };
    // Where the server still listed the dead plug-in's port when the monitor
    // connected, the monitor connects again once that port goes.
    playsAndIsHeard();

    EXPECT_EQ(mHost->Stop(), 0);
    ASSERT_TRUE(page.WaitUntil("document.body.classList.contains('no-host') && "
                               "!document.getElementById('plugin-banner').hidden", 5s));
    EXPECT_EQ(page.Eval("document.getElementById('plugin-banner').textContent"),
              "The host has stopped: keys cannot play. Reconnecting when it returns…");
    page.Screenshot("host-stopped.png");

    // The host back on its port: the open page is let in again and plays.
    const size_t portAt = mAddress.rfind(':') + 1;
    const std::string port = mAddress.substr(portAt, mAddress.find('/', portAt) - portAt);
    int out = -1;
    mHost = std::make_unique<Child>(std::vector<std::string>{TONEKEY_HOST_BINARY, "--settings",
                                                             (mScratch / "config/settings.json").string(), "--port", port,
                                                             "--language", Language(), "--no-browser", mPluginFolder},
                                    &out);
    const std::string again = browser::ReadLine(out, 20s);
    close(out);
    EXPECT_NE(again.find(mAddress.substr(mAddress.find("token="))), std::string::npos) << again;
    ASSERT_TRUE(page.WaitUntil("!document.body.classList.contains('no-host') && "
                               "document.getElementById('plugin-status').classList.contains('good')", 20s))
        << Explain(page);
    playsAndIsHeard();
    page.Screenshot("host-back.png");
}

// In JACK's synchronous mode (as here, with jackd's own client timeout) the
// MIDI server takes seconds for each client of a killed plug-in, and holds
// the new one back meanwhile: the page says why it waits, and once ten
// seconds have passed, that it still does.
TEST_F(BrowserPageTest, AfterACrashThePageSaysThatTheMidiServerHoldsTheNewPluginBack) {
    BrowserPage page(mDevTools, mAddress);
    ASSERT_TRUE(page.WaitUntil("document.getElementById('plugin-status').classList.contains('good')", 30s));
    Assign(page, 0, 0, "noteon");
    const pid_t plugin = PluginOf(mHost->pid());
    ASSERT_GT(plugin, 0);
    ASSERT_EQ(kill(plugin, SIGKILL), 0);
    ASSERT_TRUE(page.WaitUntil("document.getElementById('plugin-status').textContent === "
                               "'waiting for the MIDI server to let the new Tonekey in'", 5s))
        << Explain(page);
    page.Screenshot("waiting-for-midi.png");
    ASSERT_TRUE(page.WaitUntil("document.getElementById('plugin-banner').textContent === 'Tonekey has not registered "
                               "for 10 s: the MIDI server has not let it in yet. The host keeps waiting.'", 15s))
        << Explain(page);
    page.Screenshot("late-registration.png");
}

// Titles the plug-in sends are written on the key; the Key panel offers the
// value, the minimum hold and the chord where they apply, with their checks;
// a held key is lit; a fading key shows its value and which way it goes.
TEST_F(BrowserPageTest, KeysShowTitlesAndTheKeyPanelOffersValuesHoldsAndChords) {
    BrowserPage page(mDevTools, mAddress);
    ASSERT_TRUE(page.WaitUntil("document.getElementById('plugin-status').classList.contains('good')", 30s));
    Assign(page, 0, 0, "cc");
    const auto shown = [&page](const std::string& inField) {
        return page.Eval("!document.getElementById('w-" + inField + "').hidden").get<bool>();
    };
    EXPECT_TRUE(shown("showValue"));
    EXPECT_FALSE(shown("minHoldMs"));  // ccMode 0 releases nothing
    page.Fill("f-ccMode", "1");
    EXPECT_TRUE(shown("minHoldMs"));
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"6000", "Enter a whole number from 0 to 5000."}, {"-1", "Enter a whole number from 0 to 5000."},
        {"2.5", "Enter a whole number from 0 to 5000."}};
    for (const auto& [value, error] : refused) {
        page.Fill("f-minHoldMs", value);
        EXPECT_EQ(page.Eval("document.getElementById('e-minHoldMs').textContent"), error) << value;
    }
    page.Fill("f-minHoldMs", "150");
    page.Fill("f-value", "99");
    page.Eval("(() => { const c = document.getElementById('f-showValue'); c.click(); })()");
    ASSERT_TRUE(page.WaitUntil("document.getElementById('form-saved').textContent === 'Saved'"));
    ASSERT_TRUE(page.WaitUntil("document.getElementById('monitor-status').classList.contains('good')", 20s));
    page.Click("#key-0-0");
    ASSERT_TRUE(page.WaitUntil("document.querySelector('#key-0-0 .title') && "
                               "document.querySelector('#key-0-0 .title').textContent === '0'")) << Explain(page);

    Assign(page, 0, 1, "noteon");
    EXPECT_EQ(page.Eval("!!document.getElementById('w-showValue')"), false);  // not for notes
    for (const std::string bad : {"64 67 128", "1 2 3 4 5 6 7 8 9", "64 x"}) {
        page.Fill("f-chord", bad);
        EXPECT_EQ(page.Eval("document.getElementById('e-chord').textContent"),
                  "Enter up to 8 notes from 0 to 127, separated by spaces.") << bad;
    }
    page.Fill("f-chord", "64 67");
    EXPECT_EQ(page.Eval("document.getElementById('n-chord').textContent"), "E4 G4");
    ASSERT_TRUE(page.WaitUntil("document.getElementById('form-saved').textContent === 'Saved'"));
    page.Click("#key-0-1");
    EXPECT_TRUE(page.WaitUntil(MonitorHas("note on ch1 67 (G4) vel 100"))) << Explain(page);

    // A fade that falls, held: lit, its value moving down.
    Assign(page, 0, 2, "cc");
    page.Fill("f-controller", "7");
    page.Fill("f-ccMode", "2");
    page.Fill("f-fadeTime", "3");
    ASSERT_TRUE(page.WaitUntil("document.querySelector('#key-0-2 .sub').textContent === '127↘0'"));
    ASSERT_TRUE(page.WaitUntil("document.getElementById('form-saved').textContent === 'Saved'"));
    page.Mouse("#key-0-2", "mousePressed");
    ASSERT_TRUE(page.WaitUntil("!document.querySelector('#key-0-2 .level').hidden && "
                               "+document.querySelector('#key-0-2 .level b').textContent < 110 && "
                               "+document.querySelector('#key-0-2 .level b').textContent > 20"));
    const int first = std::stoi(page.Eval("document.querySelector('#key-0-2 .level b').textContent").get<std::string>());
    EXPECT_TRUE(page.WaitUntil("+document.querySelector('#key-0-2 .level b').textContent < " + std::to_string(first)));
    EXPECT_EQ(page.Eval("document.getElementById('key-0-2').classList.contains('down')"), true);
    page.Screenshot("titles-and-fade.png");
    page.Mouse("#key-0-2", "mouseReleased");
}

// The port lists come without a key, leave out Tonekey's own ports and the
// host's; a physical output chosen is followed by the monitor, the send
// buttons reach Tonekey's input, and a port that leaves is shown.
TEST_F(BrowserPageTest, PortListsFollowAChosenPortAndSayWhenItIsGone) {
    auto synth = std::make_unique<MidiPeer>("Synth");
    BrowserPage page(mDevTools, mAddress);
    ASSERT_TRUE(page.WaitUntil("document.getElementById('plugin-status').classList.contains('good')", 30s));
    page.Eval("document.getElementById('tab-ports').click()");
    const std::string options = "[...document.querySelectorAll('#g-out option, #g-in option')].map(o => o.textContent)";
    ASSERT_TRUE(page.WaitUntil(options + ".includes('Synth:in') && " + options + ".includes('Synth:out')")) << Explain(page);
    EXPECT_EQ(page.Eval(options + ".filter(t => /Tonekey|RtMidi/.test(t)).length"), 0) << page.Eval(options);

    // On virtual ports, a program that plays into Tonekey's input is heard
    // too, and no more once it lets go. (A key makes the plug-in open them.)
    Assign(page, 1, 0, "noteon");
    ASSERT_TRUE(page.WaitUntil("document.getElementById('monitor-status').classList.contains('good')", 20s))
        << Explain(page);
    const std::string tonekeyInput =
        "RtMidi Input Client:" + page.Eval("document.getElementById('g-name').value").get<std::string>();
    ASSERT_TRUE(synth->Connect(synth->FullName("out"), tonekeyInput));
    const std::string shownIn = "[...document.querySelectorAll('#monitor li')].some(li => "
                                "li.dataset.direction === 'in' && li.dataset.text === 'cc ch1 #9 = %d')";
    const auto heard = [&](int inValue) {
        char script[256];
        std::snprintf(script, sizeof(script), shownIn.c_str(), inValue);
        return page.WaitUntil(script, 3s);
    };
    // The monitor looks for new sources twice a second.
    bool shown = false;
    for (int value = 1; value <= 10 && !shown; ++value) {
        synth->Send({0xB0, 9, static_cast<unsigned char>(value)});
        shown = heard(value);
    }
    EXPECT_TRUE(shown) << Explain(page);
    ASSERT_TRUE(synth->Disconnect(synth->FullName("out"), tonekeyInput));
    std::this_thread::sleep_for(1500ms);
    synth->Send({0xB0, 9, 99});
    EXPECT_FALSE(heard(99)) << "a program no longer connected to Tonekey was shown";

    page.Eval("document.getElementById('g-virtual').click()");
    page.Fill("g-out", page.Eval("document.querySelector('#g-out option[data-name=\"Synth:in\"]').value").get<std::string>());
    page.Fill("g-in", page.Eval("document.querySelector('#g-in option[data-name=\"Synth:out\"]').value").get<std::string>());
    page.Eval("document.getElementById('global-apply').click()");
    ASSERT_TRUE(page.WaitUntil("document.getElementById('monitor-status').textContent === 'MIDI: hears Synth:in'", 20s))
        << Explain(page);

    Assign(page, 0, 0, "noteon");
    page.Click("#key-0-0");
    EXPECT_TRUE(page.WaitUntil(MonitorHas("note on ch1 60 (C4) vel 100"))) << Explain(page);
    EXPECT_TRUE(synth->WaitForCount(1, 5s));
    synth->Send({0xB0, 7, 33});  // Synth plays into Tonekey: shown as "in"
    EXPECT_TRUE(page.WaitUntil("[...document.querySelectorAll('#monitor li')].some(li => "
                               "li.dataset.direction === 'in' && li.dataset.text === 'cc ch1 #7 = 33')")) << Explain(page);
    page.Eval("document.getElementById('tab-midi').click()");
    page.Eval("document.getElementById('send-cc').click()");
    EXPECT_TRUE(page.WaitUntil("[...document.querySelectorAll('#monitor li')].some(li => "
                               "li.dataset.direction === 'in' && li.dataset.text === 'cc ch1 #1 = 127')"));
    EXPECT_EQ(page.Eval("document.getElementById('banner').hidden"), true);
    EXPECT_TRUE(page.WaitUntil("/^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$/.test(document.querySelector('#monitor li .time').textContent)"));
    page.Screenshot("monitor-physical.png");

    synth.reset();
    // Its input goes too, and may be reported first.
    EXPECT_TRUE(page.WaitUntil("!document.getElementById('port-banner').hidden && "
                               "document.getElementById('port-banner').textContent.includes("
                               "\"The output 'Synth:in' is gone; Tonekey will use it again when it returns.\")",
                               10s))
        << page.Eval("document.getElementById('port-banner').textContent");
    page.Screenshot("port-gone.png");

    // The log: the plug-in's line about the lost port stands out, the trace
    // of each incoming message is one counting line.
    page.Eval("document.getElementById('tab-log').click()");
    EXPECT_TRUE(page.WaitUntil("[...document.querySelectorAll('#log li.problem')].some(li => "
                               "li.dataset.text === \"MIDI OUT port 'Synth:in' is gone - waiting for it to return\")"));
    EXPECT_TRUE(page.WaitUntil("[...document.querySelectorAll('#log li.trace')].some(li => "
                               "/\\d+ incoming MIDI messages traced/.test(li.dataset.text))")) << Explain(page);
    EXPECT_EQ(page.Eval("[...document.querySelectorAll('#log li')].filter(li => "
                        "(li.dataset.text || '').startsWith('void KeyloomTonekey::HandleMidiInput()')).length"), 0);
    page.Screenshot("log.png");
}

class BrowserPageGermanTest : public BrowserPageTest {
protected:
    std::string Language() const override { return "de"; }
};

// --language de: the page speaks German from the start, with no English
// text of its own left; the switch turns it back.
TEST_F(BrowserPageGermanTest, ThePageStartsInTheHostsLanguage) {
    BrowserPage page(mDevTools, mAddress);
    ASSERT_TRUE(page.WaitUntil("document.getElementById('plugin-status').classList.contains('good') && "
                               "document.documentElement.lang === 'de'", 30s));
    Assign(page, 0, 0, "cc");
    const std::string text = page.Eval("document.body.innerText").get<std::string>();
    for (const char* english : {"Play", "Edit", "Select a key", "Remove", "Drag an action", "Key\n", "Control Change",
                                "Value on press", "Show Value", "Channel", "running", "Log", "waiting", "hears"})
        EXPECT_EQ(text.find(english), std::string::npos) << english << " in:\n" << text;
    EXPECT_NE(text.find("Spielen"), std::string::npos);
    EXPECT_NE(text.find("Wert anzeigen"), std::string::npos);
    page.Screenshot("german.png");
    page.Fill("language", "en");
    EXPECT_TRUE(page.WaitUntil("document.getElementById('tab-key').textContent === 'Key'"));
}
