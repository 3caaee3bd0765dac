/*
 * Pins down how record schemas turn JSON bodies, protocol lines and query strings into structs,
 * including the exact text of each refusal. Small structs are tied to schemas by lists of fields,
 * and the tests feed text to those schemas and compare either the filled struct or the error.
 * Replaced global allocation operators keep two running counters, which one test uses to bound the
 * memory a read takes. The counters are shared by the whole process, so a measurement also
 * includes whatever other threads allocate meanwhile.
 */
#include "http/record_reader.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

// Every allocation of this test program is counted, so a test can say how much memory reading a
// record takes at its peak.
namespace {
// Bytes held now, in usable block sizes rather than requested sizes.
std::atomic<std::size_t> allocated{0};
// Highest value `allocated` has reached since peak_bytes_of last reset it.
std::atomic<std::size_t> peak{0};
}  // namespace

// A request for zero bytes asks malloc for one, because malloc(0) may return null and that would
// be mistaken for running out of memory. The default array forms of new and delete forward to
// these operators, so arrays are counted too.
void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    // The atomic += yields the total just after this addition, so `now` is a value that was really
    // reached even when threads allocate at once. The usable size is counted because delete can
    // ask for the same figure again from the pointer alone.
    const std::size_t now = allocated += malloc_usable_size(block);
    // Raises `peak` to `now` without ever lowering it. A failed exchange reloads `seen` with the
    // current peak, and the loop ends once that is at least `now` or the exchange succeeds.
    for (std::size_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    return block;
}
void operator delete(void* block) noexcept {
    if (block == nullptr) return;
    // The size has to be read before the block is freed; afterwards the pointer may no longer be
    // queried.
    allocated -= malloc_usable_size(block);
    std::free(block);
}
// The sized form must be replaced along with the plain one, so that both kinds of delete lower the
// count.
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

/// The most memory held at once while `work` runs, beyond what was held before it.
template <class Work>
std::size_t peak_bytes_of(Work work) {
    // Setting the peak to the current total makes the result relative: with 10 MB held before and
    // a high point of 13 MB, it is 3 MB. The peak only rises from there, so the subtraction cannot
    // wrap, and memory freed before `work` returns still counts.
    const std::size_t before = allocated;
    peak = before;
    work();
    return peak - before;
}

// One member for each shape of value the tests need: required text, optional text, a plain and an
// optional boolean, and arbitrary JSON.
struct Sample {
    std::string name;
    std::optional<std::string> note;
    bool flag = false;
    std::optional<bool> choice;
    nlohmann::json extra;
};

// The order of this list is also the order of the elements in the array form, so the index [2] in
// an error means `flag`. Reordering it changes which bodies are accepted.
const http::RecordSchema<Sample> kSample{
    "Sample",
    {http::field("name", &Sample::name), http::field("note", &Sample::note),
     http::field("flag", &Sample::flag), http::field("choice", &Sample::choice),
     http::field("extra", &Sample::extra)},
};

// For a depth of 3 this gives "[[[]]]".
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

using Kind = http::RecordError::Kind;

struct RejectedBody {
    std::string name;
    std::string body;
    Kind kind;
    std::string text;

    // GoogleTest finds this function by argument-dependent lookup and prints the body when a case
    // fails.
    friend void PrintTo(const RejectedBody& param, std::ostream* out) { *out << param.body; }
};

class RejectedBodies : public testing::TestWithParam<RejectedBody> {};

TEST_P(RejectedBodies, NameTheFaultAndItsPlace) {
    const auto& param = GetParam();
    auto read = kSample.read_json(param.body);
    // Stops the test here if the body was accepted, since there is then no error to look at.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, param.kind);
    EXPECT_EQ(read.error().text, param.text);
}

// Syntax marks text that breaks the JSON grammar or its limits, Data marks well-formed values that
// do not fit the record. Columns count from 1 and show how far reading got: a missing key is
// noticed at the closing brace, column 13 of {"flag":true}, and a repeated one at the end of its
// second name, column 18. The last argument turns each `name` into the test's suffix, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    RecordReader, RejectedBodies,
    testing::Values(
        RejectedBody{"Empty", "", Kind::Syntax, "EOF while parsing a value at line 1 column 0"},
        RejectedBody{"OpeningBraceOnly", "{", Kind::Syntax,
                     "EOF while parsing an object at line 1 column 1"},
        RejectedBody{"CutShortInString", "{\"name\":\"ab", Kind::Syntax,
                     "EOF while parsing a string at line 1 column 11"},
        RejectedBody{"NotJson", "hello", Kind::Syntax, "expected value at line 1 column 1"},
        RejectedBody{"PlaceOnLaterLine", "{\n  \"name\" 5}", Kind::Syntax,
                     "expected `:` at line 2 column 10"},
        RejectedBody{"TrailingComma", R"({"name":"a","flag":true,})", Kind::Syntax,
                     "trailing comma at line 1 column 25"},
        RejectedBody{"RawControlCharacter", "{\"name\":\"a\tb\",\"flag\":true}", Kind::Syntax,
                     "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                     "column 11"},
        RejectedBody{"IllFormedUtf8", "{\"name\":\"\xC3(\",\"flag\":true}", Kind::Syntax,
                     "invalid unicode code point at line 1 column 10"},
        RejectedBody{"LoneSurrogate", R"({"name":"\udc00","flag":true})", Kind::Syntax,
                     "lone leading surrogate in hex escape at line 1 column 15"},
        RejectedBody{"NestedDeeperThan128",
                     R"({"name":"a","flag":true,"extra":)" + nested_arrays(128) + "}", Kind::Syntax,
                     "recursion limit exceeded at line 1 column 160"},
        RejectedBody{"ArrayWithAnElementTooMany", R"(["a",null,true,null,{},7])", Kind::Syntax,
                     "trailing characters at line 1 column 24"},
        RejectedBody{
            "ArrayWithTooFewElements", R"(["a",null])", Kind::Data,
            "invalid length 2, expected struct Sample with 5 elements at line 1 column 10"},
        RejectedBody{"MissingKey", R"({"flag":true})", Kind::Data,
                     "missing field `name` at line 1 column 13"},
        RejectedBody{"KeyGivenTwice", R"({"name":"a","name":"b","flag":true})", Kind::Data,
                     "duplicate field `name` at line 1 column 18"},
        RejectedBody{"WrongType", R"({"name":5,"flag":true})", Kind::Data,
                     "name: invalid type: integer `5`, expected a string at line 1 column 9"},
        RejectedBody{"NullForRequiredText", R"({"name":null,"flag":true})", Kind::Data,
                     "name: invalid type: null, expected a string at line 1 column 12"},
        RejectedBody{"WrongTypeForOptional", R"({"name":"a","note":[],"flag":true})", Kind::Data,
                     "note: invalid type: sequence, expected a string at line 1 column 21"},
        RejectedBody{"WrongTypeInArrayForm", R"(["a",null,"yes",null,{}])", Kind::Data,
                     "[2]: invalid type: string \"yes\", expected a boolean at line 1 column 15"},
        RejectedBody{"NotAnObjectOrArray", R"("text")", Kind::Data,
                     "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
        RejectedBody{
            "NumberForRecord", "1.5", Kind::Data,
            "invalid type: floating point `1.5`, expected struct Sample at line 1 column 3"}),
    [](const auto& info) { return info.param.name; });

// A string in an answer's error text is written as JSON, so the text stays one line.
TEST(RecordReader, StringsInErrorsAreWrittenAsJson) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"name":"a","flag":"q\"b\\s\n\u0001\u00e9"})",
         "flag: invalid type: string \"q\\\"b\\\\s\\n\\u0001\xC3\xA9\", expected a boolean at line "
         "1 "
         "column 42"},
        {R"("x\"y\n")",
         "invalid type: string \"x\\\"y\\n\", expected struct Sample at line 1 column 8"},
    };
    for (const auto& [body, text] : cases) {
        auto read = kSample.read_json(body);
        ASSERT_FALSE(read) << body;
        EXPECT_EQ(read.error().text, text) << body;
    }
}

TEST(RecordReader, ReadsTheObjectFormIgnoringUnknownKeysAndWhatFollowsTheValue) {
    auto read = kSample.read_json(
        R"({"zzz":[1,{"q":2}],"name":"\u00e9\ud83d\ude00\n","flag":false,"choice":true,)"
        R"("extra":{"b":[1,-2,2.5],"a":null}} and then some words)");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->name, "\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_EQ(read->note, std::nullopt);
    EXPECT_FALSE(read->flag);
    EXPECT_EQ(read->choice, true);
    // nlohmann::json keeps object keys sorted, so "a" is written before "b" although the body has
    // them the other way round.
    EXPECT_EQ(read->extra.dump(), R"({"a":null,"b":[1,-2,2.5]})");
}

// For an optional, an explicit null (`note`) and a missing key (`choice`) give the same result.
// Compare read_json_line, which refuses the null.
TEST(RecordReader, MissingOptionalsAreNoneAndMissingAnyValueIsNull) {
    auto read = kSample.read_json(R"({"flag":true,"name":"","note":null})");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->name, "");
    EXPECT_EQ(read->note, std::nullopt);
    EXPECT_EQ(read->choice, std::nullopt);
    EXPECT_TRUE(read->extra.is_null());
}

TEST(RecordReader, ReadsTheArrayFormInKeyOrder) {
    auto read = kSample.read_json(R"( ["n","x",true,null,"e"])");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->name, "n");
    EXPECT_EQ(read->note, "x");
    EXPECT_TRUE(read->flag);
    EXPECT_EQ(read->extra, "e");
}

TEST(RecordReader, AllowsNestingUpTo128) {
    // The enclosing object is the first level, so 127 arrays reach exactly 128. One more array is
    // refused in the table of rejected bodies.
    auto read = kSample.read_json(R"({"name":"a","flag":true,"extra":)" + nested_arrays(127) + "}");
    ASSERT_TRUE(read) << read.error().text;
}

struct Chat {
    std::string text;
    std::optional<std::string> model;
    nlohmann::json context;
};

const http::RecordSchema<Chat> kChat{
    "Chat",
    {http::field("text", &Chat::text), http::field("model", &Chat::model),
     http::field("context", &Chat::context, http::ArrayForm::MayBeLeftOut)},
};

// Being optional is not enough to be left out of the array form: `model` may be null but must have
// its place, and only `context` is marked as one that may be missing. The length error still names
// all 3 elements.
TEST(RecordReader, LeavesOutOnlyTheKeysThatMayEndTheArrayForm) {
    auto short_form = kChat.read_json(R"(["hi",null])");
    ASSERT_TRUE(short_form) << short_form.error().text;
    EXPECT_TRUE(short_form->context.is_null());
    auto full_form = kChat.read_json(R"(["hi","m",{"a":1}])");
    ASSERT_TRUE(full_form) << full_form.error().text;
    EXPECT_EQ(full_form->context.dump(), R"({"a":1})");
    auto too_short = kChat.read_json(R"(["hi"])");
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().text,
              "invalid length 1, expected struct Chat with 3 elements at line 1 column 6");
}

struct Query {
    std::string login;
    std::optional<std::string> session;
    std::optional<bool> refresh;
};

// Keys need not equal member names, and errors use the key, as in "duplicate field `sessionId`".
const http::RecordSchema<Query> kQuery{
    "Query",
    {http::field("loginId", &Query::login), http::field("sessionId", &Query::session),
     http::field("refresh", &Query::refresh)},
};

// A body that builds a tree of values costs memory of the order of its own size: values under
// keys the record does not name are skipped, and a value of the wrong shape is refused unbuilt.
TEST(RecordReader, ReadingCostsMemoryOfTheOrderOfTheBody) {
    // Grows by two bytes a step to 2097150 and then gets its bracket, so the array holds 1048575
    // zeros. Such tiny elements are the hard case, as each built value takes far more room than
    // its two bytes of text.
    std::string zeros = "[0";
    while (zeros.size() < 2 * 1024 * 1024 - 2) zeros += ",0";
    zeros += "]";
    // In turn: a record in array form whose first element is already wrong, a large value under an
    // unknown key, a large value where text is expected, and one in `extra`, which accepts any
    // JSON and so has to be built.
    const std::vector<std::string> bodies = {
        zeros,
        R"({"other":)" + zeros + R"(,"name":"n"})",
        R"({"name":)" + zeros + "}",
        R"(["n",null,false,null,)" + zeros + "]",
    };
    for (const auto& body : bodies) {
        const std::size_t bytes = peak_bytes_of([&] { (void)kSample.read_json(body); });
        EXPECT_LT(bytes, 20 * body.size()) << body.substr(0, 20);
    }
    // Unknown keys are skipped without building anything at all.
    const std::size_t skipped = peak_bytes_of([&] { (void)kSample.read_json(bodies[1]); });
    // The limit is about a thirtieth of the body, so even one copy of the skipped text would break
    // it.
    EXPECT_LT(skipped, 64u * 1024);
}

struct Sizes {
    double seconds = 0;
    std::uint64_t bytes = 0;
};

const http::RecordSchema<Sizes> kSizes{
    "Sizes",
    {http::field("seconds", &Sizes::seconds), http::field("bytes", &Sizes::bytes)},
};

TEST(RecordReader, ReadsNumberKeys) {
    // The first row holds the largest 64-bit unsigned value, which would be rounded on a detour
    // through double. A number too large for a double becomes infinity with its sign, one too
    // small becomes 0, and an integer is accepted for a double.
    const std::tuple<std::string, double, std::uint64_t> read[] = {
        {R"({"bytes":18446744073709551615,"seconds":2.5})", 2.5, 18446744073709551615u},
        {R"([7,0])", 7, 0},
        {R"({"seconds":-1e400,"bytes":1})", -std::numeric_limits<double>::infinity(), 1},
        {R"({"seconds":0.)" + std::string(400, '0') + R"(1,"bytes":1})", 0, 1},
    };
    for (const auto& [body, seconds, bytes] : read) {
        auto sizes = kSizes.read_json(body);
        ASSERT_TRUE(sizes) << body << ": " << sizes.error().text;
        EXPECT_EQ(sizes->seconds, seconds) << body;
        EXPECT_EQ(sizes->bytes, bytes) << body;
    }
    const std::pair<std::string, std::string> refused[] = {
        {R"({"seconds":"1","bytes":1})",
         "seconds: invalid type: string \"1\", expected f64 at line 1 column 14"},
        {R"({"seconds":1,"bytes":-1})",
         "bytes: invalid value: integer `-1`, expected u64 at line 1 column 23"},
        {R"([1,1.5])", "[1]: invalid type: floating point `1.5`, expected u64 at line 1 column 6"},
        {R"({"bytes":1})", "missing field `seconds` at line 1 column 11"},
    };
    for (const auto& [body, text] : refused) {
        auto sizes = kSizes.read_json(body);
        ASSERT_FALSE(sizes) << body;
        EXPECT_EQ(sizes.error().text, text) << body;
    }
    // Query values stay text and are not parsed as numbers, so a schema with number keys refuses
    // them. Query errors carry no line or column.
    auto from_query = kSizes.read_query("seconds=1&bytes=2");
    ASSERT_FALSE(from_query);
    EXPECT_EQ(from_query.error().text, "invalid type: string \"1\", expected f64");
}

// A line of the capture protocol is one object and nothing after it but white space, and a value
// its writer had it leave out is missing, never null.
TEST(RecordReader, ReadsAProtocolLine) {
    auto read = kSample.read_json_line("{\"flag\":true,\"name\":\"n\",\"note\":\"x\"} \t\r\n");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->name, "n");
    EXPECT_EQ(read->note, "x");
    EXPECT_EQ(read->choice, std::nullopt);
    // Unlike read_json, this reader refuses null for an optional, the array form, and a second
    // value after the first. It also puts strings into errors unescaped: the last row's \n appears
    // as a real line break. The escaped quote in that row's `name` must not end the string early.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"name":"n","flag":true,"note":null})",
         "note: invalid type: null, expected a string at line 1 column 35"},
        {R"({"name":"n","flag":true} {})", "trailing characters at line 1 column 26"},
        {R"(["n",null,true,null,{}])",
         "invalid type: sequence, expected struct Sample at line 1 column 23"},
        {R"({"name":"n\"","flag":"\n"})",
         "flag: invalid type: string \"\n\", expected a boolean at line 1 column 25"},
    };
    for (const auto& [line, text] : refused) {
        auto sample = kSample.read_json_line(line);
        ASSERT_FALSE(sample) << line;
        EXPECT_EQ(sample.error().text, text) << line;
    }
    // With KeyInErrors::Unnamed the "name: " prefix is dropped, while the position stays.
    const http::RecordSchema<Sample> unnamed{
        "Sample", {http::field("name", &Sample::name)}, http::KeyInErrors::Unnamed};
    auto without_key = unnamed.read_json_line(R"({"name":1})");
    ASSERT_FALSE(without_key);
    EXPECT_EQ(without_key.error().text,
              "invalid type: integer `1`, expected a string at line 1 column 9");
}

TEST(RecordReader, ReadsAQueryAsFormData) {
    // The unknown key x may repeat, the empty piece between && is skipped, and so is a key that is
    // not UTF-8. Both + and %20 become spaces, the incomplete %2 stays as written, and
    // `sessionId=` gives an empty text, not an absent one.
    auto read = kQuery.read_query("x=1&x=2&&loginId=a+b%20c%2&sessionId=&refresh=false&%FF=1");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->login, "a b c%2");
    EXPECT_EQ(read->session, "");
    EXPECT_EQ(read->refresh, false);

    // A key without "=" counts as present with an empty value, which satisfies the required
    // `loginId`.
    auto without_optionals = kQuery.read_query("loginId");
    ASSERT_TRUE(without_optionals);
    EXPECT_EQ(without_optionals->login, "");
    EXPECT_EQ(without_optionals->session, std::nullopt);
}

TEST(RecordReader, RejectsQueriesThatDoNotFit) {
    // Only keys the record names may not repeat. A boolean must be spelled exactly `true` or
    // `false`, and that error does not say which key was at fault.
    const std::pair<std::string, std::string> cases[] = {
        {"loginId=a&sessionId=1&sessionId=2", "duplicate field `sessionId`"},
        {"sessionId=1", "missing field `loginId`"},
        {"loginId=a&refresh=yes", "provided string was not `true` or `false`"},
    };
    for (const auto& [query, text] : cases) {
        auto read = kQuery.read_query(query);
        ASSERT_FALSE(read) << query;
        EXPECT_EQ(read.error().text, text) << query;
    }
}

}  // namespace
