// The page's row of scripts/bench: a key pressed in the page (headless
// chromium, mouse and touch dispatched through the DevTools protocol) to its
// note's arrival at a JACK reader, beside the plug-in's own key-to-MIDI (a
// keyDown frame straight from a test host to a second tonekey) in the same
// run, on the same JACK server. Arrivals are the JACK cycles that delivered
// them; nothing is subtracted.
//
//   page_bench --host TONEKEY_HOST --plugin PLUGIN_FOLDER [--presses N] [--json FILE]
// Runs on the JACK server of JACK_DEFAULT_SERVER (scripts/bench starts one).
#include "BrowserPage.h"
#include "MidiPeer.h"
#include "TestHost.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace {

using Clock = std::chrono::steady_clock;
using browser::BrowserPage;
using browser::Child;
namespace fs = std::filesystem;

// Counts the samples; the three figures are in milliseconds and stay zero when there were no
// samples.
struct Summary {
    size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// Takes the values by copy so it can sort them. Percentiles are by nearest rank: rank = ceil(share
// × count), kept within 1..count, read at rank − 1. With 10 values, p50 is rank 5 (the 5th
// smallest) and p99 is ceil(9.9) = 10, the largest. An empty set gives zeros throughout.
Summary Summarise(std::vector<double> inValues) {
    std::sort(inValues.begin(), inValues.end());
    Summary summary;
    summary.count = inValues.size();
    const auto at = [&inValues](double inShare) {
        const size_t rank = static_cast<size_t>(std::ceil(inShare * static_cast<double>(inValues.size())));
        return inValues.empty() ? 0.0 : inValues[std::min(inValues.size(), std::max<size_t>(rank, 1)) - 1];
    };
    summary.p50 = at(0.50);
    summary.p99 = at(0.99);
    summary.max = inValues.empty() ? 0 : inValues.back();
    return summary;
}

// The keys carry "_ms" because every figure of a Summary is in milliseconds.
json ToJson(const Summary& inSummary) {
    return {{"count", inSummary.count}, {"p50_ms", inSummary.p50}, {"p99_ms", inSummary.p99}, {"max_ms", inSummary.max}};
}

// The full name of the plug-in's virtual output called `inPortName`.
std::string OutputCalled(const MidiPeer& inPeer, const std::string& inPortName) {
    // The plug-in opens its virtual port some time after the host starts, so this polls the port
    // list every 20 ms for up to 20 s and throws once the deadline passes. A name matches only if
    // it starts with "RtMidi client" and ends in ":" followed by the port name. So "RtMidi
    // client:Bench page" matches "Bench page", while "other:Bench page" and "RtMidi client:XBench
    // page" do not.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        for (const std::string& name : inPeer.MidiPorts())
            if (name.size() > inPortName.size() && name.compare(name.size() - inPortName.size(), inPortName.size(), inPortName) == 0 &&
                name[name.size() - inPortName.size() - 1] == ':' && name.rfind("RtMidi client", 0) == 0)
                return name;
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("no port " + inPortName);
}

// A steady-clock time as milliseconds since the epoch, the page's clock.
double EpochMilliseconds(Clock::time_point inTime) {
    // The offset between the system clock and the steady clock is taken once, on the first call,
    // and kept in a function-local static. Every later conversion adds that same offset, so a
    // change of the system clock after the first call is not followed.
    static const auto kEpochAtStart = std::chrono::system_clock::now().time_since_epoch() - Clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(inTime.time_since_epoch() + kEpochAtStart).count();
}

// When the page took in and handled its last press (epoch milliseconds).
struct PageTimes {
    // Both are read from the page's window.tonekeyLastPress; each is 0 when the page did not give
    // it.
    double input = 0, handled = 0;
};

// Presses at 20 a second; each one's time from `inPress` to its note's
// arrival, and where the page says when it got the press, from there.
struct Measured {
    // The two page-based vectors stay empty when Measure is given no page-times callback.
    std::vector<double> fromDispatch, fromPageInput, fromPageHandler;
};

// Each press notes how many notes the reader already holds, presses, and waits up to 2 s for one
// more. It times the first message after that count, so a note-off from an earlier release can
// only shift the count, never be timed as this press. It then releases and waits out the rest of a
// 50 ms slot. A press slower than 50 ms gets no wait at all.
Measured Measure(MidiPeer& ioReader, size_t inPresses, const std::function<void()>& inPress,
                 const std::function<void()>& inRelease, const std::function<PageTimes()>& inPageTimes = nullptr) {
    Measured measured;
    for (size_t i = 0; i < inPresses; ++i) {
        const size_t before = ioReader.ReceivedCount();
        const auto start = Clock::now();
        inPress();
        // Throwing here ends the whole run through main's catch, which removes the scratch folder.
        if (!ioReader.WaitForCount(before + 1, 2s)) throw std::runtime_error("a press sent no note");
        // Index `before` is the first message received after this press began.
        const auto arrival = ioReader.Arrivals()[before];
        measured.fromDispatch.push_back(std::chrono::duration<double, std::milli>(arrival - start).count());
        if (inPageTimes) {
            const PageTimes page = inPageTimes();
            // The page's times are wall-clock epoch milliseconds, so the steady-clock arrival is
            // converted before subtracting.
            measured.fromPageInput.push_back(EpochMilliseconds(arrival) - page.input);
            measured.fromPageHandler.push_back(EpochMilliseconds(arrival) - page.handled);
        }
        inRelease();
        // Paces the presses from their start, at 20 a second whatever the press and release took,
        // as long as they took under 50 ms.
        std::this_thread::sleep_until(start + 50ms);
    }
    return measured;
}

// A Note On key on status 144: note 60, velocity 100, noteOffMode 0. The page's key and the direct
// plug-in's key use the same settings, so both figures describe the same message.
const json kKey = {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 0}};

}  // namespace

// Options come as pairs. An unknown option is skipped with its value, and a last option without a
// value is ignored.
int main(int argc, char** argv) {
    std::string hostBinary, pluginFolder, jsonFile;
    size_t presses = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--host") hostBinary = argv[i + 1];
        else if (option == "--plugin") pluginFolder = argv[i + 1];
        else if (option == "--presses") presses = static_cast<size_t>(std::atoi(argv[i + 1]));
        else if (option == "--json") jsonFile = argv[i + 1];
    }
    // Exit status 2 for wrong use, as against 1 when the bench fails at run time.
    if (hostBinary.empty() || pluginFolder.empty() || presses == 0) {
        std::cerr << "usage: page_bench --host TONEKEY_HOST --plugin PLUGIN_FOLDER [--presses N] [--json FILE]\n";
        return 2;
    }
    // Without chromium the page row is skipped with a success status, so the surrounding bench run
    // goes on.
    if (access(browser::kChromium, X_OK) != 0) {
        std::cout << "page row: chromium is not installed; skipped\n";
        return 0;
    }
    // The process id keeps concurrent runs apart. The folder is removed on both the success path
    // and the failure path.
    const fs::path scratch = fs::temp_directory_path() / ("tonekey-page-bench-" + std::to_string(getpid()));
    try {
        // The host's grid: one Note On key without a note off, on a virtual port of the bench's.
        fs::create_directories(scratch / "config");
        // The file is written and closed within this one statement, before the host is started
        // with it.
        std::ofstream(scratch / "config/settings.json")
            << json({{"globalSettings", {{"useVirtualPort", true}, {"portName", "Bench page"}, {"printDebug", false}}},
                     {"keys", {{{"row", 0}, {"column", 0}, {"action", Actions::kNoteOn}, {"context", "bench-key"},
                                {"settings", kKey}}}}})
                   .dump();
        // Receives a descriptor from Child; the host's first line is read from it, and it is
        // closed after that single line.
        int out = -1;
        Child host({hostBinary, "--settings", (scratch / "config/settings.json").string(), "--no-browser", pluginFolder},
                   &out);
        const std::string line = browser::ReadLine(out, 20s);
        close(out);
        const size_t at = line.find("http://");
        if (at == std::string::npos) throw std::runtime_error("tonekey-host said: " + line);

        // The reader connects to the host's plug-in output before chromium starts, so no note from
        // the page can come before it listens.
        MidiPeer pageReader("page bench reader");
        if (!pageReader.Connect(OutputCalled(pageReader, "Bench page"), pageReader.FullName("in")))
            throw std::runtime_error("cannot connect to the host's plug-in");
        std::unique_ptr<Child> chromium;
        const std::string devTools = browser::StartChromium(chromium, scratch / "browser");
        if (devTools.empty()) throw std::runtime_error("chromium did not open its DevTools socket");
        BrowserPage page(devTools, line.substr(at));
        // Ready means the plug-in status shows "good" and key 0-0 has drawn its label; the page
        // gets 30 s.
        if (!page.WaitUntil("document.getElementById('plugin-status').classList.contains('good') && "
                            "document.querySelector('#key-0-0 .label') !== null", 30s))
            throw std::runtime_error("the page did not come up");
        // Switches the page to play mode before any press is dispatched.
        page.Eval("document.getElementById('mode-play').click()");
        const auto [x, y] = page.Middle("#key-0-0");
        // Init-captures copy x and y, because a structured binding cannot be captured by name
        // before C++20. "buttons" is 1 only while the mouse is pressed.
        const auto mouse = [&page, x = x, y = y](const char* inType) {
            page.Call("Input.dispatchMouseEvent", {{"type", inType}, {"x", x}, {"y", y}, {"button", "left"},
                                                   {"buttons", std::string(inType) == "mousePressed" ? 1 : 0},
                                                   {"clickCount", 1}});
        };
        // A touch end lists no touch points; start and move lists carry the single point in the
        // key's middle.
        const auto touch = [&page, x = x, y = y](const char* inType) {
            page.Call("Input.dispatchTouchEvent",
                      {{"type", inType},
                       {"touchPoints", std::string(inType) == "touchEnd" ? json::array() : json::array({{{"x", x}, {"y", y}}})}});
        };
        const auto pageTimes = [&page] {
            const json times = page.Eval("window.tonekeyLastPress");
            return PageTimes{times.value("input", 0.0), times.value("handled", 0.0)};
        };
        // Moves the pointer over the key first, so that each press starts from a pointer already
        // there.
        page.Call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
        // A few presses first: the page, the host and JACK warm up.
        Measure(pageReader, 10, [&] { mouse("mousePressed"); }, [&] { mouse("mouseReleased"); });
        // The mouse presses run first and the touch presses after them, on the same page and
        // reader; only these two runs collect the page's own times.
        const Measured mouseRun =
            Measure(pageReader, presses, [&] { mouse("mousePressed"); }, [&] { mouse("mouseReleased"); }, pageTimes);
        const Measured touchRun =
            Measure(pageReader, presses, [&] { touch("touchStart"); }, [&] { touch("touchEnd"); }, pageTimes);
        const Summary byMouse = Summarise(mouseRun.fromDispatch);
        const Summary byTouch = Summarise(touchRun.fromDispatch);
        const Summary mouseFromInput = Summarise(mouseRun.fromPageInput);
        const Summary touchFromInput = Summarise(touchRun.fromPageInput);
        const Summary mouseFromHandler = Summarise(mouseRun.fromPageHandler);
        const Summary touchFromHandler = Summarise(touchRun.fromPageHandler);

        // The plug-in's own figure: a second tonekey, its keyDown frame sent straight.
        TestHost direct(pluginFolder);
        direct.Start();
        direct.Send(HostEvents::WillAppear(Actions::kNoteOn, "direct-key", kKey));
        // The virtual port is named "Bench direct", which OutputCalled finds below once the log
        // confirms the output opened.
        direct.Send(HostEvents::GlobalSettings({{"useVirtualPort", true}, {"portName", "Bench direct"}}));
        if (!direct.WaitForLog("void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully", 20s))
            throw std::runtime_error("the direct plug-in opened no port");
        MidiPeer directReader("page bench direct reader");
        if (!directReader.Connect(OutputCalled(directReader, "Bench direct"), directReader.FullName("in")))
            throw std::runtime_error("cannot connect to the direct plug-in");
        // Both frames are serialised once, so the JSON dump stays outside the timed span.
        const std::string keyDown = HostEvents::KeyDown(Actions::kNoteOn, "direct-key", kKey).dump();
        const std::string keyUp = HostEvents::KeyUp(Actions::kNoteOn, "direct-key", kKey).dump();
        // Ten warm-up presses, whose figures are thrown away, as for the page.
        Measure(directReader, 10, [&] { direct.SendText(keyDown); }, [&] { direct.SendText(keyUp); });
        const Summary plugin = Summarise(
            Measure(directReader, presses, [&] { direct.SendText(keyDown); }, [&] { direct.SendText(keyUp); })
                .fromDispatch);
        // The result of WaitExit is not used; the figures have already been gathered.
        direct.Close("bench finished");
        direct.WaitExit(10s);

        std::printf("\nPress to MIDI, %zu presses at 20 a second each: p50 / p99 / max\n", presses);
        std::printf("| page, mouse (chromium to the host to tonekey) | %.2f / %.2f / %.2f ms |\n", byMouse.p50, byMouse.p99, byMouse.max);
        std::printf("| page, touch | %.2f / %.2f / %.2f ms |\n", byTouch.p50, byTouch.p99, byTouch.max);
        std::printf("| page, mouse, from the browser's input event | %.2f / %.2f / %.2f ms |\n", mouseFromInput.p50, mouseFromInput.p99, mouseFromInput.max);
        std::printf("| page, touch, from the browser's input event | %.2f / %.2f / %.2f ms |\n", touchFromInput.p50, touchFromInput.p99, touchFromInput.max);
        std::printf("| page, mouse, from the page's handler | %.2f / %.2f / %.2f ms |\n", mouseFromHandler.p50, mouseFromHandler.p99, mouseFromHandler.max);
        std::printf("| page, touch, from the page's handler | %.2f / %.2f / %.2f ms |\n", touchFromHandler.p50, touchFromHandler.p99, touchFromHandler.max);
        std::printf("| tonekey alone (keyDown frame from a test host) | %.2f / %.2f / %.2f ms |\n", plugin.p50, plugin.p99, plugin.max);
        // Each difference is a p50 minus the direct plug-in's p50, so it is what the page and the
        // host program add before Tonekey sees the press.
        std::printf("the page adds %.2f ms (mouse) and %.2f ms (touch) at p50 from the dispatch, "
                    "%.2f ms and %.2f ms from the page's handler\n",
                    byMouse.p50 - plugin.p50, byTouch.p50 - plugin.p50, mouseFromHandler.p50 - plugin.p50,
                    touchFromHandler.p50 - plugin.p50);
        // The same figures as the table, written only when --json was given.
        if (!jsonFile.empty())
            std::ofstream(jsonFile) << json({{"presses", presses}, {"page_mouse", ToJson(byMouse)},
                                             {"page_touch", ToJson(byTouch)},
                                             {"page_mouse_from_input", ToJson(mouseFromInput)},
                                             {"page_touch_from_input", ToJson(touchFromInput)},
                                             {"page_mouse_from_handler", ToJson(mouseFromHandler)},
                                             {"page_touch_from_handler", ToJson(touchFromHandler)},
                                             {"plugin", ToJson(plugin)}})
                                           .dump(2)
                                    << "\n";
    } catch (const std::exception& error) {
        // Any failure along the way ends here: the message goes to stderr, the scratch folder is
        // removed, and the exit status is 1.
        std::cerr << "page_bench: " << error.what() << "\n";
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        return 1;
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
