/*
 * Builds a JSON object with the streaming JsonObjectWriter and compares it, byte for byte, with
 * what compact_json makes of the same fields in an nlohmann object.
 */
#include "http/json_reply.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonObjectWriter, WritesWhatTheDynamicWriterWrites) {
    // Covers escapes, control characters, multi-byte UTF-8, broken UTF-8 and empty text.
    const std::string texts[] = {"plain",
                                 "quote \" and \\ slash /",
                                 "\b\f\n\r\t\x01\x1f\x7f",
                                 "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                 "bad \xC3( \xFF",
                                 ""};
    for (const auto& text : texts) {
        const std::optional<std::string> absent;
        const std::string written = http::JsonObjectWriter()
                                        .field("text", text)
                                        .field("none", absent)
                                        .field("flag", true)
                                        .field("count", std::uint64_t{18446744073709551615ull})
                                        .finish();
        // An ordered_json keeps its keys in the order given, as the writer does; a sorted object
        // would differ in order alone.
        const nlohmann::ordered_json expected = {
            {"text", text}, {"none", nullptr}, {"flag", true}, {"count", 18446744073709551615ull}};
        EXPECT_EQ(written, http::compact_json(expected)) << text;
    }
    EXPECT_EQ(http::JsonObjectWriter().finish(), "{}");
}

}  // namespace
