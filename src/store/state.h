// The persisted state: state.json in the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/records.h"

namespace qv {

// A recording that is finished with (uploaded, made, skipped or refused).
struct Done {
    std::optional<std::string> title;
    std::optional<std::string> recording_id;
    std::uint64_t at = 0;
    std::string note;

    bool operator==(const Done&) const = default;
};

// A resumable upload under way.
struct Inflight {
    std::optional<std::string> recording_id;
    std::optional<std::string> key;
    std::optional<std::string> tus_url;
    std::uint64_t bytes = 0;
    bool uploaded = false;
    bool fresh = false;

    bool operator==(const Inflight&) const = default;
};

// A lesson being made on this computer.
struct LocalJob {
    std::string job_id;
    std::optional<std::string> recording_id;
    std::string jobdir;
    nlohmann::ordered_json uploads;  // exactly as the service sent it, in its member order
    bool rendered = false;
    std::vector<std::string> sent;
    std::map<std::string, std::string> tus;

    bool operator==(const LocalJob&) const = default;
};

using Bytes = std::vector<std::uint8_t>;

struct State {
    std::optional<std::string> watch_dir;
    std::optional<Bytes> folder_bookmark;
    std::map<std::string, std::uint64_t> since;
    std::optional<Session> session;
    std::map<std::string, Done> done;
    bool paused = false;
    std::vector<std::string> notified;
    bool onboarded = false;
    std::map<std::string, Inflight> inflight;
    std::vector<std::string> manual;
    std::map<std::string, Bytes> manual_bookmarks;
    std::map<std::string, LocalJob> local;

    bool operator==(const State&) const = default;
};

// Strict reader of the text of state.json; an error names what broke a rule.
Result<State> parse_state(std::string_view text);

// The exact text that save_state writes: pretty, two-blank indent, members
// in declaration order, no final line break.
std::string serialize_state(const State& state);

// Reads state.json in the folder; any failure gives the default State. A file
// that exists but cannot be used is remembered, and the first save_state into
// that folder keeps it aside as state.json.bad before replacing it.
State load_state(const std::filesystem::path& data_dir);

// Writes state.json through state.json.tmp (created 0600, fsynced, renamed,
// folder fsynced). The caller holds the State lock. Failures leave state.json
// as it was; the error text is for callers that want it.
Result<void> save_state(const std::filesystem::path& data_dir, const State& state);

// The same with the text serialize_state made; the caller owns
// state.json.tmp for the time of the call.
Result<void> save_state_text(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace qv
