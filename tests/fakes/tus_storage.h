// A TUS server of one upload at /files/up1 on a FakeService, keeping the
// bytes it was sent: creating starts it empty, HEAD tells its offset, PATCH
// appends at the right offset (409 otherwise).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "fakes/fake_service.h"

namespace qv::testing {

class TusStorage {
  public:
    using Answer = FakeService::Answer;
    using Request = FakeService::Request;

    explicit TusStorage(FakeService& service) {
        service.on("POST", "/files", [this](const Request&) {
            std::lock_guard lock(mutex_);
            bytes_.clear();
            return Answer{201, "", {{"Location", "/files/up1"}}};
        });
        service.on("HEAD", "/files/up1", [this](const Request&) {
            std::lock_guard lock(mutex_);
            return Answer{200, "", {{"Upload-Offset", std::to_string(bytes_.size())}}};
        });
        service.on("PATCH", "/files/up1", [this](const Request& request) {
            std::lock_guard lock(mutex_);
            if (request.header("upload-offset") != std::to_string(bytes_.size())) {
                return Answer{409, ""};
            }
            bytes_ += request.body;
            if (on_patch) {
                on_patch(bytes_.size());
            }
            return Answer{204, "", {{"Upload-Offset", std::to_string(bytes_.size())}}};
        });
    }

    std::string bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    void hold(std::string bytes) {
        std::lock_guard lock(mutex_);
        bytes_ = std::move(bytes);
    }

    // Called with the bytes held after each PATCH, before it is answered.
    std::function<void(std::size_t held)> on_patch;

  private:
    std::mutex mutex_;
    std::string bytes_;
};

}  // namespace qv::testing
