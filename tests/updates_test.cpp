// Self-update against a local HTTPS service: a certificate authority made
// here with openssl, packages signed here with minisign, the updater given
// both as parameters.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "context/ctx.h"
#include "fakes/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/processes.h"
#include "fakes/test_support.h"
#include "fakes/wired_ctx.h"
#include "ui/tray_menu.h"
#include "updates/desktop_entry.h"
#include "updates/install_layout.h"
#include "updates/minisign.h"
#include "updates/package_archive.h"
#include "updates/semver.h"
#include "updates/update_check.h"
#include "updates/updater.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using shell::MenuEntry;
using testing::FakeService;
using testing::FakeShell;
using testing::ManualClock;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Quotes a path for the shell commands below. Nothing in the path is escaped, so it must hold no
// single quote of its own.
std::string sh_quote(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Runs a shell command and fails the test on a non-zero exit status, naming the command because
// its output is thrown away. The ASSERT returns from this helper alone: the caller goes on with
// whatever files the failed command did or did not leave.
void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Standard base64 with padding and no line breaks. The tests use it to wrap the text of a whole
// key or signature file, which is itself lines of text.
std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Takes full groups of three bytes. The bound is written as i + 2 < size because size() - 2
    // would wrap around for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes of 0x80 and above from being sign-extended into the higher bits.
        // "Man" gives 0x4D616E, whose four groups of six bits are 19, 22, 5 and 46, so "TWFu".
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += table[(v >> s) & 63];
    }
    // One or two bytes are left over, and the missing ones count as zero bits. "M" becomes "TQ=="
    // and "Ma" becomes "TWE="; an empty input or a length divisible by three skips this.
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// One archive entry made by hand, so the package can hold what tar would not.
struct Entry {
    // Written into the archive as it stands, so names such as "../x" or "/tmp/x" reach the
    // unpacker unchanged.
    std::string name;
    unsigned type = AE_IFREG;
    std::string content;  // a file's bytes, or a link's target
    // Goes before `type`: the entry is written as a hard link to `content` even though its type
    // stays a regular file.
    bool hardlink = false;
};

// Writes the entries in the order given, without checking names or dropping duplicates, since the
// refusal tests depend on both. A file that cannot be opened fails the test; the later archive
// calls are not checked.
void write_tar_gz(const fs::path& file, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0755);
        // The hard link has to be asked for first, because such an entry also has the type
        // AE_IFREG and would otherwise be written as a plain file with its target's name as
        // contents.
        if (e.hardlink) {
            archive_entry_set_hardlink(entry, e.content.c_str());
        } else if (e.type == AE_IFLNK) {
            archive_entry_set_symlink(entry, e.content.c_str());
        } else if (e.type == AE_IFREG) {
            // A tar header states the length ahead of the data, so the size must be known before
            // the header is written.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(a, entry);
        // Links carry their target in the header, and folders, devices and fifos have no bytes, so
        // a body follows for plain files alone.
        if (e.type == AE_IFREG && !e.hardlink) {
            archive_write_data(a, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the gzip stream, so the file is complete
    // for whoever reads, signs or serves it next.
    archive_write_close(a);
    archive_write_free(a);
}

// What a real build of 0.13.0 answers to --version.
const std::string kNewProgram = "#!/bin/sh\necho 'Quorvella 0.13.0'\n";

// The platform a package must be signed for here, and one it must not.
std::string other_platform() {
    // Swaps between the two names so that the result differs from this machine's platform on
    // either processor.
    return update_platform() == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
}

// A package that should pass: the program that answers with the new version, a text file and a
// relative link beside it. "share/doc" has no entry of its own, so unpacking must also create
// missing parent folders.
std::vector<Entry> good_package() {
    return {{"bin", AE_IFDIR, ""},
            {"bin/quorvella", AE_IFREG, kNewProgram},
            {"share/doc/notes.txt", AE_IFREG, "notes"},
            {"share/doc/latest", AE_IFLNK, "notes.txt"}};
}

// Keys, certificates and signing, made once for the whole suite.
struct Keys {
    // Holds the secret key too, which sign() reads on each call, so the folder has to last as long
    // as this object.
    TempDir dir;
    std::string pubkey;        // the .pub file's text
    std::string other_pubkey;  // a key nothing is signed with
    // The updater is given `ca` to trust; the fake service presents `cert` and proves it with
    // `key`.
    fs::path ca, cert, key;

    // Makes two signing key pairs, then an authority and a server certificate issued by it. The
    // order matters: the request needs the server's key, and the last command needs the request,
    // the authority and the extension file.
    Keys() {
        const fs::path d = dir.path();
        // -W leaves the secret key without a password, so that neither this command nor sign()
        // stops at a prompt.
        run("minisign -G -W -f -p " + sh_quote(d / "key.pub") + " -s " + sh_quote(d / "key.sec"));
        run("minisign -G -W -f -p " + sh_quote(d / "other.pub") + " -s " +
            sh_quote(d / "other.sec"));
        pubkey = read_file(d / "key.pub");
        other_pubkey = read_file(d / "other.pub");
        ca = d / "ca.pem";
        cert = d / "server.pem";
        key = d / "server.key";
        write_file(d / "ext.cnf",
                   "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n");
        // A self-signed root. It has to be marked as a certificate authority that may sign
        // certificates, or verification of the server's certificate against it would fail.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj '/CN=Quorvella test authority' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
            sh_quote(d / "ca.key") + " -out " + sh_quote(ca));
        // -nodes keeps the server's key unencrypted, so it can be loaded without a passphrase.
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -subj /CN=127.0.0.1 -keyout " +
            sh_quote(key) + " -out " + sh_quote(d / "server.csr"));
        // The extensions are given again through the file at signing time, because the request
        // made above holds none of them.
        run("openssl x509 -req -days 2 -in " + sh_quote(d / "server.csr") + " -CA " + sh_quote(ca) +
            " -CAkey " + sh_quote(d / "ca.key") + " -CAcreateserial -extfile " +
            sh_quote(d / "ext.cnf") + " -out " + sh_quote(cert));
    }

    // The .minisig text of `file`, signed with the suite's key.
    std::string sign(const fs::path& file,
                     const std::string& comment = "quorvella 0.13.0 " + update_platform()) {
        // The signature lands beside the file, so signing the same file again with another comment
        // replaces the earlier one.
        const fs::path sig = file.string() + ".minisig";
        // -t sets the trusted comment, which minisign covers with a second signature. The default
        // reads like "quorvella 0.13.0 linux-x86_64", the form the updater compares with the
        // manifest's version and this machine's platform. It is put between single quotes, so it
        // must hold none.
        run("minisign -S -s " + sh_quote(dir.path() / "key.sec") + " -m " + sh_quote(file) +
            " -x " + sh_quote(sig) + " -t '" + comment + "'");
        return read_file(sig);
    }
};

// The first caller pays for running minisign and openssl; later callers share the same keys, so
// signatures and certificates made in different tests fit together.
Keys& keys() {
    // Destroyed at exit, so its folder goes with the process.
    static Keys k;
    return k;
}

// ---- versions, signatures, archives -----------------------------------------

TEST(SemVer, ParsesAndOrdersAsSemanticVersions) {
    // Among these are leading zeros ("01.2.3" and the numeric part in "1.2.3-01"), empty parts
    // after "-", "+" or between dots, a letter outside ASCII, and a path in front of a version.
    for (const char* bad : {"", "1", "1.2", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                            "1.2.3-a..b", "1.2.3-ä", "1.2.3.4", "../1.2.3", "1.2.x"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
    // Each older than the next.
    const std::vector<std::string> order = {
        "0.12.2",        "0.12.10",        "0.13.0-alpha", "0.13.0-alpha.1", "0.13.0-alpha.beta",
        "0.13.0-beta.2", "0.13.0-beta.11", "0.13.0-rc.1",  "0.13.0",         "1.0.0"};
    // Compares neighbours both ways, so a comparison that is right in one direction alone fails.
    // The pairs pin the rules: 2 before 10 as numbers and not as text, a number before a word
    // ("alpha.1" before "alpha.beta"), and a pre-release before its release.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        const auto a = parse_semver(order[i]), b = parse_semver(order[i + 1]);
        // Must be an ASSERT, since both results are dereferenced in the next lines.
        ASSERT_TRUE(a && b) << order[i];
        EXPECT_LT(compare_semver(*a, *b), 0) << order[i] << " < " << order[i + 1];
        EXPECT_GT(compare_semver(*b, *a), 0);
    }
    // Build metadata has no rank: "0.13.0-rc.1+build.7" compares equal to "0.13.0-rc.1", in
    // contrast to the pre-release part, which counts.
    const auto with_build = parse_semver("0.13.0-rc.1+build.7");
    ASSERT_TRUE(with_build);
    EXPECT_EQ(compare_semver(*with_build, *parse_semver("0.13.0-rc.1")), 0);
    EXPECT_EQ(with_build->text(), "0.13.0-rc.1");  // the folder name drops the build part
}

// Starts from one valid signature and then changes one thing at a time, the key, the bytes, the
// key id or the comment, so each refusal can be traced to the check it names.
TEST(Minisign, AcceptsOnlyTheRightKeyFileAndComment) {
    TempDir dir;
    const fs::path file = dir / "package";
    write_file(file, "the package's bytes");
    const std::string sig_text = keys().sign(file);
    // Feeds the hash in two pieces, as a download arrives in pieces, and so also shows that where
    // the data is cut does not matter. The input must be at least five bytes long, or substr(5)
    // throws.
    auto hash_of = [](const std::string& bytes) {
        Blake2b512 h;
        h.update(bytes.substr(0, 5));
        h.update(bytes.substr(5));
        return h.finish();
    };
    // The key is taken here as base64 around the whole file and on the next line as the file's
    // plain text; the parser has to accept both forms. Signatures are tried both ways too, wrapped
    // here and plain further down.
    const auto key = parse_minisign_key(base64(keys().pubkey));  // as the configuration holds it
    const auto other = parse_minisign_key(keys().other_pubkey);
    const auto sig = parse_minisign_signature(base64(sig_text));
    ASSERT_TRUE(key.ok() && other.ok() && sig.ok()) << (sig.ok() ? "" : sig.error());

    EXPECT_TRUE(verify_minisign(*key, *sig, hash_of("the package's bytes")).ok());
    // Each key and signature carries a key id. Here the ids differ, which gets a message of its
    // own instead of the general mismatch.
    EXPECT_EQ(verify_minisign(*other, *sig, hash_of("the package's bytes")).error(),
              "the package is signed with another key");
    EXPECT_EQ(verify_minisign(*key, *sig, hash_of("the package's bytez")).error(),
              "the package's signature does not match");

    // Same key id, another key: the signature itself must fail.
    MinisignKey forged = *other;
    // With the id copied, the comparison of ids passes and the signature over the package's hash
    // is what has to refuse the key.
    forged.key_id = key->key_id;
    EXPECT_EQ(verify_minisign(forged, *sig, hash_of("the package's bytes")).error(),
              "the package's signature does not match");

    // The trusted comment is signed too.
    std::string changed = sig_text;
    // The text sought is 16 characters long and so is its replacement, so nothing else in the
    // signature file moves. The signature over the package stays valid; the one that covers the
    // comment no longer fits.
    const auto at = changed.find("quorvella 0.13.0");
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, 16, "quorvella 9.99.0");
    const auto changed_sig = parse_minisign_signature(changed);
    // A changed comment still parses: parsing looks at the form, and verify_minisign is what finds
    // the change.
    ASSERT_TRUE(changed_sig.ok());
    EXPECT_EQ(verify_minisign(*key, *changed_sig, hash_of("the package's bytes")).error(),
              "the signature's trusted comment does not match");

    for (const std::string& bad : {std::string(), std::string("bm90IGEgc2lnbmF0dXJl"),
                                   sig_text.substr(0, sig_text.find("trusted comment"))}) {
        EXPECT_FALSE(parse_minisign_signature(bad).ok());
    }
    EXPECT_FALSE(parse_minisign_key("untrusted comment: x\nnot base64!\n").ok());
}

TEST(UnpackPackage, TakesFilesFoldersAndLinksInside) {
    TempDir dir;
    write_tar_gz(dir / "p.tar.gz", good_package());
    ASSERT_TRUE(unpack_package(dir / "p.tar.gz", dir / "out").ok());
    EXPECT_EQ(read_file(dir / "out/bin/quorvella"), kNewProgram);
    // read_symlink returns the link's own text, so this checks that the relative target was kept
    // and not resolved to a path in the temporary folder.
    EXPECT_EQ(fs::read_symlink(dir / "out/share/doc/latest"), "notes.txt");
    // The program must stay executable for its owner, while nobody else may get write access to an
    // installed file.
    const auto perms = fs::status(dir / "out/bin/quorvella").permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
}

// Each case adds bad entries to a package that is otherwise fine, unpacks it and expects three
// things: a refusal, the reason for it, and no trace inside or outside the target folder.
TEST(UnpackPackage, RefusesWhatCouldLeaveTheFolder) {
    struct Case {
        const char* what;
        std::vector<Entry> extra;
        // A part of the expected message, not the whole, since the message may also name the
        // entry.
        const char* error;
    };
    // "bin/../../x" goes down one folder and up two, so it ends above the package although it
    // starts inside. The link "bin/up" does the same from bin: the first ".." reaches the
    // package's top, the second leaves it. The hard link is refused even though its target is in
    // the package, and "lib" is harmless until the next entry would be written through it.
    const std::vector<Case> cases = {
        {"dot-dot", {{"../x", AE_IFREG, "x"}}, "climbs out"},
        {"dot-dot inside", {{"bin/../../x", AE_IFREG, "x"}}, "climbs out"},
        {"absolute", {{"/tmp/qv-absolute-x", AE_IFREG, "x"}}, "absolute name"},
        {"absolute link", {{"bin/etc", AE_IFLNK, "/etc"}}, "points out"},
        {"link up", {{"bin/up", AE_IFLNK, "../../x"}}, "points out"},
        {"hard link", {{"bin/hard", AE_IFREG, "bin/quorvella", true}}, "hard link"},
        {"device", {{"bin/dev", AE_IFCHR, ""}}, "neither a file"},
        {"fifo", {{"bin/fifo", AE_IFIFO, ""}}, "neither a file"},
        {"through a link", {{"lib", AE_IFLNK, "bin"}, {"lib/evil", AE_IFREG, "x"}}, "symlink"},
        {"twice", {{"bin/quorvella", AE_IFREG, "again"}}, "cannot be unpacked"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto entries = good_package();
        // The bad entries come last, so the unpacker has met good files before it refuses, and the
        // check below shows that those do not remain either.
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        write_tar_gz(dir / "p.tar.gz", entries);
        const auto result = unpack_package(dir / "p.tar.gz", dir / "out");
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_NE(result.error().find(c.error), std::string::npos)
            << c.what << ": " << result.error();
        EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
        // Where "../x" would land if it were followed from the "out" folder.
        EXPECT_FALSE(fs::exists(dir / "x")) << c.what;
    }
    EXPECT_FALSE(fs::exists("/tmp/qv-absolute-x"));

    TempDir dir;
    write_tar_gz(dir / "p.tar.gz", good_package());
    UnpackLimits small;
    // The notes file has 5 bytes and fits; the program is longer than 8 and breaks the limit.
    small.max_file_bytes = 8;
    EXPECT_FALSE(unpack_package(dir / "p.tar.gz", dir / "out", small).ok());
    // Back to the defaults, so that the next refusal can come from the number of entries alone:
    // the package has four, and two are allowed.
    small = {};
    small.max_entries = 2;
    EXPECT_FALSE(unpack_package(dir / "p.tar.gz", dir / "out", small).ok());
    write_file(dir / "junk.tar.gz", "not an archive at all");
    EXPECT_FALSE(unpack_package(dir / "junk.tar.gz", dir / "out").ok());
}

// ---- the check, against a local HTTPS service -------------------------------

struct UpdateFixture : ::testing::Test {
    // Declared before the other members, so it is destroyed after them and the files they use stay
    // in place until they are gone.
    TempDir dir;
    FakeShell shell;
    // Takes the shared certificate, so the first test of this fixture to run also has the keys
    // made if no test before it did.
    FakeService service{FakeService::Tls{keys().cert.string(), keys().key.string()}};
    // Starts with the variable unset. SetUp() and the cases then change it directly with setenv.
    ScopedEnv url{"QUORVELLA_UPDATE_URL", std::nullopt};
    std::shared_ptr<Ctx> ctx;
    fs::path app;  // {default data}/app
    // The program the updater is told it runs from. It decides whether this copy counts as the
    // per-user install and may be updated.
    fs::path running;
    // What the updater takes as parameters in place of its own settings: key, authority, running
    // program and time limits. The tests change them between checks, and loops must put them back.
    UpdaterSeams seams;

    // Lays out a per-user install of 0.12.2 with "current" pointing at it, wires the context to
    // the fake shell, and points the updater at the local service. After this a check would run,
    // but the service has no answers until a test gives it some.
    void SetUp() override {
        shell.data_dir = dir / "default";
        app = shell.data_dir / "app";
        running = app / "versions/0.12.2/bin/quorvella";
        fs::create_directories(running.parent_path());
        write_file(running, "#!/bin/sh\necho 0.12.2\n");
        // A relative target, resolved from the app folder, so current_target() can be compared
        // with "versions/..." whatever the temporary folder is called.
        fs::create_directory_symlink("versions/0.12.2", app / "current");
        fs::create_directories(app / "versions/0.11.0/bin");  // an older one, pruned on install

        fs::create_directories(dir / "data");  // QUORVELLA_DATA_DIR's folder: logs only
        shell.create_persistent_item({MenuEntry::Kind::Persistent, "status", "Starting…"});
        ctx = qv::testing::make_wired_ctx(shell, dir / "data", std::nullopt, "status", State{});
        shell.manage(ctx);
        ASSERT_TRUE(create_tray_icon(shell).ok());
        // A marker written after the wiring is done: a test that still reads "before" knows the
        // check left the status line alone.
        shell.item_texts["status"] = "before";

        seams.pubkey = keys().pubkey;
        seams.ca_file = keys().ca.string();
        seams.running_program = running.string();
        ::setenv("QUORVELLA_UPDATE_URL", (service.base() + "/desktop/latest.json").c_str(), 1);
    }

    // Serves a manifest offering 0.13.0 with `package` and its signature.
    void offer(const std::vector<Entry>& package, std::string signature = {}) {
        // The package is written first, because signing and serving both read the finished file. A
        // signature passed in is served as it is, and an empty one means signing this file with
        // the default comment.
        const fs::path file = dir / "served.tar.gz";
        write_tar_gz(file, package);
        if (signature.empty()) {
            signature = keys().sign(file);
        }
        serve_package(read_file(file), signature);
    }

    // `package` signed with `comment`, offered as `version`.
    void offer_signed(const std::vector<Entry>& package, const std::string& comment,
                      const std::string& version) {
        // Lets the signed comment and the manifest disagree: the signature is valid for these
        // bytes, so a refusal must come from comparing the comment with the version offered and
        // the platform.
        const fs::path file = dir / "served.tar.gz";
        write_tar_gz(file, package);
        serve_package(read_file(file), keys().sign(file, comment), version);
    }

    // Wraps the bytes in an ordinary 200 answer. Tests that need a slow or hanging download call
    // the other overload with an answer of their own.
    void serve_package(const std::string& bytes, const std::string& signature,
                       const std::string& version = "0.13.0") {
        serve_package(FakeService::Answer{200, bytes, {{"Content-Type", "application/gzip"}}},
                      signature, version);
    }

    // Publishes the manifest and the package it points to. The address keeps 0.13.0 in its name
    // even when `version` says 0.14.0, so the version the updater acts on has to come from the
    // manifest.
    void serve_package(const FakeService::Answer& answer, const std::string& signature,
                       const std::string& version = "0.13.0") {
        // The JSON library turns a braced list into an object when each element is a pair starting
        // with a string. The doubled braces are therefore needed: without the outer pair, the
        // platform and its data would become an array of two values.
        nlohmann::json manifest = {{"version", version},
                                   {"notes", "Faster uploads"},
                                   {"pub_date", "2025-05-01T10:00:00Z"},
                                   {"platforms",
                                    {{update_platform(),
                                      {{"url", service.base() + "/pkg/quorvella-0.13.0.tar.gz"},
                                       {"signature", base64(signature)}}}}}};
        service.on("GET", "/desktop/latest.json", {{200, manifest.dump()}});
        service.on("GET", "/pkg/quorvella-0.13.0.tar.gz", {answer});
    }

    // Reads the whole log each time, so lines from earlier checks in the same test stay in the
    // result. Tests with several checks look at the last line or at the number of lines.
    std::vector<std::string> logged() const { return testing::log_texts(dir / "data"); }
    // Copies the note while the lock is held, so it can be called while a check runs on another
    // thread.
    std::optional<std::string> note() const { return ctx->ui.lock()->update_note; }
    std::string status() { return shell.item_texts["status"]; }
    fs::path current_target() const { return fs::read_symlink(app / "current"); }

    // Sorted, because directory iteration gives no fixed order. The order is that of text, which
    // is enough for the versions used here.
    std::vector<std::string> versions() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(app / "versions")) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Looks at the latest menu the shell was given; earlier ones stay in the list and would show
    // an outdated state. At least one menu must have been set, as back() needs an element.
    bool tray_offers_restart() const {
        for (const auto& entry : shell.tray_menus.back()) {
            if (entry.id == "restart" && entry.text == "Restart to update to 0.13.0") {
                return true;
            }
        }
        return false;
    }
};

TEST_F(UpdateFixture, UpToDateIsANoteAndTheStatusLineOnlyWhenAsked) {
    service.on("GET", "/desktop/latest.json", {{200, R"({"version":"0.12.2"})"}});
    // The second argument says whether the user asked. Both kinds of check leave a log line and a
    // note, but this result reaches the status line when asked alone.
    update_check(ctx, false, seams);
    EXPECT_EQ(logged(), std::vector<std::string>{"update: Quorvella 0.12.2 is up to date"});
    EXPECT_EQ(note(), "Quorvella 0.12.2 is up to date");
    EXPECT_EQ(status(), "before");

    update_check(ctx, true, seams);
    EXPECT_EQ(status(), "Quorvella 0.12.2 is up to date");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("user-agent"), "Quorvella-Updater/0.12.2");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    // The update request must carry no account credentials.
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
}

TEST_F(UpdateFixture, ASignedNewerVersionInstallsAndSwitchesCurrent) {
    offer(good_package());
    update_check(ctx, false, seams);

    // The exact list also fixes the order, and shows that nothing else is logged on the way to an
    // installed update.
    EXPECT_EQ(logged(),
              (std::vector<std::string>{"update: downloading 0.13.0",
                                        "update: 0.13.0 installed; waiting for restart"}));
    EXPECT_EQ(ctx->ui.lock()->update_ready, "0.13.0");
    EXPECT_EQ(note(), std::nullopt);
    EXPECT_EQ(status(), "Update 0.13.0 is ready \u2014 restart to use it");  // although not asked
    EXPECT_TRUE(tray_offers_restart());

    // The switch is a changed link, so the program's path through "current" stays the same while
    // its contents become the new version's.
    EXPECT_EQ(current_target(), fs::path("versions/0.13.0"));
    EXPECT_EQ(read_file(app / "current/bin/quorvella"), kNewProgram);
    // The version that is running stays beside the new one; the older 0.11.0, made in SetUp(), is
    // removed.
    EXPECT_EQ(versions(), (std::vector<std::string>{"0.12.2", "0.13.0"}));
    // The folder itself remains: is_empty() throws for a path that does not exist.
    EXPECT_TRUE(fs::is_empty(app / "downloads"));
    EXPECT_FALSE(fs::exists(dir / "data/app"));  // QUORVELLA_DATA_DIR never moves the install

    // Installed: the next check asks nothing and says nothing, even when asked.
    service.clear_requests();
    // A second marker, since the install itself changed the status line and "before" is gone.
    shell.item_texts["status"] = "later";
    update_check(ctx, true, seams);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(logged().size(), 2u);
    EXPECT_EQ(status(), "later");
}

// Every case must leave the install exactly as it was and say why. They follow the updater's path:
// signature, unpacking, the program's presence, the signed comment's meaning, and at last a trial
// run of the new program.
TEST_F(UpdateFixture, APackageThatFailsAnyCheckReplacesNothing) {
    const fs::path plain = dir / "plain.tar.gz";
    write_tar_gz(plain, good_package());
    const std::string bytes = read_file(plain);
    // One good package with its signature, from which the first cases spoil a single part. The
    // later ones build and sign packages of their own through offer(), so that their signatures
    // hold and a later check has to refuse them.
    const std::string signature = keys().sign(plain);

    struct Case {
        const char* what;
        // Runs inside the loop, not when the list is built. The lambdas hold references to the
        // fixture's seams, so what they set applies to the check that follows.
        std::function<void()> serve;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"wrong key",
         [&] {
             // The package and its signature stay valid; the updater is told to trust the key that
             // signed nothing.
             seams.pubkey = keys().other_pubkey;
             serve_package(bytes, signature);
         },
         "install of 0.13.0 failed (the package is signed with another key)"},
        {"tampered package",
         [&] {
             std::string tampered = bytes;
             // Flips a single bit and keeps the length, so no size check could notice it and the
             // hash has to.
             tampered[tampered.size() / 2] ^= 1;
             serve_package(tampered, signature);
         },
         "install of 0.13.0 failed (the package's signature does not match)"},
        {"trusted comment changed",
         [&] {
             std::string changed = signature;
             // Again 16 characters for 16, which leaves the rest of the signature file readable.
             changed.replace(changed.find("quorvella 0.13.0"), 16, "quorvella 0.99.0");
             serve_package(bytes, changed);
         },
         "install of 0.13.0 failed (the signature's trusted comment does not match)"},
        {"dot-dot",
         [&] {
             offer({{"bin/quorvella", AE_IFREG, kNewProgram}, {"../x", AE_IFREG, "x"}});
         },
         "install of 0.13.0 failed (the package holds an entry that climbs out of the package "
         "(../x))"},
        {"absolute",
         [&] {
             offer({{"bin/quorvella", AE_IFREG, kNewProgram}, {"/tmp/qv-abs", AE_IFREG, "x"}});
         },
         "install of 0.13.0 failed (the package holds an entry with an absolute name "
         "(/tmp/qv-abs))"},
        {"link out",
         [&] {
             // From bin, the first ".." reaches the package's top and the next ones leave it. The
             // message gives both the link and its target.
             offer({{"bin/quorvella", AE_IFREG, kNewProgram}, {"bin/out", AE_IFLNK, "../../.."}});
         },
         "install of 0.13.0 failed (the package holds a link that points out of the package "
         "(bin/out -> ../../..))"},
        {"unreadable signature",
         [&] { serve_package(bytes, "untrusted comment: x\nnot a signature\n"); },
         "install of 0.13.0 failed (the signature is incomplete)"},
        {"no program",
         [&] {
             offer({{"README", AE_IFREG, "x"}});
         },
         "install of 0.13.0 failed (the package holds no program bin/quorvella)"},
        // Validly signed, but not for what the manifest says it is.
        {"an old build offered as a newer version",
         [&] { offer_signed(good_package(), "quorvella 0.11.0 " + update_platform(), "0.14.0"); },
         "install of 0.14.0 failed (the signature is for \"quorvella 0.11.0 " + update_platform() +
             "\", not for 0.14.0 " + update_platform() + ")"},
        {"a build for another processor",
         [&] { offer_signed(good_package(), "quorvella 0.13.0 " + other_platform(), "0.13.0"); },
         "install of 0.13.0 failed (the signature is for \"quorvella 0.13.0 " + other_platform() +
             "\", not for 0.13.0 " + update_platform() + ")"},
        {"a comment without the platform",
         [&] { offer_signed(good_package(), "quorvella 0.13.0", "0.13.0"); },
         "install of 0.13.0 failed (the signature is for \"quorvella 0.13.0\", not for 0.13.0 " +
             update_platform() + ")"},
        // Signed and meant for here, but the program does not run.
        {"a program that fails",
         [&] {
             offer({{"bin/quorvella", AE_IFREG, "#!/bin/sh\nexit 1\n"}});
         },
         "install of 0.13.0 failed (the new version does not run (exit status 1))"},
        {"a program of another version",
         [&] {
             offer({{"bin/quorvella", AE_IFREG, "#!/bin/sh\necho 'Quorvella 0.12.9'\n"}});
         },
         "install of 0.13.0 failed (the new version calls itself \"Quorvella 0.12.9\", not "
         "\"Quorvella 0.13.0\")"},
        {"a program that never answers",
         [&] {
             // A short limit for this case, so the test need not wait out the usual one. With
             // exec, the sleeping program replaces the shell and is the very process the updater
             // started.
             seams.probe_limit = std::chrono::milliseconds(300);
             offer({{"bin/quorvella", AE_IFREG, "#!/bin/sh\nexec sleep 60\n"}});
         },
         "install of 0.13.0 failed (the new version did not answer within 300 ms)"},
        {"a program for no machine",
         [&] {
             // The literal is split after \x7f because a hex escape takes in every hex digit that
             // follows, and the "E" of "ELF" is one. What is left is the first 7 bytes of an ELF
             // file, too few for anything to start; it shows up as status 127.
             offer({{"bin/quorvella", AE_IFREG,
                     std::string("\x7f"
                                 "ELF\x02\x01\x01",
                                 7)}});
         },
         "install of 0.13.0 failed (the new version does not run (exit status 127))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case may have changed these two, and the cases share one fixture, so both go back
        // before the next one sets its own.
        seams.pubkey = keys().pubkey;
        seams.probe_limit.reset();
        // Sets the count back to zero, so the number of requests below belongs to this case alone.
        service.clear_requests();
        c.serve();
        update_check(ctx, true, seams);
        EXPECT_EQ(note(), c.error);
        EXPECT_EQ(status(), c.error);
        EXPECT_EQ(ctx->ui.lock()->update_ready, std::nullopt);
        EXPECT_EQ(current_target(), fs::path("versions/0.12.2"));
        // 0.11.0 is still there: old versions are pruned after a successful install, not on a
        // failed try.
        EXPECT_EQ(versions(), (std::vector<std::string>{"0.11.0", "0.12.2"}));
        EXPECT_TRUE(fs::is_empty(app / "downloads"));
        EXPECT_FALSE(fs::exists("/tmp/qv-abs"));
        // Nothing waits for a restart, so the next check tries again.
        update_check(ctx, false, seams);
        // One request from the check above and one from this one. Had the failed install been
        // marked as ready, the second check would have asked nothing.
        EXPECT_EQ(service.count("GET", "/desktop/latest.json"), 2u);
    }
}

TEST_F(UpdateFixture, ChecksThatCannotStartOrFailSayWhy) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string note;
        // Whether the service should see a request. A bad address or a copy that may not be
        // updated has to be noticed before anything is sent.
        bool requested;
    };
    const std::string base = service.base();
    const std::vector<Case> cases = {
        {"plain http address",
         [&] {
             ::setenv("QUORVELLA_UPDATE_URL",
                      ("http://127.0.0.1:" + std::to_string(service.port()) + "/x").c_str(), 1);
         },
         "not available (the update address must be https)", false},
        {"empty address", [&] { ::setenv("QUORVELLA_UPDATE_URL", "", 1); },
         "not available (no update address is set)", false},
        {"no host", [&] { ::setenv("QUORVELLA_UPDATE_URL", "https://", 1); },
         "not available (the update address has no host)", false},
        {"no host before the path", [&] { ::setenv("QUORVELLA_UPDATE_URL", "https:///x", 1); },
         "not available (the update address has no host)", false},
        {"only a port", [&] { ::setenv("QUORVELLA_UPDATE_URL", "https://:443/x", 1); },
         "not available (the update address has no host)", false},
        {"the system's package", [&] { seams.running_program = "/usr/bin/quorvella"; },
         "not available (installed by the system's package manager)", false},
        {"a build folder", [&] { seams.running_program = (dir / "build/quorvella").string(); },
         "not available (this copy runs from " + (dir / "build").string() +
             ", not from the per-user install)",
         false},
        {"server trouble",
         [&] {
             // The body is a valid JSON object, so the refusal must come from the status code and
             // not from the contents.
             service.on("GET", "/desktop/latest.json", {{500, "{}"}});
         },
         "check failed (the update address answered 500)", true},
        {"not json",
         [&] {
             service.on("GET", "/desktop/latest.json", {{200, "<html>"}});
         },
         "check failed (the update manifest is not a JSON object)", true},
        {"no version",
         [&] {
             service.on("GET", "/desktop/latest.json", {{200, R"({"v":1})"}});
         },
         "check failed (the update manifest names no version)", true},
        {"bad version",
         [&] {
             // A version becomes a folder name under "versions", so text that walks up the tree
             // has to be refused as a version before it is used as a path.
             service.on("GET", "/desktop/latest.json", {{200, R"({"version":"../../x"})"}});
         },
         "check failed (the update manifest's version \"../../x\" is not a version)", true},
        {"a version too long to be one",
         [&] {
             // The version has 66 characters: "1.0.0-" and 60 times "a". The message keeps the
             // first 63, which are those six and 57 times "a", and ends with an ellipsis, so a
             // manifest cannot fill the log or the tray with its own text.
             service.on("GET", "/desktop/latest.json",
                        {{200, R"({"version":"1.0.0-)" + std::string(60, 'a') + R"("})"}});
         },
         "check failed (the update manifest's version \"1.0.0-" + std::string(57, 'a') +
             "\u2026\" is not a version)",
         true},
        {"no package for this machine",
         [&] {
             service.on("GET", "/desktop/latest.json",
                        {{200, R"({"version":"0.13.0","platforms":{}})"}});
         },
         "check failed (the update manifest has no package for " + update_platform() + ")", true},
        {"http package",
         [&] {
             // The manifest came over https, but the package address is checked separately; this
             // one fails already while the manifest is read, so the note says "check" and not
             // "install".
             nlohmann::json m = {
                 {"version", "0.13.0"},
                 {"platforms",
                  {{update_platform(), {{"url", "http://127.0.0.1/p"}, {"signature", "x"}}}}}};
             service.on("GET", "/desktop/latest.json", {{200, m.dump()}});
         },
         "check failed (the package address must be https)", true},
        {"package without a host",
         [&] {
             nlohmann::json m = {
                 {"version", "0.13.0"},
                 {"platforms", {{update_platform(), {{"url", "https:///p"}, {"signature", "x"}}}}}};
             service.on("GET", "/desktop/latest.json", {{200, m.dump()}});
         },
         "check failed (the package address has no host)", true},
        {"redirect to http",
         [&] {
             // The target is refused by its scheme, so it does not matter that the service does
             // not listen there.
             service.on("GET", "/desktop/latest.json",
                        {{302, "", {{"Location", "http://127.0.0.1:1/latest.json"}}}});
         },
         "check failed (redirect to an address that is not https)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("QUORVELLA_UPDATE_URL", (base + "/desktop/latest.json").c_str(), 1);
        // Address and running program are put back before prepare(), so each case breaks one thing
        // and starts from a setup that works.
        seams.running_program = running.string();
        service.clear_requests();
        c.prepare();
        update_check(ctx, false, seams);
        EXPECT_EQ(note(), c.note);
        // The note and the log line carry the same text. The log keeps growing over the cases, so
        // the last line is the one to compare.
        EXPECT_EQ(logged().back(), "update: " + c.note);
        EXPECT_EQ(status(), "before");  // a scheduled check leaves the status line alone
        EXPECT_EQ(!service.requests().empty(), c.requested);
    }

    // A certificate nobody vouches for: the system's authorities do not know ours.
    seams.ca_file.clear();
    // The address still points at the service, because the last case above left it alone. The
    // answer itself would be fine, so the failure comes from the certificate.
    service.on("GET", "/desktop/latest.json", {{200, R"({"version":"0.12.2"})"}});
    update_check(ctx, true, seams);
    ASSERT_TRUE(note());
    // Looks for the prefix at position 0 alone. The rest of the text comes from the certificate
    // check and is left open.
    EXPECT_EQ(note()->rfind("check failed (", 0), 0u) << *note();
    EXPECT_NE(status().find("check failed"), std::string::npos);
}

TEST_F(UpdateFixture, ACheckWhileAnUpdateWaitsDoesNothingAtAll) {
    // The state a finished install leaves, set directly, so no package has to be served.
    set_update_ready(*ctx, "0.13.0");
    update_check(ctx, true, seams);
    update_check(ctx, false, seams);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(logged().empty());
    EXPECT_EQ(note(), std::nullopt);
    EXPECT_EQ(status(), "before");
}

TEST_F(UpdateFixture, ACheckWhileAnotherRunsEndsAtOnce) {
    FakeService::Answer slow{200, R"({"version":"0.12.2"})"};
    // Keeps the first check busy long enough for the second one to start and return while it
    // waits.
    slow.delay = std::chrono::milliseconds(600);
    service.on("GET", "/desktop/latest.json", {slow});
    std::thread first([&] { update_check(ctx, false, seams); });
    // The request's arrival proves that the first check is under way. Without this wait the second
    // call could come first and become the check that runs.
    while (service.requests().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    update_check(ctx, true, seams);  // returns before the first has an answer
    // Still empty, so the second call neither waited for the first one's result nor wrote anything
    // of its own.
    EXPECT_EQ(note(), std::nullopt);
    EXPECT_EQ(status(), "before");
    // The thread uses the fixture and the service, so it has to end before the counts are read and
    // before the test returns.
    first.join();
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(logged(), std::vector<std::string>{"update: Quorvella 0.12.2 is up to date"});
}

TEST_F(UpdateFixture, ATricklingDownloadEndsAndAUserCheckMeanwhileSaysWhatRuns) {
    const fs::path file = dir / "served.tar.gz";
    write_tar_gz(file, good_package());
    FakeService::Answer trickle{200, read_file(file), {{"Content-Type", "application/gzip"}}};
    trickle.trickle = std::chrono::milliseconds(20);  // far longer in all than the window
    serve_package(trickle, keys().sign(file));
    // One MiB per second, which the message below gives as 1024 KiB/s, just as the window of 3000
    // ms becomes 3 s.
    seams.min_download_rate = 1024 * 1024;
    // Long enough that the user's check surely comes while the download runs,
    // however slowly this test is scheduled.
    seams.rate_window = std::chrono::milliseconds(3000);

    std::thread scheduled([&] { update_check(ctx, false, seams); });
    // The note changes when the download starts, so from here on the second check meets a running
    // download and not a manifest request.
    while (note() != std::optional<std::string>("downloading 0.13.0")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    update_check(ctx, true, seams);  // the user asks while the download runs
    // A check that runs without a known state says nothing, as in the test before; once a download
    // is under way, a user who asks gets to see it.
    EXPECT_EQ(status(), "downloading 0.13.0");
    scheduled.join();

    EXPECT_EQ(note(),
              "install of 0.13.0 failed (the download is slower than 1024 KiB/s over "
              "3 s)");
    EXPECT_EQ(ctx->ui.lock()->update_ready, std::nullopt);
    EXPECT_EQ(current_target(), fs::path("versions/0.12.2"));
    EXPECT_TRUE(fs::is_empty(app / "downloads"));
    EXPECT_EQ(service.count("GET", "/desktop/latest.json"), 1u);  // the user's check asked nothing
}

// The length in the response header has to be enough to refuse a package, without waiting for a
// body.
TEST_F(UpdateFixture, ATooLargeAnnouncedPackageIsRefusedBeforeItsBody) {
    FakeService::Answer huge{200, "", {{"Content-Type", "application/gzip"}}};
    huge.partial_body = 0;
    // 629,145,600 bytes, announced in the header while not one of them is sent.
    huge.announced_length = std::size_t{600} << 20;
    huge.partial_then_hang = true;  // the body would never come
    // A readable signature over another file will do, because the size is refused before anything
    // is compared with it. Signing leaves a .minisig file beside the running program.
    serve_package(huge, keys().sign(dir / "default/app/versions/0.12.2/bin/quorvella"));
    seams.rate_window = std::chrono::milliseconds(2000);  // else the wait ends it
    update_check(ctx, true, seams);
    EXPECT_EQ(note(), "install of 0.13.0 failed (the package is too large)");
    EXPECT_EQ(current_target(), fs::path("versions/0.12.2"));
    EXPECT_TRUE(fs::is_empty(app / "downloads"));
}

TEST_F(UpdateFixture, WhatAnEndedDownloadLeftIsGoneAtTheNextCheck) {
    // As a quit in the middle of a download leaves it.
    fs::create_directories(app / "downloads/stray");
    // Both a half-written file and a folder, since the cleanup must handle either kind.
    write_file(app / "downloads/0.13.0.tar.part", std::string(4096, 'x'));
    // No newer version is offered, so the cleanup has to happen in a check that downloads nothing.
    service.on("GET", "/desktop/latest.json", {{200, R"({"version":"0.12.2"})"}});
    update_check(ctx, false, seams);
    EXPECT_EQ(note(), "Quorvella 0.12.2 is up to date");
    EXPECT_TRUE(fs::is_empty(app / "downloads"));
}

// Installs a package whose program is a script that writes down its environment, open files and
// process ids during the trial run, and then reads those files back.
TEST_F(UpdateFixture, TheNewVersionRunsAloneAndLeavesNothingRunning) {
    // The program checks what it was given and leaves a process behind.
    const fs::path seen = dir / "seen";
    // Each command's answer is saved in a file of `seen`.
    const std::pair<const char*, const char*> saved[] = {
        {"env", "env"},
        {"ls -l /proc/$$/fd/", "fds"},
        {"readlink /proc/$$/fd/0", "stdin"},
        {"ps -o pgid= -p $$ | tr -d ' '", "pgid"},
        {"echo $$", "pid"},
        {"sleep 600 >/dev/null 2>&1 &\necho $!", "left"},
    };
    std::string program = "#!/bin/sh\n";
    for (const auto& [command, file] : saved) {
        // The redirection applies to the last line of a command. The background sleep has its own,
        // so it does not hold the script's output open, and the file "left" gets the process id
        // that echo prints.
        program += std::string(command) + " > '" + (seen / file).string() + "'\n";
    }
    // The answer the updater expects, so the trial run succeeds and the install goes through.
    program += "echo 'Quorvella 0.13.0'\n";
    // Must exist before the check: the script writes into this folder but does not create it.
    fs::create_directories(seen);
    offer({{"bin/quorvella", AE_IFREG, program}});
    // Set here so the expected list of names does not depend on whether the machine running the
    // tests has it.
    ScopedEnv lang("LANG", std::string("C.UTF-8"));
    // A descriptor without close-on-exec, as a library might leave one.
    write_file(dir / "leak-marker", "");
    // Such a descriptor passes through exec, so it shows up in the new program unless the updater
    // closes it.
    const int leak = ::open((dir / "leak-marker").c_str(), O_RDONLY);
    ASSERT_GE(leak, 0);
    ScopedEnv secret("QUORVELLA_SECRET", std::string("not for the new version"));
    update_check(ctx, false, seams);
    ::close(leak);
    // The files read below exist only if the trial run took place, so there is no point in going
    // on without it.
    ASSERT_EQ(ctx->ui.lock()->update_ready, "0.13.0");

    std::vector<std::string> names;
    std::istringstream env(read_file(seen / "env"));
    for (std::string line; std::getline(env, line);) {
        // Names are compared without values, because PATH differs between machines.
        names.push_back(line.substr(0, line.find('=')));
    }
    // What the shell sets for itself aside, only PATH and LANG.
    std::erase_if(names, [](const std::string& n) { return n == "PWD" || n == "OLDPWD"; });
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LANG", "PATH"}));
    EXPECT_EQ(read_file(seen / "stdin"), "/dev/null\n");
    const std::string fds = read_file(seen / "fds");
    EXPECT_EQ(fds.find("leak-marker"), std::string::npos) << fds;
    // A process whose group id equals its own id leads that group. ps pads its number with blanks,
    // which the script strips so that the two files can match exactly.
    EXPECT_EQ(read_file(seen / "pgid"), read_file(seen / "pid"));  // a group of its own

    // The process it left behind ended with its group.
    const pid_t left = std::stoi(read_file(seen / "left"));
    // The signal and the process's end are not one step, so the test allows up to two seconds.
    EXPECT_TRUE(testing::gone_within(left, std::chrono::milliseconds(2'000)))
        << read_file("/proc/" + std::to_string(left) + "/stat");
}

TEST(DesktopEntry, TheLauncherIsBareQuotedOrRefused) {
    // Launchers that split the line at blanks take a bare path whole.
    for (const char* plain : {"/home/ann/.local/bin/quorvella", "/home/a.b-c_d+e,f@g:h=i/x",
                              "/home/\u00e9l\u00e8ve/x", "/home/Z9/x"}) {
        // The result is the path unchanged: these characters, including letters outside ASCII,
        // need no quoting in an Exec line.
        const auto word = exec_program_word(plain);
        ASSERT_TRUE(word.ok()) << plain;
        EXPECT_EQ(*word, plain);
    }
    for (const char* quoted :
         {"/home/a b/.local/bin/quorvella", "/home/a&b|c;d/x", "/home/it's (mine) <here> ~ * ? #/x",
          "/home/[x]/y", "/home/a!b/x", "/home/{a}/x", "/home/a^b/x"}) {
        const auto word = exec_program_word(quoted);
        ASSERT_TRUE(word.ok()) << quoted;
        // Quotes go around the whole path and nothing inside is escaped, so this covers just those
        // characters that are harmless between double quotes.
        EXPECT_EQ(*word, "\"" + std::string(quoted) + "\"");
    }
    // "%" begins a field code in an Exec line; the double quote, backtick, dollar sign and
    // backslash keep a meaning even inside quotes. Control characters, bytes that are not UTF-8
    // and relative paths are refused with the same message.
    for (const char* bad :
         {"/home/100%/x", "/home/a\"b/x", "/home/a`b/x", "/home/a$b/x", "/home/a\\b/x",
          "/home/a\nb/x", "/home/a\tb/x", "/home/\xff/x", "relative/x"}) {
        EXPECT_EQ(exec_program_word(bad).error(),
                  "the home folder's path holds a character a desktop entry cannot carry")
            << bad;
    }
    // Both Exec lines get the launcher and keep their own arguments. The old TryExec line goes,
    // and a new one follows the main group's Exec; its value is a plain path, so it stays unquoted
    // even with a blank in it. The action group gets none.
    const auto entry = user_desktop_entry(
        "[Desktop Entry]\nName=Q\nTryExec=quorvella\nExec=quorvella %u\n\n"
        "[Desktop Action new]\nExec=quorvella --new\n",
        "/h/a b/.local/bin/quorvella");
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(*entry,
              "[Desktop Entry]\nName=Q\nExec=\"/h/a b/.local/bin/quorvella\" %u\n"
              "TryExec=/h/a b/.local/bin/quorvella\n\n"
              "[Desktop Action new]\nExec=\"/h/a b/.local/bin/quorvella\" --new\n");
    // A template without TryExec gets one all the same.
    const auto bare = user_desktop_entry("[Desktop Entry]\nExec=quorvella %u\n",
                                         "/home/ann/.local/bin/quorvella");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(*bare,
              "[Desktop Entry]\nExec=/home/ann/.local/bin/quorvella %u\n"
              "TryExec=/home/ann/.local/bin/quorvella\n");
}

TEST_F(UpdateFixture, TheNewVersionRewritesAnOutdatedEntryOnlyWhereItIsOurs) {
    // Blanks, a quote mark, "&" and "|" in the home folder's name, so the whole path must survive
    // both the quoting and the text replacement.
    const fs::path home = dir / "it's a home & more | here";
    ScopedEnv home_env("HOME", home.string());
    const fs::path launcher = home / ".local/bin/quorvella";
    fs::create_directories(app / "versions/0.12.2/share/applications");
    // The entry shipped with the version that runs; the refresh takes its text from here and fills
    // in the launcher.
    write_file(app / "versions/0.12.2/share/applications/com.quorvella.desktop.desktop",
               "[Desktop Entry]\nName=Quorvella\nComment=Now with lessons\nExec=quorvella %u\n");
    const std::string expected =
        "[Desktop Entry]\nName=Quorvella\nComment=Now with lessons\n"
        "Exec=\"" +
        launcher.string() + "\" %u\nTryExec=" + launcher.string() + "\n";
    const fs::path entry = dir / "applications/com.quorvella.desktop.desktop";
    // The applications folder lies beside the data folder, not in it: dir/default leads to
    // dir/applications.
    ASSERT_EQ(user_desktop_entry_path(shell.data_dir), entry);

    // No entry: the user (or a system package) did not want one here.
    refresh_desktop_entry(*ctx, running);
    EXPECT_FALSE(fs::exists(entry));

    fs::create_directories(entry.parent_path());
    const std::string old_text = "[Desktop Entry]\nName=Quorvella\nComment=Old\nExec=x\n";
    write_file(entry, old_text);
    // Copies that are not the per-user install's leave it alone.
    refresh_desktop_entry(*ctx, "/usr/bin/quorvella");
    // Neither the system's program nor one from a build folder may touch the entry, though the
    // file exists and its text is outdated.
    refresh_desktop_entry(*ctx, dir / "build/quorvella");
    EXPECT_EQ(read_file(entry), old_text);

    refresh_desktop_entry(*ctx, running);
    EXPECT_EQ(read_file(entry), expected);
    // Readable by everyone and writable by its owner, whatever the process's umask would have
    // given.
    EXPECT_EQ(fs::status(entry).permissions(), fs::perms(0644));
    EXPECT_EQ(logged(), std::vector<std::string>{"desktop entry: updated"});
    refresh_desktop_entry(*ctx, running);  // the same text: nothing written, nothing said
    EXPECT_EQ(logged().size(), 1u);

    // A home folder no entry can name: said, and the entry stays.
    ScopedEnv odd_home("HOME", (dir / "100%").string());
    // The "%" in this home folder cannot be written to an Exec line, so the text is refused before
    // the file is touched.
    refresh_desktop_entry(*ctx, running);
    EXPECT_EQ(read_file(entry), expected);
    EXPECT_EQ(logged().back(),
              "desktop entry: the home folder's path holds a character a desktop entry cannot "
              "carry");
}

TEST_F(UpdateFixture, TheRestartRunsTheLauncherOfThePerUserInstall) {
    ScopedEnv home("HOME", (dir / "home").string());
    // Without a launcher: current/bin/quorvella; with one that points there: the launcher.
    EXPECT_EQ(restart_program(running, shell.data_dir), app / "current/bin/quorvella");
    fs::create_directories(dir / "home/.local/bin");
    // The link goes through "current" and not to a version's folder, so it starts the new version
    // once an update has switched "current".
    fs::create_symlink(app / "current/bin/quorvella", dir / "home/.local/bin/quorvella");
    // The launcher's own path is returned, not what it resolves to.
    EXPECT_EQ(restart_program(running, shell.data_dir), dir / "home/.local/bin/quorvella");
    // Any other copy restarts itself.
    EXPECT_EQ(restart_program("/usr/bin/quorvella", shell.data_dir), "/usr/bin/quorvella");
    EXPECT_EQ(restart_program(dir / "build/quorvella", shell.data_dir), dir / "build/quorvella");
}

// ---- the endpoint and the schedule ------------------------------------------

TEST(UpdateEndpoint, TheVariableWhenItIsTextElseTheService) {
    // Built from the service's host name alone; the cases below show which values of the variable
    // replace it.
    const std::string fallback = "https://" + std::string(SERVICE_HOST) + "/desktop/latest.json";
    {
        ScopedEnv url("QUORVELLA_UPDATE_URL", std::nullopt);
        EXPECT_EQ(update_endpoint(), fallback);
    }
    {
        // Set, but not valid UTF-8, so it counts as no text and is ignored.
        ScopedEnv url("QUORVELLA_UPDATE_URL", std::string("https://u.example/\xff.json"));
        EXPECT_EQ(update_endpoint(), fallback);
    }
    {
        ScopedEnv url("QUORVELLA_UPDATE_URL", std::string(""));
        // An empty value is kept and not replaced, which turns updates off: a check then reports
        // that no update address is set.
        EXPECT_EQ(update_endpoint(), "");
    }
    {
        // The variable for the API's address has no say in where updates come from.
        ScopedEnv api("QUORVELLA_API", std::string("https://api.example"));
        ScopedEnv url("QUORVELLA_UPDATE_URL", std::nullopt);
        EXPECT_EQ(update_endpoint(), fallback);
    }
}

TEST(UpdateSchedule, FirstCheckAfterTheDelayThenSixHoursAfterEachEnds) {
    struct Case {
        std::optional<std::string> value;
        // When the first check should start, counted from the start of the schedule. Values that
        // are no whole number of zero or more give the default of 20 seconds; "0" starts at once,
        // and a leading plus is accepted, so "+7" gives 7,000.
        std::uint64_t first_ms;
    };
    const std::vector<Case> cases = {{std::nullopt, 20'000}, {"", 20'000}, {"abc", 20'000},
                                     {"-5", 20'000},         {"0", 0},     {"+7", 7'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset"));
        ScopedEnv delay("QUORVELLA_UPDATE_DELAY_SECS", c.value);
        ManualClock clock;
        // Replaces the clock for the whole process, so the schedule's waits pass without real time
        // going by.
        install_clock(&clock);
        std::vector<std::uint64_t> starts;
        const std::uint64_t start = clock.mono_ms();
        // Runs three rounds and returns. The callback stands in for a check and notes its start
        // time relative to the beginning.
        run_update_schedule(
            [&] {
                starts.push_back(clock.mono_ms() - start);
                clock.advance(90'000);  // a long download pushes the next check back
            },
            3);
        // Has to happen before the loop's clock goes out of scope, or the process would keep a
        // pointer to a destroyed object.
        install_clock(nullptr);
        // The interval counts from the end of a check, so the 90 seconds each one takes are added.
        // For "+7" the starts are 7,000, then 7,000 plus one gap, then 7,000 plus two.
        const std::uint64_t gap = 90'000 + UPDATE_INTERVAL_SECS * 1000;
        EXPECT_EQ(starts,
                  (std::vector<std::uint64_t>{c.first_ms, c.first_ms + gap, c.first_ms + 2 * gap}));
    }
}

}  // namespace
}  // namespace qv
