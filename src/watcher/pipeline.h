// The work done for one finished recording the scanner picked: skipped when
// too short, held while signed out or in a dry run, made on this computer or
// uploaded for the service to make; every outcome sets the recording's row,
// the status line, its Done record and its next try.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "local/make_locally.h"
#include "watcher/candidate.h"

namespace qv {

class Ctx;

// Recordings shorter than this are not uploaded.
inline constexpr double MIN_RECORDING_SECS = 5.0;

// Making lessons on this computer: the engine lookup and the making.
struct LocalMaking {
    std::function<std::optional<std::filesystem::path>(Ctx&)> find_engine;
    std::function<LocalResult(Ctx&, const std::string& key, const std::filesystem::path& folder,
                              const std::filesystem::path& file, const std::string& title,
                              std::optional<double> duration)>
        make;
};

// find_engine and make_locally.
LocalMaking built_in_local_making();

// The pipeline step of the scanner, with the built-in local making.
void handle_recording(const std::shared_ptr<Ctx>& ctx, const Candidate& candidate,
                      const std::string& name, bool dry_run, const RetryTablePtr& retry_table,
                      const RefusalsPtr& refusals);

void run_pipeline(const LocalMaking& local, const std::shared_ptr<Ctx>& ctx,
                  const Candidate& candidate, const std::string& name, bool dry_run,
                  const RetryTablePtr& retry_table, const RefusalsPtr& refusals);

// A file to upload that turns out not to be a regular file (a FIFO, a device,
// a folder) is never read: logged, and its row says so.
void refuse_not_regular(Ctx& ctx, const std::string& key, const std::string& title,
                        const std::string& path);

// The key's row "paused" with the note, keeping its percentage.
void set_upload_paused(Ctx& ctx, const std::string& key, const std::string& title,
                       const std::string& note);

}  // namespace qv
