// The browser host's doors: no request without the access token, no socket
// from another site's page, bad page messages refused with nothing changed,
// and every open page told of every change.
#include "BrowserHost.h"
#include "JackServer.h"
#include "BrowserPage.h"
#include "JsonSocket.h"
#include "MidiPeer.h"
#include "PrivateShm.h"
#include "TestHost.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

struct HttpAnswer {
    int status = 0;
    std::string headers;
    std::string body;
};

HttpAnswer Get(int inPort, const std::string& inPath, const std::string& inCookie = "") {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(inPort)});
    std::string request = "GET " + inPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(inPort) +
                          "\r\nConnection: close\r\n";
    if (!inCookie.empty()) request += "Cookie: " + inCookie + "\r\n";
    request += "\r\n";
    asio::write(socket, asio::buffer(request));
    std::string text;
    asio::error_code ec;
    char buffer[4096];
    for (;;) {
        const size_t n = socket.read_some(asio::buffer(buffer), ec);
        text.append(buffer, n);
        if (ec) break;
    }
    HttpAnswer answer;
    if (text.size() > 12) answer.status = std::stoi(text.substr(9, 3));
    const size_t split = text.find("\r\n\r\n");
    answer.headers = text.substr(0, split);
    if (split != std::string::npos) answer.body = text.substr(split + 4);
    return answer;
}

class BrowserHostTest : public ::testing::Test {
protected:
    BrowserHostTest() : mPrivate(UsePrivateShm()), mPluginFolder(MakePluginFolder()) {}
    ~BrowserHostTest() override {
        if (mHost) {
            mHost->Stop();
            mRun.join();
            mHost.reset();
        }
        std::error_code ignored;
        fs::remove_all(fs::path(mPluginFolder).parent_path(), ignored);
    }

    void StartHost(const std::string& inAddress) {
        BrowserHost::Options options;
        options.address = inAddress;
        options.pageFolder = TONEKEY_PAGE_DIR;
        options.session.pluginFolder = mPluginFolder;
        options.session.settingsFile = fs::path(mPluginFolder).parent_path() / "config" / "settings.json";
        mHost = std::make_unique<BrowserHost>(options);
        const std::string address = mHost->Address();
        mToken = address.substr(address.find("token=") + 6);
        mPort = std::stoi(address.substr(address.rfind(':') + 1));
        mRun = std::thread([this] { mHost->Run(); });
    }
    // A Note On key (note 60, velocity 100, note off on release) assigned
    // through a page, once the plug-in's ports are open; its context.
    std::string NoteKeyWithPortsOpen() {
        JsonSocket page(SocketUri(mToken));
        EXPECT_TRUE(page.WaitForType("snapshot"));
        page.Send({{"type", "assign"}, {"row", 0}, {"column", 0}, {"action", "org.tonekey.midi.noteon"}});
        const auto key = page.WaitForType("key");
        EXPECT_TRUE(page.WaitFor([](const json& m) { return m.value("type", "") == "monitor" && m.value("open", false); }));
        return key ? (*key)["key"].value("context", "") : "";
    }
    std::string PortName() {
        JsonSocket page(SocketUri(mToken));
        const auto snapshot = page.WaitForType("snapshot");
        return snapshot ? (*snapshot)["globalSettings"].value("portName", "") : "";
    }
    std::string SocketUri(const std::string& inToken) const {
        return "ws://127.0.0.1:" + std::to_string(mPort) + "/socket" + (inToken.empty() ? "" : "?token=" + inToken);
    }

    bool mPrivate;
    JackServer mJack;
    std::string mPluginFolder;
    std::unique_ptr<BrowserHost> mHost;
    std::thread mRun;
    std::string mToken;
    int mPort = 0;
};

}  // namespace

// A restarted host keeps its token, so that open pages get back in; but
// only from a file nobody else could have read or planted.
TEST(KeptTokenTest, OnlyAPrivateFileOfTheUsersOwnIsTrusted) {
    const fs::path folder = fs::temp_directory_path() / ("tonekey-token-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string file = (folder / "host-token").string();
    const std::string planted(32, 'a');
    const auto plant = [&](fs::perms inMode) {
        fs::remove(file);
        std::ofstream(file) << planted;
        fs::permissions(file, inMode);
    };
    const auto privateFile = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"a private file", [&] { plant(privateFile); }, true},
        {"a file others may read", [&] { plant(privateFile | fs::perms::others_read); }, false},
        {"a file the group may write", [&] { plant(privateFile | fs::perms::group_write); }, false},
        {"not a token", [&] { plant(privateFile); std::ofstream(file) << "../../etc/passwd"; }, false},
        {"a symbolic link to a private token",
         [&] {
             plant(privateFile);
             fs::rename(file, file + ".target");
             fs::create_symlink(file + ".target", file);
         },
         false},
    };
    for (const Case& c : cases) {
        c.prepare();
        const std::string token = BrowserHost::KeptToken(file);
        EXPECT_EQ(token == planted, c.kept) << c.what;
        EXPECT_EQ(token.size(), 32u) << c.what;
        // What is kept from now on is this token, in a private plain file.
        EXPECT_FALSE(fs::is_symlink(file)) << c.what;
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, privateFile) << c.what;
        EXPECT_EQ(BrowserHost::KeptToken(file), token) << c.what;
        if (fs::exists(file + ".target")) {
            std::ifstream target(file + ".target");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), planted) << "the link's target was written";
            fs::remove(file + ".target");
        }
    }
    // A fresh start makes one.
    fs::remove(file);
    const std::string fresh = BrowserHost::KeptToken(file);
    EXPECT_NE(fresh, planted);
    EXPECT_EQ(BrowserHost::KeptToken(file), fresh);
    fs::remove_all(folder);
}

TEST_F(BrowserHostTest, ListeningOnEveryAddressEveryRequestNeedsTheToken) {
    StartHost("0.0.0.0");
    EXPECT_EQ(mHost->Address().rfind("http://HOST-ADDRESS:", 0), 0u);
    ASSERT_EQ(mToken.size(), 32u);

    const std::vector<std::pair<std::string, int>> requests = {
        {"/", 403},
        {"/app.js", 403},
        {"/plugin/manifest.json", 403},
        {"/?token=", 403},
        {"/?token=" + std::string(32, '0'), 403},
        {"/?token=" + mToken.substr(0, 31), 403},
        {"/?token=" + mToken, 200},
        {"/app.js?token=" + mToken, 200},
        {"/plugin/manifest.json?token=" + mToken, 200},
        {"/plugin/de.json?token=" + mToken, 200},
        {"/plugin/tonekey?token=" + mToken, 404},
        {"/../settings.json?token=" + mToken, 404},
        {"/%2e%2e/index.html?token=" + mToken, 404},
    };
    for (const auto& [path, status] : requests) EXPECT_EQ(Get(mPort, path).status, status) << path;

    // The page's own files and socket carry the token as a cookie.
    // Its name carries the port: a cookie reaches every port of a host.
    const std::string cookie = "tonekey_token_" + std::to_string(mPort);
    const HttpAnswer page = Get(mPort, "/?token=" + mToken);
    EXPECT_NE(page.headers.find("Set-Cookie: " + cookie + "=" + mToken + "; Path=/; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos) << page.headers;
    EXPECT_NE(page.body.find("<title>Tonekey</title>"), std::string::npos);
    EXPECT_EQ(Get(mPort, "/style.css", cookie + "=" + mToken).status, 200);
    EXPECT_EQ(Get(mPort, "/style.css", cookie + "=wrong").status, 403);
    EXPECT_EQ(Get(mPort, "/style.css", "tonekey_token=" + mToken).status, 403);
    EXPECT_EQ(Get(mPort, "/style.css", "tonekey_token_1=" + mToken).status, 403);

    EXPECT_FALSE(JsonSocket(SocketUri("")).opened());
    EXPECT_EQ(JsonSocket(SocketUri("")).status(), 403);
    EXPECT_FALSE(JsonSocket(SocketUri("nope")).opened());
    EXPECT_FALSE(JsonSocket(SocketUri(mToken), {{"Origin", "http://elsewhere.example"}}).opened());
    EXPECT_TRUE(JsonSocket(SocketUri(mToken)).opened());
    EXPECT_TRUE(JsonSocket(SocketUri(""), {{"Cookie", cookie + "=" + mToken}}).opened());

    // A tablet's addresses carry the token; their QR code needs it too.
    const std::vector<std::string> tablets = mHost->TabletAddresses();
    ASSERT_FALSE(tablets.empty());
    for (const std::string& address : tablets) {
        EXPECT_EQ(address.rfind("http://", 0), 0u) << address;
        EXPECT_NE(address.find(":" + std::to_string(mPort) + "/?token=" + mToken), std::string::npos) << address;
        EXPECT_EQ(address.find("127.0.0.1"), std::string::npos) << address;
    }
    EXPECT_EQ(Get(mPort, "/qr.svg").status, 403);
    const HttpAnswer qr = Get(mPort, "/qr.svg", cookie + "=" + mToken);
    EXPECT_EQ(qr.status, 200);
    EXPECT_EQ(qr.body.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_EQ(Get(mPort, "/qr.svg?n=" + std::to_string(tablets.size()), cookie + "=" + mToken).status, 404);
}

// The page's files, in its folder and in a folder of it, come as what they
// are, with the page's headers; nothing else under the folder is served.
TEST_F(BrowserHostTest, ThePagesFilesAndOnlyThoseAreServed) {
    StartHost("127.0.0.1");
    const std::string cookie = "tonekey_token_" + std::to_string(mPort) + "=" + mToken;
    const struct {
        std::string path;
        int status;
        std::string type;
    } requests[] = {
        {"/app.js", 200, "Content-Type: text/javascript; charset=utf-8\r\n"},
        {"/strings/en.js", 200, "Content-Type: text/javascript; charset=utf-8\r\n"},
        {"/strings/de.js?v=1", 200, "Content-Type: text/javascript; charset=utf-8\r\n"},
        {"/style.css", 200, "Content-Type: text/css; charset=utf-8\r\n"},
        {"/strings", 404, "Content-Type: text/plain; charset=utf-8\r\n"},
        {"/strings/", 404, "Content-Type: text/plain; charset=utf-8\r\n"},
        {"/strings/../app.js", 404, "Content-Type: text/plain; charset=utf-8\r\n"},
        {"/strings//en.js", 404, "Content-Type: text/plain; charset=utf-8\r\n"},
        {"/strings/.en.js", 404, "Content-Type: text/plain; charset=utf-8\r\n"},
        {"/strings/en.js/", 404, "Content-Type: text/plain; charset=utf-8\r\n"},
        {"/strings/x/en.js", 404, "Content-Type: text/plain; charset=utf-8\r\n"},
        {"/strings%2fen.js", 404, "Content-Type: text/plain; charset=utf-8\r\n"},
        {"/./app.js", 404, "Content-Type: text/plain; charset=utf-8\r\n"},
    };
    for (const auto& request : requests) {
        const HttpAnswer answer = Get(mPort, request.path, cookie);
        const std::string headers = answer.headers + "\r\n";
        EXPECT_EQ(answer.status, request.status) << request.path;
        EXPECT_NE(headers.find(request.type), std::string::npos) << request.path << "\n" << headers;
        EXPECT_NE(headers.find("Cache-Control: no-store\r\n"), std::string::npos) << request.path;
        EXPECT_NE(headers.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << request.path;
        if (request.status != 200) continue;
        EXPECT_NE(headers.find("Content-Security-Policy: default-src 'self'; img-src 'self' data:; "
                                      "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'\r\n"),
                  std::string::npos) << request.path;
        EXPECT_FALSE(answer.body.empty()) << request.path;
    }
    EXPECT_NE(Get(mPort, "/strings/de.js", cookie).body.find("modePlay: 'Spielen'"), std::string::npos);
}

TEST_F(BrowserHostTest, BadMessagesChangeNothingAndTwoPagesStayInStep) {
    StartHost("127.0.0.1");
    JsonSocket first(SocketUri(mToken));
    JsonSocket second(SocketUri(mToken));
    ASSERT_TRUE(first.opened());
    ASSERT_TRUE(second.opened());
    ASSERT_TRUE(first.WaitForType("snapshot"));

    const std::vector<std::string> bad = {
        "not json",
        R"({"type":"assign","row":9,"column":0,"action":"org.tonekey.midi.cc"})",
        R"({"type":"assign","row":0,"column":0,"action":"org.tonekey.midi.cc","extra":)",
        R"({"type":"global","settings":{"portName":7}})",
        R"({"type":"press","context":"no-such-key"})",
    };
    for (const std::string& text : bad) {
        const size_t from = first.Count();
        first.SendText(text);
        const auto answer = first.WaitForType("error", from);
        ASSERT_TRUE(answer) << text;
        EXPECT_FALSE((*answer)["message"].get<std::string>().empty());
    }
    // The oversized message closes only that page's socket.
    {
        JsonSocket greedy(SocketUri(mToken));
        greedy.SendText(R"({"type":"press","context":")" + std::string(70 * 1024, 'x') + "\"}");
    }

    const size_t from = second.Count();
    first.Send({{"type", "assign"}, {"row", 1}, {"column", 2}, {"action", "org.tonekey.midi.programchange"}});
    const auto key = second.WaitFor([](const json& m) { return m.value("type", "") == "key"; }, from);
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)["key"]["row"], 1);
    EXPECT_EQ((*key)["key"]["column"], 2);
    EXPECT_EQ((*key)["key"]["action"], "org.tonekey.midi.programchange");
    // Nothing of the refused messages arrived: the one key is the one assigned.
    JsonSocket third(SocketUri(mToken));
    const auto snapshot = third.WaitForType("snapshot");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["keys"].size(), 1u);
    EXPECT_EQ((*snapshot)["globalSettings"]["portName"].get<std::string>().rfind("Tonekey host ", 0), 0u);
}

// A page learns what each setting accepts from the host, and hears which
// setting a refusal concerns without reading the text.
TEST_F(BrowserHostTest, PagesGetThePluginsSettingsAndRefusalsNameTheirSetting) {
    StartHost("127.0.0.1");
    JsonSocket page(SocketUri(mToken));
    ASSERT_TRUE(page.opened());
    const auto host = page.WaitForType("host");
    ASSERT_TRUE(host);
    const json& plugin = (*host)["plugin"];
    EXPECT_EQ(plugin["keySettings"]["fadeTime"].dump(), R"({"absent":0.0,"kind":"number","max":60.0,"min":0.01})");
    EXPECT_EQ(plugin["keySettings"]["chord"].dump(),
              R"({"absent":[],"kind":"notes","max":127,"min":0,"most":8,"optional":true})");
    EXPECT_EQ(plugin["globalSettings"]["portName"].dump(), R"({"absent":"Keyloom MIDI","kind":"text","max":63,"min":1})");
    ASSERT_EQ(plugin["actions"].size(), 6u);
    EXPECT_EQ(plugin["actions"][1].dump(),
              R"({"channel":{"base":144,"count":16},"fresh":{"dataByte1":60,"dataByte2":100,"statusByte":144},)"
              R"("id":"org.tonekey.midi.noteontoggle","settings":["statusByte","dataByte1","dataByte2","chord"],"states":2})");
    EXPECT_EQ(plugin["actions"][5].dump(),
              R"({"fresh":{"dataByte5":2},"id":"org.tonekey.midi.mmc","settings":["dataByte5"],"states":1})");

    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"type":"settings","context":"a","settings":{"dataByte1":1,"fadeTime":61}})", R"("fadeTime")"},
        {R"({"type":"global","settings":{"portName":""}})", R"("portName")"},
        {R"({"type":"settings","context":"a","settings":7})", R"("settings")"},
        {R"({"type":"press","context":""})", "null"},
    };
    for (const auto& [text, field] : refused) {
        const size_t from = page.Count();
        page.SendText(text);
        const auto answer = page.WaitForType("error", from);
        ASSERT_TRUE(answer) << text;
        EXPECT_EQ(answer->value("field", json()).dump(), field) << text;
    }
}

// A page that drops (a closed tab, a tablet out of reach) or is hidden while
// it holds a key: the host lets go of the key, and the note ends.
TEST_F(BrowserHostTest, AKeyHeldByAPageThatGoesAwayIsReleased) {
    StartHost("127.0.0.1");
    const std::string context = NoteKeyWithPortsOpen();
    ASSERT_FALSE(context.empty());
    MidiPeer reader("reader");
    ASSERT_TRUE(reader.Connect("RtMidi client:" + PortName(), reader.FullName("in")));

    for (const std::string way : {"drops", "is hidden"}) {
        SCOPED_TRACE(way);
        reader.ClearReceived();
        auto page = std::make_unique<JsonSocket>(SocketUri(mToken));
        ASSERT_TRUE(page->WaitForType("snapshot"));
        page->Send({{"type", "press"}, {"context", context}});
        ASSERT_TRUE(reader.WaitForCount(1, 10s));
        if (way == "drops")
            page.reset();
        else
            page->Send({{"type", "hidden"}});
        ASSERT_TRUE(reader.WaitForCount(2, 5s));
        EXPECT_EQ(reader.Received(), (std::vector<MidiBytes>{{144, 60, 100}, {144, 60, 0}}));
    }
}

// A page that stops reading while MIDI input pours in: the host keeps what
// it holds for that page bounded, and once the page reads again it learns
// how many lines it missed and gets every key change it missed.
TEST_F(BrowserHostTest, APageThatStopsReadingKeepsTheHostsMemoryBounded) {
    StartHost("127.0.0.1");
    ASSERT_FALSE(NoteKeyWithPortsOpen().empty());
    MidiPeer player("player");
    ASSERT_TRUE(player.Connect(player.FullName("out"), "RtMidi Input Client:" + PortName()));

    JsonSocket stalled(SocketUri(mToken), {}, 64 * 1024);
    ASSERT_TRUE(stalled.WaitForType("monitor"));
    stalled.Pause();
    const auto residentKb = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    // Each message makes the plug-in send two log lines, about 250 bytes for
    // every page: 40,000 of them are 10 MB that a page could be owed.
    const auto pour = [&player](int inCount) {
        for (int i = 0; i < inCount; ++i) {
            player.Send({0x90, static_cast<unsigned char>(i % 128), 1});
            if (i % 40 == 39) std::this_thread::sleep_for(4ms);
        }
        while (player.PendingSends() > 0) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(1s);
    };
    pour(5000);
    const long before = residentKb();
    pour(40000);
    const long grown = residentKb() - before;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // A sanitizer's own bookkeeping (quarantined memory) would hide the bound.
    EXPECT_LT(grown, 3000) << "kB";
#else
    (void)grown;
#endif

    // A key change while it lags is kept for it.
    {
        JsonSocket other(SocketUri(mToken));
        ASSERT_TRUE(other.WaitForType("snapshot"));
        other.Send({{"type", "assign"}, {"row", 2}, {"column", 4}, {"action", "org.tonekey.midi.mmc"}});
        ASSERT_TRUE(other.WaitForType("key"));
    }
    const size_t from = stalled.Count();
    stalled.Resume();
    const auto dropped = stalled.WaitForType("dropped", from, 30s);
    ASSERT_TRUE(dropped);
    // The page was owed the 45,000 messages' lines, but how many reach the
    // host depends on the machine: a plug-in whose host reads slowly (a
    // sanitizer build, a busy machine) drops log lines itself. The bound
    // need only have been reached; the memory above is what it protects.
    EXPECT_GT((*dropped)["count"].get<int>(), 0);
    EXPECT_TRUE(stalled.WaitFor([](const json& m) {
        return m.value("type", "") == "key" && m["key"].value("row", -1) == 2 && m["key"].value("column", -1) == 4;
    }, from, 30s));
}

// Under the user unit, standard output is the journal, which keeps what it
// gets: the address goes there without its token, and --address prints it
// with its token from a file of the owner's alone. To a pipe or a terminal
// the address goes with its token, as before.
TEST(HostAddressTest, TheJournalGetsTheAddressWithoutItsToken) {
    UsePrivateShm();
    JackServer jack;
    const std::string folder = MakePluginFolder();
    const fs::path config = fs::path(folder).parent_path() / "config";
    const fs::path settings = config / "settings.json";
    const auto ask = [&settings](int& outStatus) {
        int printed = -1;
        browser::Child asking({TONEKEY_HOST_BINARY, "--settings", settings.string(), "--address"}, &printed);
        const std::string line = browser::ReadLine(printed, 10s);
        browser::ReadLine(printed, 10s);  // until its output closes: it has exited
        close(printed);
        outStatus = asking.Stop();
        return line;
    };
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "journal" : "pipe");
        int out = -1;
        browser::Child host({TONEKEY_HOST_BINARY, "--settings", settings.string(), "--no-browser", folder}, &out, journal);
        const std::string line = browser::ReadLine(out, 20s);
        close(out);
        int status = -1;
        const std::string address = ask(status);
        EXPECT_EQ(status, 0);
        ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
        ASSERT_EQ(address.find("/?token=") + 8 + 32, address.size()) << address;
        EXPECT_EQ(fs::status(config / "host-address").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        if (journal)
            EXPECT_EQ(line, "Tonekey host: open " + address.substr(0, address.find("?token=")) +
                                " with its access token: tonekey-host --address prints it (or read " +
                                (config / "host-address").string() + ")");
        else
            EXPECT_EQ(line, "Tonekey host: open " + address);
        EXPECT_EQ(host.Stop(), 0);
    }
    int status = -1;
    EXPECT_EQ(ask(status), "");
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(fs::exists(config / "host-address"));
    std::error_code ignored;
    fs::remove_all(fs::path(folder).parent_path(), ignored);
}
