// A file the scanner found ready, and what it hands the pipeline with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "watcher/retry_table.h"
#include "zoom/recordings.h"

namespace qv {

class Ctx;

struct Candidate {
    std::filesystem::path folder;  // recording folder, or the file added by hand; gives the key
    std::filesystem::path file;    // the file to upload
    WallTime modified;
    std::uint64_t size = 0;
    std::string name;  // recording title, or the stem of a file added by hand
};

// Consecutive service refusals per upload key; only the pipeline uses it.
using Refusals = Guarded<std::map<std::string, std::uint32_t>>;
using RefusalsPtr = std::shared_ptr<Refusals>;

// The work done for one picked recording; the scanner waits for nothing of it.
using PipelineStep = std::function<void(
    const std::shared_ptr<Ctx>& ctx, const Candidate& candidate, const std::string& name,
    bool dry_run, const RetryTablePtr& retry_table, const RefusalsPtr& refusals)>;

}  // namespace qv
