/*
 * Tests the path helpers and the localizer: joining and trimming paths, finding the nearest
 * .klPlugin folder above an executable, reading the host's language from its JSON info, and
 * looking up translations in "<language>.json" inside a plug-in folder. The fixture gives each
 * test its own scratch folder, made with mkdtemp, that holds a Tonekey.klPlugin folder with a
 * "sub" folder inside it. TearDown removes everything again. Most tests are tables of cases whose
 * failure message names the input. The last test runs its lookups in a child process so that no
 * earlier Initialize can affect it.
 */
#include "KLDLocalizer.h"
#include "KLDUtilities.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The table shows one delimiter added when neither side has one and one dropped when both do.
// Nothing is added to an empty path, and a trailing one is kept when the component is empty, so
// "a" + "" gives "a/".
TEST(AddPathComponent, JoinsWithExactlyOneDelimiter) {
    const struct {
        std::string path;
        std::string component;
        std::string joined;
    } cases[] = {
        {"/x/y.klPlugin", "de.json", "/x/y.klPlugin/de.json"},
        {"a/", "/b", "a/b"},
        {"a/", "b", "a/b"},
        {"a", "/b", "a/b"},
        {"a", "", "a/"},
        {"", "b", "b"},
        {"", "/b", "/b"},
        {"/", "b", "/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KLDUtilities::AddPathComponent(c.path, c.component), c.joined) << c.path << " + " << c.component;
}

// The root survives as "/", so "/d" and "//" both give "/", while a bare name gives "". Repeated
// delimiters around the last component go too, so "/a/b//d//" gives "/a/b".
TEST(GetFolderPath, DropsTheLastComponentAndTrailingDelimiters) {
    const struct {
        std::string path;
        std::string folder;
    } cases[] = {
        {"/a/b/d", "/a/b"}, {"/a/b/d/", "/a/b"}, {"/a/b//d//", "/a/b"}, {"d", ""}, {"", ""},
        {"/d", "/"},        {"/", "/"},          {"//", "/"},            {"a//b", "a"}, {"a/b/", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(KLDUtilities::GetFolderPath(c.path), c.folder) << c.path;
}

// The expected folder is the deepest ancestor whose extension is exactly "klPlugin", so in
// "/a.klPlugin/b/c.klPlugin/d/exe" the inner c.klPlugin wins.
TEST(FindPluginFolder, FindsTheNearestKlPluginFolderAboveTheExecutable) {
    const struct {
        std::string executable;
        std::string folder;
    } cases[] = {
        {"/p/q.klPlugin/r/s/exe", "/p/q.klPlugin"},
        {"/p/q.klPlugin/exe", "/p/q.klPlugin"},
        {"/a.klPlugin/b/c.klPlugin/d/exe", "/a.klPlugin/b/c.klPlugin"},
        {"/p/my.tool.klPlugin/Contents/exe", "/p/my.tool.klPlugin"},
        {"/p/q/r/s/exe", ""},
        {"/exe", ""},
        {"", ""},
        // Only the exact extension after the last dot counts.
        {"/p/q.KLPLUGIN/r/exe", ""},
        {"/p/q.klplugin/r/exe", ""},
        {"/p/q.klPlugin.bak/r/exe", ""},
        {"/p/q.klPluginX/r/exe", ""},
        {"/p/qklPlugin/r/exe", ""},
        // The executable itself is not a folder to look at.
        {"/p/q/exe.klPlugin", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(KLDUtilities::FindPluginFolder(c.executable), c.folder) << c.executable;
}

// The extension is the text after the last dot, so a folder named only by
// its extension is a plug-in folder too.
TEST(FindPluginFolder, AFolderNamedOnlyDotKlPluginMatches) {
    EXPECT_EQ(KLDUtilities::FindPluginFolder("/p/.klPlugin/r/exe"), "/p/.klPlugin");
}

// Only a string at application.language counts, even an empty one, which is returned as "". Any
// other type, a missing member, text after the object or a parse failure yields "en".
TEST(LanguageFromInfo, ReadsTheApplicationLanguageOrFallsBackToEnglish) {
    const struct {
        std::string info;
        std::string language;
    } cases[] = {
        {R"({"application":{"language":"de"}})", "de"},
        {R"({"application":{"language":"ja","platform":"mac"},"devices":[]})", "ja"},
        {R"({"application":{"language":""}})", ""},
        {R"({"application":{"language":5}})", "en"},
        {R"({"application":{"language":null}})", "en"},
        {R"({"application":{}})", "en"},
        {R"({"application":"de"})", "en"},
        {R"({"language":"de"})", "en"},
        {R"({})", "en"},
        {R"(["de"])", "en"},
        {R"("de")", "en"},
        {R"({"application":{"language":"de"}} {})", "en"},
        {R"({"application":{"language":"de")", "en"},
        {"not json", "en"},
        {"", "en"},
    };
    for (const auto& c : cases) EXPECT_EQ(KLDLocalizer::LanguageFromInfo(c.info), c.language) << c.info;
}

// A plug-in folder with language files, inside a scratch folder of its own.
class LocalizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X characters in place, so it needs the string's writable
        // buffer; on success pattern holds the created path.
        std::string pattern = (fs::temp_directory_path() / "tonekey-localizer-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mScratch = pattern;
        mPluginFolder = mScratch / "Tonekey.klPlugin";
        // create_directories also makes the plug-in folder itself, along with the nested "sub"
        // that the tag test writes into.
        fs::create_directories(mPluginFolder / "sub");
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(mScratch, ignored);
    }

    void Write(const fs::path& inPath, const std::string& inText) {
        // ofstream truncates an existing file, so HelloFrom can rewrite xx.json once for each
        // case.
        std::ofstream file(inPath);
        file << inText;
    }
    // The translation of "Hello" from a file holding inText as language "xx".
    std::string HelloFrom(const std::string& inText) {
        Write(mPluginFolder / "xx.json", inText);
        // The localizer is built after the write, so its lookup sees the text just written.
        return KLDLocalizer("xx", mPluginFolder.string()).GetLocalizedStringIntern("Hello");
    }

    fs::path mScratch;
    fs::path mPluginFolder;
};

TEST_F(LocalizerTest, LooksUpStringMembersOfTheLocalizationObject) {
    Write(mPluginFolder / "de.json",
          R"({"Localization":{"Hello":"Hallo","Umlaut":"Grüße","Number":5,"Flag":true,"Nested":{"a":"b"},"Empty":""},)"
          R"("Other":"Anderes"})");
    const KLDLocalizer localizer("de", mPluginFolder.string());
    const struct {
        std::string key;
        std::string text;
    } cases[] = {
        {"Hello", "Hallo"},   {"Umlaut", "Grüße"}, {"Empty", ""},         {"hello", "hello"},
        {"Missing", "Missing"}, {"Number", "Number"}, {"Flag", "Flag"},   {"Nested", "Nested"},
        {"Other", "Other"},   {"", ""},
    };
    // Only string members of "Localization" translate, and an empty string comes back as "". A
    // case mismatch, a missing key, a non-string value or a key outside Localization returns the
    // key itself.
    for (const auto& c : cases) EXPECT_EQ(localizer.GetLocalizedStringIntern(c.key), c.text) << c.key;
}

TEST_F(LocalizerTest, AFolderPathWithATrailingDelimiterFindsTheFile) {
    Write(mPluginFolder / "de.json", R"({"Localization":{"Hello":"Hallo"}})");
    EXPECT_EQ(KLDLocalizer("de", mPluginFolder.string() + "/").GetLocalizedStringIntern("Hello"), "Hallo");
}

TEST_F(LocalizerTest, AFileWithoutAUsableLocalizationObjectTranslatesNothing) {
    const struct {
        std::string what;
        std::string text;
    } cases[] = {
        {"malformed", R"({"Localization":{"Hello":"Hallo")"},
        {"trailing value", R"({"Localization":{"Hello":"Hallo"}} {})"},
        {"no Localization", R"({"Hello":"Hallo"})"},
        {"Localization an array", R"({"Localization":["Hallo"]})"},
        {"Localization a string", R"({"Localization":"Hallo"})"},
        {"top level an array", R"([{"Localization":{"Hello":"Hallo"}}])"},
        {"empty file", ""},
    };
    // This first proves the setup translates a valid file, so each later "Hello" comes from the
    // bad text and not from a broken fixture.
    ASSERT_EQ(HelloFrom(R"({"Localization":{"Hello":"Hallo"}})"), "Hallo");
    for (const auto& c : cases) EXPECT_EQ(HelloFrom(c.text), "Hello") << c.what;
}

TEST_F(LocalizerTest, AMissingFileOrFolderTranslatesNothing) {
    // There are three ways to miss: no fr.json, a folder that does not exist, and an empty folder
    // path.
    EXPECT_EQ(KLDLocalizer("fr", mPluginFolder.string()).GetLocalizedStringIntern("Hello"), "Hello");
    EXPECT_EQ(KLDLocalizer("de", (mScratch / "absent.klPlugin").string()).GetLocalizedStringIntern("Hello"), "Hello");
    EXPECT_EQ(KLDLocalizer("de", "").GetLocalizedStringIntern("Hello"), "Hello");
}

// The language comes from the host and becomes part of a file name: only a
// plain tag of letters, digits, '-' and '_', at most 32 characters, selects a
// file, so nothing outside the plug-in folder can be read.
TEST_F(LocalizerTest, OnlyAPlainLanguageTagSelectsAFile) {
    // thirtyTwo uses 26 letters, '-', '_' and four digits, exactly 32 characters and so the
    // longest accepted tag; thirtyThree is one over.
    const std::string thirtyTwo = "abcdefghijklmnopqrstuvwxyz-_0123";
    const std::string thirtyThree = thirtyTwo + "4";
    const std::string translated = R"({"Localization":{"Hello":"Hallo"}})";
    // Each decoy is the file a rejected tag would name if it were joined as is: "../outside"
    // reaches this one, "" reaches ".json", "de.json" reaches "de.json.json" and "de " reaches "de
    // .json". So only the tag check can make those cases return "Hello".
    Write(mScratch / "outside.json", translated);
    Write(mPluginFolder / "sub" / "de.json", translated);
    Write(mPluginFolder / ".json", translated);
    Write(mPluginFolder / "de.json.json", translated);
    Write(mPluginFolder / "de .json", translated);
    Write(mPluginFolder / (thirtyTwo + ".json"), translated);
    Write(mPluginFolder / (thirtyThree + ".json"), translated);
    Write(mPluginFolder / "pt-BR_x.json", translated);

    const struct {
        std::string language;
        std::string hello;
    } cases[] = {
        {thirtyTwo, "Hallo"},
        {"pt-BR_x", "Hallo"},
        {thirtyThree, "Hello"},
        {"../outside", "Hello"},
        {"..", "Hello"},
        {"sub/de", "Hello"},
        {mPluginFolder.string() + "/sub/de", "Hello"},
        {"", "Hello"},
        {"de.json", "Hello"},
        {"de ", "Hello"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KLDLocalizer(c.language, mPluginFolder.string()).GetLocalizedStringIntern("Hello"), c.hello)
            << "language \"" << c.language << "\"";
}

TEST(LocalizerDeathTest, BeforeInitializeEveryLookupReturnsItsKey) {
    // Initialize is process-wide and one-shot: look in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if all three lookups, including an empty key and a non-ASCII key,
    // return their keys unchanged.
    EXPECT_EXIT(
        {
            const bool untouched = KLDLocalizer::GetLocalizedString("Hello") == "Hello" &&
                                   KLDLocalizer::GetLocalizedString("") == "" &&
                                   KLDLocalizer::GetLocalizedString("ä b") == "ä b";
            std::exit(untouched ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
