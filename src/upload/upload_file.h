// The file one upload sends, and how it reports its progress.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv {

struct UploadFile {
    std::filesystem::path path;
    std::string title;                 // for the recording request only
    std::optional<double> duration_s;  // for the recording request only
    std::uint64_t bytes = 0;           // measured before the upload; what is sent
};

// Called with the byte position (from the file's start) handed to the
// connection, or held by the server after an answer. Called from the thread
// that drives the request: keep it cheap and never block in it.
using UploadProgress = std::function<void(std::uint64_t position)>;

}  // namespace qv
