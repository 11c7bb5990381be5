// A strict JSON document tree. Unlike nlohmann::json it keeps every member of
// an object in the order written, duplicates included, and remembers whether
// a number carried a sign, a fraction or an exponent, so that readers can
// apply the record rules (duplicate keys, unsigned integers) themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qv {

class JsonValue {
  public:
    enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;     // Kind::Signed: written with a "-"
    std::uint64_t unsigned_value = 0;  // Kind::Unsigned: plain digits
    double float_value = 0;            // Kind::Float: fraction, exponent or too large
    std::string text;                  // Kind::String: the decoded string
    std::vector<JsonValue> items;      // Kind::Array
    std::vector<std::pair<std::string, JsonValue>> members;  // Kind::Object

    bool is_null() const { return kind == Kind::Null; }
    bool is_number() const {
        return kind == Kind::Signed || kind == Kind::Unsigned || kind == Kind::Float;
    }

    // A short description for error texts, such as "string \"x\"" or "integer `-1`".
    std::string describe() const;

    // The same value as a plain nlohmann::json (a later duplicate member wins).
    nlohmann::json to_json() const;
    // The same value with members in the order written (a later duplicate
    // member wins, in the place of the first).
    nlohmann::ordered_json to_ordered_json() const;
};

// Parses one whole document. Only blank, tab, line feed and carriage return
// count as whitespace; a byte-order mark is refused; after the value only
// whitespace may follow. Nesting deeper than max_depth (the outermost value
// counting as 1) is refused.
Result<JsonValue> parse_json_strict(std::string_view text, std::size_t max_depth = 127);

// A JSON value written compactly; text that is not UTF-8 is replaced rather
// than refused, so writing cannot fail.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace qv
