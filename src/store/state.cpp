/*
 * Converts State to and from JSON text and keeps that text in one file of a data folder. Loading
 * reads the file whole and parses it while StateSlots takes the large fields entry by entry;
 * state_from_json then checks the remaining tree and moves those entries in. Saving builds the
 * text with PrettyWriter and gives it to replace_file. Both sides share a process-wide set of
 * folders: load_state marks a folder whose file was unusable, and the next save renames that file
 * before writing. The mark exists only after a load, so load a folder before saving to it.
 */
#include "store/state.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

#include "base/json_doc.h"
#include "base/regular_file.h"
#include "base/safe_file.h"
#include "base/text.h"

namespace qv {

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr const char* kStateFile = "state.json";
constexpr const char* kTemporaryFile = "state.json.tmp";
// One fixed name: rename replaces its target, so a newly kept file takes the place of the one kept
// before.
constexpr const char* kKeptAsideFile = "state.json.bad";

// ---- Reading ----

// A converter of maps whose entries are read by convert. A key given twice
// inside a map is no error: the later entry wins.
template <typename T, typename Convert>
auto map_of(Convert convert) {
    // The first entry that does not convert fails the whole map, with that entry's error. The
    // converter is captured by value, so the returned function can outlive this call.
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

// Puts no demand on the kind of value and gives it the Result form that the other converters have.
Result<ordered_json> any_in_order_from_json(const JsonValue& value) {
    return value.to_ordered_json();
}

Result<Done> done_from_json(const JsonValue& value) {
    // The numbers below are positions in this key list ("at" is 2), so a key inserted in the
    // middle shifts those after it.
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
    // Kept as ordered JSON, so write_local_job can put the members back in the order they were
    // read.
    r.required(3, j.uploads, any_in_order_from_json);
    r.defaulted(4, j.rendered, bool_from_json);
    r.defaulted(5, j.sent, texts_from_json);
    r.defaulted(6, j.tus, map_of<std::string>(text_from_json));
    return r.finish(std::move(j));
}

// The fields of State by their index among its keys.
enum Field : std::size_t {
    // The order must match the key lists in StateSlots::field_of and state_from_json: "done" is 4
    // in all three. A mismatch would read one field's value into another.
    kWatchDir,
    kFolderBookmark,
    kSince,
    kSession,
    kDone,
    kPaused,
    kNotified,
    kOnboarded,
    kInflight,
    kManual,
    kManualBookmarks,
    kLocal,
    // Doubles as the mark for a member that is not known, which falls to the default case of both
    // switches below.
    kFieldCount
};

// Reads the large fields of State entry by entry while the document is
// parsed, so a large file never becomes a whole tree; the tree keeps the
// rest, with empty placeholders that the record rules still check (a field
// twice, a value of the wrong kind). Values of unknown members, and fields
// of the wrong kind, are only checked for well-formedness.
class StateSlots final : public JsonSlotSink {
  public:
    // Holds the entries of the seven maps and lists taken during the parse. The other members stay
    // at their defaults here, since state_from_json reads them from the tree.
    State taken;

    // Decides what happens to one field's value and remembers the field for the calls of take that
    // follow. Without a name the position counts as the field, so index 4 means kDone; a position
    // past the last field is skipped.
    Use use(const std::string* name, std::size_t index, JsonValue::Kind kind) override {
        field_ = name ? field_of(*name) : index;
        const bool object = kind == JsonValue::Kind::Object;
        switch (field_) {
            case kSession:
                // The session stays in the tree because session_from_json reads it from there as a
                // whole.
                return Use::Keep;
            case kSince:
            case kDone:
            case kInflight:
            case kManualBookmarks:
            case kLocal:
                // These are maps. Another kind is skipped rather than refused here, and the record
                // rules then report it.
                return object ? Use::Entries : Use::Skip;
            case kFolderBookmark:
            case kNotified:
            case kManual:
                // The test is the other way round for these three: they are lists, so an object is
                // the wrong kind.
                return object ? Use::Skip : Use::Entries;
            default:
                return Use::Skip;
        }
    }

    // Converts one entry of the field that use chose last and stores it. The map cases dereference
    // name without a test, which holds because use asks for their entries only when the value is
    // an object; the list cases leave name alone.
    Result<void> take(const std::string* name, JsonValue value) override {
        switch (field_) {
            case kSince:
                return put(taken.since, *name, u64_from_json(value));
            case kDone:
                return put(taken.done, *name, done_from_json(value));
            case kInflight:
                return put(taken.inflight, *name, inflight_from_json(value));
            case kManualBookmarks:
                return put(taken.manual_bookmarks, *name, bytes_from_json(value));
            case kLocal:
                return put(taken.local, *name, local_job_from_json(value));
            case kFolderBookmark:
                return append(bookmark, u8_from_json(value));
            case kNotified:
                return append(taken.notified, text_from_json(value));
            case kManual:
                return append(taken.manual, text_from_json(value));
            default:
                return {};
        }
    }

    // Kept outside taken because folder_bookmark is optional there: the bytes alone could not tell
    // an empty list from null. The tree decides whether the field is present, and these bytes fill
    // it.
    Bytes bookmark;

  private:
    static std::size_t field_of(const std::string& name) {
        static const std::string_view keys[] = {"watch_dir",
                                                "folder_bookmark",
                                                "since",
                                                "session",
                                                "done",
                                                "paused",
                                                "notified",
                                                "onboarded",
                                                "inflight",
                                                "manual",
                                                "manual_bookmarks",
                                                "local"};
        // Runs over kFieldCount names, so a new field needs an entry in both the enum and this
        // array; a shorter array would be read past its end.
        for (std::size_t i = 0; i < kFieldCount; ++i) {
            if (name == keys[i]) {
                return i;
            }
        }
        return kFieldCount;
    }

    // A key given twice inside a map is no error: the later entry wins.
    template <typename T>
    static Result<void> put(std::map<std::string, T>& map, const std::string& key, Result<T> read) {
        if (!read) {
            return fail(read.error());
        }
        map.insert_or_assign(key, std::move(read).value());
        return {};
    }

    // Keeps the order of the entries and any duplicates, unlike put, where a repeated key replaces
    // the value.
    template <typename T>
    static Result<void> append(std::vector<T>& list, Result<T> read) {
        if (!read) {
            return fail(read.error());
        }
        list.push_back(std::move(read).value());
        return {};
    }

    // State carried from use to take. The starting value matches no field, so a take before any
    // use stores nothing.
    std::size_t field_ = kFieldCount;
};

// Must get the same slots the parse filled, and empties them by moving, so they serve one
// document.
Result<State> state_from_json(const JsonValue& value, StateSlots& slots) {
    RecordReader r(value, "struct State",
                   {"watch_dir", "folder_bookmark", "since", "session", "done", "paused",
                    "notified", "onboarded", "inflight", "manual", "manual_bookmarks", "local"},
                   4);
    State s;
    r.optional(kWatchDir, s.watch_dir, text_from_json);
    r.optional(kFolderBookmark, s.folder_bookmark, bytes_from_json);
    r.defaulted(kSince, s.since, map_of<std::uint64_t>(u64_from_json));
    r.optional(kSession, s.session, session_from_json);
    r.defaulted(kDone, s.done, map_of<Done>(done_from_json));
    r.defaulted(kPaused, s.paused, bool_from_json);
    r.defaulted(kNotified, s.notified, texts_from_json);
    r.defaulted(kOnboarded, s.onboarded, bool_from_json);
    r.defaulted(kInflight, s.inflight, map_of<Inflight>(inflight_from_json));
    r.defaulted(kManual, s.manual, texts_from_json);
    r.defaulted(kManualBookmarks, s.manual_bookmarks, map_of<Bytes>(bytes_from_json));
    r.defaulted(kLocal, s.local, map_of<LocalJob>(local_job_from_json));
    auto read = r.finish(std::move(s));
    // Errors leave before the slots are touched. A field given twice has its entries gathered in
    // one slot, but the record rules refuse it here, so the mixture does not get out.
    if (!read) {
        return read;
    }
    // The placeholders read as empty; the entries were taken on the way.
    State& state = *read;
    // For [1, 2] the tree holds an empty list, so the optional is set and receives both bytes. For
    // null it stays unset, and the slot is ignored.
    if (state.folder_bookmark) {
        *state.folder_bookmark = std::move(slots.bookmark);
    }
    state.since = std::move(slots.taken.since);
    state.done = std::move(slots.taken.done);
    state.notified = std::move(slots.taken.notified);
    state.inflight = std::move(slots.taken.inflight);
    state.manual = std::move(slots.taken.manual);
    state.manual_bookmarks = std::move(slots.taken.manual_bookmarks);
    state.local = std::move(slots.taken.local);
    return read;
}

// ---- Writing ----

// The pretty form written straight into one text, in one pass: two blanks
// per level, "{}" and "[]" when empty, members in the order given. Strings
// that are not UTF-8 (paths) have each bad sequence replaced by U+FFFD.
class PrettyWriter {
  public:
    std::string text;

    // Tries the text as it is first and repairs it only when that fails. The failed try leaves no
    // output behind, and the second passes true because repaired text needs no further check.
    void string(std::string_view value) {
        if (!escaped(value)) {
            escaped(lossy_utf8(value), true);
        }
    }
    void null() { text += "null"; }
    void boolean(bool value) { text += value ? "true" : "false"; }
    void number(std::uint64_t value) {
        // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
        // error code needs no test.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text.append(digits, end);
    }
    void text_or_null(const std::optional<std::string>& value) {
        if (value) {
            string(*value);
        } else {
            null();
        }
    }
    // A value nlohmann writes, at the present depth.
    template <typename Json>
    void json(const Json& value) {
        // The replace handler keeps dump from throwing on bad UTF-8. Its step of two blanks must
        // agree with line(), or the nested value would not line up.
        const std::string dumped = value.dump(2, ' ', false, Json::error_handler_t::replace);
        // dump counts its depth from zero, so the lines after the first are shifted by the present
        // depth. The session is written at depth 1 and gets two more blanks; the uploads of a job
        // sit at depth 3 and get six.
        const std::string indent(2 * depth_, ' ');
        for (const char c : dumped) {
            text += c;
            if (c == '\n') {  // strings hold no raw line break: it is escaped
                text += indent;
            }
        }
    }

    // Each open needs its close. One first_ flag serves all levels without a stack, because a
    // container that has just been closed is itself an element of its parent.
    void open(char bracket) {
        text += bracket;
        ++depth_;
        first_ = true;
    }
    void close(char bracket) {
        --depth_;
        // Nothing was written since the open, so the bracket follows directly and gives "{}" or
        // "[]"; otherwise it goes on its own line at the outer depth.
        if (!first_) {
            line();
        }
        text += bracket;
        // The parent now has at least this element, so its next item starts with a comma.
        first_ = false;
    }
    // Starts the next element of an array.
    void item() {
        // The comma is written before the next element, not after the last one, so the end of a
        // list needs no correction.
        if (!first_) {
            text += ',';
        }
        first_ = false;
        line();
    }
    // Starts the next member of an object.
    void member(std::string_view name) {
        item();
        string(name);
        text += ": ";
    }

  private:
    void line() {
        static constexpr std::string_view kLines = "\n                                ";
        const std::size_t blanks = 2 * depth_;
        // Within the length of kLines, the line break and its blanks go out in one append: at
        // depth 3, seven characters. Deeper levels take the slower pair of appends.
        if (blanks < kLines.size()) {
            text.append(kLines.data(), blanks + 1);
        } else {
            text += '\n';
            text.append(blanks, ' ');
        }
    }

    // Bytes that end a plain run: those escaped (1) and non-ASCII ones (2).
    static constexpr auto kSpecial = [] {
        // Zero marks a byte that is copied as it stands. That includes the slash and 0x7F, which
        // JSON does not require to be escaped.
        std::array<std::uint8_t, 256> table{};
        for (int byte = 0; byte < 0x20; ++byte) {
            table[byte] = 1;
        }
        table['"'] = table['\\'] = 1;
        for (int byte = 0x80; byte < 0x100; ++byte) {
            table[byte] = 2;
        }
        return table;
    }();

    // Writes the string quoted and escaped; runs that need nothing are copied
    // whole, which is most of the file. False, with nothing written, when the
    // text is not valid UTF-8 (checked only once a non-ASCII byte is met).
    bool escaped(std::string_view value, bool valid = false) {
        static constexpr char hex[] = "0123456789abcdef";
        // Remembered so that a failed check can cut off the opening quote and whatever was copied
        // after it.
        const std::size_t start = text.size();
        text += '"';
        // Start of the bytes not yet copied: everything from run up to i can go out unchanged.
        std::size_t run = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto byte = static_cast<unsigned char>(value[i]);
            const std::uint8_t kind = kSpecial[byte];
            if (kind == 0) {
                continue;
            }
            if (kind == 2) {
                // Checking from i is enough, since the bytes before it are all ASCII. The result
                // is kept in valid, so a long text with many such bytes is checked once and not at
                // each of them.
                if (!valid && !is_valid_utf8(value.substr(i))) {
                    text.resize(start);
                    return false;
                }
                valid = true;
                // A valid non-ASCII byte stays in the current run and is copied with it, not
                // escaped.
                continue;
            }
            text.append(value.data() + run, i - run);
            // The escaped byte itself is left out of the next run, as its replacement is written
            // below.
            run = i + 1;
            switch (byte) {
                case '"':
                    text += "\\\"";
                    break;
                case '\\':
                    text += "\\\\";
                    break;
                case '\b':
                    text += "\\b";
                    break;
                case '\f':
                    text += "\\f";
                    break;
                case '\n':
                    text += "\\n";
                    break;
                case '\r':
                    text += "\\r";
                    break;
                case '\t':
                    text += "\\t";
                    break;
                default:
                    // The remaining bytes here are below 0x20, so two hex digits after the zeros
                    // suffice: 0x1B gives 1 and b.
                    text += "\\u00";
                    text += hex[byte >> 4];
                    text += hex[byte & 0xF];
            }
        }
        // The loop copies a run only when it meets a byte to escape, so the tail, or a whole plain
        // string, is written here.
        text.append(value.data() + run, value.size() - run);
        text += '"';
        return true;
    }

    std::size_t depth_ = 0;
    bool first_ = true;
};

void write_bytes(PrettyWriter& w, const Bytes& bytes) {
    w.open('[');
    for (std::uint8_t byte : bytes) {
        w.item();
        w.number(byte);
    }
    w.close(']');
}

void write_texts(PrettyWriter& w, const std::vector<std::string>& texts) {
    w.open('[');
    for (const std::string& text : texts) {
        w.item();
        w.string(text);
    }
    w.close(']');
}

// std::map iterates in key order, so equal maps give the same text whatever order their entries
// were added in.
template <typename T, typename Write>
void write_map(PrettyWriter& w, const std::map<std::string, T>& map, Write write) {
    w.open('{');
    for (const auto& [key, entry] : map) {
        w.member(key);
        write(w, entry);
    }
    w.close('}');
}

// Writes the names that done_from_json expects. A missing title or recording id becomes null; the
// member is not left out.
void write_done(PrettyWriter& w, const Done& d) {
    w.open('{');
    w.member("title");
    w.text_or_null(d.title);
    w.member("recording_id");
    w.text_or_null(d.recording_id);
    w.member("at");
    w.number(d.at);
    w.member("note");
    w.string(d.note);
    w.close('}');
}

void write_inflight(PrettyWriter& w, const Inflight& f) {
    w.open('{');
    w.member("recording_id");
    w.text_or_null(f.recording_id);
    w.member("key");
    w.text_or_null(f.key);
    w.member("tus_url");
    w.text_or_null(f.tus_url);
    w.member("bytes");
    w.number(f.bytes);
    w.member("uploaded");
    w.boolean(f.uploaded);
    w.member("fresh");
    w.boolean(f.fresh);
    w.close('}');
}

void write_local_job(PrettyWriter& w, const LocalJob& j) {
    w.open('{');
    w.member("job_id");
    w.string(j.job_id);
    w.member("recording_id");
    w.text_or_null(j.recording_id);
    w.member("jobdir");
    w.string(j.jobdir);
    w.member("uploads");
    w.json(j.uploads);  // as the service sent it, in its member order
    w.member("rendered");
    w.boolean(j.rendered);
    w.member("sent");
    write_texts(w, j.sent);
    w.member("tus");
    write_map(w, j.tus, [](PrettyWriter& out, const std::string& url) { out.string(url); });
    w.close('}');
}

// ---- Files ----

// Data folders whose state.json could not be used when it was loaded; the
// first save keeps that file aside instead of overwriting it.
class KeepAside {
  public:
    // Marking or clearing replaces what an earlier load said, so a folder that later loads well
    // loses its mark.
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
    // Brings spellings of one folder together: "data", "./data" and "data/" give the same key, the
    // empty last part adding the closing separator. This works on the text alone, so a symbolic
    // link and its target remain two keys.
    static fs::path key(const fs::path& folder) {
        std::error_code ec;
        fs::path absolute = fs::absolute(folder, ec);
        return (ec ? folder : absolute).lexically_normal() / "";
    }

    std::mutex mutex_;
    std::set<fs::path> pending_;
};

// Built on first use and shared by the whole process, which lets a save see what an earlier load
// found.
KeepAside& keep_aside() {
    static KeepAside instance;
    return instance;
}

// Takes the error as a value, so errno is read before building the string can change it.
std::string os_error(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Missing and Unreadable stay apart because a missing file is a normal start, while an unreadable
// one must be kept aside.
enum class ReadOutcome { Missing, Unreadable, Read };

// Far above any real state, and what one read may take into memory.
constexpr std::uint64_t kLargestStateFile = 64ull << 20;

// Only a regular file of a sane size is read: a FIFO or a device in its
// place would block or never end.
ReadOutcome read_whole(const fs::path& path, std::string& text) {
    RegularFile file = RegularFile::open(path);
    if (!file.ok()) {
        return file.missing() ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    }
    if (file.size() > kLargestStateFile) {
        return ReadOutcome::Unreadable;
    }
    // The size is a hint for memory only; the loop reads to the end of the file, whatever its
    // length has become.
    text.reserve(static_cast<std::size_t>(file.size()));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The test for a negative n must come first, since -1 cast to size_t would be huge. A file
        // of exactly the bound passes, one byte more does not. The text may then hold a part of
        // the file, so callers use it only after Read.
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kLargestStateFile) {
            return ReadOutcome::Unreadable;  // a read error, or a file that grew past the bound
        }
        if (n == 0) {
            return ReadOutcome::Read;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<State> parse_state(std::string_view text) {
    // Lives across both steps: the parse fills it, and state_from_json empties it into the result.
    StateSlots slots;
    auto document = parse_json_strict(text, 127, slots);
    if (!document) {
        return fail(document.error());
    }
    return state_from_json(*document, slots);
}

std::string serialize_state(const State& state) {
    // The text grows by an entry at a time: room for the last one's size
    // spares copying it while it grows.
    static std::atomic<std::size_t> last_size{0};
    PrettyWriter w;
    // The first call reserves 4096 bytes, later ones the last size plus that margin. With saves on
    // several threads the number may be stale, which costs a reallocation and nothing else.
    w.text.reserve(last_size.load() + 4096);
    w.open('{');
    w.member("watch_dir");
    w.text_or_null(state.watch_dir);
    w.member("folder_bookmark");
    // An unset bookmark is written as null and an empty one as "[]", so the difference survives a
    // reload.
    if (state.folder_bookmark) {
        write_bytes(w, *state.folder_bookmark);
    } else {
        w.null();
    }
    w.member("since");
    write_map(w, state.since, [](PrettyWriter& out, std::uint64_t t) { out.number(t); });
    w.member("session");
    if (state.session) {
        w.json(session_to_json(*state.session));
    } else {
        w.null();
    }
    w.member("done");
    write_map(w, state.done, write_done);
    w.member("paused");
    w.boolean(state.paused);
    w.member("notified");
    write_texts(w, state.notified);
    w.member("onboarded");
    w.boolean(state.onboarded);
    w.member("inflight");
    write_map(w, state.inflight, write_inflight);
    w.member("manual");
    write_texts(w, state.manual);
    w.member("manual_bookmarks");
    write_map(w, state.manual_bookmarks, write_bytes);
    w.member("local");
    write_map(w, state.local, write_local_job);
    w.close('}');
    last_size.store(w.text.size());
    // The text is a member of w, not a local variable, so without the move it would be copied.
    return std::move(w.text);
}

State load_state(const fs::path& data_dir) {
    // Stays false unless the file is missing or parses, so any other way out marks the folder.
    bool usable = false;
    State state;
    // Memory can run out on a large file: that file is then unusable too,
    // never a reason to stop.
    try {
        std::string text;
        switch (read_whole(data_dir / kStateFile, text)) {
            case ReadOutcome::Missing:
                // There is nothing to preserve, so the default state is returned and the next save
                // simply creates the file.
                usable = true;
                break;
            case ReadOutcome::Unreadable:
                break;
            case ReadOutcome::Read:
                // The parse error is dropped: the caller gets a default State, and the mark set
                // below is the trace of the failure.
                if (auto parsed = parse_state(text)) {
                    state = std::move(parsed).value();
                    usable = true;
                }
                break;
        }
    } catch (const std::exception&) {
        state = State{};
        usable = false;
    }
    // Reached on all paths above, since a good load must also clear a mark left by an earlier one.
    keep_aside().set(data_dir, !usable);
    return state;
}

Result<void> save_state(const fs::path& data_dir, const State& state) {
    return save_state_text(data_dir, serialize_state(state));
}

Result<void> save_state_text(const fs::path& data_dir, std::string_view text) {
    const fs::path file = data_dir / kStateFile;
    return replace_file(file, data_dir / kTemporaryFile, text, [&]() -> Result<void> {
        if (!keep_aside().pending(data_dir)) {
            return {};
        }
        const fs::path kept = data_dir / kKeptAsideFile;
        // ENOENT means the bad file has gone since the load, so there is nothing to keep and the
        // save goes on. Another error is returned, as writing on would lose the file.
        if (::rename(file.c_str(), kept.c_str()) != 0 && errno != ENOENT) {
            return fail(os_error("keep state.json aside", errno));
        }
        // Cleared only once the rename is done, so a failed one is tried again at the next save.
        // Left set, it would make that save move a good state.json over the kept file.
        keep_aside().set(data_dir, false);
        return {};
    });
}

}  // namespace qv
