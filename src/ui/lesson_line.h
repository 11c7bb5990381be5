#pragma once

#include <string>

#include "records/records.h"

namespace qv {

// The one status line of a lesson: "Failed", "Waiting to start",
// "Ready · 1:02", "Ready" or "Making 40%".
std::string lesson_line(const Lesson& lesson);

}  // namespace qv
