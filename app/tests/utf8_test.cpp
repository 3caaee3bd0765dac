#include "utf8.h"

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
