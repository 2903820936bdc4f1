// What one key press costs the host link and the plug-in on the loop thread,
// beside what any reader of the host's frames pays: parsing them. No MIDI
// server is reached (a server name nobody runs), so the time is Tonekey's
// own: dispatch, the keys lock, composing the message and its log lines.
//
//   build/Tests/dispatch_bench
#include "Common/KLDConnectionManager.h"
#include "KeyloomTonekey.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <memory>
#include <string>

namespace {

using nlohmann::json;

const json kNoteKey = {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 0}};

std::string PressText(const char* inEvent) {
    return json{{"action", SEND_NOTE_ON},
                {"context", "note-0"},
                {"device", "D1"},
                {"event", inEvent},
                {"payload",
                 {{"coordinates", {{"column", 0}, {"row", 0}}}, {"isInMultiAction", false}, {"settings", kNoteKey},
                  {"state", 0}}}}
        .dump();
}

// The floor: reading both frames of a press, as any host reader must.
void BM_ParseOnly(benchmark::State& state) {
    const std::string down = PressText("keyDown"), up = PressText("keyUp");
    for (auto _ : state) {
        json d = json::parse(down), u = json::parse(up);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(u);
    }
}
BENCHMARK(BM_ParseOnly);

// A press and its release through the host link into the plug-in.
void BM_DispatchPress(benchmark::State& state) {
    setenv("JACK_DEFAULT_SERVER", ("tonekey-none-" + std::to_string(getpid())).c_str(), 1);
    auto plugin = std::make_unique<KeyloomTonekey>();
    KLDConnectionManager manager(1, "U1", "R1", plugin.get());
    plugin->WillAppearForAction(SEND_NOTE_ON, "note-0", {{"settings", kNoteKey}}, "D1");
    const std::string down = PressText("keyDown"), up = PressText("keyUp");
    for (auto _ : state) {
        KLDConnectionManager::DispatchMessageText(down, *plugin);
        KLDConnectionManager::DispatchMessageText(up, *plugin);
    }
    plugin->Teardown();
}
BENCHMARK(BM_DispatchPress);

}  // namespace

BENCHMARK_MAIN();
