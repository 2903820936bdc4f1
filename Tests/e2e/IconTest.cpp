// Transport keys show the icon of their MMC command: the PNG from the plug-in
// folder's Icons, byte for byte, as a data URL. Keys without a picture, and
// icons that are missing or empty, are handled without a wrong image.
#include "FrameTrace.h"
#include "PluginFixture.h"
#include "PrivateShm.h"
#include "base64.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// Log lines every transport-key appearance produces, in this order. Commands without a picture
// produce these and nothing more, so they are also the whole expected trace for those.
const std::vector<std::string> kShown = {"void Tonekey::WillAppearForAction()", "void KeyloomTonekey::InitialSetup()",
                                         "void Tonekey::StoreButtonSettings()", "void Tonekey::SetActionIcon()"};
// Lines logged while the icon file is read. They always come between kShown and either the
// setImage frame or the error line.
const std::vector<std::string> kRead = {"std::string Tonekey::GetPngAsString()",
                                        "std::vector<unsigned char> Tonekey::ReadFile()"};

// Concatenates the parts in the order given. Expected traces are compared with EXPECT_EQ, so the
// order of parts is the order of lines the plug-in must send.
std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> inParts) {
    std::vector<std::string> all;
    for (const auto& part : inParts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Reads in binary mode so bytes such as "\r\n" reach the test unchanged. That matters because the
// expected data URL encodes the file byte for byte.
std::string ReadBytes(const fs::path& inPath) {
    std::ifstream file(inPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class IconTest : public PluginTest {
protected:
    void SetUp() override {
        UsePrivateShm();
        PluginTest::SetUp();
    }

    // The same Icons folder the plug-in reads from, so a file changed here is what the plug-in
    // sends next.
    fs::path IconFile(const std::string& inName) const { return fs::path(host->pluginFolder()) / "Icons" / inName; }

    // Truncating means a shorter replacement leaves no old bytes behind, and an empty string gives
    // a zero-length file. The plug-in reads the file on each appearance, so a replacement made
    // between two Shows takes effect on the second.
    void ReplaceIcon(const std::string& inName, const std::string& inBytes) const {
        std::ofstream(IconFile(inName), std::ios::binary | std::ios::trunc) << inBytes;
    }

    // Waiting for quiet lets start-up output finish before any Send takes its frame count, so
    // start-up frames never leak into a test's trace.
    void Start() {
        StartPlugin();
        host->WaitQuiet();
    }

    // Sends one host event for a transport key and returns what the plug-in sent for it.
    std::vector<std::string> Send(const json& inEvent) {
        // Counting frames before sending limits the trace to what this one event caused.
        const size_t from = host->FrameCount();
        host->Send(inEvent);
        // Every path through an appearance logs this line, with or without a picture. The wait
        // that follows then catches the image frame or the error line that comes after it. EXPECT
        // rather than ASSERT still returns the trace, so a mismatch shows what was sent.
        EXPECT_TRUE(host->WaitForLog("void Tonekey::SetActionIcon()", 20s, from));
        host->WaitQuiet();
        return FrameTrace(*host, from);
    }
    std::vector<std::string> Show(const std::string& inContext, const json& inSettings) {
        return Send(HostEvents::WillAppear(Actions::kMMC, inContext, inSettings));
    }
};

// Each case pairs a command value with its inactive and active icon. The active icon only serves
// to prove that the inactive one was the one chosen.
TEST_F(IconTest, EachCommandWithAPictureShowsItsInactiveIcon) {
    Start();
    const struct {
        int command;
        std::string inactive;
        std::string active;
    } cases[] = {
        {1, "stop_inactive.png", "stop_active.png"},
        {2, "play_inactive.png", "play_active.png"},
        {4, "fastforward_inactive.png", "fastforward_active.png"},
        {5, "fastrewind_inactive.png", "fastrewind_active.png"},
        {6, "record_inactive.png", "record_active.png"},
        {9, "pause_inactive.png", "pause_active.png"},
    };
    for (const auto& c : cases) {
        const std::string bytes = ReadBytes(IconFile(c.inactive));
        // An empty file would encode to the bare prefix and prove nothing about which icon was
        // picked.
        ASSERT_FALSE(bytes.empty()) << c.inactive;
        ASSERT_NE(bytes, ReadBytes(IconFile(c.active))) << "the two variants must differ for the test to tell them apart";
        // A distinct context per command makes each setImage frame name its own key.
        const std::string context = "mmc-" + std::to_string(c.command);
        // The image is the data URL prefix plus the base64 of the file's exact bytes, with target
        // 0.
        const std::string image = "{\"context\":\"" + context +
                                  "\",\"event\":\"setImage\",\"payload\":{\"image\":\"data:image/png;base64," +
                                  base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                static_cast<unsigned int>(bytes.size())) +
                                  "\",\"target\":0}}";
        // The setImage frame is the last one sent for the appearance, right after the two read
        // lines.
        EXPECT_EQ(Show(context, {{"dataByte5", c.command}}), Joined({kShown, kRead, {image}})) << c.inactive;
    }

    // No setting makes a key show its active icon.
    const std::string play = ReadBytes(IconFile("play_inactive.png"));
    // "iconActive" set to true still yields the inactive play icon. Only the final frame is
    // checked.
    const std::vector<std::string> trace = Show("mmc-active", {{"dataByte5", 2}, {"iconActive", true}});
    // Asserting first keeps back() from being called on an empty trace.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "{\"context\":\"mmc-active\",\"event\":\"setImage\",\"payload\":{\"image\":\"data:image/png;base64," +
                                base64_encode(reinterpret_cast<const unsigned char*>(play.data()),
                                              static_cast<unsigned int>(play.size())) +
                                "\",\"target\":0}}");
}

// Commands 3, 7 and 8 have no picture. 0, 10 and -1 fall outside every case, and an empty object
// has no command. All of them send no setImage and read no file.
TEST_F(IconTest, CommandsWithoutAPictureSendNoImage) {
    Start();
    const json settings[] = {
        {{"dataByte5", 3}},  // deferred play
        {{"dataByte5", 7}},  // record exit
        {{"dataByte5", 8}},  // record pause
        {{"dataByte5", 0}},  {{"dataByte5", 10}}, {{"dataByte5", -1}},
        json::object(),  // no command at all
    };
    for (const json& s : settings) EXPECT_EQ(Show("mmc", s), kShown) << s.dump();
}

TEST_F(IconTest, MissingIconsFolderIsReportedAndNoImageSent) {
    // Removed before the plug-in starts, so no icon can be found at any point.
    fs::remove_all(fs::path(host->pluginFolder()) / "Icons");
    Start();
    // Both read lines still appear, but the error line takes the place of the image.
    const std::vector<std::string> expected = Joined(
        {kShown, kRead,
         {"void Tonekey::SetActionIcon(): something went wrong setting the action icon - the file is probably "
          "missing/unreadable"}});
    // After the failed read, a second key is handled normally and the process keeps running.
    EXPECT_EQ(Show("mmc", {{"dataByte5", 2}}), expected);
    // The next key is handled as usual.
    EXPECT_EQ(Show("mmc-2", {{"dataByte5", 3}}), kShown);
    EXPECT_TRUE(host->ChildRunning());
}

TEST_F(IconTest, EmptyIconFileShowsTheBarePrefix) {
    // A zero-length file logs its own complaint, yet a setImage frame is still sent with nothing
    // after "base64,".
    ReplaceIcon("play_inactive.png", "");
    Start();
    const std::vector<std::string> expected =
        Joined({kShown, kRead,
                {"std::string Tonekey::GetPngAsString(): empty image file",
                 R"({"context":"mmc","event":"setImage","payload":{"image":"data:image/png;base64,","target":0}})"}});
    EXPECT_EQ(Show("mmc", {{"dataByte5", 2}}), expected);
}

// The expected strings are written out by hand, so the encoding is checked independently of
// base64_encode. Three bytes give four characters with no padding. Four bytes give eight
// characters ending "==", eight bytes give twelve ending "=", and two bytes give "AP8=". The NUL
// case needs the (pointer, length) constructor, since a plain literal would end at the NUL.
TEST_F(IconTest, IconBytesAreSentExactlyAsStored) {
    Start();
    const struct {
        std::string bytes;
        std::string image;
    } cases[] = {
        {" \n\r", R"({"context":"mmc","event":"setImage","payload":{"image":"data:image/png;base64,IAoN","target":0}})"},
        {"\r\n \t", R"({"context":"mmc","event":"setImage","payload":{"image":"data:image/png;base64,DQogCQ==","target":0}})"},
        {"\x89PNG\r\n\x1a\n",
         R"({"context":"mmc","event":"setImage","payload":{"image":"data:image/png;base64,iVBORw0KGgo=","target":0}})"},
        {std::string("\0\xff", 2),
         R"({"context":"mmc","event":"setImage","payload":{"image":"data:image/png;base64,AP8=","target":0}})"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file under the same context, so every Show must read it
        // again.
        ReplaceIcon("stop_inactive.png", c.bytes);
        EXPECT_EQ(Show("mmc", {{"dataByte5", 1}}), Joined({kShown, kRead, {c.image}})) << c.image;
    }
}

TEST_F(IconTest, AppearingAndNewSettingsBothReadTheIconAfresh) {
    // Tiny contents make the data URL easy to predict: "play" is four bytes, so it encodes to
    // eight characters ending "==".
    ReplaceIcon("play_inactive.png", "play");
    ReplaceIcon("stop_inactive.png", "stop");
    Start();
    EXPECT_EQ(Show("mmc", {{"dataByte5", 2}}),
              Joined({kShown, kRead,
                      {R"({"context":"mmc","event":"setImage","payload":{"image":"data:image/png;base64,cGxheQ==","target":0}})"}}));

    // New settings log their own entry line and skip the appearance-only set-up lines, but still
    // store the settings and set the icon.
    const std::vector<std::string> settingsReceived = {"void Tonekey::DidReceiveSettings()",
                                                       "void Tonekey::StoreButtonSettings()",
                                                       "void Tonekey::SetActionIcon()"};
    // Changing the command from 2 to 1 on the same context switches the key to the stop icon.
    EXPECT_EQ(Send(HostEvents::DidReceiveSettings(Actions::kMMC, "mmc", {{"dataByte5", 1}})),
              Joined({settingsReceived, kRead,
                      {R"({"context":"mmc","event":"setImage","payload":{"image":"data:image/png;base64,c3RvcA==","target":0}})"}}));

    // The file changed on disk: the next appearance shows the new bytes.
    ReplaceIcon("stop_inactive.png", "STOP");
    // The new bytes show up, so nothing is cached between appearances.
    EXPECT_EQ(Show("mmc", {{"dataByte5", 1}}),
              Joined({kShown, kRead,
                      {R"({"context":"mmc","event":"setImage","payload":{"image":"data:image/png;base64,U1RPUA==","target":0}})"}}));

    // A command without a picture leaves the key's image as it is.
    EXPECT_EQ(Send(HostEvents::DidReceiveSettings(Actions::kMMC, "mmc", {{"dataByte5", 3}})), settingsReceived);
}

}  // namespace
