/*
 * Builds the per-user desktop entry from the one shipped with the running version and puts it in
 * the user's applications folder. write_user_desktop_entry drives the rest: it finds the version
 * folder of the running program, reads the shipped text, lets user_desktop_entry rewrite the
 * program lines and compares the outcome with what is already there. Nothing is written until
 * ownership, launcher and shipped text have been accepted. The launcher's path goes through
 * exec_program_word first, and the TryExec line relies on what that refuses.
 */
#include "updates/desktop_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/safe_file.h"
#include "base/text.h"
#include "updates/install_layout.h"

namespace qv {
namespace {

const char* const kCannotCarry =
    "the home folder's path holds a character a desktop entry cannot carry";

// An empty file gives an empty string, not a failure: inserting an empty buffer only sets the fail
// bit of `text`, which is not looked at.
Result<std::string> read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return fail("cannot read " + path_text(file));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaced whole; readable by the desktop as every entry is.
Result<void> write_entry(const std::filesystem::path& file, const std::string& text) {
    // The temporary stands in the target's own folder. Its name ends in ".tmp", so a desktop
    // scanning for ".desktop" files does not take it for an entry.
    std::string name = ".";
    name += file.filename().string();
    name += ".tmp";
    const auto temporary = file.parent_path() / name;
    // chmod sets the mode exactly, whatever the umask is. The short "chmod" text does not reach
    // the caller, since write_entry reports its own message.
    const auto readable = [&]() -> Result<void> {
        if (::chmod(temporary.c_str(), 0644) != 0) {
            return fail("chmod");
        }
        return {};
    };
    if (!replace_file(file, temporary, text, readable)) {
        ::unlink(temporary.c_str());
        return fail("cannot write " + path_text(file));
    }
    return {};
}

}  // namespace

Result<std::string> exec_program_word(const std::filesystem::path& program) {
    const std::string text = program.string();
    if (!program.is_absolute() || !is_valid_utf8(text)) {
        return fail(kCannotCarry);
    }
    for (const char c : text) {
        // Where char is signed, the bytes of non-ASCII letters are negative and would count as
        // control characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '`' || c == '$' || c == '\\' ||
            c == '%') {
            return fail(kCannotCarry);
        }
    }
    // Bare where nothing in it needs quoting: launchers that only split the
    // line at blanks (xdg-open's generic path) would keep the quotes as part
    // of the program's name.
    const bool plain = std::all_of(text.begin(), text.end(), [](const char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || is_ascii_alnum(c) ||
               std::string_view("/._-+,@:=").find(c) != std::string_view::npos;
    });
    // "/opt/q/run" stays bare, while "/opt/my q/run" is put in quotes because of the blank.
    // Nothing inside needs an escape, as the loop above has refused those characters.
    return plain ? text : "\"" + text + "\"";
}

Result<std::string> user_desktop_entry(std::string_view shipped,
                                       const std::filesystem::path& launcher) {
    auto word = exec_program_word(launcher);
    if (!word) {
        return fail(word.error());
    }
    std::string out;
    std::string group;
    std::size_t start = 0;
    while (start < shipped.size()) {
        std::size_t end = shipped.find('\n', start);
        // A last line without a newline is still taken; `start` then lies past the end, which
        // stops the loop, and the output gains the newline.
        if (end == std::string_view::npos) {
            end = shipped.size();
        }
        const std::string_view line = shipped.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            // Kept with its brackets, so the comparison below is with the whole header line.
            // Action groups get the new Exec program but no TryExec.
            group = std::string(line);
        }
        if (line.rfind("TryExec=", 0) == 0) {
            continue;  // the launcher's own follows its Exec line
        }
        if (line.rfind("Exec=", 0) == 0) {
            const std::string_view value = line.substr(5);
            // The shipped program is taken to end at the first blank, so it must hold none itself.
            // From "quorvella %U" the arguments are " %U", and their leading blank separates them
            // from the new program.
            const std::size_t blank = value.find(' ');
            const std::string_view args =
                blank == std::string_view::npos ? std::string_view() : value.substr(blank);
            out += "Exec=" + *word + std::string(args) + "\n";
            if (group == "[Desktop Entry]") {
                // A plain string value: none of the refused characters needs
                // an escape here either.
                out += "TryExec=" + launcher.string() + "\n";
            }
            continue;
        }
        out += std::string(line) + "\n";
    }
    return out;
}

std::filesystem::path user_desktop_entry_path(const std::filesystem::path& default_data_dir) {
    return default_data_dir.parent_path() / "applications" / std::string(DESKTOP_ENTRY_NAME);
}

Result<EntryWrite> write_user_desktop_entry(const std::filesystem::path& default_data_dir,
                                            const std::filesystem::path& running_program,
                                            bool only_when_present) {
    auto version_dir = owned_version_dir(install_layout(default_data_dir), running_program);
    if (!version_dir) {
        return fail(version_dir.error());
    }
    const auto launcher = user_launcher();
    if (launcher.empty()) {
        return fail("no home folder for the launcher");
    }
    auto shipped =
        read_text(*version_dir / "share" / "applications" / std::string(DESKTOP_ENTRY_NAME));
    if (!shipped) {
        return fail(shipped.error());
    }
    auto text = user_desktop_entry(*shipped, launcher);
    if (!text) {
        return fail(text.error());
    }
    const auto entry = user_desktop_entry_path(default_data_dir);
    std::error_code ec;
    // The link itself is looked at, not its target: a dangling link counts as present, and a link
    // is not compared but goes straight to write_entry.
    const auto status = std::filesystem::symlink_status(entry, ec);
    if (!std::filesystem::exists(status)) {
        if (only_when_present) {
            return EntryWrite::Absent;
        }
        // The error is not checked here; without the folder write_entry fails and names the file.
        std::filesystem::create_directories(entry.parent_path(), ec);
    } else if (std::filesystem::is_regular_file(status)) {
        // An old entry that cannot be read is treated like a different one and replaced.
        if (auto old = read_text(entry); old && *old == *text) {
            return EntryWrite::Unchanged;
        }
    }
    if (auto written = write_entry(entry, *text); !written) {
        return fail(written.error());
    }
    return EntryWrite::Written;
}

}  // namespace qv
