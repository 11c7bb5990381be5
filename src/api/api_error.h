// The error of a service request, and results that carry one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/result.h"

namespace qv {

struct ApiError {
    enum class Kind { SignedOut, NoNetwork, ServerTrouble, FreeLimit, Paused, Other };

    // What an Other error stands for where the code decides by it, so no
    // decision hangs on the wording of a text.
    enum class Cause : std::uint8_t {
        None,
        StorageRefused,   // the storage refused to create the upload (403)
        StorageConflict,  // an object under the key that storage would not confirm
    };

    Kind kind = Kind::Other;
    // ServerTrouble: the status. Other: the status of the answer that made
    // it, 0 when no answer did.
    std::uint16_t status = 0;
    std::string text;  // FreeLimit and Other
    Cause cause = Cause::None;

    static ApiError signed_out() { return {Kind::SignedOut, 0, {}}; }
    static ApiError no_network() { return {Kind::NoNetwork, 0, {}}; }
    static ApiError server_trouble(std::uint16_t status) {
        return {Kind::ServerTrouble, status, {}};
    }
    static ApiError free_limit(std::string text) { return {Kind::FreeLimit, 0, std::move(text)}; }
    static ApiError paused() { return {Kind::Paused, 0, {}}; }
    static ApiError other(std::string text, std::uint16_t status = 0) {
        return {Kind::Other, status, std::move(text)};
    }
    // "storage refused": TUS create answered 403.
    static ApiError storage_refused() {
        return {Kind::Other, 403, "storage refused", Cause::StorageRefused};
    }
    // "storage conflict": the object exists and storage does not confirm its size.
    static ApiError storage_conflict() {
        return {Kind::Other, 0, "storage conflict", Cause::StorageConflict};
    }

    // "signed out", "offline", "server trouble (503)", "free limit: {}",
    // "paused", or the text itself.
    std::string to_string() const;

    bool operator==(const ApiError&) const = default;
};

// A failure of the HTTP client met after the status was accepted (reading or
// parsing the body): Other with the client's own description.
ApiError api_error_from_transport(Error error);

template <typename T>
class ApiResult : public Expected<T, ApiError> {
  public:
    using Expected<T, ApiError>::Expected;
    ApiResult() requires std::is_void_v<T>
    = default;

    const ApiError& error() const { return this->failure(); }
};

}  // namespace qv
