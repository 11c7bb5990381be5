#include "zoom/upload_key.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

TEST(UploadKey, ValidPathsAreTheirOwnKeysAndNoTwoPathsShareOne) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string path;
        std::string key;
    };
    const Case cases[] = {
        {"/z/2024-03-05 09.30.00 Algebra", "/z/2024-03-05 09.30.00 Algebra"},
        {"/z/Caf\xC3\xA9 \xF0\x9F\x98\x80", "/z/Caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"/z/dup\xff", "/z/dup" + fffd + "ff"},
        {"/z/dup\xfe", "/z/dup" + fffd + "fe"},
        {"/z/dup\xff\xfe", "/z/dup" + fffd + "ff" + fffd + "fe"},
        // A U+FFFD of the path itself is escaped too, so it cannot pass for a bad byte.
        {"/z/dup" + fffd, "/z/dup" + fffd + "ef" + fffd + "bf" + fffd + "bd"},
        {"/z/dup" + fffd + "ff", "/z/dup" + fffd + "ef" + fffd + "bf" + fffd + "bdff"},
        {"/z/a\xC3", "/z/a" + fffd + "c3"},                    // cut short at the end
        {"/z/\xC3(", "/z/" + fffd + "c3("},                    // cut short before ASCII
        {"/z/\xE0\x80z", "/z/" + fffd + "e0" + fffd + "80z"},  // overlong
        {"/z/\xED\xA0\x80", "/z/" + fffd + "ed" + fffd + "a0" + fffd + "80"},  // surrogate
        {"/z/\xF4\x90\x80\x80", "/z/" + fffd + "f4" + fffd + "90" + fffd + "80" + fffd + "80"},
    };
    std::set<std::string> keys;
    for (const Case& c : cases) {
        EXPECT_EQ(upload_key(c.path), c.key) << testing::PrintToString(c.path);
        EXPECT_EQ(path_of_key(upload_key(c.path)), std::filesystem::path(c.path))
            << testing::PrintToString(c.path);
        keys.insert(upload_key(c.path));
    }
    EXPECT_EQ(keys.size(), std::size(cases));
    // A key typed by hand (no escapes) is the path it spells.
    EXPECT_EQ(path_of_key("/videos/a" + fffd + "zz.mp4"),
              std::filesystem::path("/videos/a" + fffd + "zz.mp4"));
}

}  // namespace
}  // namespace qv
