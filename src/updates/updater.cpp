#include "updates/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include "api/http_client.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/version.h"
#include "updates/install_layout.h"
#include "updates/package_archive.h"

namespace qv {
namespace {

constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;
constexpr std::uint64_t kStallMs = 120'000;
constexpr std::chrono::milliseconds kManifestLimit{60'000};

const char* const kUserAgent = "Quorvella-Updater/" QUORVELLA_VERSION;

bool is_https_url(const std::string& url) {
    const std::string lower = ascii_lower(url.substr(0, 8));
    return lower == "https://" && url.size() > 8;
}

HttpRequest updater_request(const UpdaterSettings& settings, std::string url, std::string accept) {
    HttpRequest request;
    request.url = std::move(url);
    request.headers = {{"User-Agent", kUserAgent}, {"Accept", std::move(accept)}};
    request.https_only = true;
    request.ca_file = settings.ca_file;
    return request;
}

std::string quoted(const std::string& text) {
    return "\"" + truncate_chars(escape_controls(lossy_utf8(text)), 64) + "\"";
}

Result<void> make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + path_text(dir));
    }
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) {
        return fail(path_text(dir) + " is not a folder");
    }
    return {};
}

class FileOut {
  public:
    explicit FileOut(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
    ~FileOut() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool close() {
        const bool synced = ::fsync(fd_) == 0;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return synced && closed;
    }

  private:
    int fd_ = -1;
};

}  // namespace

std::string update_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

Result<Updater> Updater::build(UpdaterSettings settings) {
    if (!is_https_url(settings.endpoint)) {
        return fail(settings.endpoint.empty() ? "no update address is set"
                                              : "the update address must be https");
    }
    auto key = parse_minisign_key(settings.pubkey);
    if (!key) {
        return fail(key.error());
    }
    const auto current = parse_semver(settings.current_version);
    if (!current) {
        return fail("the running version cannot be read");
    }
    if (settings.default_data_dir.empty()) {
        return fail("no data folder for the installed versions");
    }
    if (settings.running_program.empty()) {
        std::error_code ec;
        settings.running_program = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    auto owned =
        owned_version_dir(install_layout(settings.default_data_dir), settings.running_program);
    if (!owned) {
        return fail(owned.error());
    }
    Updater updater;
    updater.settings_ = std::move(settings);
    updater.key_ = *key;
    updater.current_ = *current;
    updater.running_version_dir_ = *owned;
    return updater;
}

Result<std::optional<AvailableUpdate>> Updater::check() {
    HttpRequest request = updater_request(settings_, settings_.endpoint, "application/json");
    request.time_limit = kManifestLimit;
    auto response = HTTP_CLIENT->send(std::move(request));
    if (!response) {
        return fail(response.error());
    }
    if (!is_success(response->status())) {
        return fail("the update address answered " + std::to_string(response->status()));
    }
    auto body = response->read_all(kMaxManifestBytes);
    if (!body) {
        return fail(body.error());
    }
    const auto manifest = nlohmann::json::parse(*body, nullptr, false);
    if (!manifest.is_object()) {
        return fail("the update manifest is not a JSON object");
    }
    const auto version_field = manifest.find("version");
    if (version_field == manifest.end() || !version_field->is_string()) {
        return fail("the update manifest names no version");
    }
    const std::string version_text = version_field->get<std::string>();
    auto version = parse_semver(version_text);
    if (!version) {
        return fail("the update manifest's version " + quoted(version_text) + " is not a version");
    }
    if (compare_semver(*version, current_) <= 0) {
        return std::optional<AvailableUpdate>{};
    }
    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object() ||
        !platforms->contains(settings_.platform) || !(*platforms)[settings_.platform].is_object()) {
        return fail("the update manifest has no package for " + settings_.platform);
    }
    const auto& entry = (*platforms)[settings_.platform];
    const auto url = entry.find("url");
    const auto signature = entry.find("signature");
    if (url == entry.end() || !url->is_string() || signature == entry.end() ||
        !signature->is_string()) {
        return fail("the update manifest's package has no url or signature");
    }
    if (!is_https_url(url->get<std::string>())) {
        return fail("the package address must be https");
    }
    AvailableUpdate update;
    update.version = std::move(*version);
    if (const auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string()) {
        update.notes = notes->get<std::string>();
    }
    update.url = url->get<std::string>();
    update.signature = signature->get<std::string>();
    return std::optional<AvailableUpdate>(std::move(update));
}

Result<void> Updater::download_and_install(const AvailableUpdate& update) {
    const InstallLayout layout = install_layout(settings_.default_data_dir);
    for (const auto& dir : {layout.root, layout.versions(), layout.downloads()}) {
        if (auto made = make_private_dir(dir); !made) {
            return made;
        }
    }
    const std::string name = update.version.text();  // never the manifest's own text
    // A signature that cannot be read fails before anything is fetched.
    const auto signature = parse_minisign_signature(update.signature);
    if (!signature) {
        return fail(signature.error());
    }
    const auto package = layout.downloads() / (name + ".tar.part");
    std::error_code ec;
    struct RemoveOnExit {
        std::filesystem::path path;
        ~RemoveOnExit() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } remove_package{package};

    // Download, hashing as the bytes arrive.
    Blake2b512 hash;
    {
        FileOut out(package);
        if (!out.ok()) {
            return fail("cannot write " + path_text(package));
        }
        HttpRequest request = updater_request(settings_, update.url, "application/octet-stream");
        auto last_progress =
            std::make_shared<std::atomic<std::uint64_t>>(process_clock().mono_ms());
        request.watchdog = [last_progress]() -> std::optional<std::string> {
            if (process_clock().mono_ms() - last_progress->load() > kStallMs) {
                return "the download stalled";
            }
            return std::nullopt;
        };
        auto response = HTTP_CLIENT->send(std::move(request));
        if (!response) {
            return fail(response.error());
        }
        if (!is_success(response->status())) {
            return fail("the package address answered " + std::to_string(response->status()));
        }
        std::uint64_t received = 0;
        for (;;) {
            auto block = response->read_some();
            if (!block) {
                return fail(block.error());
            }
            if (block->empty()) {
                break;
            }
            last_progress->store(process_clock().mono_ms());
            received += block->size();
            if (received > kMaxPackageBytes) {
                return fail("the package is too large");
            }
            hash.update(*block);
            if (!out.write(*block)) {
                return fail("cannot write " + path_text(package));
            }
        }
        if (!out.close()) {
            return fail("cannot write " + path_text(package));
        }
    }
    if (auto verified = verify_minisign(key_, *signature, hash.finish()); !verified) {
        return verified;
    }

    // Unpack beside the versions, then put the folder in place whole.
    const auto unpacked = layout.versions() / (".unpack-" + name);
    std::filesystem::remove_all(unpacked, ec);
    if (auto done = unpack_package(package, unpacked); !done) {
        return done;
    }
    const auto program = unpacked / "bin" / "quorvella";
    const auto status = std::filesystem::symlink_status(program, ec);
    if (ec || !std::filesystem::is_regular_file(status) ||
        (status.permissions() & std::filesystem::perms::owner_exec) ==
            std::filesystem::perms::none) {
        std::filesystem::remove_all(unpacked, ec);
        return fail("the package holds no program bin/quorvella");
    }
    const auto target = layout.versions() / name;
    if (std::filesystem::equivalent(target, running_version_dir_, ec)) {
        std::filesystem::remove_all(unpacked, ec);
        return fail("the package's version is the running one");
    }
    std::filesystem::remove_all(target, ec);
    std::filesystem::rename(unpacked, target, ec);
    if (ec) {
        std::filesystem::remove_all(unpacked, ec);
        return fail("cannot put version " + name + " in place");
    }

    // The switch: a new link renamed over the old one, so `current` always
    // names a whole version.
    const auto next = layout.root / ".current-next";
    std::filesystem::remove(next, ec);
    std::filesystem::create_directory_symlink(std::filesystem::path("versions") / name, next, ec);
    if (!ec) {
        std::filesystem::rename(next, layout.current(), ec);
    }
    if (ec) {
        std::filesystem::remove(next, ec);
        std::filesystem::remove_all(target, ec);
        return fail("cannot switch to version " + name);
    }

    // Only the new version and the running one stay.
    for (const auto& entry : std::filesystem::directory_iterator(layout.versions(), ec)) {
        const auto& path = entry.path();
        std::error_code same_ec;
        if (path.filename() == name ||
            std::filesystem::equivalent(path, running_version_dir_, same_ec)) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    return {};
}

}  // namespace qv
