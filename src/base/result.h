// Failures are values: a result holds either a value or an error text.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

struct Error {
    std::string text;
};

// A value or an error of kind E; Result and ApiResult show the error their way.
template <typename T, typename E>
class Expected {
  public:
    Expected(T value) : v_(std::move(value)) {}
    Expected(E error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

  protected:
    const E& failure() const { return std::get<1>(v_); }

  private:
    std::variant<T, E> v_;
};

template <typename E>
class Expected<void, E> {
  public:
    Expected() = default;
    Expected(E error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

  protected:
    const E& failure() const { return error_; }

  private:
    E error_{};
    bool failed_ = false;
};

template <typename T>
class Result : public Expected<T, Error> {
  public:
    using Expected<T, Error>::Expected;
    Result() requires std::is_void_v<T>
    = default;

    const std::string& error() const { return this->failure().text; }
};

inline Error fail(std::string text) {
    return Error{std::move(text)};
}

}  // namespace qv
