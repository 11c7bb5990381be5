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

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "updates/minisign.h"
#include "updates/semver.h"

namespace qv {

// The manifest's entry for this machine.
std::string update_platform();

struct UpdaterSettings {
    std::string endpoint;                    // the manifest's address; https only
    std::string pubkey;                      // minisign public key file, as text or Base64
    std::string current_version;             // the running program's version
    std::filesystem::path default_data_dir;  // holds app/ (install_layout)
    std::filesystem::path running_program;   // /proc/self/exe unless a test says
    std::string ca_file;                     // tests: the only certificate authority to trust
    std::string platform = update_platform();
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

    // Downloads the package, checks its signature, unpacks it into its own
    // version folder and switches `current` to it. A package that fails any
    // check is never unpacked; on any failure the installed versions and
    // `current` stay as they were.
    Result<void> download_and_install(const AvailableUpdate& update);

  private:
    UpdaterSettings settings_;
    MinisignKey key_;
    SemVer current_;
    std::filesystem::path running_version_dir_;
};

}  // namespace qv
