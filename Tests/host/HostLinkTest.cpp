// The host's plug-in link against strangers on the machine: only the plug-in
// it started gets the link, whoever comes first, and nobody can take the
// port on the other loopback address.
#include "JackServer.h"
#include "JsonSocket.h"
#include "PrivateShm.h"
#include "SocketTable.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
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
        PluginLink link(folder.string(), (folder / "stderr.txt").string(), /*inRecordFrames=*/true);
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

namespace {

// A stand-in plug-in that dials the link from 127.0.0.1, says so in
// "connected", and registers only when the test writes to "go": the moment
// a stranger can try the plug-in's port from another loopback address.
const char* const kLateRegistrant =
    "#!/bin/bash\n"
    "exec 3<>/dev/tcp/127.0.0.1/$2 || exit 1\n"
    "printf 'GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n' >&3\n"
    "while IFS= read -r line <&3 && [ \"$line\" != $'\\r' ]; do :; done\n"
    "echo > connected\n"
    "read -r go < go\n"
    "printf '\\x81\\x9a\\x00\\x00\\x00\\x00{\"event\":\"R1\",\"uuid\":\"U1\"}' >&3\n"
    "cat <&3 > /dev/null\n";

// The source port of the one open connection to the link's port from
// 127.0.0.1 (one of an earlier link on the same port may be in TIME_WAIT:
// no inode).
unsigned short PluginSourcePort(unsigned short inLinkPort) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    const asio::ip::tcp::endpoint link(asio::ip::make_address("127.0.0.1"), inLinkPort);
    while (std::getline(table, line))
        if (const std::optional<SocketRow> row = ParseSocketRow(line);
            row && row->inode != 0 && row->remote == link && row->local.address() == link.address())
            return row->local.port();
    return 0;
}

// A stranger bound to `inFrom` does the WebSocket handshake by hand and sends
// one text frame: whether the link then closes it (a close frame or the end
// of the stream) within the time.
bool StrangerIsClosed(const asio::ip::tcp::endpoint& inFrom, unsigned short inLinkPort, const std::string& inText,
                      std::chrono::milliseconds inTime) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind(inFrom);
    socket.connect({asio::ip::make_address("127.0.0.1"), inLinkPort});
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                 "Sec-WebSocket-Version: 13\r\n\r\n")));
    asio::streambuf response;
    asio::error_code ec;
    asio::read_until(socket, response, "\r\n\r\n", ec);
    if (ec) return true;
    std::string frame = {'\x81', static_cast<char>(0x80 | inText.size()), 0, 0, 0, 0};
    asio::write(socket, asio::buffer(frame + inText));
    // The socket's own calls: asio's blocking read would wait past any time.
    pollfd readable{socket.native_handle(), POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(inTime.count())) != 1) return false;
    unsigned char head = 0;
    const ssize_t got = recv(socket.native_handle(), &head, 1, 0);
    return got == 0 || (got == 1 && (head & 0x0F) == 0x08);
}

}  // namespace

// All of 127/8 is loopback: a stranger from 127.0.0.2 that takes the source
// port of the plug-in's own connection is still not the plug-in.
TEST(HostLinkPeer, AStrangerOnThePluginsPortFromAnotherLoopbackAddressIsRefused) {
    const fs::path folder = fs::temp_directory_path() / ("tonekey-peer2-" + std::to_string(getpid()));
    fs::create_directories(folder);
    {
        std::ofstream script(folder / "tonekey");
        script << kLateRegistrant;
    }
    fs::permissions(folder / "tonekey", fs::perms::owner_all);
    ASSERT_EQ(mkfifo((folder / "go").c_str(), 0600), 0);
    {
        PluginLink link(folder.string(), (folder / "stderr.txt").string(), /*inRecordFrames=*/true);
        link.Launch(PluginLink::HostArguments(link.port(), "U1", "R1", "{}"));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(folder / "connected") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(folder / "connected")) << link.Stderr();
        const unsigned short pluginPort = PluginSourcePort(static_cast<unsigned short>(link.port()));
        ASSERT_NE(pluginPort, 0);

        // Which of two rows with the same ports the table lists first varies:
        // several strangers, one after the other, so that a check by ports
        // alone lets one of them in.
        for (const char* stranger : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"})
            EXPECT_TRUE(StrangerIsClosed({asio::ip::make_address(stranger), pluginPort},
                                         static_cast<unsigned short>(link.port()), kRegistration, 5s))
                << stranger;
        EXPECT_FALSE(link.WaitForConnection(0ms));
        EXPECT_EQ(link.FrameCount(), 0u);

        // The plug-in itself still gets in.
        std::ofstream(folder / "go") << "go" << std::endl;
        EXPECT_TRUE(link.WaitForConnection(5s));
        ASSERT_EQ(link.FrameCount(), 1u);
        EXPECT_EQ(link.Frames().front().text, kRegistration);
        link.Close("host closing");
        link.StopChild(1s);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
