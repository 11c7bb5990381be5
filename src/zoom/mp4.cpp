/*
 * Walks the boxes of an MP4 file by their headers, seeking from one to the next. mp4_duration()
 * looks for moov in the whole file, then for mvhd within the range that moov's payload gave, and
 * reads the timescale and duration there. Each helper returns nothing or false on a failed read or
 * seek, so a file that is cut short ends the search instead of giving a wrong number.
 */
#include "zoom/mp4.h"

#include <algorithm>
#include <array>
#include <limits>

#include <ext/stdio_filebuf.h>

#include "base/regular_file.h"

namespace qv {
namespace {

bool seek_to(std::istream& file, std::uint64_t position) {
    // std::streamoff is signed, so a larger position would turn negative in the cast.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) {
        return false;
    }
    // An earlier read may have left the end or fail bit set, and seekg does nothing on a failed
    // stream.
    file.clear();
    file.seekg(static_cast<std::streamoff>(position), std::ios::beg);
    return static_cast<bool>(file);
}

template <std::size_t N>
std::optional<std::array<unsigned char, N>> read_bytes(std::istream& file) {
    std::array<unsigned char, N> bytes{};
    if (!file.read(reinterpret_cast<char*>(bytes.data()), N)) {
        return std::nullopt;
    }
    return bytes;
}

template <std::size_t N>
std::uint64_t big_endian(const std::array<unsigned char, N>& bytes) {
    std::uint64_t value = 0;
    for (const unsigned char b : bytes) {
        // The first byte ends up highest: 00 00 01 02 gives 1 * 256 + 2 = 258. Eight bytes just
        // fill the value.
        value = (value << 8) | b;
    }
    return value;
}

std::optional<std::uint64_t> read_be_u64(std::istream& file) {
    const auto bytes = read_bytes<8>(file);
    return bytes ? std::optional(big_endian(*bytes)) : std::nullopt;
}

bool skip(std::istream& file, std::streamoff count) {
    file.seekg(count, std::ios::cur);
    return static_cast<bool>(file);
}

}  // namespace

std::optional<std::uint32_t> read_be_u32(std::istream& file) {
    const auto bytes = read_bytes<4>(file);
    return bytes ? std::optional(static_cast<std::uint32_t>(big_endian(*bytes))) : std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> mp4_find_box(std::istream& file,
                                                                    std::uint64_t start,
                                                                    std::uint64_t end,
                                                                    std::string_view type) {
    // A box may claim to end past `end`, so start can overtake it; testing that first keeps the
    // unsigned subtraction from wrapping. Fewer than 8 bytes cannot hold a header.
    while (start <= end && end - start >= 8) {
        if (!seek_to(file, start)) {
            return std::nullopt;
        }
        const auto size_field = read_be_u32(file);
        const auto box_type = read_bytes<4>(file);
        if (!size_field || !box_type) {
            return std::nullopt;
        }
        std::uint64_t header = 8;
        std::uint64_t box_size = *size_field;
        // Size 0 means the box runs to the end of the range, and size 1 that the real size follows
        // the type as 64 bits, which makes the header 16 bytes long.
        if (*size_field == 0) {
            box_size = end - start;
        } else if (*size_field == 1) {
            const auto large = read_be_u64(file);
            if (!large) {
                return std::nullopt;
            }
            header = 16;
            box_size = *large;
        }
        // The size counts the header too. A smaller one is malformed, and a 64-bit size of 0 would
        // keep the walk on the same box for ever.
        if (box_size < header) {
            return std::nullopt;
        }
        // A size that runs past the largest offset cannot be a real box, and
        // wrapping around would send the walk back to the start.
        if (box_size > std::numeric_limits<std::uint64_t>::max() - start) {
            return std::nullopt;
        }
        const std::uint64_t box_end = start + box_size;
        if (std::string_view(reinterpret_cast<const char*>(box_type->data()), 4) == type) {
            // The end is cut to the range searched: a box at 100 with size 50 in a range ending at
            // 120 gives (108, 120).
            return std::pair{start + header, std::min(end, box_end)};
        }
        start = box_end;
    }
    return std::nullopt;
}

std::optional<double> mp4_duration(const std::filesystem::path& path) {
    // Opened without waiting and only as a regular file: a FIFO or a device
    // named like a recording would hang the scan.
    RegularFile opened = RegularFile::open(path);
    if (!opened.ok()) {
        return std::nullopt;
    }
    // The buffer takes over the descriptor and closes it when the function returns.
    __gnu_cxx::stdio_filebuf<char> buffer(opened.release(), std::ios::in | std::ios::binary);
    std::istream file(&buffer);
    file.seekg(0, std::ios::end);
    const std::streamoff length = file.tellg();
    if (!file || length < 0) {
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(length);
    const auto moov = mp4_find_box(file, 0, size, "moov");
    if (!moov) {
        return std::nullopt;
    }
    const auto mvhd = mp4_find_box(file, moov->first, moov->second, "mvhd");
    if (!mvhd || !seek_to(file, mvhd->first)) {
        return std::nullopt;
    }
    const auto version_and_flags = read_be_u32(file);
    if (!version_and_flags) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> timescale;
    std::optional<std::uint64_t> duration;
    // The top byte is the version. Version 1 stores the creation and modification times in 8 bytes
    // each and a 64-bit duration; otherwise the times take 4 bytes each and the duration is
    // 32-bit.
    if ((*version_and_flags >> 24) == 1) {
        if (skip(file, 16) && (timescale = read_be_u32(file))) {
            duration = read_be_u64(file);
        }
    } else if (skip(file, 8) && (timescale = read_be_u32(file))) {
        duration = read_be_u32(file);
    }
    if (!timescale || !duration || *timescale == 0 || *duration == 0) {
        return std::nullopt;
    }
    // The duration counts ticks of the timescale: 90500 at 1000 a second is 90.5 seconds.
    return static_cast<double>(*duration) / static_cast<double>(*timescale);
}

}  // namespace qv
