// The pages connected and what each holds: the keys it pressed and has not
// released (the host releases them when the page goes or is hidden, so no
// note sounds on for a page that dropped), and its outbox, which keeps what
// a page that does not read is sent bounded.
//
// Threads: the browser host's loop thread only.
#pragma once

#include <nlohmann/json.hpp>
#include <websocketpp/common/connection_hdl.hpp>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;

// What one page is sent. While the page's socket holds more than kLagBytes
// unsent, the page lags: log lines, MIDI lines and marks for it are dropped
// and counted, and everything else is held, the latest only of each key's
// state (and of the plug-in's, the global settings' and the monitor's), to
// follow once it has caught up, after a notice of how many lines it missed.
class PageOutbox {
public:
    static constexpr size_t kLagBytes = 512 * 1024;
    static constexpr size_t kCaughtUpBytes = 64 * 1024;
    // Held notices that replace no earlier one (errors, answers) beyond this are dropped too.
    static constexpr size_t kMaxHeld = 256;

    // The texts to send now for this notice, given what the socket holds unsent.
    std::vector<std::string> Offer(const json& inNotice, size_t inUnsent);
    // What to send now that the socket holds `inUnsent`: the held notices
    // once the page has caught up. Call it now and then while lagging().
    std::vector<std::string> Drain(size_t inUnsent);
    bool lagging() const { return mLagging; }

private:
    bool mLagging = false;
    size_t mDropped = 0;
    std::vector<std::pair<std::string, json>> mHeld;  // by what each replaces, in order
};

class Pages {
public:
    using Hdl = websocketpp::connection_hdl;

    void Add(Hdl inPage);
    // The page is gone: the keys it held that no other page holds, to release.
    std::vector<std::string> Remove(Hdl inPage);
    // The page is hidden: the same keys, released; the page stays.
    std::vector<std::string> TakeHeld(Hdl inPage);
    void Pressed(Hdl inPage, const std::string& inContext);
    void Released(Hdl inPage, const std::string& inContext);

    // Null for a page that is not (or no longer) connected.
    PageOutbox* Outbox(Hdl inPage);
    std::vector<Hdl> All() const;
    bool empty() const { return mPages.empty(); }

private:
    struct Page {
        PageOutbox outbox;
        std::set<std::string> held;  // contexts
    };
    std::vector<std::string> HeldByNoOther(Hdl inPage, const std::set<std::string>& inHeld) const;

    std::map<Hdl, Page, std::owner_less<Hdl>> mPages;
};
