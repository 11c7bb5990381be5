/*
 * Checks the strict JSON parser: which texts it accepts, what the parsed values keep of their
 * written form, and what its error texts say. Most tests run a table of short texts through
 * parse_json_strict and look at the value or the error. The last two pass a sink as well, which is
 * asked about containers during parsing and can take their entries one at a time instead of having
 * them stored in the result. The strict rules, the depth limit among them, must hold in the same
 * way with a sink.
 */
#include "base/json_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

using Kind = JsonValue::Kind;

// Three levels give "[[[]]]". The innermost array is empty, so the number of levels is exactly the
// nesting depth that the limit is tested with.
std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// The kind follows from the spelling: whole numbers without a sign are Unsigned, those with a
// minus are Signed, even "-0", and a fraction, an exponent or a value beyond 64 bits makes a
// Float. So "1e3" is a Float although its value is whole.
TEST(JsonDoc, NumbersKeepHowTheyWereWritten) {
    struct Case {
        const char* text;
        Kind kind;
    };
    const Case cases[] = {
        {"0", Kind::Unsigned},
        {"18446744073709551615", Kind::Unsigned},
        {"-0", Kind::Signed},
        {"-5", Kind::Signed},
        {"18446744073709551616", Kind::Float},  // too large for 64 bits
        {"1.5", Kind::Float},
        {"1e3", Kind::Float},
        {"-0.0", Kind::Float},
    };
    for (const Case& c : cases) {
        auto parsed = parse_json_strict(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->kind, c.kind) << c.text;
    }
    EXPECT_EQ(parse_json_strict("18446744073709551615")->unsigned_value, UINT64_MAX);
    EXPECT_EQ(parse_json_strict("-5")->signed_value, -5);
}

TEST(JsonDoc, AcceptsOnlyStrictDocuments) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The last rows fix the depth limit at 127 containers. An object counts as one level like an
    // array: with 126 arrays inside it makes 127 and passes, with 127 it makes 128 and fails. The
    // text holding a NUL is built with its length of 5, since it would otherwise end at the NUL.
    const Case cases[] = {
        {" \t\r\n{} \t\r\n", true},
        {"\xEF\xBB\xBF{}", false},  // byte-order mark
        {"\f{}", false},            // form feed is no JSON whitespace
        {"{}\v", false},
        {"", false},
        {" ", false},
        {"{} x", false},
        {"{}{}", false},
        {"[1,]", false},
        {"01", false},
        {"1e400", false},
        {R"("\ud83d\ude00")", true},
        {R"("\ud800")", false},        // high surrogate alone
        {R"("\ud800\u0041")", false},  // high surrogate not followed by a low one
        {R"("\udc00")", false},        // low surrogate alone
        {"\"\xFF\"", false},
        {"\"\xC0\xAF\"", false},          // overlong "/"
        {"\"\xED\xA0\x80\"", false},      // surrogate encoded in UTF-8
        {"\"\xF4\x90\x80\x80\"", false},  // above U+10FFFF
        {"\"a\x01\"", false},             // raw control character
        {std::string("\"a\0b\"", 5), false},
        {nested_arrays(127), true},
        {nested_arrays(128), false},
        {"{\"a\":" + nested_arrays(126) + "}", true},
        {"{\"a\":" + nested_arrays(127) + "}", false},
    };
    for (const Case& c : cases) {
        auto parsed = parse_json_strict(c.text);
        // The text is cut to 40 characters for the message, as the nested cases run to 256.
        EXPECT_EQ(parsed.ok(), c.accepted)
            << '"' << c.text.substr(0, 40) << "\": " << (parsed ? "" : parsed.error());
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

// The parsed value keeps both "b" members in their places, so a caller can still notice the
// duplicate. Only the conversion to plain JSON merges them, and there the array replaces the 1.
TEST(JsonDoc, KeepsDuplicateMembersInOrderAndTheLaterOneWinsInPlainJson) {
    auto parsed = parse_json_strict(R"({"b":1,"a":"x","b":[true,null]})");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->members.size(), 3u);
    EXPECT_EQ(parsed->members[0].first, "b");
    EXPECT_EQ(parsed->members[1].first, "a");
    EXPECT_EQ(parsed->members[2].first, "b");
    EXPECT_EQ(parsed->members[2].second.items.size(), 2u);
    EXPECT_EQ(parsed->to_json(), nlohmann::json::parse(R"({"a":"x","b":[true,null]})"));
}

TEST(JsonDoc, DecodesEscapes) {
    auto parsed = parse_json_strict(R"("a\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00")");
    ASSERT_TRUE(parsed) << parsed.error();
    // The length of 16 is needed because the text contains a NUL: ten single bytes up to and
    // including it, two for U+00E9 and four for the surrogate pair, which joins into the one
    // character U+1F600.
    EXPECT_EQ(parsed->text, std::string("a\"\\/\b\f\n\r\t\0\xC3\xA9\xF0\x9F\x98\x80", 16));
}

TEST(JsonDoc, SyntaxErrorsDoNotQuoteTheBrokenToken) {
    // Error texts reach the log; a broken answer must not leak a token into it.
    auto parsed = parse_json_strict(R"({"access_token": "secret-value)");
    ASSERT_FALSE(parsed);
    // The position stays in the text so that the error can still be traced, while neither the
    // input nor the JSON library's own exception prefix may appear.
    EXPECT_THAT(parsed.error(), testing::HasSubstr("line 1"));
    EXPECT_THAT(parsed.error(), testing::Not(testing::HasSubstr("secret")));
    EXPECT_THAT(parsed.error(), testing::Not(testing::HasSubstr("json.exception")));
}

TEST(JsonDoc, DescribesValuesForErrorTexts) {
    struct Case {
        const char* text;
        const char* description;
    };
    // Scalars are shown with their value and containers only by their kind. Numbers are written
    // anew, so "1e3" reads 1000.0, and strings are quoted and escaped again.
    const Case cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"-1", "integer `-1`"},
        {"-0", "integer `-0`"},
        {"7", "integer `7`"},
        {"1.5", "floating point `1.5`"},
        {"1e3", "floating point `1000.0`"},
        {R"("a\"b")", R"(string "a\"b")"},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_json_strict(c.text)->describe(), c.description) << c.text;
    }
}

// Hands over the entries of "big" (or of the root array's element 1) and
// drops "skipped"; records what it saw.
class RecordingSink final : public JsonSlotSink {
  public:
    // Each slot the parser asked about, in order, with "{}" or "[]" for its kind.
    std::vector<std::string> offered;
    std::vector<std::string> taken;
    // When set, take fails on its first entry, to show that a sink can stop the parse.
    bool refuse = false;

    // The name is null for an element of an array, and then the index tells the slot. The answer
    // decides what happens to the container: its entries go to take, it is dropped, or it is
    // stored as usual.
    Use use(const std::string* name, std::size_t index, Kind kind) override {
        const std::string slot = name ? *name : std::to_string(index);
        offered.push_back(slot + (kind == Kind::Object ? "{}" : "[]"));
        if (slot == "big" || (!name && index == 1)) {
            return Use::Entries;
        }
        return slot == "skipped" ? Use::Skip : Use::Keep;
    }
    // An entry of an object comes with its name and is recorded as "x=null"; an entry of an array
    // has none and is recorded as the value alone.
    Result<void> take(const std::string* name, JsonValue value) override {
        if (refuse) {
            return fail("entry refused");
        }
        taken.push_back((name ? *name + "=" : "") + value.to_json().dump());
        return {};
    }
};

TEST(JsonDoc, ASinkTakesTheEntriesOfChosenSlotsOneByOne) {
    RecordingSink sink;
    auto parsed = parse_json_strict(
        R"({"a":1,"big":{"x":[1,{"y":2}],"z":"t","x":null},"skipped":[[1],{"q":2}],)"
        R"("kept":{"k":[3]},"big":[]})",
        127, sink);
    ASSERT_TRUE(parsed) << parsed.error();
    // Only containers directly under the root are offered: "a" is a plain number and is missing,
    // and so are the arrays inside "kept" and "big". A repeated name is offered again, here with
    // another kind.
    EXPECT_EQ(sink.offered, (std::vector<std::string>{"big{}", "skipped[]", "kept{}", "big[]"}));
    // Both "x" entries arrive, as duplicates are not merged. The second "big" is empty and adds
    // nothing.
    EXPECT_EQ(sink.taken, (std::vector<std::string>{R"(x=[1,{"y":2}])", R"(z="t")", "x=null"}));
    // Every member stays, in order, so the record rules still see each one;
    // the slots not kept are left empty of their kind.
    ASSERT_EQ(parsed->members.size(), 5u);
    EXPECT_EQ(parsed->members[1].second.kind, Kind::Object);
    EXPECT_TRUE(parsed->members[1].second.members.empty());
    EXPECT_EQ(parsed->members[2].second.kind, Kind::Array);
    EXPECT_TRUE(parsed->members[2].second.items.empty());
    EXPECT_EQ(parsed->members[3].second.to_json(), nlohmann::json::parse(R"({"k":[3]})"));
    EXPECT_EQ(parsed->members[4].second.kind, Kind::Array);

    RecordingSink in_array;
    parsed = parse_json_strict(R"([{"a":1},[true,[2]],3])", 127, in_array);
    ASSERT_TRUE(parsed) << parsed.error();
    // Element 1 is handed over entry by entry, while element 0 is kept. The root still has three
    // items, so later elements keep their index.
    EXPECT_EQ(in_array.taken, (std::vector<std::string>{"true", "[2]"}));
    EXPECT_EQ(parsed->items.size(), 3u);
}

TEST(JsonDoc, ASinkKeepsTheStrictRules) {
    // The root object and 127 arrays make 128 levels, one more than the limit passed to the
    // parser.
    const std::string deep = "{\"skipped\":" + nested_arrays(127) + "}";
    // The root, "big" and 126 arrays make 128 levels again, so an entry does not start counting
    // from zero.
    const std::string deep_entry = "{\"big\":{\"e\":" + nested_arrays(126) + "}}";
    const std::string cases[] = {
        R"({"skipped":[1,]})",      // dropped, still well-formed JSON
        R"({"big":{"a":01}})",      // taken, still well-formed JSON
        deep,                       // depth counted inside a dropped slot
        deep_entry,                 // and inside an entry
        "\xEF\xBB\xBF{\"big\":{}}"  // byte-order mark
    };
    for (const std::string& text : cases) {
        RecordingSink sink;
        EXPECT_FALSE(parse_json_strict(text, 127, sink)) << text.substr(0, 40);
    }
    RecordingSink shallow;
    // The counterpart to the first deep case: one array fewer gives 127 levels, which is just
    // allowed.
    EXPECT_TRUE(parse_json_strict("{\"skipped\":" + nested_arrays(126) + "}", 127, shallow));

    RecordingSink refusing;
    refusing.refuse = true;
    auto parsed = parse_json_strict(R"({"big":{"a":1}})", 127, refusing);
    ASSERT_FALSE(parsed);
    // The sink's own text comes back unchanged as the error of the parse.
    EXPECT_EQ(parsed.error(), "entry refused");
}

}  // namespace
}  // namespace qv
