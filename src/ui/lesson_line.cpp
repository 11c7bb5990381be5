/*
 * Turns a lesson's status, length and progress into one short display text, testing the fixed
 * statuses first and treating a status it does not know as work in progress.
 */
#include "ui/lesson_line.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qv {

std::string lesson_line(const Lesson& lesson) {
    if (lesson.status == "failed") {
        return "Failed";
    }
    if (lesson.status == "queued") {
        return "Waiting to start";
    }
    if (lesson.status == "done") {
        // Written as a negated test so that a NaN length also gives the plain "Ready".
        if (!lesson.duration_s || !(*lesson.duration_s > 0)) {
            return "Ready";
        }
        // Rounding comes before the split: 3599.6 becomes 3600 and shows as "1:00:00", never
        // "59:60".
        const double rounded = std::round(*lesson.duration_s);  // halves away from zero
        // Converting a double of 2^64 or more is undefined, so huge and infinite lengths are
        // clamped.
        const std::uint64_t s =
            rounded >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(rounded);
        char text[64];
        if (s < 3600) {
            std::snprintf(text, sizeof text, "Ready \u00b7 %llu:%02llu",
                          static_cast<unsigned long long>(s / 60),
                          static_cast<unsigned long long>(s % 60));
        } else {
            std::snprintf(text, sizeof text, "Ready \u00b7 %llu:%02llu:%02llu",
                          static_cast<unsigned long long>(s / 3600),
                          static_cast<unsigned long long>((s / 60) % 60),
                          static_cast<unsigned long long>(s % 60));
        }
        return text;
    }
    double pct = std::isnan(lesson.pct) ? 0 : lesson.pct;
    pct = std::fmin(std::fmax(pct, 0), 100);
    // Steps down to a whole ten: 47.9 gives 40, and 100 appears only at 100.
    const int n = static_cast<int>(std::floor(pct / 10)) * 10;
    return "Making " + std::to_string(n) + "%";
}

}  // namespace qv
