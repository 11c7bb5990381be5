// The updater: reads the update manifest, compares versions, downloads the
// package, checks its signature and installs it into the per-user layout
// (install_layout.h). Its requests go through the shared HTTP client with
// their own user agent, https only, with no Authorization.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64":
// {"url", "signature"}}}, where signature is the package's minisign
// signature file in Base64. The package is a tar archive whose root holds
// bin/quorvella.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "updates/minisign.h"
#include "updates/semver.h"

namespace qv {

// The manifest's entry for this machine, named as the release script names
// it: "linux-" and the processor ("linux-x86_64", "linux-aarch64").
std::string update_platform();

// Most bytes a package may have.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 512ull << 20;

struct UpdaterSettings {
    std::string endpoint;                    // the manifest's address; https only
    std::string pubkey;                      // minisign public key file, as text or Base64
    std::string current_version;             // the running program's version
    std::filesystem::path default_data_dir;  // holds app/ (install_layout)
    std::filesystem::path running_program;   // /proc/self/exe unless a test says
    std::string ca_file;                     // tests: the only certificate authority to trust
    std::string platform = update_platform();
    // A download that brings fewer than min_download_rate bytes a second,
    // averaged over each rate_window, ends: a slow but real connection meets
    // it, a trickle does not.
    std::uint64_t min_download_rate = 64 * 1024;
    std::chrono::milliseconds rate_window{60'000};
    // How long the new version may take to answer --version.
    std::chrono::milliseconds probe_limit{10'000};
};

struct AvailableUpdate {
    SemVer version;
    std::string notes;
    std::string url;
    std::string signature;  // as the manifest gives it; read when installing
};

class Updater {
  public:
    // Fails when the endpoint is not an https URL, the key cannot be read,
    // or the running copy is not the updater's to replace.
    static Result<Updater> build(UpdaterSettings settings);

    // A newer version on offer, nothing when this one is the newest, or an
    // error for a failed request or an unusable manifest.
    Result<std::optional<AvailableUpdate>> check();

    // Empties the downloads folder: what a check that was ended left there.
    void clear_downloads();

    // Downloads the package, checks its signature and that the signature
    // vouches for this version on this platform (trusted comment "quorvella
    // {V} {platform}"), unpacks it, runs the unpacked program's --version,
    // and only then moves it into its version folder and switches `current`
    // to it. A package that fails a signature check is never unpacked; on
    // any failure the installed versions and `current` stay as they were.
    Result<void> download_and_install(const AvailableUpdate& update);

  private:
    UpdaterSettings settings_;
    MinisignKey key_;
    SemVer current_;
    std::filesystem::path running_version_dir_;
};

}  // namespace qv
