/*
 * Reads the service's JSON answers into typed records and writes a Session back out. The read_*
 * functions parse the bytes strictly, then hand the document to a per-record function, which names
 * its keys to a RecordReader and fetches the fields by index. The reader keeps the first error it
 * meets and skips the fields after it, so the record functions need no checks between fields;
 * finish() gives either the record or that error.
 */
#include "records/records.h"

#include <algorithm>
#include <limits>

#include "base/env.h"

namespace qv {

namespace {

Error invalid_value(const JsonValue& value, std::string_view expected) {
    return fail("invalid value: " + value.describe() + ", expected " + std::string(expected));
}

// The range check runs at 64 bits, before the cast, so nothing wraps: 300 read as u8 is refused
// instead of becoming 44. A number of unsuitable range or sign is an "invalid value", while
// another kind, such as a string or a float, is an "invalid type".
template <typename T>
Result<T> unsigned_from_json(const JsonValue& value, std::string_view expected) {
    switch (value.kind) {
        case JsonValue::Kind::Unsigned:
            if (value.unsigned_value > std::numeric_limits<T>::max()) {
                return invalid_value(value, expected);
            }
            return static_cast<T>(value.unsigned_value);
        case JsonValue::Kind::Signed:
            return invalid_value(value, expected);
        default:
            return invalid_type(value, expected);
    }
}

// Every field may be missing or null, so an empty object is a valid Version. The array form still
// needs all five elements, because no smaller minimum is given.
Result<Version> version_from_json(const JsonValue& value) {
    RecordReader r(value, "struct Version", {"format", "part", "parts", "trim_of", "edit_of"});
    Version v;
    r.optional(0, v.format, text_from_json);
    r.optional(1, v.part, u32_from_json);
    r.optional(2, v.parts, u32_from_json);
    r.optional(3, v.trim_of, text_from_json);
    r.optional(4, v.edit_of, text_from_json);
    return r.finish(std::move(v));
}

// The numbers are positions in the key list, so 6 is "duration_s"; inserting a key shifts every
// index after it and also the array form. pct and shared keep 0 and false when missing, but an
// explicit null for either is a type error, unlike for the optional fields. A bad nested version
// fails the whole lesson.
Result<Lesson> lesson_from_json(const JsonValue& value) {
    RecordReader r(value, "struct Lesson",
                   {"id", "title", "status", "pct", "note", "created_at", "duration_s", "poster",
                    "poster_id", "shared", "share_url", "recording_id", "version"});
    Lesson l;
    r.required(0, l.id, text_from_json);
    r.required(1, l.title, text_from_json);
    r.required(2, l.status, text_from_json);
    r.defaulted(3, l.pct, f64_from_json);
    r.optional(4, l.note, text_from_json);
    r.optional(5, l.created_at, text_from_json);
    r.optional(6, l.duration_s, f64_from_json);
    r.optional(7, l.poster, text_from_json);
    r.optional(8, l.poster_id, text_from_json);
    r.defaulted(9, l.shared, bool_from_json);
    r.optional(10, l.share_url, text_from_json);
    r.optional(11, l.recording_id, text_from_json);
    r.optional(12, l.version, version_from_json);
    return r.finish(std::move(l));
}

Result<Account> account_from_json(const JsonValue& value) {
    RecordReader r(value, "struct Account", {"email", "name", "avatar_url", "plan"});
    Account a;
    r.optional(0, a.email, text_from_json);
    r.optional(1, a.name, text_from_json);
    r.optional(2, a.avatar_url, text_from_json);
    r.optional(3, a.plan, text_from_json);
    return r.finish(std::move(a));
}

}  // namespace

Error invalid_type(const JsonValue& value, std::string_view expected) {
    return fail("invalid type: " + value.describe() + ", expected " + std::string(expected));
}

std::string api_base() {
    std::string base = env_text("QUORVELLA_API").value_or("https://" + std::string(SERVICE_HOST));
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

Result<std::string> text_from_json(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::String) {
        return invalid_type(value, "a string");
    }
    return value.text;
}

Result<bool> bool_from_json(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::Bool) {
        return invalid_type(value, "a boolean");
    }
    return value.boolean;
}

Result<std::uint64_t> u64_from_json(const JsonValue& value) {
    return unsigned_from_json<std::uint64_t>(value, "u64");
}

Result<std::uint32_t> u32_from_json(const JsonValue& value) {
    return unsigned_from_json<std::uint32_t>(value, "u32");
}

Result<std::uint8_t> u8_from_json(const JsonValue& value) {
    return unsigned_from_json<std::uint8_t>(value, "u8");
}

// Whole numbers are accepted too, so a pct of 50 reads like 50.0. Above 2^53 a double cannot hold
// every integer: 9007199254740993 becomes 9007199254740992.
Result<double> f64_from_json(const JsonValue& value) {
    switch (value.kind) {
        case JsonValue::Kind::Float:
            return value.float_value;
        case JsonValue::Kind::Signed:
            return static_cast<double>(value.signed_value);
        case JsonValue::Kind::Unsigned:
            return static_cast<double>(value.unsigned_value);
        default:
            return invalid_type(value, "f64");
    }
}

// Only pointers to the values are stored, so the JSON value must outlive the reader. Each slot of
// fields_ matches the key at the same index, whichever form the record came in. Errors go into
// error_, where an empty text means none so far.
RecordReader::RecordReader(const JsonValue& value, std::string_view record,
                           std::initializer_list<std::string_view> keys, std::size_t min_elements)
    : keys_(keys), fields_(keys.size(), nullptr) {
    if (value.kind == JsonValue::Kind::Object) {
        for (const auto& [name, member] : value.members) {
            const auto key = std::find(keys_.begin(), keys_.end(), name);
            // Unknown names are passed over before the duplicate test, so an unknown key given
            // twice is no error.
            if (key == keys_.end()) {
                continue;
            }
            const JsonValue*& field = fields_[key - keys_.begin()];
            if (field) {
                error_ = "duplicate field `" + name + "`";
                return;
            }
            field = &member;
        }
    } else if (value.kind == JsonValue::Kind::Array) {
        const std::size_t n = value.items.size();
        // With four keys and a minimum of two, arrays of two to four elements pass, and the
        // message for others says "2 to 4 elements". Slots beyond a shorter array stay null and
        // count as missing fields.
        if (n < min_elements || n > keys_.size()) {
            std::string count = std::to_string(keys_.size());
            if (min_elements < keys_.size()) {
                count = std::to_string(min_elements) + " to " + count;
            }
            error_ = "invalid length " + std::to_string(n) + ", expected " + std::string(record) +
                     " with " + count + " elements";
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            fields_[i] = &value.items[i];
        }
    } else {
        error_ = invalid_type(value, record).text;
    }
}

// Null means either a missing field or an earlier error. Callers need not tell them apart: they
// leave the output alone, and finish() reports the error. Returning early also keeps a later
// missing field from replacing the first message.
const JsonValue* RecordReader::present(std::size_t field, bool required) {
    if (!error_.empty()) {
        return nullptr;
    }
    if (!fields_[field] && required) {
        error_ = "missing field `" + std::string(keys_[field]) + "`";
    }
    return fields_[field];
}

Result<Session> session_from_json(const JsonValue& value) {
    RecordReader r(
        value, "struct Session",
        {"access_token", "refresh_token", "expires_at", "supabase_url", "anon_key", "email"});
    Session s;
    r.required(0, s.access_token, text_from_json);
    r.required(1, s.refresh_token, text_from_json);
    r.required(2, s.expires_at, u64_from_json);
    r.required(3, s.supabase_url, text_from_json);
    r.required(4, s.anon_key, text_from_json);
    r.optional(5, s.email, text_from_json);
    return r.finish(std::move(s));
}

// Uses the same key names as session_from_json, so what is written here can be read back. A
// missing email is written as null, which the reader takes as absent.
nlohmann::ordered_json session_to_json(const Session& session) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["access_token"] = session.access_token;
    json["refresh_token"] = session.refresh_token;
    json["expires_at"] = session.expires_at;
    json["supabase_url"] = session.supabase_url;
    json["anon_key"] = session.anon_key;
    json["email"] = session.email ? nlohmann::ordered_json(*session.email) : nullptr;
    return json;
}

// The strings are copied into the Session, so it does not depend on the parsed document, which
// ends with this call.
Result<Session> read_session(std::string_view bytes) {
    auto document = parse_json_strict(bytes);
    if (!document) {
        return fail(document.error());
    }
    return session_from_json(*document);
}

Result<Account> read_account(std::string_view bytes) {
    auto document = parse_json_strict(bytes);
    if (!document) {
        return fail(document.error());
    }
    return account_from_json(*document);
}

// All or nothing: the first lesson that cannot be read fails the whole list. An empty array gives
// an empty list.
Result<std::vector<Lesson>> read_lessons(std::string_view bytes) {
    auto document = parse_json_strict(bytes);
    if (!document) {
        return fail(document.error());
    }
    return list_from_json<Lesson>(*document, lesson_from_json);
}

}  // namespace qv
