// The host's plug-in link against strangers on the machine: only the plug-in
// it started gets the link, whoever comes first, and nobody can take the
// port on the other loopback address.
#include "JackServer.h"
#include "JsonSocket.h"
#include "PrivateShm.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class HostLinkTest : public ::testing::Test {
protected:
    HostLinkTest() : mPrivate(UsePrivateShm()) {}

    std::string Uri(const std::string& inAddress) const { return "ws://" + inAddress + ":" + std::to_string(mHost.port()); }

    bool mPrivate;
    JackServer mJack;
    TestHost mHost;
};

const std::string kRegistration = R"({"event":"R1","uuid":"U1"})";

}  // namespace

TEST_F(HostLinkTest, OnlyThePluginItStartedGetsTheLink) {
    // Before the plug-in: a stranger with the wrong uuid, a silent one and a
    // browser's page. None of them is taken for the plug-in.
    JsonSocket wrongUuid(Uri("127.0.0.1"));
    ASSERT_TRUE(wrongUuid.opened());
    wrongUuid.SendText(R"({"event":"R1","uuid":"U2"})");
    EXPECT_TRUE(wrongUuid.WaitClosed(5s));
    JsonSocket silent(Uri("127.0.0.1"));
    ASSERT_TRUE(silent.opened());
    JsonSocket page(Uri("127.0.0.1"), {{"Origin", "http://evil.example"}});
    EXPECT_FALSE(page.opened());
    EXPECT_EQ(page.status(), 403);

    // The plug-in connects beside the silent stranger, which is closed once
    // the plug-in has registered.
    mHost.Start("U1", "R1");
    EXPECT_TRUE(silent.WaitClosed(5s));
    ASSERT_GE(mHost.FrameCount(), 1u);
    EXPECT_EQ(mHost.Frames().front().text, kRegistration);

    // While the plug-in is connected, nobody else gets in, even with its uuid.
    const std::vector<std::pair<std::map<std::string, std::string>, int>> intruders = {
        {{}, 409},
        {{{"Origin", "http://evil.example"}}, 403},
    };
    for (const auto& [headers, status] : intruders) {
        JsonSocket intruder(Uri("127.0.0.1"), headers);
        EXPECT_FALSE(intruder.opened());
        EXPECT_EQ(intruder.status(), status);
    }

    // The plug-in still hears the host and is the only one heard.
    const size_t from = mHost.FrameCount();
    mHost.Send(HostEvents::WillAppear(Actions::kNoteOn, "k1", {{"dataByte1", 60}}));
    EXPECT_TRUE(mHost.WaitForLog("void Tonekey::WillAppearForAction()", 10s, from));
    for (const HostFrame& frame : mHost.Frames()) EXPECT_NE(frame.text, R"({"event":"R1","uuid":"U2"})");

    // And the host ends it at once.
    const auto closing = std::chrono::steady_clock::now();
    mHost.Close("host closing");
    EXPECT_EQ(mHost.WaitExit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
}

TEST_F(HostLinkTest, AStrangerThatNeverRegistersIsClosed) {
    JsonSocket silent(Uri("127.0.0.1"));
    ASSERT_TRUE(silent.opened());
    const auto opened = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.WaitClosed(PluginLink::kRegistrationTime + 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, PluginLink::kRegistrationTime - 100ms);
}

// "localhost" may name ::1 before 127.0.0.1: the port is the link's on both.
TEST_F(HostLinkTest, TheLinkHoldsItsPortOnBothLoopbackAddresses) {
    asio::io_context io;
    asio::ip::tcp::acceptor squatter(io);
    asio::error_code ec;
    squatter.open(asio::ip::tcp::v6(), ec);
    ASSERT_FALSE(ec) << "no IPv6 here";
    squatter.bind({asio::ip::make_address("::1"), static_cast<unsigned short>(mHost.port())}, ec);
    EXPECT_EQ(ec, asio::error::address_in_use);

    JsonSocket page(Uri("[::1]"), {{"Origin", "http://evil.example"}});
    EXPECT_EQ(page.status(), 403);  // answered by the link, not by a stranger
    JsonSocket wrongUuid(Uri("[::1]"));
    ASSERT_TRUE(wrongUuid.opened());
    wrongUuid.SendText(R"({"event":"R1","uuid":"U2"})");
    EXPECT_TRUE(wrongUuid.WaitClosed(5s));

    mHost.Start("U1", "R1");
    EXPECT_EQ(mHost.Frames().front().text, kRegistration);
}

// The uuid can be read from the plug-in's command line: a registration with
// it counts only from the process the link started.
TEST(HostLinkPeer, ARegistrationWithTheRightUuidFromAnotherProcessIsRefused) {
    const fs::path folder = fs::temp_directory_path() / ("tonekey-peer-" + std::to_string(getpid()));
    fs::create_directories(folder);
    {
        std::ofstream script(folder / "tonekey");
        script << "#!/bin/sh\nexec sleep 20\n";  // a plug-in that never dials
    }
    fs::permissions(folder / "tonekey", fs::perms::owner_all);
    {
        PluginLink link(folder.string(), (folder / "stderr.txt").string());
        link.Launch(PluginLink::HostArguments(link.port(), "U1", "R1", "{}"));
        JsonSocket stranger("ws://127.0.0.1:" + std::to_string(link.port()));
        ASSERT_TRUE(stranger.opened());
        stranger.SendText(kRegistration);
        EXPECT_TRUE(stranger.WaitClosed(5s));
        EXPECT_FALSE(link.WaitForConnection(300ms));
        EXPECT_EQ(link.FrameCount(), 0u);
        link.StopChild(1s);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
