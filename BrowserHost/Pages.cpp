/*
 * Keeps, for each connected page, the keys it holds down and an outbox that limits what a slow
 * page is sent. Pages are stored in a map keyed by connection handle and ordered by owner, so a
 * handle copied from the same connection finds the same page. While a page lags, each notice goes
 * through PageOutbox::Offer, and Drain is polled until the page catches up. Pressed and Released
 * record key contexts per page. Remove and TakeHeld return only the contexts that no other page
 * still holds, so a key shared by two pages is released only when the last of them lets go.
 */
#include "Pages.h"

namespace {

// Notices of these three types are counted and then lost while the page lags; they are never held.
bool Droppable(const std::string& inType) { return inType == "log" || inType == "midi" || inType == "mark"; }

// What a held notice replaces: the same key's state, the latest plug-in
// state, ...; empty when it replaces nothing.
std::string Replaces(const json& inNotice) {
    const std::string type = inNotice.value("type", "");
    // A key's state and its removal share the string "key " plus the context. For example, a key
    // notice with context "k1" and a keyRemoved notice for "k1" both give "key k1", so the removal
    // overwrites the held state.
    if (type == "key" && inNotice.contains("key") && inNotice["key"].is_object())
        return "key " + inNotice["key"].value("context", "");
    if (type == "keyRemoved") return "key " + inNotice.value("context", "");
    if (type == "port") return "port " + inNotice.value("direction", "");
    if (type == "plugin" || type == "global" || type == "monitor" || type == "store") return type;
    // Inspector notices are coalesced per context and per payload event, so two different events
    // for one context are both held.
    if (type == "inspector") {
        const bool hasEvent = inNotice.contains("payload") && inNotice["payload"].is_object();
        return "inspector " + inNotice.value("context", "") + " " +
               (hasEvent ? inNotice["payload"].value("event", "") : std::string());
    }
    // An empty result means the notice stands alone and counts against kMaxHeld.
    return "";
}

}  // namespace

std::vector<std::string> PageOutbox::Offer(const json& inNotice, size_t inUnsent) {
    // Only Drain clears the lag. A page that went over 512 KiB stays lagging at 100 KiB unsent,
    // and its notices keep being held until Drain sees 64 KiB or less.
    if (!mLagging && inUnsent > kLagBytes) mLagging = true;
    if (!mLagging) return {inNotice.dump()};
    if (Droppable(inNotice.value("type", ""))) {
        ++mDropped;
        return {};
    }
    const std::string replaces = Replaces(inNotice);
    if (!replaces.empty()) {
        // A coalescing notice overwrites its earlier copy in place, so it keeps that copy's
        // position in the send order. These notices are not capped by kMaxHeld because there is
        // one per distinct replaces string.
        for (auto& [what, notice] : mHeld)
            if (what == replaces) {
                notice = inNotice;
                return {};
            }
    } else if (mHeld.size() >= kMaxHeld) {
        ++mDropped;
        return {};
    }
    // This is reached by a coalescing notice with no earlier copy, or by a standalone notice while
    // the list is under the cap.
    mHeld.emplace_back(replaces, inNotice);
    return {};
}

std::vector<std::string> PageOutbox::Drain(size_t inUnsent) {
    // Returns nothing while the page is not lagging or is still above kCaughtUpBytes. For example,
    // 100 KiB unsent waits, and 60 KiB flushes everything.
    if (!mLagging || inUnsent > kCaughtUpBytes) return {};
    mLagging = false;
    std::vector<std::string> texts;
    // The count of missed lines goes out ahead of the held state, so the page learns of its gap
    // first.
    if (mDropped > 0) texts.push_back(json{{"type", "dropped"}, {"count", mDropped}}.dump());
    for (const auto& [what, notice] : mHeld) texts.push_back(notice.dump());
    mDropped = 0;
    mHeld.clear();
    return texts;
}

// operator[] default-constructs an empty Page; adding a handle that is already present leaves its
// state as it is.
void Pages::Add(Hdl inPage) { mPages[inPage]; }

std::vector<std::string> Pages::Remove(Hdl inPage) {
    const auto page = mPages.find(inPage);
    if (page == mPages.end()) return {};
    // The held set is moved out before the page is erased, so that page no longer counts as
    // holding any of these contexts.
    const std::set<std::string> held = std::move(page->second.held);
    mPages.erase(page);
    return HeldByNoOther(inPage, held);
}

std::vector<std::string> Pages::TakeHeld(Hdl inPage) {
    const auto page = mPages.find(inPage);
    if (page == mPages.end()) return {};
    const std::set<std::string> held = std::move(page->second.held);
    // A moved-from set is valid but unspecified; clear makes sure the hidden page holds nothing
    // afterwards.
    page->second.held.clear();
    return HeldByNoOther(inPage, held);
}

std::vector<std::string> Pages::HeldByNoOther(Hdl inPage, const std::set<std::string>& inHeld) const {
    std::vector<std::string> release;
    for (const std::string& context : inHeld) {
        bool elsewhere = false;
        for (const auto& [hdl, page] : mPages)
            if ((hdl.owner_before(inPage) || inPage.owner_before(hdl)) && page.held.count(context) > 0)
                elsewhere = true;
        if (!elsewhere) release.push_back(context);
    }
    return release;
}

void Pages::Pressed(Hdl inPage, const std::string& inContext) {
    const auto page = mPages.find(inPage);
    // Held contexts form a set: two presses followed by one release leave the key released.
    // Unknown pages are ignored.
    if (page != mPages.end()) page->second.held.insert(inContext);
}

void Pages::Released(Hdl inPage, const std::string& inContext) {
    const auto page = mPages.find(inPage);
    if (page != mPages.end()) page->second.held.erase(inContext);
}

PageOutbox* Pages::Outbox(Hdl inPage) {
    const auto page = mPages.find(inPage);
    // Points into a std::map node, which stays valid until this page is removed.
    return page == mPages.end() ? nullptr : &page->second.outbox;
}

std::vector<Pages::Hdl> Pages::All() const {
    std::vector<Hdl> pages;
    for (const auto& [hdl, page] : mPages) pages.push_back(hdl);
    return pages;
}
