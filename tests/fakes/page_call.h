// A page's call of a command as the page bridge makes it: arguments parsed
// from JSON text, and a responder that keeps the one answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell.h"
#include "ui/dispatcher.h"

namespace qv::testing {

class RecordingResponder final : public shell::Responder {
  public:
    struct Answer {
        bool ok = false;
        std::string text;  // the resolved JSON text, or the rejection text
    };

    void resolve(const nlohmann::json& value) override { keep({true, value.dump()}); }
    void resolve_text(const std::string& json_text) override { keep({true, json_text}); }
    void reject(const std::string& text) override { keep({false, text}); }

    std::optional<Answer> answer() {
        std::lock_guard lock(mutex_);
        return answer_;
    }

    // Waits for the answer of an asynchronous command. The bound only keeps a
    // broken command from hanging the suite.
    Answer wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(60), [this] { return answer_.has_value(); });
        return answer_.value_or(Answer{false, "<no answer>"});
    }

    int answers() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    void keep(Answer answer) {
        std::lock_guard lock(mutex_);
        ++count_;
        if (!answer_) {
            answer_ = std::move(answer);
        }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Answer> answer_;
    int count_ = 0;
};

struct PageCall {
    bool taken = false;
    std::shared_ptr<RecordingResponder> responder;
};

// Hands one call to the dispatcher, as the popover page (or `window`) sends it.
inline PageCall page_call(shell::Shell& app, const std::string& command,
                          const std::string& args_json = "{}",
                          const std::string& window = "popover") {
    PageCall call;
    call.responder = std::make_shared<RecordingResponder>();
    shell::InvokeRequest request;
    request.window = window;
    request.command = command;
    request.args = nlohmann::json::parse(args_json);
    request.responder = call.responder;
    call.taken = invoke_handler(app, std::move(request));
    return call;
}

}  // namespace qv::testing
