/*
 * Pins how JSON text becomes sessions, accounts and lessons, and how a session is written back.
 * The readers accept a record as an object with named keys or as an array in a fixed member order,
 * and the tables compare either the value read or the exact error text. Further tests cover the
 * upload outcome taken from a note and the service address taken from an environment variable,
 * which the last fixture puts back afterwards.
 */
#include "records/records.h"
#include "records/rows.h"

#include <cstdlib>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

// A complete session in object form. Other tests add text before or after it to get documents that
// are wrong in just one place.
constexpr const char* kSession =
    R"({"access_token":"at","refresh_token":"rt","expires_at":1700000000,)"
    R"("supabase_url":"https://auth.example/","anon_key":"anon","email":"a@b.c"})";

// The reader's error text, or "" when the document was read.
template <typename T>
std::string error_of(const Result<T>& result) {
    return result ? "" : result.error();
}

TEST(Records, ReadsASession) {
    const Session expected{"at", "rt", 1700000000, "https://auth.example/", "anon", "a@b.c"};
    struct Case {
        const char* name;
        std::string text;
        Session session;
    };
    // An email that is null and one that is missing must both read as no email.
    Session without_email = expected;
    without_email.email.reset();
    // The largest expires_at is 2^64 - 1, which neither a signed 64-bit integer nor a double can
    // hold exactly, so the reader has to keep it unsigned all the way.
    const Case cases[] = {
        {"object", kSession, expected},
        {"unknown keys skipped",
         R"({"x":{"deep":[1]},"access_token":"at","refresh_token":"rt","expires_at":1700000000,)"
         R"("supabase_url":"https://auth.example/","anon_key":"anon","email":"a@b.c","y":null})",
         expected},
        {"array", R"(["at","rt",1700000000,"https://auth.example/","anon","a@b.c"])", expected},
        {"email null", R"(["at","rt",1700000000,"https://auth.example/","anon",null])",
         without_email},
        {"email missing",
         R"({"access_token":"at","refresh_token":"rt","expires_at":1700000000,)"
         R"("supabase_url":"https://auth.example/","anon_key":"anon"})",
         without_email},
        {"largest expires_at", R"(["at","rt",18446744073709551615,"u","k",null])",
         Session{"at", "rt", UINT64_MAX, "u", "k", std::nullopt}},
        {"trailing whitespace", std::string(kSession) + " \r\n\t", expected},
    };
    for (const Case& c : cases) {
        auto read = read_session(c.text);
        // Stops here on failure, since the next line dereferences the result.
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        EXPECT_EQ(*read, c.session) << c.name;
    }
}

TEST(Records, ReaderErrorTexts) {
    using Reader = std::function<std::string(std::string_view)>;
    // The three readers return different types. Reducing each to its error text lets one table
    // drive them all.
    const Reader session = [](std::string_view t) { return error_of(read_session(t)); };
    const Reader account = [](std::string_view t) { return error_of(read_account(t)); };
    const Reader lessons = [](std::string_view t) { return error_of(read_lessons(t)); };
    struct Case {
        const char* name;
        Reader reader;
        std::string text;
        std::string error;
    };
    // An integer out of range is an invalid value, as with -1 or 4294967296, one more than a u32
    // holds. A number written with a fraction or exponent is an invalid type even when it is
    // whole: 1e3 is reported as 1000.0. The duplicate key is reported although other keys are
    // missing as well. Arrays need their full length, so a session of five is refused, while an
    // object may leave out the email.
    const Case cases[] = {
        {"duplicate key", session, R"({"access_token":"a","access_token":"b"})",
         "duplicate field `access_token`"},
        {"missing key", session,
         R"({"access_token":"at","refresh_token":"rt","expires_at":1,"supabase_url":"u"})",
         "missing field `anon_key`"},
        {"short array", session, R"(["at","rt",1,"u","k"])",
         "invalid length 5, expected struct Session with 6 elements"},
        {"long array", session, R"(["at","rt",1,"u","k",null,null])",
         "invalid length 7, expected struct Session with 6 elements"},
        {"negative expires_at", session, R"(["at","rt",-1,"u","k",null])",
         "invalid value: integer `-1`, expected u64"},
        {"fractional expires_at", session, R"(["at","rt",1.5,"u","k",null])",
         "invalid type: floating point `1.5`, expected u64"},
        {"expires_at with exponent", session, R"(["at","rt",1e3,"u","k",null])",
         "invalid type: floating point `1000.0`, expected u64"},
        {"expires_at as text", session, R"(["at","rt","1","u","k",null])",
         "invalid type: string \"1\", expected u64"},
        {"token null", session, R"([null,"rt",1,"u","k",null])",
         "invalid type: null, expected a string"},
        {"neither object nor array", session, R"("token")",
         "invalid type: string \"token\", expected struct Session"},
        {"account of three", account, R"(["a@b.c","Ann",null])",
         "invalid length 3, expected struct Account with 4 elements"},
        {"account plan as number", account, R"({"plan":3})",
         "invalid type: integer `3`, expected a string"},
        {"lesson without status", lessons, R"([{"id":"1","title":"T"}])", "missing field `status`"},
        {"lesson pct null", lessons, R"([{"id":"1","title":"T","status":"done","pct":null}])",
         "invalid type: null, expected f64"},
        {"lesson shared null", lessons, R"([{"id":"1","title":"T","status":"done","shared":null}])",
         "invalid type: null, expected a boolean"},
        {"version part too large", lessons,
         R"([{"id":"1","title":"T","status":"done","version":{"part":4294967296}}])",
         "invalid value: integer `4294967296`, expected u32"},
        {"version as text", lessons, R"([{"id":"1","title":"T","status":"done","version":"v2"}])",
         "invalid type: string \"v2\", expected struct Version"},
        {"lessons as object", lessons, R"({"id":"1","title":"T","status":"done"})",
         "invalid type: map, expected a sequence"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reader(c.text), c.error) << c.name;
    }
}

TEST(Records, WholeDocumentsRefuseBrokenOrTrailingText) {
    // Whitespace after the document is accepted elsewhere, but any other text there is refused,
    // even a second valid object. So are a byte order mark in front and an object that is never
    // closed.
    const std::string documents[] = {
        "",
        std::string(kSession) + " x",
        std::string(kSession) + "{}",
        "\xEF\xBB\xBF" + std::string(kSession),
        R"({"access_token":"at")",
    };
    for (const std::string& text : documents) {
        auto read = read_session(text);
        ASSERT_FALSE(read) << text;
        // Only the presence of a message is checked, so the wording for broken syntax is free to
        // change.
        EXPECT_FALSE(read.error().empty());
    }
    // null is refused here and does not count as an empty list.
    for (const char* text : {"", "[] []", "[", "null"}) {
        EXPECT_FALSE(read_lessons(text)) << text;
    }
}

TEST(Records, ReadsAccounts) {
    const Account full{"a@b.c", "Ann", "https://x/p.png", "pro"};
    EXPECT_EQ(*read_account(R"(["a@b.c","Ann","https://x/p.png","pro"])"), full);
    // Keys may come in any order, and the unknown id is skipped.
    EXPECT_EQ(*read_account(R"({"plan":"pro","name":"Ann","email":"a@b.c",)"
                            R"("avatar_url":"https://x/p.png","id":7})"),
              full);
    // No account member is required, and null equals absent, so this reads as a default Account.
    EXPECT_EQ(*read_account(R"({"name":null})"), Account{});
}

TEST(Records, ReadsLessons) {
    // The four lessons cover required keys only, all kinds of optional members, a null version,
    // and the array form. In the array, pct and shared hold 0 and false because these two refuse
    // null, and the nested version array has edit_of in its fifth place.
    auto read = read_lessons(R"([
        {"id":"1","title":"First","status":"queued"},
        {"id":"2","title":"Second","status":"done","pct":100,"note":"n",
         "created_at":"2024-05-01 10:00:00","duration_s":61.5,"poster":"p","poster_id":"pi",
         "shared":true,"share_url":"s","recording_id":"r",
         "version":{"format":"vertical","part":1,"parts":2,"trim_of":null,"extra":1}},
        {"id":"3","title":"Third","status":"making","pct":12.5,"version":null},
        ["4","Fourth","failed",0,null,null,null,null,null,false,null,null,[null,null,null,null,"3"]]
    ])");
    ASSERT_TRUE(read) << read.error();
    // The count must hold before the checks below index into the list.
    ASSERT_EQ(read->size(), 4u);
    const auto& lessons = *read;

    // Members not named here keep their defaults, so this also pins what a lesson gets for each
    // key it leaves out.
    EXPECT_EQ(lessons[0], (Lesson{.id = "1", .title = "First", .status = "queued"}));
    EXPECT_EQ(lessons[1],
              (Lesson{.id = "2",
                      .title = "Second",
                      .status = "done",
                      .pct = 100,
                      .note = "n",
                      .created_at = "2024-05-01 10:00:00",
                      .duration_s = 61.5,
                      .poster = "p",
                      .poster_id = "pi",
                      .shared = true,
                      .share_url = "s",
                      .recording_id = "r",
                      .version = Version{.format = "vertical", .part = 1, .parts = 2}}));
    EXPECT_EQ(lessons[2].pct, 12.5);
    // A null version gives no version at all, not one with empty members.
    EXPECT_FALSE(lessons[2].version);
    EXPECT_EQ(lessons[3].version, (Version{.edit_of = "3"}));
    EXPECT_TRUE(read_lessons("[]")->empty());
}

TEST(Records, FinishedOutcomeIsReadFromTheNotesBeginning) {
    // The match is on the exact beginning, with case and leading spaces counting: "Skipped" and "
    // skipped" are both Done. "free" is too short to match "free limit", and whatever matches
    // neither beginning is Done, the empty note included.
    const std::vector<std::pair<std::string, UploadState>> cases = {
        {"skipped: shorter than 5 seconds", UploadState::Skipped},
        {"skipped", UploadState::Skipped},
        {"free limit: You have used your 3 free lessons", UploadState::Limit},
        {"free limit", UploadState::Limit},
        {"lesson queued", UploadState::Done},
        {"made on this computer (job j1)", UploadState::Done},
        {"", UploadState::Done},
        {"Skipped: shorter than 5 seconds", UploadState::Done},
        {" skipped", UploadState::Done},
        {"free", UploadState::Done},
    };
    for (const auto& [note, outcome] : cases) {
        EXPECT_EQ(finished_outcome(note), outcome) << note;
    }
}

TEST(Records, WritesASessionWithItsSixMembersInOrder) {
    Session session{"at", "rt", 18446744073709551615u, "https://auth.example/", "anon", {}};
    // Comparing the dumped text fixes the member order too. A missing email is written as null, so
    // all six keys are present.
    EXPECT_EQ(session_to_json(session).dump(),
              R"({"access_token":"at","refresh_token":"rt","expires_at":18446744073709551615,)"
              R"("supabase_url":"https://auth.example/","anon_key":"anon","email":null})");
    session.email = "a@b.c";
    EXPECT_EQ(*read_session(session_to_json(session).dump()), session);
}

// Keeps the environment variable as it was before each test, because a change to it lasts for the
// whole process and would reach later tests.
class RecordsApiBase : public testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("QUORVELLA_API")) {
            // Copies the text, since the pointer from getenv may become invalid once setenv or
            // unsetenv runs.
            saved_ = old;
        }
    }
    void TearDown() override {
        // Set but empty differs from not set, so the optional decides between restoring and
        // removing.
        if (saved_) {
            setenv("QUORVELLA_API", saved_->c_str(), 1);
        } else {
            unsetenv("QUORVELLA_API");
        }
    }

  private:
    std::optional<std::string> saved_;
};

TEST_F(RecordsApiBase, FollowsTheVariableAtEachCall) {
    const std::string built_in = "https://" + std::string(SERVICE_HOST);
    struct Case {
        std::optional<std::string> variable;  // nullopt: not set
        std::string base;
    };
    // All slashes at the end are cut, but a path stays. A variable that is set but empty gives an
    // empty base, not the built-in one, which is used only when the variable is missing or not
    // valid UTF-8. The bytes C3 A9 form one valid character and are kept.
    const Case cases[] = {
        {std::nullopt, built_in},
        {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api"},
        {"", ""},
        {"///", ""},
        {"http://h\xFF/", built_in},  // not UTF-8: ignored
        {"http://h\xC3\xA9/", "http://h\xC3\xA9"},
    };
    for (const Case& c : cases) {
        if (c.variable) {
            setenv("QUORVELLA_API", c.variable->c_str(), 1);
        } else {
            unsetenv("QUORVELLA_API");
        }
        // All cases run in one process, so a base remembered from the first call would fail the
        // later ones.
        EXPECT_EQ(api_base(), c.base) << (c.variable ? *c.variable : "(unset)");
    }
}

}  // namespace
}  // namespace qv
