/*
 * Runs a table of folder paths through recording_title and compares the results with the expected
 * titles, from regular Zoom names to names that leave nothing to show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zoom/recording_title.h"

namespace qv {
namespace {

TEST(RecordingTitle, FollowsZoomFolderNames) {
    struct Case {
        std::string folder;
        std::string title;
    };
    // After other text, a trailing number is cut at 9 to 11 digits, while 8 or 12 digits stay.
    // When nothing lies between date and number, the title is built from the date, even with the
    // short 12345. A name that is just a meeting number, or just a date and time, stays whole.
    const std::vector<Case> cases = {
        {"/z/2024-03-05 09.30.00 Algebra 2 987654321", "Algebra 2"},
        {"/z/2024-03-05 09.30.00 987654321", "Zoom recording 2024-03-05"},
        {"/z/2024-03-05 09.30.00 12345", "Zoom recording 2024-03-05"},
        {"/z/Physics review 12345678901", "Physics review"},
        {"/z/Physics review 1234567890", "Physics review"},
        {"/z/Physics review 12345678", "Physics review 12345678"},
        {"/z/Physics review 123456789012", "Physics review 123456789012"},
        {"/z/Physics review 98765432x", "Physics review 98765432x"},
        {"/z/  2024-03-05 09.30.00 Chemistry 987654321  ", "Chemistry"},
        // Unicode white space, not only ASCII, is trimmed.
        {"/z/\u00a0Art class\u3000", "Art class"},
        {"/z/2024-03-05 09.30.00  Topic  987654321", "Topic"},
        // Not the date shape: the text stays, only the meeting number goes.
        {"/z/2024-3-05 09.30.00 Algebra 987654321", "2024-3-05 09.30.00 Algebra"},
        {"/z/2024-03-05_09.30.00 Algebra", "2024-03-05_09.30.00 Algebra"},
        {"/z/2024-03-05 09.30.00", "2024-03-05 09.30.00"},
        {"/z/987654321", "987654321"},
        // Nothing left after the cut: the name unchanged.
        {"/z/   ", "   "},
        {"/z/Class \xff 987654321", "Class \xef\xbf\xbd"},
        {"/z/Geometry/", "Geometry"},
        {"/z/..", ""},
        {"/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recording_title(c.folder), c.title) << c.folder;
    }
}

}  // namespace
}  // namespace qv
