// Uploads one file to a TUS endpoint with the application's client (create,
// then the PATCH loop) and prints the transfer time and the peak memory of
// the process as one JSON line. Run by tus_upload_bench.sh.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "context/ctx.h"
#include "fakes/fake_shell.h"
#include "upload/tus_transfer.h"

namespace {

// Peak resident memory of this process in KiB (VmHWM).
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tus_upload_bench ENDPOINT FILE\n";
        return 2;
    }
    const std::string endpoint = argv[1];
    const std::filesystem::path path = argv[2];
    std::error_code ec;
    const std::uint64_t bytes = std::filesystem::file_size(path, ec);
    if (ec) {
        std::cerr << "tus_upload_bench: " << ec.message() << "\n";
        return 1;
    }
    const std::filesystem::path data_dir =
        std::filesystem::temp_directory_path() / ("qv-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_dir);
    // Gone on every way out, a failed run's too.
    struct RemoveDir {
        std::filesystem::path dir;
        ~RemoveDir() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } remove_data_dir{data_dir};

    qv::testing::FakeShell shell;
    qv::State state;
    state.session =
        qv::Session{"bench-token", "r", 4'000'000'000, "http://127.0.0.1:9", "anon", std::nullopt};
    qv::Ctx ctx(shell, data_dir, std::nullopt, "status", state);
    const qv::UploadFile file{path, "bench", std::nullopt, bytes};

    const auto started = std::chrono::steady_clock::now();
    const auto created = qv::tus_create(*state.session, endpoint, "bench", "bench.mp4", file);
    if (!created) {
        std::cerr << "tus_upload_bench: create: " << created.error().to_string() << "\n";
        return 1;
    }
    const auto sent = qv::tus_patch_loop(ctx, *created, 0, file, {});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!sent) {
        std::cerr << "tus_upload_bench: " << sent.error().to_string() << "\n";
        return 1;
    }
    std::printf("{\"seconds\": %.3f, \"bytes\": %llu, \"url\": \"%s\", \"peak_rss_kib\": %ld}\n",
                seconds, static_cast<unsigned long long>(bytes), created->c_str(), peak_rss_kib());
    return 0;
}
