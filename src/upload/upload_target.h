// Where the service asks one file to be stored: a TUS endpoint, a presigned
// request, or both. Members of the wrong JSON type count as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.h"

namespace qv {

struct TusOffer {
    std::string endpoint;  // empty when missing or not a text
    std::string bucket;

    bool operator==(const TusOffer&) const = default;
};

struct UploadTarget {
    std::optional<std::string> key;
    std::optional<bool> exists;
    std::optional<std::uint64_t> bytes;
    std::optional<TusOffer> tus;
    std::optional<std::string> url;
    std::optional<std::string> method;
    std::vector<HttpHeader> headers;  // the text members of `headers`, in member order
};

// A value that is not an object gives an empty target. The ordered form
// keeps the member order of `headers` as the service sent it.
UploadTarget read_upload_target(const nlohmann::json& value);
UploadTarget read_upload_target(const nlohmann::ordered_json& value);

}  // namespace qv
