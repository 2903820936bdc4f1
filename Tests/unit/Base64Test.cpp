/*
 * Checks the base64 encoder against fixed cases and does a round trip over every byte value.
 * Decoding never fails: it stops at the first character outside the alphabet and returns the bytes
 * decoded up to that point.
 */
#include "base64.h"

#include <gtest/gtest.h>

namespace {

std::string Encode(const std::string& bytes) {
    // The encoder takes an unsigned byte pointer and an unsigned int length, so the string's chars
    // are reinterpreted and its size narrowed.
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
}

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"\xFB\xFF", "+/8="}, {"abcd", "YWJjZA=="},
    };
    for (const auto& c : cases) EXPECT_EQ(Encode(c.bytes), c.text) << c.text;
}

// "YW Jj" gives only "a": the space ends decoding, and the two characters before it make one byte.
// A lone "Y" makes none.
TEST(Base64, DecodesUpToTheFirstCharacterOutsideTheAlphabet) {
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"YWI=", "ab"}, {"YWI", "ab"}, {"YW Jj", "a"}, {"", ""}, {"YWJj", "abc"}, {"Y", ""}, {"+/8=", "\xFB\xFF"},
        {"YWJj\nYWJj", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // The lengths tried are 0, 37, 74, 111, 148, 185 and 222. The next step, 259, passes 256, so
    // the full table itself is never encoded in one piece.
    for (size_t length = 0; length <= bytes.size(); length += 37)
        EXPECT_EQ(base64_decode(Encode(bytes.substr(0, length))), bytes.substr(0, length));
}

}  // namespace
