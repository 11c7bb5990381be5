#include "store/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/json_doc.h"

namespace qv {

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr const char* kStateFile = "state.json";
constexpr const char* kTemporaryFile = "state.json.tmp";
constexpr const char* kKeptAsideFile = "state.json.bad";

// ---- Reading ----

// A converter of maps whose entries are read by convert. A key given twice
// inside a map is no error: the later entry wins.
template <typename T, typename Convert>
auto map_of(Convert convert) {
    return [convert](const JsonValue& value) -> Result<std::map<std::string, T>> {
        if (value.kind != JsonValue::Kind::Object) {
            return invalid_type(value, "a map");
        }
        std::map<std::string, T> map;
        for (const auto& [key, member] : value.members) {
            auto read = convert(member);
            if (!read) {
                return fail(read.error());
            }
            map.insert_or_assign(key, std::move(read).value());
        }
        return map;
    };
}

Result<Bytes> bytes_from_json(const JsonValue& value) {
    return list_from_json<std::uint8_t>(value, u8_from_json);
}

Result<std::vector<std::string>> texts_from_json(const JsonValue& value) {
    return list_from_json<std::string>(value, text_from_json);
}

Result<ordered_json> any_in_order_from_json(const JsonValue& value) {
    return value.to_ordered_json();
}

Result<Done> done_from_json(const JsonValue& value) {
    RecordReader r(value, "struct Done", {"title", "recording_id", "at", "note"});
    Done d;
    r.optional(0, d.title, text_from_json);
    r.optional(1, d.recording_id, text_from_json);
    r.required(2, d.at, u64_from_json);
    r.required(3, d.note, text_from_json);
    return r.finish(std::move(d));
}

Result<Inflight> inflight_from_json(const JsonValue& value) {
    RecordReader r(value, "struct Inflight",
                   {"recording_id", "key", "tus_url", "bytes", "uploaded", "fresh"}, 4);
    Inflight f;
    r.optional(0, f.recording_id, text_from_json);
    r.optional(1, f.key, text_from_json);
    r.optional(2, f.tus_url, text_from_json);
    r.required(3, f.bytes, u64_from_json);
    r.defaulted(4, f.uploaded, bool_from_json);
    r.defaulted(5, f.fresh, bool_from_json);
    return r.finish(std::move(f));
}

Result<LocalJob> local_job_from_json(const JsonValue& value) {
    RecordReader r(value, "struct LocalJob",
                   {"job_id", "recording_id", "jobdir", "uploads", "rendered", "sent", "tus"}, 4);
    LocalJob j;
    r.required(0, j.job_id, text_from_json);
    r.optional(1, j.recording_id, text_from_json);
    r.required(2, j.jobdir, text_from_json);
    r.required(3, j.uploads, any_in_order_from_json);
    r.defaulted(4, j.rendered, bool_from_json);
    r.defaulted(5, j.sent, texts_from_json);
    r.defaulted(6, j.tus, map_of<std::string>(text_from_json));
    return r.finish(std::move(j));
}

Result<State> state_from_json(const JsonValue& value) {
    RecordReader r(value, "struct State",
                   {"watch_dir", "folder_bookmark", "since", "session", "done", "paused",
                    "notified", "onboarded", "inflight", "manual", "manual_bookmarks", "local"},
                   4);
    State s;
    r.optional(0, s.watch_dir, text_from_json);
    r.optional(1, s.folder_bookmark, bytes_from_json);
    r.defaulted(2, s.since, map_of<std::uint64_t>(u64_from_json));
    r.optional(3, s.session, session_from_json);
    r.defaulted(4, s.done, map_of<Done>(done_from_json));
    r.defaulted(5, s.paused, bool_from_json);
    r.defaulted(6, s.notified, texts_from_json);
    r.defaulted(7, s.onboarded, bool_from_json);
    r.defaulted(8, s.inflight, map_of<Inflight>(inflight_from_json));
    r.defaulted(9, s.manual, texts_from_json);
    r.defaulted(10, s.manual_bookmarks, map_of<Bytes>(bytes_from_json));
    r.defaulted(11, s.local, map_of<LocalJob>(local_job_from_json));
    return r.finish(std::move(s));
}

// ---- Writing ----

ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json bytes_json(const Bytes& bytes) {
    ordered_json array = ordered_json::array();
    for (std::uint8_t byte : bytes) {
        array.push_back(byte);
    }
    return array;
}

ordered_json texts_json(const std::vector<std::string>& texts) {
    ordered_json array = ordered_json::array();
    for (const std::string& text : texts) {
        array.push_back(text);
    }
    return array;
}

template <typename T, typename Write>
ordered_json map_json(const std::map<std::string, T>& map, Write write) {
    ordered_json object = ordered_json::object();
    for (const auto& [key, entry] : map) {
        object[key] = write(entry);
    }
    return object;
}

ordered_json done_json(const Done& d) {
    ordered_json json = ordered_json::object();
    json["title"] = text_or_null(d.title);
    json["recording_id"] = text_or_null(d.recording_id);
    json["at"] = d.at;
    json["note"] = d.note;
    return json;
}

ordered_json inflight_json(const Inflight& f) {
    ordered_json json = ordered_json::object();
    json["recording_id"] = text_or_null(f.recording_id);
    json["key"] = text_or_null(f.key);
    json["tus_url"] = text_or_null(f.tus_url);
    json["bytes"] = f.bytes;
    json["uploaded"] = f.uploaded;
    json["fresh"] = f.fresh;
    return json;
}

ordered_json local_job_json(const LocalJob& j) {
    ordered_json json = ordered_json::object();
    json["job_id"] = j.job_id;
    json["recording_id"] = text_or_null(j.recording_id);
    json["jobdir"] = j.jobdir;
    json["uploads"] = j.uploads;
    json["rendered"] = j.rendered;
    json["sent"] = texts_json(j.sent);
    json["tus"] = map_json(j.tus, [](const std::string& url) { return ordered_json(url); });
    return json;
}

// ---- Files ----

// Data folders whose state.json could not be used when it was loaded; the
// first save keeps that file aside instead of overwriting it.
class KeepAside {
  public:
    void set(const fs::path& folder, bool pending) {
        std::lock_guard lock(mutex_);
        if (pending) {
            pending_.insert(key(folder));
        } else {
            pending_.erase(key(folder));
        }
    }
    bool pending(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        return pending_.count(key(folder)) != 0;
    }

  private:
    static fs::path key(const fs::path& folder) {
        std::error_code ec;
        fs::path absolute = fs::absolute(folder, ec);
        return (ec ? folder : absolute).lexically_normal() / "";
    }

    std::mutex mutex_;
    std::set<fs::path> pending_;
};

KeepAside& keep_aside() {
    static KeepAside instance;
    return instance;
}

std::string os_error(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

enum class ReadOutcome { Missing, Unreadable, Read };

ReadOutcome read_whole(const fs::path& file, std::string& text) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return ReadOutcome::Unreadable;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadOutcome::Read;
}

Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(os_error("write state.json.tmp", errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Creates the temporary file afresh (0600 from the start, never through a
// link) and makes its contents durable before it is renamed into place.
Result<void> write_temporary(const fs::path& tmp, std::string_view text) {
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(os_error("create state.json.tmp", errno));
    }
    Result<void> written = write_all(fd, text);
    if (written && ::fsync(fd) != 0) {
        written = fail(os_error("fsync state.json.tmp", errno));
    }
    if (::close(fd) != 0 && written) {
        written = fail(os_error("close state.json.tmp", errno));
    }
    if (!written) {
        ::unlink(tmp.c_str());
    }
    return written;
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);  // best effort: the rename itself has already happened
        ::close(fd);
    }
}

}  // namespace

Result<State> parse_state(std::string_view text) {
    auto document = parse_json_strict(text, 127);
    if (!document) {
        return fail(document.error());
    }
    return state_from_json(*document);
}

std::string serialize_state(const State& state) {
    ordered_json json = ordered_json::object();
    json["watch_dir"] = text_or_null(state.watch_dir);
    json["folder_bookmark"] =
        state.folder_bookmark ? bytes_json(*state.folder_bookmark) : ordered_json(nullptr);
    json["since"] = map_json(state.since, [](std::uint64_t t) { return ordered_json(t); });
    json["session"] = state.session ? session_to_json(*state.session) : ordered_json(nullptr);
    json["done"] = map_json(state.done, done_json);
    json["paused"] = state.paused;
    json["notified"] = texts_json(state.notified);
    json["onboarded"] = state.onboarded;
    json["inflight"] = map_json(state.inflight, inflight_json);
    json["manual"] = texts_json(state.manual);
    json["manual_bookmarks"] = map_json(state.manual_bookmarks, bytes_json);
    json["local"] = map_json(state.local, local_job_json);
    // Texts in memory can hold invalid UTF-8 (paths); it is replaced, never refused.
    return json.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

State load_state(const fs::path& data_dir) {
    std::string text;
    bool usable = false;
    State state;
    switch (read_whole(data_dir / kStateFile, text)) {
        case ReadOutcome::Missing:
            usable = true;
            break;
        case ReadOutcome::Unreadable:
            break;
        case ReadOutcome::Read:
            if (auto parsed = parse_state(text)) {
                state = std::move(parsed).value();
                usable = true;
            }
            break;
    }
    keep_aside().set(data_dir, !usable);
    return state;
}

Result<void> save_state(const fs::path& data_dir, const State& state) {
    const fs::path file = data_dir / kStateFile;
    const fs::path tmp = data_dir / kTemporaryFile;

    if (auto written = write_temporary(tmp, serialize_state(state)); !written) {
        return written;
    }
    if (keep_aside().pending(data_dir)) {
        const fs::path kept = data_dir / kKeptAsideFile;
        if (::rename(file.c_str(), kept.c_str()) != 0 && errno != ENOENT) {
            const int error = errno;
            ::unlink(tmp.c_str());
            return fail(os_error("keep state.json aside", error));
        }
        keep_aside().set(data_dir, false);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        return fail(os_error("rename state.json.tmp", errno));
    }
    sync_folder(data_dir);
    return {};
}

}  // namespace qv
