// How long a key press takes on ALSA from the host's keyDown to the MIDI
// message arriving at a program subscribed to the plug-in's virtual output.
// A measurement for the README, printed, not asserted: only that every press
// arrives, once and in order, is checked.
#include "AlsaFixture.h"

#include <cstdio>

namespace {

using namespace alsa;

class AlsaJourneyTest : public AlsaTest {};

TEST_F(AlsaJourneyTest, KeyPressJourneyIsMeasured) {
    constexpr int kPresses = 200;
    Start();
    OpenVirtualPorts();
    const json settings = {{"statusByte", 144}, {"dataByte1", 60}, {"dataByte2", 100}, {"noteOffMode", 0}};
    ShowKey(Actions::kNoteOn, "note", settings);
    peer->ClearReceived();

    // One press at a time, each sent once the previous one has arrived.
    std::vector<double> milliseconds;
    for (int i = 0; i < kPresses; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        host->Send(HostEvents::KeyDown(Actions::kNoteOn, "note", settings));
        ASSERT_TRUE(peer->WaitForCount(static_cast<size_t>(i) + 1, kSlow)) << "press " << i;
        const auto arrived = peer->Arrivals().at(static_cast<size_t>(i));
        milliseconds.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
    }
    EXPECT_EQ(peer->Received(), std::vector<MidiBytes>(kPresses, MidiBytes{144, 60, 100}));

    std::sort(milliseconds.begin(), milliseconds.end());
    const auto at = [&](double inShare) {
        return milliseconds[static_cast<size_t>(inShare * static_cast<double>(milliseconds.size() - 1))];
    };
    std::printf("key press journey on ALSA, %d presses: median %.2f ms, 90th percentile %.2f ms, max %.2f ms\n",
                kPresses, at(0.5), at(0.9), milliseconds.back());
    RecordProperty("median_ms", std::to_string(at(0.5)));
    RecordProperty("p90_ms", std::to_string(at(0.9)));
}

}  // namespace
