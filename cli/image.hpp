// Target memory images and the files they come from and go to: Intel HEX in and out, raw
// binaries, and file writes that never leave a half-written file behind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvat {

struct Segment {
    uint32_t address = 0;
    std::vector<uint8_t> data;

    bool operator==(const Segment &) const = default;
};

// Sorted by address, no overlaps, touching segments merged, no empty segments.
using Image = std::vector<Segment>;

// Something the user gave is wrong (a file, an option's value): the tool exits with status 2.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads Intel HEX: data (00), end of file (01), extended segment (02) and extended linear (04)
// address records; start addresses (03, 05) are checked and ignored. Records may come in any
// order and may repeat bytes as long as they agree. Under a segment base (02) a record's offset
// wraps at the segment's 64 KiB end, as the format defines; under a linear base (04), or none,
// the addresses go on. A file without an end-of-file record, or with any record after it, is
// refused: it was most likely cut short or two files were joined; a Ctrl-Z (0x1A) after it is
// taken as the end of the text. Lines end in LF or CR LF; blank lines are skipped. Throws
// InputError("line N: reason").
Image parse_ihex(std::string_view text);

// Writes 16-byte data records, an extended linear address record wherever the upper 16 address
// bits change (no record crosses a 64 KiB boundary), and the end-of-file record. Throws
// std::length_error for a segment that runs past 4 GiB.
std::string format_ihex(const Image &image);

// True for names ending in .hex, .ihex or .ihx, in any case.
bool is_ihex_path(std::string_view path);

// True for text whose every non-blank line starts with ':', as Intel HEX is, whatever the file
// is called: printable ASCII, tabs and line ends only, and a Ctrl-Z at the end.
bool looks_like_ihex(std::string_view bytes);

// An Intel HEX file, by its name or its contents (it carries its own addresses, so address must
// be empty), or a raw binary placed at address (then required). An empty binary gives an empty
// image. Throws InputError naming the file.
// bytes_read, when given, sees the file's bytes as they were read, before they are parsed.
Image read_image_file(const std::string &path, std::optional<uint32_t> address,
                      const std::function<void(std::string_view bytes)> &bytes_read = {});

// How much of a file a command can take: at most bytes, and what follows the size in the message
// for a larger file ("300 bytes" + "; at most 256 go in one broadcast").
struct SizeLimit {
    uint64_t bytes = UINT64_MAX;
    std::string reason;
};

// What a raw image placed at address can take: the 32-bit address space above it.
SizeLimit address_space_above(uint32_t address);

// The whole file. A regular file larger than the limit is refused by its size before any byte
// is read; a pipe or a device once limit + 1 bytes came. Throws InputError naming the file and
// saying what went wrong, also when its bytes do not fit in memory.
std::vector<uint8_t> read_file(const std::string &path, const SizeLimit &limit = {});

// True when both names lead to one file: the same file by identity where both exist (links,
// hard links, another spelling), else the same path once made absolute and normal.
bool same_file(const std::string &a, const std::string &b);

// Writes bytes to a new file in path's folder, flushes it to the disk and renames it over path,
// so that path holds either its old contents or all of the new ones. An existing file's
// permissions are kept; a symbolic link stays and the file it leads to is replaced. A pipe or a
// device is written in place. /dev/stdout, /dev/fd/N and /proc/PID/fd/N are never followed: the
// bytes go through this process's descriptor N, as the shell set it up (`>> keep.bin` appends),
// or, for another process's descriptor, are appended to what it leads to. On failure the new file
// is removed and std::runtime_error names the file.
void write_file_atomic(const std::string &path, std::string_view bytes);

// A file written piece by piece, for output too large to hold, and placed as write_file_atomic
// places it: nothing replaces path until finish(); destroyed unfinished, the new file is
// removed. write() and finish() throw std::runtime_error naming the file.
class OutputFile {
public:
    explicit OutputFile(const std::string &path);
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    void write(std::string_view bytes);
    void finish();

private:
    void open_in_place(const std::string &path, bool append);
    [[noreturn]] void fail(int error);

    std::string name_; // the file the bytes end up in, as messages name it
    std::string temp_; // the new file beside it, until finish() renames it over name_
    int fd_ = -1;
    bool own_ = true; // false for the caller's own descriptor, which stays open
};

} // namespace kvat
