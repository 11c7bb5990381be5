/*
 * Finds a newer version in a JSON manifest, then downloads, verifies and installs it as a folder
 * of the per-user install. Updater::build checks the settings once and keeps the parsed key, the
 * running version and its folder for the other methods. check turns the manifest into an
 * AvailableUpdate, which download_and_install takes through hashing, signature check, unpacking
 * and a trial run. Only then is the `current` link switched, so a failure in an earlier step
 * leaves it as it was. Old versions are deleted last.
 */
#include "updates/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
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
#include "updates/version_probe.h"

namespace qv {
namespace {

// Size and time bounds for the manifest request. The package download has its own size bound and,
// in place of a total time limit, a minimum rate.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::chrono::milliseconds kManifestLimit{60'000};
// Longer texts are no version of ours (and would make long folder names).
constexpr std::size_t kMaxVersionChars = 64;

const char* const kUserAgent = "Quorvella-Updater/" QUORVELLA_VERSION;

bool is_https_url(const std::string& url) {
    // The scheme may be in any letter case. A shorter text gives a shorter substr and does not
    // match, so a match also proves that at least eight characters are there.
    return ascii_lower(url.substr(0, 8)) == "https://";
}

// Whether an https URL names a host: "https://", "https:///x" and
// "https://user@:443/" do not.
bool has_host(const std::string& url) {
    std::string authority = url.substr(8, url.find_first_of("/?#", 8) - 8);
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    // An address in brackets holds colons of its own, so it is judged by length: "[]" alone is no
    // host.
    if (!authority.empty() && authority[0] == '[') {
        return authority.size() > 2;
    }
    return !authority.empty() && authority[0] != ':';
}

// Returns the first problem as a sentence about `what`, or nothing when the address will do. The
// scheme has to be tested first because has_host relies on it.
std::optional<std::string> url_problem(const std::string& url, const std::string& what) {
    if (!is_https_url(url)) {
        return "the " + what + " must be https";
    }
    if (!has_host(url)) {
        return "the " + what + " has no host";
    }
    return std::nullopt;
}

// Uses KiB only where it divides evenly, so the message is exact: 2048 gives "2 KiB/s", 1500 gives
// "1500 B/s".
std::string rate_text(std::uint64_t bytes_per_sec) {
    if (bytes_per_sec % 1024 == 0) {
        return std::to_string(bytes_per_sec / 1024) + " KiB/s";
    }
    return std::to_string(bytes_per_sec) + " B/s";
}

std::string span_text(std::chrono::milliseconds span) {
    const auto ms = span.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Shared by the manifest and the package request, so both carry the same certificate setting.
// url_problem judges only the address it is given; https_only hands the rule to the client as
// well.
HttpRequest updater_request(const UpdaterSettings& settings, std::string url, std::string accept) {
    HttpRequest request;
    request.url = std::move(url);
    request.headers = {{"User-Agent", kUserAgent}, {"Accept", std::move(accept)}};
    request.https_only = true;
    request.ca_file = settings.ca_file;
    return request;
}

// For text from the network that goes into messages. It is made valid UTF-8 first, and cut after
// the control characters are escaped, so the escapes count towards the 64 characters too.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    out += truncate_chars(escape_controls(lossy_utf8(text)), 64);
    out += '"';
    return out;
}

Result<void> make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    // A folder left from an earlier update is fine, hence EEXIST passes. The check below does not
    // follow links, so a link or a file under this name is refused.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + path_text(dir));
    }
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) {
        return fail(path_text(dir) + " is not a folder");
    }
    return {};
}

// Owns one descriptor. The destructor closes it on the early returns; the normal path calls
// close() itself, because only that reports a late write error.
class FileOut {
  public:
    // O_NOFOLLOW makes the open fail when the name is a link, and O_TRUNC drops what an
    // interrupted download left.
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
            // write may take only part of the bytes; the loop goes on with the rest.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool close() {
        // Both calls run before the results are combined, so the descriptor is closed even when
        // fsync fails. It is then set to -1 in either case, or the destructor would close a number
        // that may already belong to another file.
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
    // The processor this build is for; elsewhere the machine's own name, as
    // `uname -m` gives it to the release script.
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    utsname names{};
    return ::uname(&names) == 0 ? std::string("linux-") + names.machine : "linux-unknown";
#endif
}

// The one place where the settings are judged; an Updater that comes out of here has a readable
// key, a readable version and a version folder of its own.
Result<Updater> Updater::build(UpdaterSettings settings) {
    if (settings.endpoint.empty()) {
        return fail("no update address is set");
    }
    if (auto problem = url_problem(settings.endpoint, "update address")) {
        return fail(*problem);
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
    // An empty setting means this very process. The kernel's link names the program file itself,
    // not the launcher or `current` link it was started through.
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
    // Moved only here, since the checks above still read from `settings`.
    updater.settings_ = std::move(settings);
    updater.key_ = *key;
    updater.current_ = *current;
    updater.running_version_dir_ = *owned;
    return updater;
}

// An empty optional means there is nothing newer; a failure means that could not be found out.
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
    // With exceptions off, broken JSON gives a discarded value, which is not an object either, so
    // one test covers both.
    const auto manifest = nlohmann::json::parse(*body, nullptr, false);
    if (!manifest.is_object()) {
        return fail("the update manifest is not a JSON object");
    }
    const auto version_field = manifest.find("version");
    if (version_field == manifest.end() || !version_field->is_string()) {
        return fail("the update manifest names no version");
    }
    const std::string version_text = version_field->get<std::string>();
    auto version = version_text.size() <= kMaxVersionChars ? parse_semver(version_text)
                                                           : std::optional<SemVer>();
    if (!version) {
        return fail("the update manifest's version " + quoted(version_text) + " is not a version");
    }
    // The same or an older version ends the check before the platforms are read, so a manifest
    // without a package for this machine is an error only when its version is newer.
    if (compare_semver(*version, current_) <= 0) {
        return std::optional<AvailableUpdate>{};
    }
    const auto platforms = manifest.find("platforms");
    // The order matters: the iterator may be used only after the end test, and operator[] on a
    // const object requires the key to exist, so contains comes first.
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
    if (auto problem = url_problem(url->get<std::string>(), "package address")) {
        return fail(*problem);
    }
    AvailableUpdate update;
    update.version = std::move(*version);
    // Notes are optional; missing or of another type, they stay empty and the update still counts.
    if (const auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string()) {
        update.notes = notes->get<std::string>();
    }
    update.url = url->get<std::string>();
    update.signature = signature->get<std::string>();
    return std::optional<AvailableUpdate>(std::move(update));
}

void Updater::clear_downloads() {
    std::error_code ec;
    const auto downloads = install_layout(settings_.default_data_dir).downloads();
    // A link in place of the folder is not followed, so nothing elsewhere is emptied. The folder
    // itself stays, and entries that cannot be removed are passed over.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(downloads, ec))) {
        return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(downloads, ec)) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

Result<void> Updater::download_and_install(const AvailableUpdate& update) {
    const InstallLayout layout = install_layout(settings_.default_data_dir);
    // The root comes first: make_private_dir gives mode 0700 only to the folder it is asked for,
    // while missing parents get the default mode.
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
    // Removes the package on every way out, success included. It is declared before the block that
    // opens the file, so the file is closed by then.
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
        // Every window of the download must bring its share of bytes, so a
        // trickle ends as surely as a stall.
        struct Pace {
            std::atomic<std::uint64_t> window_start;
            std::atomic<std::uint64_t> bytes{0};
        };
        // The request gets its own copy of the check below. Both copies share this one Pace, so
        // bytes counted in the read loop are seen by the client's calls too.
        auto pace = std::make_shared<Pace>();
        pace->window_start.store(process_clock().mono_ms());
        const auto window_ms = static_cast<std::uint64_t>(settings_.rate_window.count());
        // Multiplying first keeps fractions of a second: 1024 bytes per second over 1500 ms asks
        // for 1536 bytes, where dividing first would ask for 1024.
        const std::uint64_t window_bytes = settings_.min_download_rate * window_ms / 1000;
        const std::string too_slow = "the download is slower than " +
                                     rate_text(settings_.min_download_rate) + " over " +
                                     span_text(settings_.rate_window);
        // Run by the client while it waits, and after every block read: bytes
        // that come more often than the client's wait tick never leave it
        // waiting long enough to ask.
        auto pace_check = [pace, window_ms, window_bytes,
                           too_slow]() -> std::optional<std::string> {
            const std::uint64_t now = process_clock().mono_ms();
            // Windows follow one another and do not slide: until one is over nothing is judged,
            // then its bytes are compared with the share and both counters start again.
            if (now - pace->window_start.load() < window_ms) {
                return std::nullopt;
            }
            if (pace->bytes.load() < window_bytes) {
                return too_slow;
            }
            pace->window_start.store(now);
            pace->bytes.store(0);
            return std::nullopt;
        };
        request.watchdog = pace_check;
        auto response = HTTP_CLIENT->send(std::move(request));
        if (!response) {
            return fail(response.error());
        }
        if (!is_success(response->status())) {
            return fail("the package address answered " + std::to_string(response->status()));
        }
        // Refused before a byte of the body when the answer says it is too big.
        if (const auto length = response->header("content-length")) {
            const auto announced = parse_u64(*length);
            // A length that is missing or not a number is no error here, as the running total
            // below enforces the same limit.
            if (announced && *announced > MAX_PACKAGE_BYTES) {
                return fail("the package is too large");
            }
        }
        std::uint64_t received = 0;
        for (;;) {
            auto block = response->read_some();
            if (!block) {
                return fail(block.error());
            }
            // An empty block marks the end of the body.
            if (block->empty()) {
                break;
            }
            // Counted before the check, so a block that arrives just as the window ends still
            // belongs to it.
            pace->bytes.fetch_add(block->size());
            if (auto slow = pace_check()) {
                return fail(*slow);
            }
            received += block->size();
            // Checked before the block is hashed or written, so the file never grows beyond the
            // limit.
            if (received > MAX_PACKAGE_BYTES) {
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
    // The archive is not opened before this has passed. The hash was taken from the same blocks
    // that were written to the file.
    if (auto verified = verify_minisign(key_, *signature, hash.finish()); !verified) {
        return verified;
    }
    // The manifest is not signed: only the signed comment says which version
    // and platform these bytes are. Anything else is a rollback or a build
    // for another machine.
    const std::string vouched = name + " " + settings_.platform;
    // Compared as a whole: for version 1.4.0 on linux-x86_64 the comment must read "quorvella
    // 1.4.0 linux-x86_64".
    if (signature->trusted_comment != "quorvella " + vouched) {
        return fail("the signature is for " + quoted(signature->trusted_comment) + ", not for " +
                    vouched);
    }

    // Unpack beside the versions, then put the folder in place whole.
    const auto unpacked = layout.versions() / (".unpack-" + name);
    // unpack_package wants a folder that does not exist yet, so the remains of an interrupted run
    // go first. The leading dot keeps the name apart from the version folders, which begin with a
    // digit.
    std::filesystem::remove_all(unpacked, ec);
    if (auto done = unpack_package(package, unpacked); !done) {
        return done;
    }
    const auto program = unpacked / "bin" / "quorvella";
    // Looks at the entry itself, so a link named quorvella does not pass as the program.
    const auto status = std::filesystem::symlink_status(program, ec);
    if (ec || !std::filesystem::is_regular_file(status) ||
        (status.permissions() & std::filesystem::perms::owner_exec) ==
            std::filesystem::perms::none) {
        std::filesystem::remove_all(unpacked, ec);
        return fail("the package holds no program bin/quorvella");
    }
    // It must run here before it may take over `current`, the launcher and
    // open at login.
    if (auto runs = probe_version(program, "Quorvella " + name, settings_.probe_limit); !runs) {
        std::filesystem::remove_all(unpacked, ec);
        return runs;
    }
    const auto target = layout.versions() / name;
    // Compares the folders themselves, not their spelling, and is false when the target does not
    // exist. Without this the remove_all below could delete the program that is running.
    if (std::filesystem::equivalent(target, running_version_dir_, ec)) {
        std::filesystem::remove_all(unpacked, ec);
        return fail("the package's version is the running one");
    }
    // A folder left under this name has to go, since rename does not replace a folder that has
    // contents. Only the rename's outcome is looked at, because it sets `ec` anew.
    std::filesystem::remove_all(target, ec);
    std::filesystem::rename(unpacked, target, ec);
    if (ec) {
        std::filesystem::remove_all(unpacked, ec);
        return fail("cannot put version " + name + " in place");
    }

    // The switch: a new link renamed over the old one, so `current` always
    // names a whole version.
    const auto next = layout.root / ".current-next";
    // A link left by an interrupted switch would make the creation fail. The new link's target is
    // relative, such as versions/1.4.0, and is resolved from the folder that holds the link.
    std::filesystem::remove(next, ec);
    std::filesystem::create_directory_symlink(std::filesystem::path("versions") / name, next, ec);
    if (!ec) {
        std::filesystem::rename(next, layout.current(), ec);
    }
    // Reached when either the link or the rename failed; `current` was not replaced, and the new
    // folder is taken away again.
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
