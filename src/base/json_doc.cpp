#include "base/json_doc.h"

#include <charconv>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace qv {

namespace {

// Builds the tree from nlohmann's SAX events; nlohmann's own DOM would fold
// duplicate members and forget how a number was written.
class TreeBuilder {
  public:
    using json = nlohmann::json;

    explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return add(JsonValue{}); }
    bool boolean(bool value) {
        JsonValue v;
        v.kind = JsonValue::Kind::Bool;
        v.boolean = value;
        return add(std::move(v));
    }
    bool number_integer(json::number_integer_t value) {
        JsonValue v;
        v.kind = JsonValue::Kind::Signed;
        v.signed_value = value;
        return add(std::move(v));
    }
    bool number_unsigned(json::number_unsigned_t value) {
        JsonValue v;
        v.kind = JsonValue::Kind::Unsigned;
        v.unsigned_value = value;
        return add(std::move(v));
    }
    bool number_float(json::number_float_t value, const std::string&) {
        JsonValue v;
        v.kind = JsonValue::Kind::Float;
        v.float_value = value;
        return add(std::move(v));
    }
    bool string(std::string& value) {
        JsonValue v;
        v.kind = JsonValue::Kind::String;
        v.text = std::move(value);
        return add(std::move(v));
    }
    bool binary(json::binary_t&) { return false; }  // never produced by the JSON format
    bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
    bool key(std::string& name) {
        open_.back()->members.emplace_back(std::move(name), JsonValue{});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = readable_parse_error(e.what());
        return false;
    }

    JsonValue take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

  private:
    // Drops nlohmann's "[json.exception...] " prefix and the "last read" token:
    // the token can be a piece of a secret, and these texts go to the log.
    static std::string readable_parse_error(std::string text) {
        if (auto end = text.find("] ");
            !text.empty() && text[0] == '[' && end != std::string::npos) {
            text.erase(0, end + 2);
        }
        constexpr std::string_view last_read = "; last read: '";
        if (auto at = text.find(last_read); at != std::string::npos) {
            constexpr std::string_view expected = "'; expected ";
            auto tail = text.rfind(expected);
            std::string rest = tail != std::string::npos && tail > at ? text.substr(tail + 1) : "";
            text.erase(at);
            text += rest;
        }
        return text;
    }

    // The slot for the next value: the root, the next array element, or the
    // value of the member whose key was just read. Parents do not grow while
    // a child is open, so the pointers on open_ stay valid.
    JsonValue* slot() {
        if (open_.empty()) {
            return &root_;
        }
        JsonValue* parent = open_.back();
        if (parent->kind == JsonValue::Kind::Array) {
            return &parent->items.emplace_back();
        }
        return &parent->members.back().second;
    }

    bool add(JsonValue value) {
        *slot() = std::move(value);
        return true;
    }

    bool open(JsonValue::Kind kind) {
        if (open_.size() + 1 > max_depth_) {
            error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
            return false;
        }
        JsonValue* value = slot();
        value->kind = kind;
        open_.push_back(value);
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    JsonValue root_;
    std::vector<JsonValue*> open_;
    std::string error_;
};

std::string format_float(double value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".en") == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace

std::string JsonValue::describe() const {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Signed:
            // "-0" is kept apart from 0: the sign alone makes it no unsigned integer.
            return "integer `" + (signed_value == 0 ? "-0" : std::to_string(signed_value)) + "`";
        case Kind::Unsigned:
            return "integer `" + std::to_string(unsigned_value) + "`";
        case Kind::Float:
            return "floating point `" + format_float(float_value) + "`";
        case Kind::String: {
            // Long texts are cut: descriptions end up in log lines.
            return "string " + nlohmann::json(truncate_chars(text, 64))
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

nlohmann::json JsonValue::to_json() const {
    switch (kind) {
        case Kind::Null:
            return nullptr;
        case Kind::Bool:
            return boolean;
        case Kind::Signed:
            return signed_value;
        case Kind::Unsigned:
            return unsigned_value;
        case Kind::Float:
            return float_value;
        case Kind::String:
            return text;
        case Kind::Array: {
            nlohmann::json array = nlohmann::json::array();
            for (const JsonValue& item : items) {
                array.push_back(item.to_json());
            }
            return array;
        }
        case Kind::Object: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [name, value] : members) {
                object[name] = value.to_json();
            }
            return object;
        }
    }
    return nullptr;
}

nlohmann::ordered_json JsonValue::to_ordered_json() const {
    switch (kind) {
        case Kind::Array: {
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (const JsonValue& item : items) {
                array.push_back(item.to_ordered_json());
            }
            return array;
        }
        case Kind::Object: {
            // Appended here: the ordered form's own member lookup is a linear
            // search, which an answer of many members would make quadratic.
            nlohmann::ordered_json object = nlohmann::ordered_json::object();
            auto& ordered = object.get_ref<nlohmann::ordered_json::object_t&>();
            std::unordered_map<std::string_view, std::size_t> seen;
            for (const auto& [name, value] : members) {
                if (const auto found = seen.find(name); found != seen.end()) {
                    std::next(ordered.begin(), static_cast<std::ptrdiff_t>(found->second))->second =
                        value.to_ordered_json();
                } else {
                    seen.emplace(name, ordered.size());
                    ordered.emplace_back(name, value.to_ordered_json());
                }
            }
            return object;
        }
        default:
            return to_json();  // a scalar is the same in both forms
    }
}

Result<JsonValue> parse_json_strict(std::string_view text, std::size_t max_depth) {
    // nlohmann skips a leading byte-order mark without a word; here it is an error.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail("byte-order mark at the start of the document");
    }
    TreeBuilder builder(max_depth);
    if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true)) {
        return fail(builder.error().empty() ? "malformed JSON" : builder.error());
    }
    return builder.take_root();
}

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv
