// The JSON inputs of one page command, read by key from its arguments
// object. Every error names the command and the key, so a page's developer
// sees at once which call was wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qv {

class CommandInputs {
  public:
    CommandInputs(std::string command, nlohmann::json args)
        : command_(std::move(command)), args_(std::move(args)) {}

    const std::string& command() const { return command_; }

    // Required: a missing key, null and any other type are refused.
    Result<std::string> text(std::string_view key) const;
    Result<bool> flag(std::string_view key) const;
    Result<std::vector<std::string>> texts(std::string_view key) const;

    // Missing and null give nothing; any other type is refused.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;

    // An unsigned integer; missing and null give the fallback. Negative
    // numbers and numbers written with a fraction or exponent are refused.
    Result<std::uint64_t> count(std::string_view key, std::uint64_t fallback) const;

  private:
    // The value under key, nullptr when the key is missing, or the error of
    // an arguments value that is not an object.
    Result<const nlohmann::json*> member(std::string_view key) const;
    Error missing(std::string_view key) const;
    Error wrong_type(std::string_view key, const nlohmann::json& value,
                     std::string_view expected) const;

    std::string command_;
    nlohmann::json args_;
};

// How a JSON value reads in an error: "null", "integer `-1`", "string \"5\"".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace qv
