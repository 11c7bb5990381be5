// A context wired to the desktop the way the setup step wires it, so the
// core's announcements reach the fake shell in tests as they do in the program.
#pragma once

#include <memory>
#include <utility>

#include "app/reports_wiring.h"
#include "context/ctx.h"

namespace qv::testing {

template <typename... Args>
std::shared_ptr<Ctx> make_wired_ctx(Args&&... args) {
    auto ctx = std::make_shared<Ctx>(std::forward<Args>(args)...);
    wire_reports(*ctx);
    return ctx;
}

}  // namespace qv::testing
