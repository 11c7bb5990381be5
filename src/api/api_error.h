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

    Kind kind = Kind::Other;
    std::uint16_t status = 0;  // ServerTrouble
    std::string text;          // FreeLimit and Other

    static ApiError signed_out() { return {Kind::SignedOut, 0, {}}; }
    static ApiError no_network() { return {Kind::NoNetwork, 0, {}}; }
    static ApiError server_trouble(std::uint16_t status) {
        return {Kind::ServerTrouble, status, {}};
    }
    static ApiError free_limit(std::string text) { return {Kind::FreeLimit, 0, std::move(text)}; }
    static ApiError paused() { return {Kind::Paused, 0, {}}; }
    static ApiError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }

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
