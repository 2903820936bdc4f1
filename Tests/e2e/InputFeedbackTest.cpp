// MIDI arriving on the plug-in's virtual input: toggle keys follow it and the
// host is told their new state; every message is logged, whatever it is.
#include "FrameTrace.h"
#include "PluginFixture.h"
#include "PrivateShm.h"

#include <atomic>
#include <regex>
#include <thread>

namespace {

struct Key {
    std::string action;
    std::string context;
    json settings;
};

// One message in, and everything the plug-in sent for it.
struct Step {
    MidiBytes in;
    std::vector<std::string> out;
};

const std::string kEntry = "void KeyloomTonekey::HandleMidiInput()";
const std::string kOutputReady = "void Tonekey::DidReceiveGlobalSettings(): MIDI output initialised successfully";

class InputFeedbackTest : public PluginTest {
protected:
    void SetUp() override {
        UsePrivateShm();
        PluginTest::SetUp();
    }

    // The plug-in with its virtual ports wired to the peer and these keys shown.
    void StartWithKeys(bool inDebug, const std::vector<Key>& inKeys) {
        StartPlugin();
        if (HasFatalFailure()) return;
        OpenVirtualPorts(inDebug);
        if (HasFatalFailure()) return;
        for (const Key& key : inKeys) host->Send(HostEvents::WillAppear(key.action, key.context, key.settings));
        // A new connection may carry nothing for a cycle or two on a busy
        // machine: send active sensing, which no key matches, until one
        // comes through.
        bool through = false;
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             !through && std::chrono::steady_clock::now() < deadline;) {
            const size_t before = host->FrameCount();
            peer->Send({0xFE});
            through = host->WaitForLog(kEntry, 1s, before);
        }
        ASSERT_TRUE(through) << "no message from the peer reached the plug-in";
        host->WaitQuiet();
    }

    // Feeds one message into the plug-in's input and returns what the plug-in
    // sent for it. The time stamp depends on the clock: once its format is
    // checked (digits, a point, six decimals) it reads "#".
    std::vector<std::string> Feed(const MidiBytes& inMessage) {
        const size_t from = host->FrameCount();
        peer->Send(inMessage);
        EXPECT_TRUE(host->WaitFor(
            [](const json& m) {
                return m.is_object() && m.value("event", "") == "logMessage" &&
                       m["payload"].value("message", "").rfind("void KeyloomTonekey::GetMidiInput()", 0) == 0;
            },
            20s, from))
            << "message never handled";
        host->WaitQuiet();
        static const std::regex kStamp(", stamp = [0-9]+\\.[0-9]{6}$");
        std::vector<std::string> trace = FrameTrace(*host, from);
        for (std::string& text : trace) text = std::regex_replace(text, kStamp, ", stamp = #");
        return trace;
    }

    void ExpectSteps(const std::vector<Step>& inSteps) {
        for (size_t i = 0; i < inSteps.size(); ++i) EXPECT_EQ(Feed(inSteps[i].in), inSteps[i].out) << "step " << i;
    }
};

TEST_F(InputFeedbackTest, NoteOnToggleKeyInvertsOnEveryNoteOnOfItsChannelAndNote) {
    StartWithKeys(false, {{Actions::kNoteOnToggle, "k", {{"statusByte", 144}, {"dataByte1", 60}}}});
    ExpectSteps({
        {{144, 60, 127},
         {kEntry, "void KeyloomTonekey::GetMidiInput()byte 0 = 144, byte 1 = 60, byte 2 = 127, , stamp = #",
          "void Tonekey::ChangeButtonState()", R"({"context":"k","event":"setState","payload":{"state":1}})"}},
        {{144, 60, 127},
         {kEntry, "void KeyloomTonekey::GetMidiInput()byte 0 = 144, byte 1 = 60, byte 2 = 127, , stamp = #",
          "void Tonekey::ChangeButtonState()", R"({"context":"k","event":"setState","payload":{"state":0}})"}},
        // Note-off, another channel, another note: not this key.
        {{128, 60, 0}, {kEntry, "void KeyloomTonekey::GetMidiInput()byte 0 = 128, byte 1 = 60, byte 2 = 0, , stamp = #"}},
        {{145, 60, 127},
         {kEntry, "void KeyloomTonekey::GetMidiInput()byte 0 = 145, byte 1 = 60, byte 2 = 127, , stamp = #"}},
        {{144, 61, 127},
         {kEntry, "void KeyloomTonekey::GetMidiInput()byte 0 = 144, byte 1 = 61, byte 2 = 127, , stamp = #"}},
        // The velocity is not looked at: velocity 0 inverts as well.
        {{144, 60, 0},
         {kEntry, "void KeyloomTonekey::GetMidiInput()byte 0 = 144, byte 1 = 60, byte 2 = 0, , stamp = #",
          "void Tonekey::ChangeButtonState()", R"({"context":"k","event":"setState","payload":{"state":1}})"}},
        {{144, 60, 100},
         {kEntry, "void KeyloomTonekey::GetMidiInput()byte 0 = 144, byte 1 = 60, byte 2 = 100, , stamp = #",
          "void Tonekey::ChangeButtonState()", R"({"context":"k","event":"setState","payload":{"state":0}})"}},
    });
}

// A press in state 0 sends dataByte2 and leaves the key shown in state 1: an
// echo of that value lights the key, an echo of dataByte2Alt puts it out.
TEST_F(InputFeedbackTest, CcToggleKeyIsLitByTheValueItsPressInStateZeroSends) {
    StartWithKeys(true, {
                            {Actions::kCCToggle, "cc", {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127}}},
                            // Both values equal: dataByte2's meaning wins, so 127 lights the key.
                            {Actions::kCCToggle, "eq", {{"statusByte", 176}, {"dataByte1", 8}, {"dataByte2", 127}, {"dataByte2Alt", 127}}},
                        });
    const std::string header = "void KeyloomTonekey::GetMidiInput(): received a midi message with 3 bytes, with ";
    ExpectSteps({
        {{176, 7, 0},
         {kEntry, header + "byte 0 = 176, byte 1 = 7, byte 2 = 0, , stamp = #",
          "void KeyloomTonekey::GetMidiInput(): storedButtonSettings status byte for button cc is 176 which matches "
          "incoming status byte of 176 and data byte 1 of 7",
          "void Tonekey::ChangeButtonState(): inContextcc, and required state 1",
          R"({"context":"cc","event":"setState","payload":{"state":1}})"}},
        {{176, 7, 64},
         {kEntry, header + "byte 0 = 176, byte 1 = 7, byte 2 = 64, , stamp = #",
          "void KeyloomTonekey::GetMidiInput(): storedButtonSettings status byte for button cc is 176 which matches "
          "incoming status byte of 176 and data byte 1 of 7"}},
        {{176, 7, 127},
         {kEntry, header + "byte 0 = 176, byte 1 = 7, byte 2 = 127, , stamp = #",
          "void KeyloomTonekey::GetMidiInput(): storedButtonSettings status byte for button cc is 176 which matches "
          "incoming status byte of 176 and data byte 1 of 7",
          "void Tonekey::ChangeButtonState(): inContextcc, and required state 0",
          R"({"context":"cc","event":"setState","payload":{"state":0}})"}},
        {{177, 7, 0}, {kEntry, header + "byte 0 = 177, byte 1 = 7, byte 2 = 0, , stamp = #"}},
        {{176, 9, 0}, {kEntry, header + "byte 0 = 176, byte 1 = 9, byte 2 = 0, , stamp = #"}},
        {{176, 8, 127},
         {kEntry, header + "byte 0 = 176, byte 1 = 8, byte 2 = 127, , stamp = #",
          "void KeyloomTonekey::GetMidiInput(): storedButtonSettings status byte for button eq is 176 which matches "
          "incoming status byte of 176 and data byte 1 of 8",
          "void Tonekey::ChangeButtonState(): inContexteq, and required state 1",
          R"({"context":"eq","event":"setState","payload":{"state":1}})"}},
    });
}

// A fading key's press in state 0 fades towards dataByte2Alt: that value
// lights it. A key whose fade was refused switches at once, as a key that
// never faded.
TEST_F(InputFeedbackTest, FadingCcToggleKeyIsLitByTheValueItFadesTo) {
    const json fading = {{"statusByte", 176}, {"dataByte1", 10}, {"dataByte2", 0}, {"dataByte2Alt", 127},
                         {"toggleFade", true}, {"fadeTime", 0.5}};
    json equal = fading;
    equal["dataByte1"] = 11;
    equal["dataByte2"] = 127;
    json refused = fading;
    refused["dataByte1"] = 12;
    refused["fadeTime"] = 0;
    StartWithKeys(false, {{Actions::kCCToggle, "fade", fading},
                          {Actions::kCCToggle, "fade-eq", equal},
                          {Actions::kCCToggle, "refused", refused}});
    const std::string line = "void KeyloomTonekey::GetMidiInput()";
    const std::string changed = "void Tonekey::ChangeButtonState()";
    ExpectSteps({
        {{176, 10, 127},
         {kEntry, line + "byte 0 = 176, byte 1 = 10, byte 2 = 127, , stamp = #", changed,
          R"({"context":"fade","event":"setState","payload":{"state":1}})"}},
        {{176, 10, 0},
         {kEntry, line + "byte 0 = 176, byte 1 = 10, byte 2 = 0, , stamp = #", changed,
          R"({"context":"fade","event":"setState","payload":{"state":0}})"}},
        {{176, 10, 64}, {kEntry, line + "byte 0 = 176, byte 1 = 10, byte 2 = 64, , stamp = #"}},
        // Both values equal: dataByte2's meaning wins, so 127 puts the key out.
        {{176, 11, 127},
         {kEntry, line + "byte 0 = 176, byte 1 = 11, byte 2 = 127, , stamp = #", changed,
          R"({"context":"fade-eq","event":"setState","payload":{"state":0}})"}},
        {{176, 12, 0},
         {kEntry, line + "byte 0 = 176, byte 1 = 12, byte 2 = 0, , stamp = #", changed,
          R"({"context":"refused","event":"setState","payload":{"state":1}})"}},
        {{176, 12, 127},
         {kEntry, line + "byte 0 = 176, byte 1 = 12, byte 2 = 127, , stamp = #", changed,
          R"({"context":"refused","event":"setState","payload":{"state":0}})"}},
    });
}

TEST_F(InputFeedbackTest, EveryMatchingKeyIsHandledInContextOrder) {
    // Shown out of order; k3 sends notes but does not toggle; k0 has note 0.
    StartWithKeys(true, {
                            {Actions::kNoteOnToggle, "k2", {{"statusByte", 144}, {"dataByte1", 60}}},
                            {Actions::kNoteOn, "k3", {{"statusByte", 144}, {"dataByte1", 60}}},
                            {Actions::kNoteOnToggle, "k1", {{"statusByte", 144}, {"dataByte1", 60}}},
                            {Actions::kNoteOnToggle, "k0", {{"statusByte", 144}, {"dataByte1", 0}}},
                            {Actions::kCCToggle, "c0", {{"statusByte", 176}, {"dataByte1", 0}, {"dataByte2Alt", 127}}},
                        });
    const std::string header = "void KeyloomTonekey::GetMidiInput(): received a midi message with 3 bytes, with ";
    const std::string matches = "void KeyloomTonekey::GetMidiInput(): storedButtonSettings status byte for button ";
    ExpectSteps({
        {{144, 60, 100},
         {kEntry, header + "byte 0 = 144, byte 1 = 60, byte 2 = 100, , stamp = #",
          matches + "k1 is 144 which matches incoming status byte of 144 and data byte 1 of 60",
          "void Tonekey::ChangeButtonState(): inContextk1, and required state 1",
          R"({"context":"k1","event":"setState","payload":{"state":1}})",
          matches + "k2 is 144 which matches incoming status byte of 144 and data byte 1 of 60",
          "void Tonekey::ChangeButtonState(): inContextk2, and required state 1",
          R"({"context":"k2","event":"setState","payload":{"state":1}})",
          matches + "k3 is 144 which matches incoming status byte of 144 and data byte 1 of 60"}},
        // Note 0 and controller 0 are never fed back.
        {{144, 0, 127}, {kEntry, header + "byte 0 = 144, byte 1 = 0, byte 2 = 127, , stamp = #"}},
        {{176, 0, 127}, {kEntry, header + "byte 0 = 176, byte 1 = 0, byte 2 = 127, , stamp = #"}},
    });
}

TEST_F(InputFeedbackTest, MessagesTooShortForTheMatchMatchNothing) {
    // The input reuses its message buffer, so bytes of an earlier, longer
    // message lie just past the end of a short one: each short message follows
    // one whose bytes would make it match if they were read.
    StartWithKeys(true, {
                            {Actions::kCCToggle, "cc", {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127}}},
                            {Actions::kNoteOnToggle, "clock", {{"statusByte", 248}, {"dataByte1", 60}}},
                            {Actions::kNoteOnToggle, "note", {{"statusByte", 144}, {"dataByte1", 60}}},
                        });
    const std::string received = "void KeyloomTonekey::GetMidiInput(): received a midi message with ";
    const std::string matches = "void KeyloomTonekey::GetMidiInput(): storedButtonSettings status byte for button ";
    ExpectSteps({
        {{176, 7, 127},
         {kEntry, received + "3 bytes, with byte 0 = 176, byte 1 = 7, byte 2 = 127, , stamp = #",
          matches + "cc is 176 which matches incoming status byte of 176 and data byte 1 of 7",
          "void Tonekey::ChangeButtonState(): inContextcc, and required state 0",
          R"({"context":"cc","event":"setState","payload":{"state":0}})"}},
        {{176, 7}, {kEntry, received + "2 bytes, with byte 0 = 176, byte 1 = 7, , stamp = #"}},
        {{144, 60, 100},
         {kEntry, received + "3 bytes, with byte 0 = 144, byte 1 = 60, byte 2 = 100, , stamp = #",
          matches + "note is 144 which matches incoming status byte of 144 and data byte 1 of 60",
          "void Tonekey::ChangeButtonState(): inContextnote, and required state 1",
          R"({"context":"note","event":"setState","payload":{"state":1}})"}},
        {{144}, {kEntry, received + "1 bytes, with byte 0 = 144, , stamp = #"}},
        {{248}, {kEntry, received + "1 bytes, with byte 0 = 248, , stamp = #"}},
        // A note toggle reads no value byte: two bytes are enough for it.
        {{144, 60},
         {kEntry, received + "2 bytes, with byte 0 = 144, byte 1 = 60, , stamp = #",
          matches + "note is 144 which matches incoming status byte of 144 and data byte 1 of 60",
          "void Tonekey::ChangeButtonState(): inContextnote, and required state 0",
          R"({"context":"note","event":"setState","payload":{"state":0}})"}},
        // The CC key still follows complete messages.
        {{176, 7, 0},
         {kEntry, received + "3 bytes, with byte 0 = 176, byte 1 = 7, byte 2 = 0, , stamp = #",
          matches + "cc is 176 which matches incoming status byte of 176 and data byte 1 of 7",
          "void Tonekey::ChangeButtonState(): inContextcc, and required state 1",
          R"({"context":"cc","event":"setState","payload":{"state":1}})"}},
    });
}

TEST_F(InputFeedbackTest, ClockSensingTimeCodeAndSysexAreDeliveredAndLogged) {
    StartWithKeys(false, {{Actions::kNoteOnToggle, "k", {{"statusByte", 144}, {"dataByte1", 60}}}});
    ExpectSteps({
        {{0xF8}, {kEntry, "void KeyloomTonekey::GetMidiInput()byte 0 = 248, , stamp = #"}},
        {{0xFE}, {kEntry, "void KeyloomTonekey::GetMidiInput()byte 0 = 254, , stamp = #"}},
        {{0xF1, 0x21}, {kEntry, "void KeyloomTonekey::GetMidiInput()byte 0 = 241, byte 1 = 33, , stamp = #"}},
        {{0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7},
         {kEntry, "void KeyloomTonekey::GetMidiInput()byte 0 = 240, byte 1 = 127, byte 2 = 127, byte 3 = 6, "
                  "byte 4 = 2, byte 5 = 247, , stamp = #"}},
    });
}

// Sends a steady stream of messages into the plug-in until stopped.
class Feeder {
public:
    explicit Feeder(MidiPeer& inPeer)
        : mThread([this, &inPeer] {
              for (int i = 0; !mStop; ++i) {
                  if (i % 2 == 0)
                      inPeer.Send({144, 60, 100});
                  else
                      inPeer.Send({176, 7, static_cast<unsigned char>(i % 4 == 1 ? 127 : 0)});
                  std::this_thread::sleep_for(3ms);  // a few hundred messages a second
              }
          }) {}
    ~Feeder() { Stop(); }
    void Stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }

private:
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

TEST_F(InputFeedbackTest, PortsAreSetUpAgainAndAgainWhileInputKeepsArriving) {
    StartWithKeys(false, {
                             {Actions::kNoteOnToggle, "n", {{"statusByte", 144}, {"dataByte1", 60}}},
                             {Actions::kCCToggle, "c", {{"statusByte", 176}, {"dataByte1", 7}, {"dataByte2", 0}, {"dataByte2Alt", 127}}},
                             {Actions::kNoteOn, "on", {{"statusByte", 144}, {"dataByte1", 64}, {"dataByte2", 100}}},
                         });
    const std::vector<std::string> names = {"Tonekey Other", "Keyloom MIDI"};
    Feeder feeder(*peer);
    ASSERT_TRUE(host->WaitFor([](const json& m) { return m.value("event", "") == "setState"; }, 20s))
        << "no input reached the plug-in";
    for (int cycle = 0; cycle < 30; ++cycle) {
        const std::string& name = names[cycle % 2];
        const size_t from = host->FrameCount();
        host->Send(HostEvents::GlobalSettings({{"useVirtualPort", true}, {"portName", name}}));
        if (!host->WaitForLog(kOutputReady, 60s, from)) {
            const auto status = host->WaitExit(0ms);
            FAIL() << "set-up " << cycle << " did not finish; the plug-in "
                   << (status ? "exited with status " + std::to_string(*status) : std::string("is still running"))
                   << "; its stderr:\n"
                   << host->Stderr();
        }
        const size_t wired = host->FrameCount();
        ASSERT_TRUE(peer->Connect(peer->FullName("out"), "RtMidi Input Client:" + name)) << "cycle " << cycle;
        // The next set-up starts while input is arriving on these ports.
        ASSERT_TRUE(host->WaitFor([](const json& m) { return m.value("event", "") == "setState"; }, 20s, wired))
            << "no input reached the ports of cycle " << cycle;
    }
    feeder.Stop();
    host->WaitQuiet();
    ASSERT_TRUE(host->ChildRunning());

    // A key press is still answered, and its note leaves through the last output.
    ASSERT_TRUE(peer->Connect(std::string("RtMidi client:") + names[1], peer->FullName("in")));
    peer->ClearReceived();
    // The new connection may miss a first press or two on a busy machine.
    const size_t from = host->FrameCount();
    bool through = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !through && std::chrono::steady_clock::now() < deadline;) {
        const size_t pressed = host->FrameCount();
        host->Send(HostEvents::KeyDown(Actions::kNoteOn, "on", {{"statusByte", 144}, {"dataByte1", 64}, {"dataByte2", 100}}));
        ASSERT_TRUE(host->WaitForLog("void Tonekey::KeyDownForAction()", 20s, pressed)) << "key press not answered";
        through = peer->WaitForCount(1, 1s);
    }
    if (!through) {
        std::string lines;
        for (const std::string& line : host->LogLines(from)) lines += line + "\n";
        FAIL() << "the key's note never arrived; the plug-in logged:\n" << lines;
    }
    EXPECT_EQ(peer->Received().front(), (MidiBytes{144, 64, 100}));
    EXPECT_TRUE(host->ChildRunning());
}

}  // namespace
