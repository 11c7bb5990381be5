/*
 * Reads typed arguments out of the JSON object a command was called with and words the error when
 * one doesn't fit. Each reader goes through member, which tells three cases apart: arguments that
 * are no object, a key that is absent, and a value to check. The required readers turn an absent
 * key into an error through missing, while optional_text and count accept it; a value of the wrong
 * kind ends in wrong_type. No reader converts between kinds, so the text "1" is never taken as a
 * number.
 */
#include "ui/command_inputs.h"

#include "base/text.h"

namespace qv {
namespace {

constexpr std::size_t kShownValueChars = 40;

// Compact, on one line, with non-ASCII characters kept. Invalid UTF-8 is replaced, since the
// default handler would throw while an error text is being made.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
            return "null";
        case T::boolean:
            return "boolean `" + dump(value) + "`";
        case T::number_integer:
        case T::number_unsigned:
            return "integer `" + dump(value) + "`";
        case T::number_float:
            return "floating point `" + dump(value) + "`";
        case T::string:
            // The limit applies to the dumped form, so the quotes and escapes count towards it.
            return "string " + truncate_chars(dump(value), kShownValueChars);
        case T::array:
            return "a sequence";
        case T::object:
            return "a map";
        default:
            return "a byte body";
    }
}

// A null pointer means the key is absent. Otherwise the pointer leads into args_ and is good only
// as long as that is unchanged.
Result<const nlohmann::json*> CommandInputs::member(std::string_view key) const {
    // On a non-object find would return end(), so without this test an array would pass for an
    // absent key and the optional readers would accept it.
    if (!args_.is_object()) {
        return fail("invalid arguments for command " + command_ + ": expected a JSON object, got " +
                    describe_json_value(args_));
    }
    const auto found = args_.find(key);
    return found == args_.end() ? nullptr : &*found;
}

Error CommandInputs::missing(std::string_view key) const {
    return fail("invalid arguments for command " + command_ + ": missing required key `" +
                std::string(key) + "`");
}

// For key "id" holding 7 where text is wanted, the message ends: key `id`: invalid type: integer
// `7`, expected a string.
Error CommandInputs::wrong_type(std::string_view key, const nlohmann::json& value,
                                std::string_view expected) const {
    return fail("invalid arguments for command " + command_ + ": key `" + std::string(key) +
                "`: invalid type: " + describe_json_value(value) + ", expected " +
                std::string(expected));
}

// A null value is a wrong type here, not a missing key; an empty string is accepted.
Result<std::string> CommandInputs::text(std::string_view key) const {
    auto found = member(key);
    if (!found) {
        return fail(found.error());
    }
    if (*found == nullptr) {
        return missing(key);
    }
    if (!(*found)->is_string()) {
        return wrong_type(key, **found, "a string");
    }
    return (*found)->get<std::string>();
}

Result<bool> CommandInputs::flag(std::string_view key) const {
    auto found = member(key);
    if (!found) {
        return fail(found.error());
    }
    if (*found == nullptr) {
        return missing(key);
    }
    if (!(*found)->is_boolean()) {
        return wrong_type(key, **found, "a boolean");
    }
    return (*found)->get<bool>();
}

Result<std::vector<std::string>> CommandInputs::texts(std::string_view key) const {
    auto found = member(key);
    if (!found) {
        return fail(found.error());
    }
    if (*found == nullptr) {
        return missing(key);
    }
    const nlohmann::json& value = **found;
    if (!value.is_array()) {
        return wrong_type(key, value, "a sequence of strings");
    }
    std::vector<std::string> list;
    list.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) {
            // One bad item fails the whole list, and the message describes that item: ["a", 3]
            // reports integer `3`. An empty array gives an empty list.
            return wrong_type(key, item, "a string");
        }
        list.push_back(item.get<std::string>());
    }
    return list;
}

Result<std::optional<std::string>> CommandInputs::optional_text(std::string_view key) const {
    auto found = member(key);
    if (!found) {
        return fail(found.error());
    }
    // Absent and null both mean no value, while "" is returned as a value.
    if (*found == nullptr || (*found)->is_null()) {
        return std::optional<std::string>();
    }
    if (!(*found)->is_string()) {
        return wrong_type(key, **found, "a string");
    }
    return std::optional<std::string>((*found)->get<std::string>());
}

// The fallback stands in for an absent or null value only; -1, 2.5 or "3" is an error.
Result<std::uint64_t> CommandInputs::count(std::string_view key, std::uint64_t fallback) const {
    auto found = member(key);
    if (!found) {
        return fail(found.error());
    }
    if (*found == nullptr || (*found)->is_null()) {
        return fallback;
    }
    const nlohmann::json& value = **found;
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // Parsed text stores 5 as unsigned, but JSON built from a signed int keeps it signed, so
    // non-negative signed values are taken too. The sign is tested first because the cast would
    // turn -1 into a huge count.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return wrong_type(key, value, "an unsigned integer");
}

}  // namespace qv
