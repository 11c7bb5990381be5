/*
 * Turns a command call from a page into one C++ call and one answer. The shell hands each call to
 * invoke_handler, which looks its name up in a fixed table, refuses windows that are not local
 * pages, and runs the entry on the calling thread or in a task of its own. Both ways end in
 * run_and_answer, which fetches the context where the entry asks for it, runs the entry, and turns
 * its value, error or exception into a resolve or a reject. Table entries read their inputs by key
 * first, so a wrong input is answered before the command is called.
 */
#include "ui/dispatcher.h"

#include <algorithm>
#include <array>
#include <exception>

#include "base/tasks.h"
#include "context/ctx.h"
#include "ui/async_commands.h"
#include "ui/command_inputs.h"
#include "ui/folder_commands.h"
#include "ui/snapshot.h"
#include "ui/sync_commands.h"

namespace qv {
namespace {

using Answer = nlohmann::ordered_json;
using Outcome = Result<Answer>;

// Lives on the stack of run_and_answer for one run. An entry whose takes_ctx is false finds ctx
// null here and must not dereference it.
struct Call {
    shell::Shell& app;
    CtxPtr ctx;  // set for the commands that take the context
    CommandInputs inputs;
};

// Sync runs inside invoke_handler and holds up its caller until the answer is given; Async goes
// through spawn_task, so work that may wait belongs there.
enum class Kind { Sync, Async };

// `run` is a plain function pointer, so the lambdas in the table can capture nothing and get what
// they need through Call.
struct Command {
    std::string_view name;
    Kind kind;
    bool takes_ctx;
    Outcome (*run)(Call&);
};

constexpr std::uint64_t kDefaultRecent = 3;
constexpr std::uint64_t kMostRecent = 10;

// A default-made JSON value is null, so the page sees a success that carries no value.
Outcome null() {
    return Answer();
}

// For commands that can fail but have nothing to return: the error text goes on unchanged, success
// becomes JSON null.
Outcome from(Result<void> done) {
    if (!done) {
        return fail(done.error());
    }
    return Answer();
}

// Runs `then` with the input's value, or answers the input's error.
template <typename T, typename Then>
Outcome with(Result<T> input, Then then) {
    // A bad input stops here and `then` is not called: set_pinned with the text "yes" under `on`
    // is refused without touching the pin.
    if (!input) {
        return fail(input.error());
    }
    // The value belongs to this call and is gone once it returns, so `then` must not keep a
    // reference to it.
    return then(std::move(input).value());
}

// The count must match the entries. One too many compiles and leaves an entry with an empty name
// and a null `run`, which a call with an empty name would find. The alphabetical order is for
// readers; the lookup does not depend on it.
const std::array<Command, 39> kCommands = {{
    {"about", Kind::Async, false,
     [](Call& c) {
         commands::about(c.app);
         return null();
     }},
    {"ask_folder_again", Kind::Async, true,
     [](Call& c) { return Outcome(Answer(commands::ask_folder_again(*c.ctx))); }},
    {"change_folder", Kind::Sync, true,
     [](Call& c) {
         // The shared pointer itself is passed, not a plain reference: the Call holding it ends
         // with this run, so work that goes on later needs its own share.
         commands::change_folder(c.ctx);
         return null();
     }},
    {"check_updates", Kind::Sync, true,
     [](Call& c) {
         commands::check_updates(c.ctx);
         return null();
     }},
    {"convert", Kind::Sync, true,
     [](Call& c) {
         // Capturing the Call by reference works because `with` calls the lambda before it
         // returns.
         return with(c.inputs.text("path"), [&c](const std::string& path) {
             commands::convert(*c.ctx, c.app, path);
             return null();
         });
     }},
    {"copy_share", Kind::Async, true,
     [](Call& c) {
         return with(c.inputs.text("id"), [&c](const std::string& id) {
             return from(commands::copy_share(*c.ctx, id));
         });
     }},
    {"delete_account", Kind::Sync, true,
     [](Call& c) {
         commands::delete_account(*c.ctx);
         return null();
     }},
    {"download", Kind::Async, true,
     [](Call& c) {
         return with(c.inputs.text("id"),
                     [&c](const std::string& id) { return from(commands::download(c.ctx, id)); });
     }},
    {"enqueue_paths", Kind::Sync, true,
     [](Call& c) {
         return with(c.inputs.texts("paths"), [&c](const std::vector<std::string>& paths) {
             return Outcome(Answer(commands::enqueue_paths(*c.ctx, paths)));
         });
     }},
    {"finish_onboarding", Kind::Async, true,
     [](Call& c) {
         commands::finish_onboarding(*c.ctx);
         return null();
     }},
    // Reading the watch folder can take long with thousands of meetings in
    // it: the two folder commands answer from a task, like the waiting ones.
    {"folder_status", Kind::Async, true,
     [](Call& c) { return Outcome(folder_status_json(commands::folder_status(*c.ctx))); }},
    {"hide", Kind::Sync, false,
     [](Call& c) {
         commands::hide(c.app);
         return null();
     }},
    {"js_error", Kind::Sync, true,
     [](Call& c) {
         return with(c.inputs.text("msg"), [&c](const std::string& msg) {
             commands::js_error(*c.ctx, msg);
             return null();
         });
     }},
    {"open_dashboard", Kind::Sync, true,
     [](Call& c) {
         commands::open_dashboard(*c.ctx);
         return null();
     }},
    {"open_editor", Kind::Async, true,
     [](Call& c) {
         return with(c.inputs.text("id"), [&c](const std::string& id) {
             return from(commands::open_editor(c.ctx, id));
         });
     }},
    {"open_editor_in_browser", Kind::Sync, true,
     [](Call& c) {
         return with(c.inputs.text("id"), [&c](const std::string& id) {
             commands::open_editor_in_browser(*c.ctx, id);
             return null();
         });
     }},
    {"open_lesson", Kind::Sync, true,
     [](Call& c) {
         return with(c.inputs.text("id"), [&c](const std::string& id) {
             commands::open_lesson(*c.ctx, id);
             return null();
         });
     }},
    {"open_lesson_in_app", Kind::Sync, false,
     [](Call& c) {
         return with(c.inputs.text("id"), [&c](const std::string& id) {
             commands::open_lesson_in_app(c.app, id);
             return null();
         });
     }},
    {"open_main", Kind::Async, false,
     [](Call& c) {
         // A missing or null section is no error and reaches open_main as nothing; a number, say,
         // is refused.
         return with(c.inputs.optional_text("section"),
                     [&c](const std::optional<std::string>& section) {
                         commands::open_main(c.app, section);
                         return null();
                     });
     }},
    {"open_privacy", Kind::Sync, true,
     [](Call& c) {
         commands::open_privacy(*c.ctx);
         return null();
     }},
    {"open_url", Kind::Sync, true,
     [](Call& c) {
         return with(c.inputs.text("url"), [&c](const std::string& url) {
             commands::open_url(*c.ctx, url);
             return null();
         });
     }},
    {"open_welcome", Kind::Async, false,
     [](Call& c) {
         commands::open_welcome(c.app);
         return null();
     }},
    {"pick_files", Kind::Sync, true,
     [](Call& c) {
         commands::pick_files(c.ctx);
         return null();
     }},
    {"popover_opened", Kind::Sync, true,
     [](Call& c) {
         commands::popover_opened(*c.ctx);
         return null();
     }},
    {"publish", Kind::Sync, true,
     [](Call& c) {
         return with(c.inputs.text("id"), [&c](const std::string& id) {
             commands::publish(*c.ctx, id);
             return null();
         });
     }},
    {"quit", Kind::Sync, false,
     [](Call& c) {
         commands::quit(c.app);
         return null();
     }},
    {"recent_recordings", Kind::Async, true,
     [](Call& c) {
         // Without `n` the page gets up to 3 recordings; 50 is cut to 10 rather than refused, and
         // 0 is passed on as 0.
         return with(c.inputs.count("n", kDefaultRecent), [&c](std::uint64_t n) {
             // Made as an array from the start, so that no recordings reads as [] and not as null.
             Answer list = Answer::array();
             for (const auto& recording :
                  commands::recent_recordings(*c.ctx, std::min(n, kMostRecent))) {
                 list.push_back(recent_recording_json(recording));
             }
             return Outcome(std::move(list));
         });
     }},
    {"restart", Kind::Sync, false,
     [](Call& c) {
         commands::restart(c.app);
         return null();
     }},
    {"retry", Kind::Sync, true,
     [](Call& c) {
         return with(c.inputs.text("key"), [&c](const std::string& key) {
             commands::retry(*c.ctx, key);
             return null();
         });
     }},
    {"retry_lesson", Kind::Async, true,
     [](Call& c) {
         return with(c.inputs.text("id"), [&c](const std::string& id) {
             return from(commands::retry_lesson(*c.ctx, id));
         });
     }},
    {"reveal", Kind::Sync, false,
     [](Call& c) {
         return with(c.inputs.text("path"), [&c](const std::string& path) {
             commands::reveal(c.app, path);
             return null();
         });
     }},
    {"set_autostart", Kind::Sync, true,
     [](Call& c) {
         return with(c.inputs.flag("on"), [&c](bool on) {
             commands::set_autostart(*c.ctx, on);
             return null();
         });
     }},
    {"set_pinned", Kind::Sync, true,
     [](Call& c) {
         return with(c.inputs.flag("on"), [&c](bool on) {
             commands::set_pinned(*c.ctx, on);
             return null();
         });
     }},
    {"sign_in", Kind::Sync, true,
     [](Call& c) {
         commands::sign_in(c.ctx);
         return null();
     }},
    {"sign_out", Kind::Sync, true,
     [](Call& c) {
         commands::sign_out(*c.ctx);
         return null();
     }},
    {"snapshot", Kind::Sync, true,
     [](Call& c) { return Outcome(snapshot_json(build_snapshot(*c.ctx))); }},
    {"take_pending_select", Kind::Sync, true,
     [](Call& c) {
         const auto pending = commands::take_pending_select(*c.ctx);
         // With nothing pending the page gets null, not an error.
         return Outcome(pending ? Answer(*pending) : Answer());
     }},
    {"toggle_pause", Kind::Sync, true,
     [](Call& c) {
         commands::toggle_pause(*c.ctx);
         return null();
     }},
    {"upload_as_new", Kind::Sync, true,
     [](Call& c) {
         return with(c.inputs.text("key"), [&c](const std::string& key) {
             commands::upload_as_new(*c.ctx, key);
             return null();
         });
     }},
}};

// Names must match exactly, case included. The pointer leads into the constant table, so a task
// may keep it after the call that found it has returned.
const Command* find_command(std::string_view name) {
    const auto found =
        std::find_if(kCommands.begin(), kCommands.end(),
                     [name](const Command& command) { return command.name == name; });
    return found == kCommands.end() ? nullptr : &*found;
}

// Reads the context, then runs the command and answers the call once.
void run_and_answer(const Command& command, shell::Shell& app, shell::InvokeRequest& request) {
    // Needs a responder that is not null, which invoke_handler checks first; the request keeps it
    // alive through the run.
    shell::Responder& responder = *request.responder;
    // The arguments are moved out and must not be read from the request afterwards; the command
    // name is copied, since the error texts below still use it.
    Call call{app, nullptr, CommandInputs(request.command, std::move(request.args))};
    if (command.takes_ctx) {
        // Looked up anew for each call, so a page that calls before the context is registered gets
        // an error and may succeed later.
        call.ctx = registered_ctx(app);
        if (!call.ctx) {
            responder.reject("command " + request.command +
                             " needs the state `ctx`, which the application does not manage yet");
            return;
        }
    }
    // Only a placeholder: a normal return and both handlers replace it.
    Outcome outcome = fail("");
    // An exception that escaped here would leave the page without an answer. If convert throws
    // with the text "disk full", the page reads "command convert failed: disk full".
    try {
        outcome = command.run(call);
    } catch (const std::exception& e) {
        outcome = fail("command " + request.command + " failed: " + e.what());
    } catch (...) {
        outcome = fail("command " + request.command + " failed");
    }
    if (outcome) {
        // Sent as text because a plain nlohmann::json sorts its members by name, which would lose
        // the order the answer was built in.
        responder.resolve_text(compact_json(*outcome));
    } else {
        // An error the command returned itself gets no prefix, unlike an exception.
        responder.reject(outcome.error());
    }
}

}  // namespace

// Labels are compared whole. A new local window whose page calls commands has to be added here, or
// each of its calls is rejected.
bool is_local_page_window(std::string_view label) {
    return label == "popover" || label == "main" || label == "welcome" || label == "about";
}

bool invoke_handler(shell::Shell& app, shell::InvokeRequest request) {
    const Command* command = find_command(request.command);
    if (command == nullptr) {
        // Not answered here: false makes the shell reject the call as unknown, and a reject of our
        // own would be a second answer. True below means taken, even where the call was refused.
        return false;
    }
    // The command is not run in this case either; the code below dereferences the responder.
    if (!request.responder) {
        return true;  // nobody to answer
    }
    // The shell gives only the local pages a channel; a call from any other
    // window is refused here as well.
    if (!is_local_page_window(request.window)) {
        request.responder->reject("the window `" + request.window + "` may not call " +
                                  request.command);
        return true;
    }
    if (command->kind == Kind::Sync) {
        run_and_answer(*command, app, request);
        return true;
    }
    // Kept here too: where no thread starts, the page still gets its answer.
    const std::shared_ptr<shell::Responder> responder = request.responder;
    // The task owns the request but holds the shell only by reference, so the shell must outlive
    // it. The lambda is mutable because run_and_answer moves the arguments out.
    const Result<void> started = spawn_task(
        "command " + request.command, [command, &app, request = std::move(request)]() mutable {
            run_and_answer(*command, app, request);
        });
    // Only a failed start is answered here; a task that did start answers for itself.
    if (!started && responder) {
        responder->reject(started.error());
    }
    return true;
}

}  // namespace qv
