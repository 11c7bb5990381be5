// Rows of the uploads list and of the recordings Zoom has not converted yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv {

struct UploadRow {
    std::string key;
    std::string title;
    std::string state;  // a pipeline state word: "waiting", "uploading", "offline", ...
    std::uint8_t pct = 0;
    std::string note;
    std::uint64_t at = 0;  // Unix seconds when the key first got a row
    std::optional<std::uint64_t> eta_s;
    std::optional<std::uint64_t> next_try;

    bool operator==(const UploadRow&) const = default;
};

struct ConvertingRow {
    std::string title;
    std::string path;

    bool operator==(const ConvertingRow&) const = default;
};

}  // namespace qv
