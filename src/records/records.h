// The service's address and the records it answers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_doc.h"
#include "base/result.h"

namespace qv {

// Host name of the web service, fixed at build time.
inline constexpr std::string_view SERVICE_HOST = QUORVELLA_SERVICE_HOST;

// The service base URL without a trailing "/": QUORVELLA_API when set and
// valid UTF-8 (even when empty), else "https://" + SERVICE_HOST. Read anew at
// every call.
std::string api_base();

struct Session {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;
    std::string supabase_url;
    std::string anon_key;
    std::optional<std::string> email;

    bool operator==(const Session&) const = default;
};

struct Account {
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> plan;

    bool operator==(const Account&) const = default;
};

struct Version {
    std::optional<std::string> format;
    std::optional<std::uint32_t> part;
    std::optional<std::uint32_t> parts;
    std::optional<std::string> trim_of;
    std::optional<std::string> edit_of;

    bool operator==(const Version&) const = default;
};

struct Lesson {
    std::string id;
    std::string title;
    std::string status;
    double pct = 0;
    std::optional<std::string> note;
    std::optional<std::string> created_at;
    std::optional<double> duration_s;
    std::optional<std::string> poster;
    std::optional<std::string> poster_id;
    bool shared = false;
    std::optional<std::string> share_url;
    std::optional<std::string> recording_id;
    std::optional<Version> version;

    bool operator==(const Lesson&) const = default;
};

// Progress of one lesson-video download, in memory only.
struct DownloadState {
    std::optional<std::string> path;
    std::optional<std::string> error;
    std::optional<std::string> target;
    std::uint8_t pct = 0;

    bool operator==(const DownloadState&) const = default;
};

// Readers of whole documents. The error texts name the record expected, as in
// "missing field `email`" or "invalid length 3, expected struct Account with 4 elements".
Result<Session> read_session(std::string_view bytes);
Result<Account> read_account(std::string_view bytes);
Result<std::vector<Lesson>> read_lessons(std::string_view bytes);

// Record forms used inside other documents (state.json keeps a Session).
Result<Session> session_from_json(const JsonValue& value);
nlohmann::ordered_json session_to_json(const Session& session);

// The reading rules every record shares, for the readers here and for other
// records read the same way (state.json's, the token refresh answer).

// "invalid type: {value}, expected {expected}".
Error invalid_type(const JsonValue& value, std::string_view expected);

// Field values by type; errors read like "invalid type: null, expected a string".
Result<std::string> text_from_json(const JsonValue& value);
Result<bool> bool_from_json(const JsonValue& value);
Result<std::uint64_t> u64_from_json(const JsonValue& value);  // no sign, fraction or exponent
Result<std::uint32_t> u32_from_json(const JsonValue& value);
Result<std::uint8_t> u8_from_json(const JsonValue& value);
Result<double> f64_from_json(const JsonValue& value);  // any JSON number

// A JSON array whose elements are each read by convert.
template <typename T, typename Convert>
Result<std::vector<T>> list_from_json(const JsonValue& value, Convert convert) {
    if (value.kind != JsonValue::Kind::Array) {
        return invalid_type(value, "a sequence");
    }
    std::vector<T> list;
    list.reserve(value.items.size());
    for (const JsonValue& item : value.items) {
        Result<T> read = convert(item);
        if (!read) {
            return fail(read.error());
        }
        list.push_back(std::move(read).value());
    }
    return list;
}

// One record given as an object (members in any order, unknown ones skipped,
// a key twice refused) or as an array of its field values in declaration
// order, of min_elements up to one per key. Fields are read by their index
// into keys (which must outlive the reader, as literals do); after the first
// error the others are skipped, and finish() gives that error or the record.
class RecordReader {
  public:
    RecordReader(const JsonValue& value, std::string_view record,
                 std::initializer_list<std::string_view> keys, std::size_t min_elements);
    RecordReader(const JsonValue& value, std::string_view record,
                 std::initializer_list<std::string_view> keys)
        : RecordReader(value, record, keys, keys.size()) {}

    // Missing: "missing field `key`".
    template <typename T, typename Convert>
    void required(std::size_t field, T& out, Convert convert) {
        if (const JsonValue* value = present(field, true)) {
            take(convert(*value), out);
        }
    }

    // Missing: out keeps its default; null is read like any other value.
    template <typename T, typename Convert>
    void defaulted(std::size_t field, T& out, Convert convert) {
        if (const JsonValue* value = present(field, false)) {
            take(convert(*value), out);
        }
    }

    // Missing or null: absent.
    template <typename T, typename Convert>
    void optional(std::size_t field, std::optional<T>& out, Convert convert) {
        const JsonValue* value = present(field, false);
        if (value && !value->is_null()) {
            T read{};
            take(convert(*value), read);
            if (error_.empty()) {
                out = std::move(read);
            }
        }
    }

    template <typename T>
    Result<T> finish(T record) const {
        if (!error_.empty()) {
            return fail(error_);
        }
        return record;
    }

  private:
    const JsonValue* present(std::size_t field, bool required);

    template <typename T>
    void take(Result<T> read, T& out) {
        if (read) {
            out = std::move(read).value();
        } else {
            error_ = read.error();
        }
    }

    std::vector<std::string_view> keys_;
    std::vector<const JsonValue*> fields_;  // nullptr: member missing
    std::string error_;
};

}  // namespace qv
