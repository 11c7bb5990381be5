#include "local/editor_copies.h"

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "context/ctx.h"
#include "local/child_process.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopiesFileLimit = 4 * 1024 * 1024;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string editor_copies_line(std::string_view output) {
    const std::string text = lossy_utf8(output);
    std::string_view rest(text);
    if (rest.ends_with('\n')) {
        rest.remove_suffix(1);  // the last line's own end, not an empty line after it
    }
    for (;;) {
        const std::size_t start = rest.rfind('\n');
        std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        std::size_t first = 0;
        while (first < line.size() && is_blank(line[first])) {
            ++first;
        }
        if (first < line.size() && line[first] == '{') {
            return std::string(line);
        }
        if (start == std::string_view::npos) {
            return "{}";
        }
        rest = rest.substr(0, start);
    }
}

void make_editor_copies(Ctx& ctx, const std::string& key, const std::string& title,
                        const fs::path& engine, const fs::path& jobdir) {
    set_upload_row(ctx, key, title, UploadState::Making, 92,
                   "Making on this computer \u00b7 preparing the editor copies");
    Result<CapturedRun> run = run_captured(engine, {"proxies", path_text(jobdir)}, std::nullopt);
    if (!run) {
        log(ctx, key + ": proxies skipped (" + run.error() + ")");
        return;
    }
    if (!run->exit.success()) {
        log(ctx, key + ": proxies skipped (" + exit_status_words(run->exit) + ")");
        return;
    }
    std::error_code ec;
    fs::create_directories(jobdir / "work", ec);
    std::ofstream out(jobdir / "work" / "proxies.json", std::ios::binary | std::ios::trunc);
    out << editor_copies_line(run->out);  // a failure to write is no reason to stop
}

nlohmann::json read_editor_copies(const fs::path& jobdir) {
    std::ifstream in(jobdir / "work" / "proxies.json", std::ios::binary);
    std::string text(kCopiesFileLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kCopiesFileLimit || !is_valid_utf8(text)) {
        return nlohmann::json::object();
    }
    nlohmann::json copies = nlohmann::json::parse(text, nullptr, false);
    return copies.is_object() ? copies : nlohmann::json::object();
}

}  // namespace qv
