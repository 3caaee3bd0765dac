/*
 * Checks how pairing requests and tokens treat the origin and session they are given. A session id
 * is trimmed of Unicode white space when a request or token is made, and a blank one becomes
 * absent. A request trims the caller's session the same way before comparing, while origins must
 * agree byte for byte. The tests share only constants, so they can run in any order.
 */
#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <regex>

#include "text.h"

namespace {

constexpr const char* kOrigin = "https://www.nuvelta.app";
const std::optional<std::string> kAbsent;

}  // namespace

TEST(Trim, RemovesUnicodeWhiteSpaceOnBothEnds) {
    // Trimming stops at the first bytes that are not white space, so the spaces between abc and
    // the \xff bytes stay. The last row ends in the first two of the three UTF-8 bytes of U+3000;
    // cut short, they do not count as that space and are kept.
    const std::pair<std::string, std::string> cases[] = {
        {" abc ", "abc"},
        {"\t\r\n abc\n", "abc"},
        {"\u00a0\u2003abc\u3000\u2029", "abc"},
        {"a b", "a b"},
        {"\u200babc", "\u200babc"},  // zero-width space is not white space
        {"   ", ""},
        {"", ""},
        {"\xff abc \xff", "\xff abc \xff"},  // bytes that are no character stay
        {" \xe3\x80", "\xe3\x80"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(trim_unicode(input), expected) << input;
    EXPECT_TRUE(is_blank(" \u00a0\t"));
    EXPECT_FALSE(is_blank(" x "));
}

TEST(PairingRequest, NewRequestNormalisesItsSession) {
    const auto with = PairingRequest::create(kOrigin, " abc ");
    EXPECT_EQ(with.origin, kOrigin);
    EXPECT_EQ(with.session_id, std::optional<std::string>("abc"));
    EXPECT_EQ(with.status, PairingRequestStatus::Pending);
    EXPECT_EQ(with.token, std::nullopt);
    EXPECT_EQ(PairingRequest::create(kOrigin, " \t").session_id, std::nullopt);
    EXPECT_EQ(PairingRequest::create(kOrigin, std::nullopt).session_id, std::nullopt);
    EXPECT_EQ(PairingRequest::create(" x/", std::nullopt).origin, " x/");  // never trimmed

    // Equal arguments must still give different ids, so an id tells apart two requests from the
    // same tab.
    EXPECT_NE(with.request_id, PairingRequest::create(kOrigin, " abc ").request_id);
    EXPECT_EQ(with.request_id.version(), boost::uuids::uuid::version_random_number_based);
}

struct MatchCase {
    std::optional<std::string> stored;
    std::string origin;
    std::optional<std::string> argument;
    bool expected;
};

TEST(PairingRequest, MatchesOriginByteForByteAndTheTrimmedSession) {
    const std::string o = kOrigin;
    const MatchCase cases[] = {
        {" abc ", o, "abc", true},
        {" abc ", o, "abc ", true},
        {" abc ", o, "\u00a0abc", true},
        {" abc ", o, "abd", false},
        {" abc ", o, kAbsent, false},
        {" abc ", o, " ", false},
        {" abc ", o + "/", "abc", false},
        {" abc ", " " + o, "abc", false},
        {" abc ", "https://WWW.nuvelta.app", "abc", false},
        {"  ", o, kAbsent, true},
        {"  ", o, "", true},
        {"  ", o, " \t", true},
        {"  ", o, "abc", false},
        {kAbsent, o, kAbsent, true},
        {kAbsent, o + " ", kAbsent, false},
    };
    for (const auto& c : cases) {
        const auto request = PairingRequest::create(kOrigin, c.stored);
        EXPECT_EQ(request.matches_session(c.origin, c.argument), c.expected)
            << "stored '" << c.stored.value_or("<absent>") << "' origin '" << c.origin
            << "' argument '" << c.argument.value_or("<absent>") << "'";
    }
}

TEST(PairingToken, IsAFreshLowerCaseUuidText) {
    // The fixed 4 is the UUID version digit and [89ab] the variant digit. regex_match has to fit
    // the whole text, so braces or upper-case digits would fail.
    const std::regex format("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const auto first = PairingToken::with_session(kOrigin, " s1 ");
    const auto second = PairingToken::with_session(kOrigin, " s1 ");
    EXPECT_TRUE(std::regex_match(first.token, format)) << first.token;
    EXPECT_NE(first.token, second.token);
    EXPECT_EQ(first.origin, kOrigin);
    EXPECT_EQ(first.session_id, std::optional<std::string>("s1"));
    EXPECT_EQ(PairingToken::with_session(kOrigin, "\n").session_id, std::nullopt);
}

TEST(PairingRequestStatus, Texts) {
    EXPECT_EQ(pairing_request_status_text(PairingRequestStatus::Pending), "pending");
    EXPECT_EQ(pairing_request_status_text(PairingRequestStatus::Paired), "paired");
    EXPECT_EQ(pairing_request_status_text(PairingRequestStatus::Rejected), "rejected");
}
