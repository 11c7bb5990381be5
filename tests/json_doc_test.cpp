#include "base/json_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

using Kind = JsonValue::Kind;

std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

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
        EXPECT_EQ(parsed.ok(), c.accepted)
            << '"' << c.text.substr(0, 40) << "\": " << (parsed ? "" : parsed.error());
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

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
    EXPECT_EQ(parsed->text, std::string("a\"\\/\b\f\n\r\t\0\xC3\xA9\xF0\x9F\x98\x80", 16));
}

TEST(JsonDoc, SyntaxErrorsDoNotQuoteTheBrokenToken) {
    // Error texts reach the log; a broken answer must not leak a token into it.
    auto parsed = parse_json_strict(R"({"access_token": "secret-value)");
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), testing::HasSubstr("line 1"));
    EXPECT_THAT(parsed.error(), testing::Not(testing::HasSubstr("secret")));
    EXPECT_THAT(parsed.error(), testing::Not(testing::HasSubstr("json.exception")));
}

TEST(JsonDoc, DescribesValuesForErrorTexts) {
    struct Case {
        const char* text;
        const char* description;
    };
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

}  // namespace
}  // namespace qv
