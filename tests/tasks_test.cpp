// A task that cannot get a thread (a per-user task limit reached) is a
// failure its starter hears of and the log says; it never ends the program.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "base/tasks.h"
#include "context/ctx.h"
#include "fakes/fake_shell.h"
#include "fakes/processes.h"
#include "fakes/test_support.h"
#include "fakes/wired_ctx.h"
#include "lessons/deep_links.h"

namespace qv {
namespace {

using testing::read_file;
using testing::TempDir;

// Runs `work` in a child process that may start no thread at all, its
// standard error going to `errors`; answers the child's exit status (91 when
// the limit cannot be set; see in_child for the rest). Root is never held to
// a task limit, so a root child becomes the user nobody first.
int without_threads(const std::filesystem::path& errors, const std::function<int()>& work) {
    return testing::in_child(
        true,
        [&] {
            const rlimit none{0, 0};
            if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
                return 91;
            }
            return work();
        },
        errors);
}

TEST(Tasks, AThreadThatCannotStartIsAFailureNotTheEnd) {
    struct Case {
        const char* name;
        std::function<int(const std::filesystem::path& data)> start;
        const char* file;  // where the line goes: "errors" or the log's name
        std::string line;
    };
    const std::vector<Case> cases = {
        {"spawn_task",
         [](const std::filesystem::path&) {
             bool ran = false;
             const Result<void> started = spawn_task("probe", [&ran] { ran = true; });
             return !started && started.error().starts_with("cannot start a task: ") && !ran ? 0
                                                                                             : 1;
         },
         "errors", "task probe cannot start: "},
        {"a link",
         [](const std::filesystem::path& data) {
             testing::FakeShell shell;
             auto ctx = testing::make_wired_ctx(shell, data, std::nullopt, "status", State{});
             shell.manage(ctx);
             on_deep_link(ctx, R"(["quorvella://open"])");
             return 0;
         },
         "quorvella.log", "links: cannot start a task: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0777);  // for nobody's log
        const auto errors = dir / "errors";
        const int status = without_threads(errors, [&] { return c.start(dir.path()); });
        EXPECT_EQ(status, 0) << read_file(errors);
        EXPECT_NE(read_file(dir / c.file).find(c.line), std::string::npos) << read_file(errors);
    }
}

}  // namespace
}  // namespace qv
