/*
 * Checks how the body of a request to start a recording becomes a StartRecordingRequest, and what
 * title that request ends up with. Tables of inputs go through kStartRecordingRequest.read_json,
 * which yields either a request or an error text, and through normalized_title, which works on the
 * optional title. Reading checks the shape of the JSON and the types of its fields, while the
 * values of mode and source pass through unchanged.
 */
#include <gtest/gtest.h>

#include "recording/recorder.h"

namespace {

TEST(StartRecordingRequest, NormalizedTitle) {
    // Trimming knows Unicode white space and touches the ends alone: " Plan  de\nventas " loses
    // its outer spaces but keeps the double space and the line break inside.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "Reunion sin titulo"},
        {"", "Reunion sin titulo"},
        {"   ", "Reunion sin titulo"},
        {"\xE2\x80\x83\xC2\xA0\n", "Reunion sin titulo"},  // em space, no-break space
        {" \tWeekly sync\n", "Weekly sync"},
        {" Plan  de\nventas ", "Plan  de\nventas"},
        {"Mixed Case", "Mixed Case"},
    };
    for (const auto& [title, normalized] : cases) {
        EXPECT_EQ((StartRecordingRequest{"mixed", "web", title}.normalized_title()), normalized);
    }
}

TEST(StartRecordingRequest, ReadsTheJsonBody) {
    struct Case {
        std::string body;
        std::optional<std::string> title;
    };
    const std::vector<Case> cases = {
        {R"({"mode":"mixed","source":"web"})", std::nullopt},
        {R"({"mode":"mixed","source":"web","title":null})", std::nullopt},
        {R"({"source":"web","title":"T","mode":"mixed"})", "T"},
        {R"({"mode":"mixed","source":"web","extra":{"a":1}})", std::nullopt},
        {R"(["mixed","web",null])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto request = kStartRecordingRequest.read_json(c.body);
        ASSERT_TRUE(request) << c.body << ": " << request.error().text;
        EXPECT_EQ(request->mode, "mixed");
        EXPECT_EQ(request->source, "web");
        EXPECT_EQ(request->title, c.title);
    }
    // Values are compared later, by the start itself.
    auto capitals = kStartRecordingRequest.read_json(R"({"mode":"MIXED","source":"Web"})");
    ASSERT_TRUE(capitals);
    EXPECT_EQ(capitals->mode, "MIXED");
}

TEST(StartRecordingRequest, RefusesUnreadableBodies) {
    // The array form needs its three elements even when the title is null: two are too few, and a
    // fourth counts as trailing characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"source":"web"})", "missing field `mode`"},
        {R"({"mode":1,"source":"web"})", "mode: invalid type: integer `1`, expected a string"},
        {R"({"mode":null,"source":"web"})", "mode: invalid type: null, expected a string"},
        {R"({"mode":"mixed","mode":"mixed","source":"web"})", "duplicate field `mode`"},
        {R"(["mixed","web"])", "expected struct StartRecordingRequest with 3 elements"},
        {R"(["mixed","web",null,1])", "trailing characters"},
        {R"("mixed")", "expected struct StartRecordingRequest"},
    };
    for (const auto& [body, text] : cases) {
        auto request = kStartRecordingRequest.read_json(body);
        ASSERT_FALSE(request) << body;
        EXPECT_NE(request.error().text.find(text), std::string::npos) << request.error().text;
    }
}

}  // namespace
