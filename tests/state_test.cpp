/*
 * Pins down how State is read from JSON text, written back as JSON, and kept in a folder as
 * state.json. A table of texts goes through parse_state, then exact expected texts are compared
 * with serialize_state and with the bytes save_state leaves on disk. The remaining tests put
 * files, folders or links into a fresh temporary directory, call load_state and save_state on it,
 * and look at state.json beside its neighbours state.json.tmp and state.json.bad. load_state hands
 * back a plain State with no error, so a failed load shows up only as the default State.
 */
#include "store/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Owns one directory for the length of a test. A failing ASSERT_ macro returns from the test body,
// which still runs the destructor, so the directory goes away with whatever the test left inside
// it.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string; afterwards it holds the real path.
        std::string pattern = (fs::temp_directory_path() / "quorvella-state-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            // A constructor that throws gets no destructor call, which is right here: no directory
            // was made and path_ is still empty.
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error_code reports a failed removal there instead of throwing,
        // since an exception leaving a destructor would end the whole test run.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care about the difference also ask fs::exists. Binary mode keeps the bytes as they are for exact
// comparisons.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary that closes at the end of the statement, so the text has left the
// stream's buffer before the function returns. An existing file is truncated first.
void write_file(const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
}

// nested(2) gives "[[]]". Wrapped in an object member it adds one level: nested(126) makes a
// document 127 levels deep, which is still read, while nested(127) reaches 128 and is refused.
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// The values stand in the order in which the record is written: access token, refresh token,
// expiry, address, anon key, email. The email is left out here, so the reading case without that
// member must give an equal Session.
const Session kSession{"at", "rt", 1700000000, "https://auth.example/", "anon", std::nullopt};

// Every case is independent, and its name is what identifies it in a failure message. Together
// they separate three things that are easy to mix up: a member that is absent, one that is null,
// and one of the wrong type. A missing "paused" takes its default but a null one fails the
// reading, while "uploads" of a local job may be null but must be present.
TEST(State, ReaderAcceptsAndRejects) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<State> expected;  // nullopt: the reading fails
    };
    // An empty optional marks a text that must fail. It differs from State{}, which marks a text
    // that is read successfully and leaves every field at its default.
    const std::optional<State> rejected;
    // Records may also come as arrays, matched by position in the order in which the members are
    // written. ["T",null,5,"skipped"] is title, recording_id, at and note, and needs exactly four
    // elements. An inflight array may stop after bytes, leaving uploaded and fresh false, so four
    // and six elements pass and three fail. The whole state takes four to twelve elements. For
    // "at", 18446744073709551615 is the largest value of 64 unsigned bits and passes; one more
    // fails, as do fractions, exponents and even -0.
    const Case cases[] = {
        {"empty object", "{}", State{}},
        {"only paused", R"({"paused":true})", State{.paused = true}},
        {"byte-order mark", "\xEF\xBB\xBF{}", rejected},
        {"nothing", "", rejected},
        {"only whitespace", " \n", rejected},
        {"neither object nor array", R"("state")", rejected},
        {"null document", "null", rejected},
        {"trailing garbage", R"({"paused":true} x)", rejected},
        {"second document", "{}{}", rejected},
        {"trailing whitespace", " \t{\"paused\":true}\r\n \t", State{.paused = true}},
        {"form feed is no whitespace", "{}\f", rejected},
        {"duplicate field", R"({"done":{},"paused":true,"done":{}})", rejected},
        {"duplicate key inside a map", R"({"since":{"/a":1,"/b":5,"/a":2}})",
         State{.since = {{"/a", 2}, {"/b", 5}}}},
        {"paused null", R"({"paused":null})", rejected},
        {"since null", R"({"since":null})", rejected},
        {"notified null", R"({"notified":null})", rejected},
        {"nullable fields null", R"({"watch_dir":null,"folder_bookmark":null,"session":null})",
         State{}},
        {"unknown members skipped",
         R"({"later":{"a":[1,{"b":null}]},"watch_dir":"/w",)"
         R"("done":{"/r":{"title":"T","at":5,"note":"lesson queued","extra":[]}}})",
         State{.watch_dir = "/w", .done = {{"/r", Done{"T", std::nullopt, 5, "lesson queued"}}}}},
        {"unknown member must still be JSON", R"({"later":[1,],"paused":true})", rejected},
        {"at fraction", R"({"done":{"/r":{"at":1.5,"note":"n"}}})", rejected},
        {"at negative", R"({"done":{"/r":{"at":-1,"note":"n"}}})", rejected},
        {"at exponent", R"({"done":{"/r":{"at":1e3,"note":"n"}}})", rejected},
        {"at minus zero", R"({"done":{"/r":{"at":-0,"note":"n"}}})", rejected},
        {"at largest", R"({"done":{"/r":{"at":18446744073709551615,"note":"n"}}})",
         State{.done = {{"/r", Done{std::nullopt, std::nullopt, UINT64_MAX, "n"}}}}},
        {"at too large", R"({"done":{"/r":{"at":18446744073709551616,"note":"n"}}})", rejected},
        {"done without note", R"({"done":{"/r":{"title":"T","at":5}}})", rejected},
        {"done without at", R"({"done":{"/r":{"title":"T","note":"n"}}})", rejected},
        {"done note null", R"({"done":{"/r":{"at":5,"note":null}}})", rejected},
        {"done as array of four", R"({"done":{"/r":["T",null,5,"skipped"]}})",
         State{.done = {{"/r", Done{"T", std::nullopt, 5, "skipped"}}}}},
        {"done as array of three", R"({"done":{"/r":["T",null,5]}})", rejected},
        {"done as array of five", R"({"done":{"/r":["T",null,5,"n",null]}})", rejected},
        {"inflight without bytes", R"({"inflight":{"/r":{"recording_id":"R"}}})", rejected},
        {"inflight without uploaded and fresh",
         R"({"inflight":{"/r":{"recording_id":"R","key":"k","bytes":10}}})",
         State{.inflight = {{"/r", Inflight{"R", "k", std::nullopt, 10, false, false}}}}},
        {"inflight as array of four", R"({"inflight":{"/r":[null,null,"https://t/1",10]}})",
         State{.inflight = {{"/r", Inflight{{}, {}, "https://t/1", 10, false, false}}}}},
        {"inflight as array of six", R"({"inflight":{"/r":[null,null,null,10,true,true]}})",
         State{.inflight = {{"/r", Inflight{{}, {}, {}, 10, true, true}}}}},
        {"inflight as array of three", R"({"inflight":{"/r":[null,null,null]}})", rejected},
        {"local job with uploads null",
         R"({"local":{"/r":{"job_id":"j","jobdir":"/d",)"
         R"("uploads":null}}})",
         State{.local = {{"/r", LocalJob{.job_id = "j", .jobdir = "/d"}}}}},
        {"local job without uploads", R"({"local":{"/r":{"job_id":"j","jobdir":"/d"}}})", rejected},
        {"local job as array of four", R"({"local":{"/r":["j",null,"/d",{"video":{"u":1}}]}})",
         State{.local = {{"/r", LocalJob{.job_id = "j",
                                         .jobdir = "/d",
                                         .uploads = {{"video", {{"u", 1}}}}}}}}},
        {"local job as array of eight", R"({"local":{"/r":["j",null,"/d",null,false,[],{},1]}})",
         rejected},
        {"local job tus null",
         R"({"local":{"/r":{"job_id":"j","jobdir":"/d","uploads":1,)"
         R"("tus":null}}})",
         rejected},
        {"folder bookmark 0 and 255", R"({"folder_bookmark":[0,255]})",
         State{.folder_bookmark = Bytes{0, 255}}},
        {"folder bookmark 256", R"({"folder_bookmark":[0,256]})", rejected},
        {"folder bookmark -1", R"({"folder_bookmark":[-1]})", rejected},
        {"folder bookmark as string", R"({"folder_bookmark":"AAE="})", rejected},
        {"manual bookmark as string", R"({"manual_bookmarks":{"/f":"AAE="}})", rejected},
        {"session null", R"({"session":null})", State{}},
        {"session",
         R"({"session":{"access_token":"at","refresh_token":"rt",)"
         R"("expires_at":1700000000,"supabase_url":"https://auth.example/",)"
         R"("anon_key":"anon"}})",
         State{.session = kSession}},
        {"session breaking its rules", R"({"session":["at","rt",-1,"u","k",null]})", rejected},
        {"array form of four", "[null,null,{},null]", State{}},
        {"array form of twelve", R"(["/w",[1],{},null,{},true,["n"],true,{},["/m"],{"/m":[2]},{}])",
         State{.watch_dir = "/w",
               .folder_bookmark = Bytes{1},
               .paused = true,
               .notified = {"n"},
               .onboarded = true,
               .manual = {"/m"},
               .manual_bookmarks = {{"/m", Bytes{2}}}}},
        {"array form of three", "[null,null,{}]", rejected},
        {"array form of thirteen", "[null,null,{},null,{},false,[],false,{},[],{},{},null]",
         rejected},
        {"array form with since null", "[null,null,null,null]", rejected},
        {"lone surrogate", R"({"watch_dir":"\ud800"})", rejected},
        {"surrogate pair", R"({"watch_dir":"\ud83d\ude00"})",
         State{.watch_dir = "\xF0\x9F\x98\x80"}},
        {"invalid UTF-8", "{\"watch_dir\":\"\xC3\"}", rejected},
        {"127 levels", R"({"later":)" + nested(126) + "}", State{}},
        {"128 levels", R"({"later":)" + nested(127) + "}", rejected},
    };
    for (const Case& c : cases) {
        auto parsed = parse_state(c.text);
        // A text that should fail has no State to compare, so the loop moves on before anything
        // below dereferences the result.
        if (!c.expected) {
            EXPECT_FALSE(parsed) << c.name;
            continue;
        }
        // This has to be an ASSERT, because the next check dereferences parsed. It ends the test
        // at the first good text that is refused, whereas the EXPECT checks let the remaining
        // cases run.
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
        // Comparing inside EXPECT_TRUE leaves room to show the state that was read as JSON, which
        // is easier to hold against the case's text.
        EXPECT_TRUE(*parsed == *c.expected) << c.name << " read as\n" << serialize_state(*parsed);
    }
}

// Every member is written even when it holds nothing: absent optionals as null, empty maps as {}
// and empty lists as []. Only paused differs from the default. The expected text ends at the
// closing brace, so a trailing newline would fail the comparison.
TEST(State, SavesTheDefaultStateExactly) {
    TempDir dir;
    ASSERT_TRUE(save_state(dir.path(), State{.paused = true}));

    EXPECT_EQ(read_file(dir.path() / "state.json"), R"({
  "watch_dir": null,
  "folder_bookmark": null,
  "since": {},
  "session": null,
  "done": {},
  "paused": true,
  "notified": [],
  "onboarded": false,
  "inflight": {},
  "manual": [],
  "manual_bookmarks": {},
  "local": {}
})");
    // The keyword struct is needed because the function stat hides the type of the same name.
    struct stat info {};
    ASSERT_EQ(stat((dir.path() / "state.json").c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky: a regular file's 0100600 becomes 0600. The file can hold session tokens, so only its
    // owner may read it.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(dir.path() / "state.json.tmp"));
    EXPECT_FALSE(fs::exists(dir.path() / "state.json.bad"));
}

// Each record is filled with values that differ from their defaults, so a member that is dropped,
// renamed or moved changes the text.
TEST(State, WritesEveryRecordInItsOrderAndEscapesTexts) {
    State state;
    // The quotes, the backslash and the control character 0x1f must come out escaped, while 0x7f
    // and the UTF-8 letter stay as raw bytes. Raw string literals do not process escapes, so the
    // expected text below is interrupted by an ordinary literal for the 0x7f byte.
    state.watch_dir = "/home/u/Zoom \"rec\"\\\x1f\x7f/é";
    state.folder_bookmark = Bytes{0, 255};
    // Given with "/b" first, yet written with "/a" first: the entries come out sorted by key.
    state.since = {{"/b", 2}, {"/a", 1}};
    state.session = kSession;
    // state.session is a copy, so kSession keeps its empty email for the other tests.
    state.session->email = "a@b.c";
    state.done = {{"/r1", Done{"T\n1", std::nullopt, 5, "lesson queued"}}};
    state.notified = {"L1", "L2"};
    state.onboarded = true;
    state.inflight = {{"/r2", Inflight{"R", "k", std::nullopt, 10, true, false}}};
    state.manual = {"/m.mp4"};
    state.manual_bookmarks = {{"/m.mp4", Bytes{}}};
    // nlohmann::json sorts object members, so "a" precedes "b" in the output although the parsed
    // text has them the other way round. Uploads that come from a state file behave differently,
    // as BookmarksAndUploadsSurviveASaveAndLoad shows.
    state.local = {
        {"/r3", LocalJob{"j",
                         "R3",
                         "/jobs/j",
                         nlohmann::json::parse(R"({"b":[1.5,null],"a":{"z":true,"y":"\t"}})"),
                         true,
                         {"video"},
                         {{"video", "https://t/v"}}}}};

    EXPECT_EQ(serialize_state(state), R"({
  "watch_dir": "/home/u/Zoom \"rec\"\\\u001f)"
                                      "\x7f"
                                      R"(/é",
  "folder_bookmark": [
    0,
    255
  ],
  "since": {
    "/a": 1,
    "/b": 2
  },
  "session": {
    "access_token": "at",
    "refresh_token": "rt",
    "expires_at": 1700000000,
    "supabase_url": "https://auth.example/",
    "anon_key": "anon",
    "email": "a@b.c"
  },
  "done": {
    "/r1": {
      "title": "T\n1",
      "recording_id": null,
      "at": 5,
      "note": "lesson queued"
    }
  },
  "paused": false,
  "notified": [
    "L1",
    "L2"
  ],
  "onboarded": true,
  "inflight": {
    "/r2": {
      "recording_id": "R",
      "key": "k",
      "tus_url": null,
      "bytes": 10,
      "uploaded": true,
      "fresh": false
    }
  },
  "manual": [
    "/m.mp4"
  ],
  "manual_bookmarks": {
    "/m.mp4": []
  },
  "local": {
    "/r3": {
      "job_id": "j",
      "recording_id": "R3",
      "jobdir": "/jobs/j",
      "uploads": {
        "a": {
          "y": "\t",
          "z": true
        },
        "b": [
          1.5,
          null
        ]
      },
      "rendered": true,
      "sent": [
        "video"
      ],
      "tus": {
        "video": "https://t/v"
      }
    }
  }
})");
    // Reading the text back must give an equal state, which also proves that the reader undoes the
    // escapes checked above.
    auto again = parse_state(serialize_state(state));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, state);
}

TEST(State, BookmarksAndUploadsSurviveASaveAndLoad) {
    TempDir dir;
    // The members are chosen to reveal lossy handling: "x-b" stands before "x-a" to catch sorting,
    // and 18446744073709551615 would turn into 18446744073709551616 if it passed through a double.
    write_file(dir.path() / "state.json", R"({
        "folder_bookmark": [0, 1, 128, 255],
        "local": {"/r": {"job_id": "j", "jobdir": "/d", "uploads":
            {"video": {"url": "https://s/v", "headers": {"x-b": "2", "x-a": "1"}},
             "audio": [{"n": -3, "big": 18446744073709551615, "f": 0.25}, null]}}}})");
    const State loaded = load_state(dir.path());
    // These two checks show that the file was really read and not replaced by the default State.
    // The parentheses around Bytes keep the preprocessor from splitting the macro's arguments at
    // the commas inside the braces.
    ASSERT_EQ(loaded.folder_bookmark, (Bytes{0, 1, 128, 255}));
    ASSERT_EQ(loaded.local.count("/r"), 1u);

    ASSERT_TRUE(save_state(dir.path(), loaded));
    const std::string written = read_file(dir.path() / "state.json");
    // Uploads keep the service's member order: presigned headers go out in it.
    EXPECT_THAT(written, testing::HasSubstr(R"("uploads": {
        "video": {
          "url": "https://s/v",
          "headers": {
            "x-b": "2",
            "x-a": "1"
          }
        },
        "audio": [
          {
            "n": -3,
            "big": 18446744073709551615,
            "f": 0.25
          },
          null
        ]
      },)"));
    // Both states come from load_state, so this compares what was read before the save with what
    // the saved file gives.
    EXPECT_EQ(load_state(dir.path()), loaded);
}

// Covers a missing folder, a folder without the file, and a file that breaks the rules.
TEST(State, LoadGivesTheDefaultForMissingOrBrokenFiles) {
    TempDir dir;
    EXPECT_EQ(load_state(dir.path() / "missing"), State{});
    EXPECT_EQ(load_state(dir.path()), State{});
    // paused is valid here, but the null in "since" spoils the whole text. The default State is
    // expected, so no valid part of a broken file is taken over.
    write_file(dir.path() / "state.json", R"({"paused":true,"since":null})");
    EXPECT_EQ(load_state(dir.path()), State{});
    // Loading never touches the file.
    EXPECT_EQ(read_file(dir.path() / "state.json"), R"({"paused":true,"since":null})");
    EXPECT_FALSE(fs::exists(dir.path() / "state.json.bad"));
}

// The text "yes" is no boolean, so the file is unusable though it is valid JSON. The earlier
// state.json.bad is there to show that the newly set aside file replaces it.
TEST(State, FirstSaveKeepsAnUnusableFileAside) {
    TempDir dir;
    const fs::path file = dir.path() / "state.json";
    const fs::path bad = dir.path() / "state.json.bad";
    write_file(file, R"({"paused":"yes"})");
    write_file(bad, "an older one");

    EXPECT_EQ(load_state(dir.path()), State{});
    ASSERT_TRUE(save_state(dir.path(), State{.onboarded = true}));
    EXPECT_EQ(load_state(dir.path()), State{.onboarded = true});
    // The broken text is kept byte for byte, and "an older one" is gone.
    EXPECT_EQ(read_file(bad), R"({"paused":"yes"})");

    // Only the first save keeps a file aside: the one it replaces now is good.
    ASSERT_TRUE(save_state(dir.path(), State{.paused = true}));
    EXPECT_EQ(read_file(bad), R"({"paused":"yes"})");
    EXPECT_EQ(load_state(dir.path()), State{.paused = true});
}

TEST(State, AFileThatCannotBeReadIsKeptAsideToo) {
    TempDir dir;
    // A folder in the file's place: it exists, but reading it fails.
    fs::create_directories(dir.path() / "state.json" / "inside");

    EXPECT_EQ(load_state(dir.path()), State{});
    ASSERT_TRUE(save_state(dir.path(), State{.paused = true}));
    // The folder is moved as a whole, so its content is still found under the new name.
    EXPECT_TRUE(fs::exists(dir.path() / "state.json.bad" / "inside"));
    EXPECT_EQ(load_state(dir.path()), State{.paused = true});
}

// The first round loads while no file exists, the second loads a valid one. Neither may cause the
// following save to leave a state.json.bad.
TEST(State, GoodOrMissingFilesAreNotKeptAside) {
    TempDir dir;
    load_state(dir.path());
    ASSERT_TRUE(save_state(dir.path(), State{.paused = true}));
    load_state(dir.path());
    ASSERT_TRUE(save_state(dir.path(), State{}));
    EXPECT_EQ(load_state(dir.path()), State{});
    EXPECT_FALSE(fs::exists(dir.path() / "state.json.bad"));
}

TEST(State, SaveIntoAMissingFolderFailsQuietly) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing";
    // Declared outside the macro so that the result can still be examined after the statement
    // checked for exceptions.
    Result<void> saved;
    EXPECT_NO_THROW(saved = save_state(missing, State{.paused = true}));
    EXPECT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    // Saving must not create the folder it was given.
    EXPECT_FALSE(fs::exists(missing));
}

TEST(State, FailedSaveLeavesTheFileAsItWas) {
    TempDir dir;
    ASSERT_TRUE(save_state(dir.path(), State{.paused = true}));
    const std::string before = read_file(dir.path() / "state.json");
    // A temporary file that cannot be replaced makes the save fail early.
    fs::create_directories(dir.path() / "state.json.tmp" / "in-the-way");

    // The state differs from the saved one, so the comparison below would notice if any of it
    // reached state.json.
    EXPECT_FALSE(save_state(dir.path(), State{.onboarded = true}));
    EXPECT_EQ(read_file(dir.path() / "state.json"), before);
}

TEST(State, SaveNeverWritesThroughALinkedTemporaryFile) {
    TempDir dir;
    const fs::path outside = dir.path() / "outside";
    write_file(outside, "untouched");
    fs::create_symlink(outside, dir.path() / "state.json.tmp");

    ASSERT_TRUE(save_state(dir.path(), State{.paused = true}));
    EXPECT_EQ(read_file(outside), "untouched");
    EXPECT_EQ(load_state(dir.path()), State{.paused = true});
    EXPECT_FALSE(fs::is_symlink(dir.path() / "state.json"));
}

}  // namespace
}  // namespace qv
