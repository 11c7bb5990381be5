#include "updates/update_check.h"

#include "context/ctx.h"

namespace qv {

void start_update_check(const std::shared_ptr<Ctx>& ctx, bool user_started) {
    // The updater is not part of this build yet: a check has nothing to ask.
    (void)ctx;
    (void)user_started;
}

}  // namespace qv
