// How many MIDI messages per second the MIDI library and JACK deliver whole:
// RtMidi's JACK output queues messages for the next process cycle and drops
// what does not fit into one period's port buffer. Each run sends a burst of
// 3-byte messages at a set rate through a real JACK server (dummy driver,
// synchronous mode) and counts what a JACK client receives.
//
//   build/Tests/midi_delivery_bench
#include "JackServer.h"
#include "MidiPeer.h"

#include <benchmark/benchmark.h>
#include <rtmidi/RtMidi.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

JackServer* sServer = nullptr;

void BM_DeliveryAtRate(benchmark::State& state) {
    const int perSecond = static_cast<int>(state.range(0));  // 0: as fast as possible
    const int burst = static_cast<int>(state.range(1));
    MidiPeer receiver("receiver");
    RtMidiOut out(RtMidi::UNIX_JACK, "bench sender");
    out.openVirtualPort("out");
    receiver.Connect("bench sender:out", receiver.FullName("in"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    double delivered = 0;
    for (auto _ : state) {
        receiver.ClearReceived();
        std::vector<unsigned char> message = {0x90, 60, 100};
        auto next = std::chrono::steady_clock::now();
        const auto period = perSecond > 0 ? std::chrono::nanoseconds(1000000000LL / perSecond)
                                          : std::chrono::nanoseconds(0);
        for (int i = 0; i < burst; ++i) {
            message[1] = static_cast<unsigned char>(i % 128);
            out.sendMessage(&message);
            if (perSecond > 0) {
                next += period;
                std::this_thread::sleep_until(next);
            }
        }
        receiver.WaitQuiet(std::chrono::milliseconds(200), std::chrono::seconds(10));
        delivered = static_cast<double>(receiver.ReceivedCount());
    }
    state.counters["sent"] = burst;
    state.counters["delivered"] = delivered;
    state.counters["lost_percent"] = 100.0 * (burst - delivered) / burst;
}

BENCHMARK(BM_DeliveryAtRate)
    ->ArgsProduct({{1000, 5000, 10000, 20000, 40000, 80000, 0}, {5000, 50000}})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    JackServer server;
    sServer = &server;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
