#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/clock.h"
#include "base/text.h"

namespace qv {

void write_log(const std::filesystem::path& dir, std::string_view text) {
    std::string line = std::to_string(unix_now_secs());
    line += ' ';
    line += escape_controls(text);
    line += '\n';

    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);

    // Opened anew for every line: another process (or a user) may move the
    // file away, and appends from several threads stay whole lines. Private
    // like the state file, and never written through a link left in its place.
    const std::filesystem::path file = dir / "quorvella.log";
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace qv
