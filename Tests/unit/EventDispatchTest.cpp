/*
 * Feeds raw message text to KLDConnectionManager::DispatchMessageText and records which
 * KLDBasePlugin handler runs and with what arguments. RecordingPlugin overrides the handlers to
 * append a Call. Dispatch builds a fresh plug-in for each message, so calls never carry over from
 * one case to the next. Together the tests fix the dispatch rules: exact event names, wrongly
 * typed members arriving as empty defaults, one JSON value per message, a nesting limit, handler
 * exceptions swallowed per message, and a static count of dropped messages.
 */
#include "KLDBasePlugin.h"
#include "KLDConnectionManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// One handler call as the plug-in saw it. For DeviceDidConnect, `data` is the
// device info; for DidReceiveGlobalSettings only `data` is set.
struct Call {
    // The name of the overridden method that ran.
    std::string handler;
    std::string action;
    std::string context;
    // The payload for most handlers, the device info for DeviceDidConnect, and null for
    // DeviceDidDisconnect.
    json data;
    // Empty for handlers that take no device argument.
    std::string device;

    // A member-wise comparison, so EXPECT_EQ can compare single calls and whole vectors of calls.
    bool operator==(const Call& other) const {
        return handler == other.handler && action == other.action && context == other.context &&
               data == other.data && device == other.device;
    }
};

// GoogleTest finds this through argument-dependent lookup. Failed comparisons then print the call
// field by field instead of as raw bytes.
void PrintTo(const Call& call, std::ostream* os) {
    *os << call.handler << "(action=\"" << call.action << "\", context=\"" << call.context
        << "\", data=" << call.data.dump() << ", device=\"" << call.device << "\")";
}

// Records every call it overrides. If throwIn names a handler, that handler throws after
// recording, so a test can see both that the call happened and that the exception was absorbed.
class RecordingPlugin : public KLDBasePlugin {
public:
    std::vector<Call> calls;
    // Handlers of this name throw after recording the call.
    std::string throwIn;

    // Exposes the base class's mConnectionManager, so a test can check that the manager attached
    // itself.
    KLDConnectionManager* Manager() const { return mConnectionManager; }

    void DidReceiveGlobalSettings(const json& inPayload) override { Record({"DidReceiveGlobalSettings", "", "", inPayload, ""}); }
    void DidReceiveSettings(const std::string& inAction, const std::string& inContext, const json& inPayload,
                            const std::string& inDeviceID) override {
        Record({"DidReceiveSettings", inAction, inContext, inPayload, inDeviceID});
    }
    void KeyDownForAction(const std::string& inAction, const std::string& inContext, const json& inPayload,
                          const std::string& inDeviceID) override {
        Record({"KeyDownForAction", inAction, inContext, inPayload, inDeviceID});
    }
    void KeyUpForAction(const std::string& inAction, const std::string& inContext, const json& inPayload,
                        const std::string& inDeviceID) override {
        Record({"KeyUpForAction", inAction, inContext, inPayload, inDeviceID});
    }
    void WillAppearForAction(const std::string& inAction, const std::string& inContext, const json& inPayload,
                             const std::string& inDeviceID) override {
        Record({"WillAppearForAction", inAction, inContext, inPayload, inDeviceID});
    }
    void WillDisappearForAction(const std::string& inAction, const std::string& inContext, const json& inPayload,
                                const std::string& inDeviceID) override {
        Record({"WillDisappearForAction", inAction, inContext, inPayload, inDeviceID});
    }
    void DeviceDidConnect(const std::string& inDeviceID, const json& inDeviceInfo) override {
        Record({"DeviceDidConnect", "", "", inDeviceInfo, inDeviceID});
    }
    void DeviceDidDisconnect(const std::string& inDeviceID) override {
        Record({"DeviceDidDisconnect", "", "", json(), inDeviceID});
    }
    void SendToPlugin(const std::string& inAction, const std::string& inContext, const json& inPayload,
                      const std::string& inDeviceID) override {
        Record({"SendToPlugin", inAction, inContext, inPayload, inDeviceID});
    }

private:
    // The call is pushed before the throw, so a failed call still shows up in calls. An empty
    // throwIn matches none of the non-empty handler names used here.
    void Record(const Call& inCall) {
        calls.push_back(inCall);
        if (inCall.handler == throwIn) throw std::runtime_error("handler failed");
    }
};

// DispatchMessageText is static and needs no manager instance. The handler calls are read back
// from a plug-in created just for this message.
std::vector<Call> Dispatch(const std::string& inText) {
    RecordingPlugin plugin;
    KLDConnectionManager::DispatchMessageText(inText, plugin);
    return plugin.calls;
}

// Each event name selects one handler, which receives the top-level action, context, payload and
// device. deviceDidDisconnect ignores any context or payload it carries.
TEST(EventDispatch, EveryEventReachesItsHandlerWithItsArguments) {
    const json payload = {{"settings", {{"statusByte", 176}}}, {"state", 1}};
    const struct {
        std::string message;
        Call call;
    } cases[] = {
        {R"({"event":"keyDown","action":"a.cc","context":"c1","device":"d1","payload":{"settings":{"statusByte":176},"state":1}})",
         {"KeyDownForAction", "a.cc", "c1", payload, "d1"}},
        {R"({"event":"keyUp","action":"a.cc","context":"c1","device":"d1","payload":{"settings":{"statusByte":176},"state":1}})",
         {"KeyUpForAction", "a.cc", "c1", payload, "d1"}},
        {R"({"event":"willAppear","action":"a.cc","context":"c1","device":"d1","payload":{"settings":{"statusByte":176},"state":1}})",
         {"WillAppearForAction", "a.cc", "c1", payload, "d1"}},
        {R"({"event":"willDisappear","action":"a.cc","context":"c1","device":"d1","payload":{"settings":{"statusByte":176},"state":1}})",
         {"WillDisappearForAction", "a.cc", "c1", payload, "d1"}},
        {R"({"event":"didReceiveSettings","action":"a.cc","context":"c1","device":"d1","payload":{"settings":{"statusByte":176},"state":1}})",
         {"DidReceiveSettings", "a.cc", "c1", payload, "d1"}},
        {R"({"event":"sendToPlugin","action":"a.cc","context":"c1","device":"d1","payload":{"settings":{"statusByte":176},"state":1}})",
         {"SendToPlugin", "a.cc", "c1", payload, "d1"}},
        // Context, action and device of a global settings message are not passed on.
        {R"({"event":"didReceiveGlobalSettings","action":"a.cc","context":"c1","device":"d1","payload":{"settings":{"statusByte":176},"state":1}})",
         {"DidReceiveGlobalSettings", "", "", payload, ""}},
        {R"({"event":"deviceDidConnect","device":"d1","deviceInfo":{"name":"Grid","size":{"columns":5,"rows":3}}})",
         {"DeviceDidConnect", "", "", {{"name", "Grid"}, {"size", {{"columns", 5}, {"rows", 3}}}}, "d1"}},
        {R"({"event":"deviceDidDisconnect","device":"d1","context":"c1","payload":{"a":1}})",
         {"DeviceDidDisconnect", "", "", json(), "d1"}},
    };
    for (const auto& c : cases) {
        const std::vector<Call> calls = Dispatch(c.message);
        // ASSERT runs before calls[0] is read, so an empty result ends the test instead of
        // indexing past the end.
        ASSERT_EQ(calls.size(), 1u) << c.message;
        EXPECT_EQ(calls[0], c.call) << c.message;
    }
}

// A missing or non-string action, context or device arrives as an empty string. A payload that is
// not an object arrives as null: "text", [1,2] and 7 all do. An empty object stays an empty
// object, device 42 arrives as "", and unknown members such as extra are ignored.
TEST(EventDispatch, MembersOfTheWrongTypeArriveAsDefaults) {
    const struct {
        std::string message;
        Call call;
    } cases[] = {
        {R"({"event":"keyDown","action":"a","context":"c","device":"d"})", {"KeyDownForAction", "a", "c", json(), "d"}},
        {R"({"event":"keyDown","action":"a","context":"c","device":"d","payload":"text"})",
         {"KeyDownForAction", "a", "c", json(), "d"}},
        {R"({"event":"keyDown","action":"a","context":"c","device":"d","payload":[1,2]})",
         {"KeyDownForAction", "a", "c", json(), "d"}},
        {R"({"event":"keyDown","action":"a","context":"c","device":"d","payload":7})",
         {"KeyDownForAction", "a", "c", json(), "d"}},
        {R"({"event":"keyDown","action":"a","context":"c","device":"d","payload":{}})",
         {"KeyDownForAction", "a", "c", json::object(), "d"}},
        {R"({"event":"keyUp","action":"a","context":"c","device":42,"payload":{"x":1}})",
         {"KeyUpForAction", "a", "c", {{"x", 1}}, ""}},
        {R"({"event":"keyUp","action":["a"],"context":null,"device":"d"})", {"KeyUpForAction", "", "", json(), "d"}},
        {R"({"event":"keyUp"})", {"KeyUpForAction", "", "", json(), ""}},
        {R"({"event":"sendToPlugin","action":"a","context":"c","extra":{"x":1},"payload":{"event":"getMidiPorts"}})",
         {"SendToPlugin", "a", "c", {{"event", "getMidiPorts"}}, ""}},
        {R"({"event":"didReceiveGlobalSettings"})", {"DidReceiveGlobalSettings", "", "", json(), ""}},
        {R"({"event":"deviceDidDisconnect","device":{"id":"d"}})", {"DeviceDidDisconnect", "", "", json(), ""}},
    };
    for (const auto& c : cases) {
        const std::vector<Call> calls = Dispatch(c.message);
        ASSERT_EQ(calls.size(), 1u) << c.message;
        EXPECT_EQ(calls[0], c.call) << c.message;
    }
}

// Only a top-level deviceInfo that is an object is passed on. One nested in payload is never
// looked at, and the string "Top" arrives as null.
TEST(EventDispatch, DeviceDidConnectReadsOnlyTheTopLevelDeviceInfo) {
    const struct {
        std::string message;
        json deviceInfo;
    } cases[] = {
        {R"({"event":"deviceDidConnect","device":"d","deviceInfo":{"name":"Top"},"payload":{"deviceInfo":{"name":"Inner"}}})",
         {{"name", "Top"}}},
        {R"({"event":"deviceDidConnect","device":"d","payload":{"deviceInfo":{"name":"Inner"}}})", json()},
        {R"({"event":"deviceDidConnect","device":"d","deviceInfo":"Top"})", json()},
        {R"({"event":"deviceDidConnect","device":"d"})", json()},
    };
    for (const auto& c : cases) {
        const std::vector<Call> calls = Dispatch(c.message);
        ASSERT_EQ(calls.size(), 1u) << c.message;
        EXPECT_EQ(calls[0], (Call{"DeviceDidConnect", "", "", c.deviceInfo, "d"})) << c.message;
    }
}

// None of these reaches a handler: a message that is not an object, an event name that differs by
// case or blanks, a missing or non-string event, a name with no handler such as
// titleParametersDidChange, anything after the first value, truncated JSON, a trailing comma, or
// blank text.
TEST(EventDispatch, OtherMessagesReachNoHandler) {
    const std::string ignored[] = {
        // not an object
        R"(["keyDown"])", R"("keyDown")", "5", "null", "true",
        // unknown event names: compared exactly
        R"({"event":"KeyDown","context":"c"})", R"({"event":" keyDown","context":"c"})",
        R"({"event":"keyDown ","context":"c"})", R"({"event":"keydown","context":"c"})",
        R"({"event":"","context":"c"})", R"({"context":"c","payload":{}})", R"({"event":7,"context":"c"})",
        R"({"event":["keyDown"]})", R"({"event":"titleParametersDidChange","context":"c"})",
        R"({"payload":{"event":"keyDown"}})",
        // more than one value, or not JSON at all
        "{} {}", R"({"event":"keyDown"} {"event":"keyDown"})", R"({"event":"keyDown"}x)",
        R"({"event":"keyDown")", R"({"event":"keyDown",})", "", "   ", "keyDown",
    };
    for (const auto& message : ignored) EXPECT_TRUE(Dispatch(message).empty()) << message;
}

// Spaces, tabs, CR and LF before and after the object are accepted. With no payload member, the
// handler gets null.
TEST(EventDispatch, BlanksAroundTheMessageAreAllowed) {
    const std::vector<Call> calls = Dispatch(" \n{\"event\":\"keyUp\",\"context\":\"c\"}\r\n\t ");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Call{"KeyUpForAction", "", "c", json(), ""}));
}

// The throwing keyDown is still recorded, then abandoned. The keyUp that follows dispatches as
// usual, and once throwIn is cleared, keyDown for c2 runs normally, so three calls appear in
// order.
TEST(EventDispatch, AFailingHandlerAbandonsOnlyItsOwnMessage) {
    RecordingPlugin plugin;
    plugin.throwIn = "KeyDownForAction";
    EXPECT_NO_THROW(KLDConnectionManager::DispatchMessageText(R"({"event":"keyDown","context":"c1"})", plugin));
    EXPECT_NO_THROW(KLDConnectionManager::DispatchMessageText(R"({"event":"keyUp","context":"c1"})", plugin));
    plugin.throwIn.clear();
    EXPECT_NO_THROW(KLDConnectionManager::DispatchMessageText(R"({"event":"keyDown","context":"c2"})", plugin));

    const std::vector<Call> expected = {
        {"KeyDownForAction", "", "c1", json(), ""},
        {"KeyUpForAction", "", "c1", json(), ""},
        {"KeyDownForAction", "", "c2", json(), ""},
    };
    EXPECT_EQ(plugin.calls, expected);
}

// An int thrown by a handler, and the JSON error from at() on a missing key, are swallowed just
// like std::runtime_error.
TEST(EventDispatch, AnExceptionOfAnyTypeFromAHandlerIsSwallowed) {
    class ThrowingPlugin : public RecordingPlugin {
    public:
        void KeyDownForAction(const std::string&, const std::string&, const json&, const std::string&) override {
            throw 42;
        }
        void KeyUpForAction(const std::string&, const std::string&, const json& inPayload, const std::string&) override {
            (void)inPayload.at("missing").get<int>();  // a JSON error inside a handler
        }
    } plugin;
    EXPECT_NO_THROW(KLDConnectionManager::DispatchMessageText(R"({"event":"keyDown"})", plugin));
    EXPECT_NO_THROW(KLDConnectionManager::DispatchMessageText(R"({"event":"keyUp","payload":{}})", plugin));
    KLDConnectionManager::DispatchMessageText(R"({"event":"willAppear","context":"c"})", plugin);
    // The two throwing overrides never call Record, so only the willAppear call is in calls.
    ASSERT_EQ(plugin.calls.size(), 1u);
    EXPECT_EQ(plugin.calls[0].handler, "WillAppearForAction");
}

// Copying and printing a value recurse per level: a message nested deeper
// than any host message is refused before it can overflow the stack.
TEST(EventDispatch, MessagesNestedTooDeeplyAreRefused) {
    // The deep member sits inside the message object and the payload object, so the total depth is
    // levels plus 2.
    const auto keyDownNested = [](int levels) {
        return R"({"event":"keyDown","action":"a","context":"c","payload":{"deep":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}}";
    };
    EXPECT_EQ(Dispatch(keyDownNested(100)).size(), 1u);
    EXPECT_EQ(Dispatch(keyDownNested(511)).size(), 1u);  // 513 levels with the two objects
    // 512 arrays make 514 levels in all, one more than the 513 that are accepted, so no handler
    // runs.
    EXPECT_EQ(Dispatch(keyDownNested(512)).size(), 0u);
    EXPECT_EQ(Dispatch(keyDownNested(600)).size(), 0u);
    // Brackets inside strings, after escaped quotes and backslashes, are text.
    const std::string brackets(1000, '[');
    // The 1000 brackets come after an escaped quote in a and an escaped backslash in b, both
    // inside string values. The depth count must follow string state and escapes to see only two
    // levels.
    const std::string inStrings = "{\"event\":\"keyDown\",\"payload\":{\"a\":\"\\\"" + brackets +
                                  "\",\"b\":\"\\\\" + brackets + "\"}}";
    EXPECT_EQ(Dispatch(inStrings).size(), 1u) << inStrings.substr(0, 60);
    // A string ending in an escaped backslash ends there: what follows counts.
    const std::string afterBackslash = "{\"event\":\"keyDown\",\"payload\":{\"b\":\"\\\\\",\"deep\":" +
                                       std::string(600, '[') + std::string(600, ']') + "}}";
    // In the JSON text the member b holds one escaped backslash, so the quote after it closes the
    // string. The 600 arrays then count as 602 levels, and the message is refused.
    EXPECT_EQ(Dispatch(afterBackslash).size(), 0u);
    // A million nested arrays with no object around them are refused by depth alone.
    EXPECT_EQ(Dispatch(std::string(1000000, '[') + std::string(1000000, ']')).size(), 0u);
    // Unclosed: refused as soon as the depth is passed, long before the end.
    EXPECT_EQ(Dispatch(R"({"event":"keyDown","payload":)" + std::string(5000000, '[')).size(), 0u);
}

// Constructing the manager with a plug-in sets that plug-in's mConnectionManager to the manager,
// and no handler is called.
TEST(EventDispatch, TheConnectionManagerAttachesItselfToThePlugin) {
    RecordingPlugin plugin;
    EXPECT_EQ(plugin.Manager(), nullptr);
    KLDConnectionManager manager(1, "U1", "R1", &plugin);
    EXPECT_EQ(plugin.Manager(), &manager);
    EXPECT_TRUE(plugin.calls.empty());
}

}  // namespace

// Dropped without a word to the host, yet not without a trace: each message
// whose handling failed is counted, whatever stopped it.
TEST(EventDispatch, EachDroppedMessageIsCounted) {
    RecordingPlugin plugin;
    plugin.throwIn = "KeyDownForAction";
    // The counter is static and shared across tests, so only the difference from before is
    // checked.
    const uint64_t before = KLDConnectionManager::DroppedMessages();
    const std::vector<std::string> failing = {
        R"({"event":"keyDown","context":"c"})",  // the handler throws
        R"({"event":"keyUp",)",                  // not JSON
        "[" + std::string(5000, '[') + std::string(5001, ']'),  // nested too deeply
    };
    // Three kinds of failure each add one: a throwing handler, text that is not JSON, and 5001
    // nested arrays.
    for (const std::string& text : failing) KLDConnectionManager::DispatchMessageText(text, plugin);
    EXPECT_EQ(KLDConnectionManager::DroppedMessages() - before, 3u);
    // A message whose handler succeeds leaves the count unchanged.
    KLDConnectionManager::DispatchMessageText(R"({"event":"keyUp","context":"c"})", plugin);
    EXPECT_EQ(KLDConnectionManager::DroppedMessages() - before, 3u);
}
