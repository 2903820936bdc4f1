/*
 * Pins the exact JSON text of each command frame the plug-in sends to the host. Keys come out in
 * sorted order at every level, and strings are JSON-escaped. Any string that is not valid UTF-8
 * makes the builder throw json::type_error instead of returning text. SetImage adds the PNG
 * data-URL prefix unless the exact prefix is already there. With no connection, the manager drops
 * commands without throwing, but it still passes UTF-8 errors up to its caller.
 */
#include "KLDCommandFrames.h"
#include "KLDConnectionManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;
namespace Frames = KLDCommandFrames;

// Keys are sorted however they are given. SetSettings receives z before a but sends a before z,
// and outPorts b, a comes out as a, b. A null payload is written as null, not left out.
TEST(CommandFrames, EveryCommandHasItsExactFrameText) {
    const struct {
        std::string frame;
        std::string expected;
    } cases[] = {
        {Frames::SetTitle("Play", "k", 0), R"({"context":"k","event":"setTitle","payload":{"target":0,"title":"Play"}})"},
        {Frames::SetTitle("", "k", 2), R"({"context":"k","event":"setTitle","payload":{"target":2,"title":""}})"},
        {Frames::ShowAlert("k"), R"({"context":"k","event":"showAlert"})"},
        {Frames::ShowOk("k"), R"({"context":"k","event":"showOk"})"},
        {Frames::LogMessage("hello"), R"({"event":"logMessage","payload":{"message":"hello"}})"},
        {Frames::LogMessage(""), R"({"event":"logMessage","payload":{"message":""}})"},
        {Frames::GetGlobalSettings("U1"), R"({"context":"U1","event":"getGlobalSettings"})"},
        {Frames::SetGlobalSettings("U1", json{{"useVirtualPort", true}, {"portName", "P"}}),
         R"({"context":"U1","event":"setGlobalSettings","payload":{"portName":"P","useVirtualPort":true}})"},
        {Frames::SetGlobalSettings("U1", json()), R"({"context":"U1","event":"setGlobalSettings","payload":null})"},
        {Frames::SetSettings(json{{"z", json::array({1, 2})}, {"a", 1.5}}, "k"),
         R"({"context":"k","event":"setSettings","payload":{"a":1.5,"z":[1,2]}})"},
        {Frames::SetState(1, "k"), R"({"context":"k","event":"setState","payload":{"state":1}})"},
        {Frames::SetState(0, "k"), R"({"context":"k","event":"setState","payload":{"state":0}})"},
        // Arguments are not checked: sent as they are.
        {Frames::SetState(-3, ""), R"({"context":"","event":"setState","payload":{"state":-3}})"},
        {Frames::SendToPropertyInspector("com.a.cc", "k", json()),
         R"({"action":"com.a.cc","context":"k","event":"sendToPropertyInspector","payload":null})"},
        {Frames::SendToPropertyInspector("com.a.cc", "k",
                                         json{{"outPorts", {{"b", "1"}, {"a", "0"}}}, {"event", "midiPorts"}}),
         R"({"action":"com.a.cc","context":"k","event":"sendToPropertyInspector",)"
         R"("payload":{"event":"midiPorts","outPorts":{"a":"0","b":"1"}}})"},
    };
    // Whole strings are compared, so any change in key order, spacing or escaping fails here.
    for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected);
}

// The check is an exact, case-sensitive prefix match on "data:image/png;base64,". An upper-case
// variant, a missing comma, a leading space or a JPEG data URL all get the PNG prefix added again.
// An empty image stays empty.
TEST(CommandFrames, SetImagePrefixesBareBase64Once) {
    const struct {
        std::string image;
        std::string sent;
    } cases[] = {
        {"", ""},
        {"iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="},
        {"data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="},
        {"data:image/png;base64,", "data:image/png;base64,"},
        // Not the exact prefix: the prefix goes in front once more.
        {"DATA:image/png;base64,iVBOR", "data:image/png;base64,DATA:image/png;base64,iVBOR"},
        {"data:image/PNG;base64,iVBOR", "data:image/png;base64,data:image/PNG;base64,iVBOR"},
        {"data:image/png;base64", "data:image/png;base64,data:image/png;base64"},
        {"data:image/jpeg;base64,/9j/", "data:image/png;base64,data:image/jpeg;base64,/9j/"},
        {" data:image/png;base64,iVBOR", "data:image/png;base64, data:image/png;base64,iVBOR"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Frames::SetImage(c.image, "k", 0),
                  R"({"context":"k","event":"setImage","payload":{"image":")" + c.sent + R"(","target":0}})")
            << c.image;
    }
    // The target is passed through as given: 1 here, against 0 in the table above.
    EXPECT_EQ(Frames::SetImage("AA==", "ctx", 1),
              R"({"context":"ctx","event":"setImage","payload":{"image":"data:image/png;base64,AA==","target":1}})");
}

TEST(CommandFrames, TextsAreEscapedAsJsonStrings) {
    // A line break travels as backslash and n; other non-ASCII text stays as it is.
    EXPECT_EQ(Frames::LogMessage("line one\nline two"),
              R"({"event":"logMessage","payload":{"message":"line one\nline two"}})");
    EXPECT_EQ(Frames::LogMessage("say \"hi\" \\ \t\r é \x01"),
              R"({"event":"logMessage","payload":{"message":"say \"hi\" \\ \t\r é \u0001"}})");
    EXPECT_EQ(Frames::ShowOk("k\"1"), R"({"context":"k\"1","event":"showOk"})");
}

// Empty strings and characters that need escaping are neither refused nor altered, only escaped.
TEST(CommandFrames, RegistrationNamesTheEventThenTheUuid) {
    EXPECT_EQ(Frames::Registration("R1", "U1"), R"({"event":"R1","uuid":"U1"})");
    EXPECT_EQ(Frames::Registration("registerPlugin", "6A1D1E0C"), R"({"event":"registerPlugin","uuid":"6A1D1E0C"})");
    EXPECT_EQ(Frames::Registration("a\"b", "c\\d\n"), R"({"event":"a\"b","uuid":"c\\d\n"})");
    EXPECT_EQ(Frames::Registration("", ""), R"({"event":"","uuid":""})");
}

// Every builder throws, whichever string argument is broken: a title, a context, a UUID, an
// action, or a value nested inside a payload.
TEST(CommandFrames, TextThatIsNotUtf8CannotBeSent) {
    const std::string broken = "ab\xFF\xFE";
    const std::string truncated = "\xC3";  // first byte of a two-byte sequence
    EXPECT_THROW(Frames::LogMessage(broken), json::type_error);
    EXPECT_THROW(Frames::LogMessage(truncated), json::type_error);
    EXPECT_THROW(Frames::SetTitle(broken, "k", 0), json::type_error);
    EXPECT_THROW(Frames::SetTitle("t", broken, 0), json::type_error);
    EXPECT_THROW(Frames::SetImage(broken, "k", 0), json::type_error);
    EXPECT_THROW(Frames::SendToPropertyInspector(broken, "k", json()), json::type_error);
    EXPECT_THROW(Frames::SendToPropertyInspector("a", "k", json{{"name", broken}}), json::type_error);
    EXPECT_THROW(Frames::ShowAlert(broken), json::type_error);
    EXPECT_THROW(Frames::ShowOk(broken), json::type_error);
    EXPECT_THROW(Frames::GetGlobalSettings(broken), json::type_error);
    EXPECT_THROW(Frames::SetState(1, broken), json::type_error);
    EXPECT_THROW(Frames::Registration("R1", broken), json::type_error);
}

// The manager has a null plug-in and never connects. Each command must still return without
// throwing, even though there is no socket to write to.
TEST(ConnectionManager, CommandsBeforeAConnectionAreDroppedQuietly) {
    KLDConnectionManager manager(1, "U1", "R1", nullptr);
    EXPECT_NO_THROW({
        manager.SetTitle("t", "k", 0);
        manager.SetImage("AA==", "k", 0);
        manager.SendToPropertyInspector("a", "k", json{{"x", 1}});
        manager.ShowAlertForContext("k");
        manager.ShowOKForContext("k");
        manager.LogMessage("hello");
        manager.GetGlobalSettings();
        manager.SetGlobalSettings(json{{"printDebug", true}});
        manager.SetSettings(json{{"statusByte", 176}}, "k");
        manager.SetState(1, "k");
    });
}

// Unlike the missing connection, a UTF-8 error is not swallowed: the same unconnected manager
// passes json::type_error to the caller.
TEST(ConnectionManager, ACommandWithTextThatIsNotUtf8FailsToItsCaller) {
    KLDConnectionManager manager(1, "U1", "R1", nullptr);
    EXPECT_THROW(manager.LogMessage("\xFF"), json::type_error);
    EXPECT_THROW(manager.SetState(1, "\xFF"), json::type_error);
}

}  // namespace
