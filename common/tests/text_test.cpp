#include "text.h"

#include <gtest/gtest.h>

#include <string>

// Text read or cut in chunks keeps an unfinished last character for the next chunk, and only it.
TEST(CompleteUtf8Prefix, LeavesOutOnlyASequenceMoreBytesCouldComplete) {
    struct Case {
        std::string bytes;
        std::size_t complete;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\xC3\xA9", 3},          // complete two-byte character
        {"a\xC3", 1},              // its first byte alone
        {"a\xE2\x82\xAC", 4},      // complete three-byte character
        {"a\xE2\x82", 1},          // two of its three bytes
        {"a\xF0\x9F\x98\x80", 5},  // complete four-byte character
        {"a\xF0\x9F\x98", 1},      // three of its four bytes
        {"\xF0\x9F\x98", 0},       // nothing complete yet
        {"a\xFF", 2},              // never valid: no byte could complete it
        {"a\xE0\x80", 3},          // an overlong start stays: more bytes would not mend it
        {"a\x82", 2},              // a stray continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(complete_utf8_prefix(c.bytes), c.complete) << testing::PrintToString(c.bytes);
    }
}

// Dropping a front or keeping a front never splits a character: a cut moves to a character's
// first byte.
TEST(CharacterStart, MovesPastOrBackToAFirstByte) {
    struct Case {
        std::string text;
        std::size_t at;
        std::size_t at_or_after;
        std::size_t at_or_before;
    };
    const Case cases[] = {
        {"abc", 1, 1, 1},
        {"a\xC3\xA9z", 2, 3, 1},         // inside a two-byte character
        {"a\xE2\x82\xAC", 3, 4, 1},      // the last byte of a three-byte character
        {"\xF0\x9F\x98\x80z", 1, 4, 0},  // inside a four-byte character at the start
        {"\xF0\x9F\x98\x80z", 4, 4, 4},  // on a first byte already
        {"\x80\x80", 1, 2, 0},           // nothing but continuation bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(character_start_at_or_after(c.text, c.at), c.at_or_after)
            << testing::PrintToString(c.text) << " at " << c.at;
        EXPECT_EQ(character_start_at_or_before(c.text, c.at), c.at_or_before)
            << testing::PrintToString(c.text) << " at " << c.at;
    }
}

TEST(Utf8PrefixWithin, KeepsWholeCharactersOnly) {
    struct Case {
        std::string text;
        std::size_t max_bytes;
        std::string prefix;
    };
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abc", 5, "abc"},
        {"abcd", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},  // the two-byte character would not fit
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", 3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_prefix_within(c.text, c.max_bytes), c.prefix)
            << testing::PrintToString(c.text) << " within " << c.max_bytes;
    }
}

// Each length of sequence, at its bounds, reads back as the one decoder reads it.
TEST(AppendUtf8, WritesWhatTheDecoderReadsBack) {
    for (const char32_t c :
         {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
        std::string out = "a";
        append_utf8(out, c);
        const Utf8Sequence read = decode_utf8(std::string_view(out).substr(1));
        EXPECT_EQ(read.length, out.size() - 1) << static_cast<std::uint32_t>(c);
        EXPECT_EQ(read.code_point, c);
    }
    std::string euro;
    append_utf8(euro, U'\x20AC');
    EXPECT_EQ(euro, "\xE2\x82\xAC");
}

TEST(AsciiIequals, IgnoresTheCaseOfAsciiLettersOnly) {
    EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
    EXPECT_TRUE(ascii_iequals("", ""));
    EXPECT_FALSE(ascii_iequals("stop", "stops"));
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é differ: not ASCII
    EXPECT_FALSE(ascii_iequals("[", "{"));                // 0x5B and 0x7B are no letters
}

TEST(AsciiCase, FoldsAsciiLettersAndKeepsEveryOtherByte) {
    EXPECT_EQ(ascii_lowercase("CommandOrControl+Shift+F12"), "commandorcontrol+shift+f12");
    EXPECT_EQ(ascii_lowercase("\xC3\x89[@]"), "\xC3\x89[@]");  // É and the bytes beside A-Z stay
    EXPECT_EQ(ascii_to_upper('r'), 'R');
    EXPECT_EQ(ascii_to_upper('{'), '{');
    EXPECT_TRUE(is_ascii_alnum('z') && is_ascii_alnum('Z') && is_ascii_alnum('0'));
    EXPECT_FALSE(is_ascii_alnum('_') || is_ascii_alnum('\xE9') || is_ascii_digit('a'));
}

TEST(JsonWhiteSpace, IsTheFourBytesJsonAllowsBetweenTokens) {
    for (const char c : {' ', '\t', '\n', '\r'}) EXPECT_TRUE(is_json_white_space(c)) << int(c);
    for (const char c : {'\v', '\f', '\0', 'a', '\xA0'})
        EXPECT_FALSE(is_json_white_space(c)) << int(c);
}
