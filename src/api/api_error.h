// The error of a service request, and results that carry one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "lib/result.h"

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
class ApiResult {
  public:
    ApiResult(T value) : v_(std::move(value)) {}
    ApiResult(ApiError error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const ApiError& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, ApiError> v_;
};

template <>
class ApiResult<void> {
  public:
    ApiResult() = default;
    ApiResult(ApiError error) : error_(std::move(error)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const ApiError& error() const { return error_; }

  private:
    ApiError error_;
    bool failed_ = false;
};

}  // namespace qv
