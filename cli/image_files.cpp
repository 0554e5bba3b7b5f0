/*
 * Reads files whole under a size limit, tells Intel HEX from raw binaries, and writes output so
 * that a regular file is replaced by one rename. Two sets of small helpers hide the platform's
 * file calls from the rest. OutputFile picks its way in the constructor: a descriptor the process
 * already has, a file opened in place, or a new file beside the target. A non-empty temp_ marks
 * the last way and steers finish(), fail() and the destructor. There the order is write, flush,
 * close, rename.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "image.hpp"

namespace kvat {

namespace {

namespace fs = std::filesystem;

std::string reason(int error) {
    return std::generic_category().message(error);
}

// Only text is lowered, so suffix must be given in lower case. The folding covers ASCII letters
// and doesn't depend on the locale.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    text.remove_prefix(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) {
            return false;
        }
    }
    return true;
}

#ifdef _WIN32
FILE *open_for_reading(const std::string &path) {
    return _wfopen(fs::path(path).c_str(), L"rb");
}

// _O_EXCL makes a taken name fail with EEXIST, on which create_temp_beside tries another.
// _O_BINARY keeps line feeds from turning into CR LF.
int create_exclusive(const std::string &path) {
    return _wopen(fs::path(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                  _S_IREAD | _S_IWRITE);
}

int open_existing(const std::string &path, bool append) {
    return _wopen(fs::path(path).c_str(), _O_WRONLY | _O_BINARY | (append ? _O_APPEND : 0));
}

// The cap of 1 GiB keeps the count within unsigned and the result within int; write_all sends the
// rest in further calls.
int write_some(int fd, const char *data, size_t size) {
    return _write(fd, data, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
}

int flush_to_disk(int fd) {
    return _commit(fd);
}

int close_file(int fd) {
    return _close(fd);
}

void keep_mode(int, const std::string &) {}

// std::rename does not replace an existing file on Windows.
int replace_file(const std::string &from, const std::string &to) {
    if (MoveFileExW(fs::path(from).c_str(), fs::path(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    // Callers read errno after a failure, as they do with std::rename, so the Windows error is
    // mapped to one of two errno values.
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return -1;
}

void remove_file(const std::string &path) {
    _wunlink(fs::path(path).c_str());
}
#else
FILE *open_for_reading(const std::string &path) {
    return std::fopen(path.c_str(), "rb");
}

// The umask narrows 0666 for a new file; keep_mode then sets the old permissions if a file is
// being replaced. O_CLOEXEC keeps the descriptor from programs this process starts.
int create_exclusive(const std::string &path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// There is no O_CREAT, so a name that has vanished in the meantime is an error and not a new file.
int open_existing(const std::string &path, bool append) {
    return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0));
}

int write_some(int fd, const char *data, size_t size) {
    return static_cast<int>(::write(fd, data, std::min<size_t>(size, 1u << 30)));
}

int flush_to_disk(int fd) {
    return ::fsync(fd);
}

int close_file(int fd) {
    return ::close(fd);
}

// A replaced file keeps who may read it.
void keep_mode(int fd, const std::string &path) {
    struct stat old {};
    // The mask keeps the permission, set-ID and sticky bits and drops the file type. If there is
    // no old file, stat fails and the new one keeps the mode it was created with.
    if (::stat(path.c_str(), &old) == 0) {
        ::fchmod(fd, old.st_mode & 07777);
    }
}

int replace_file(const std::string &from, const std::string &to) {
    return std::rename(from.c_str(), to.c_str());
}

void remove_file(const std::string &path) {
    ::unlink(path.c_str());
}
#endif

// A new file beside path, under a name nobody else uses; its descriptor and name.
std::pair<int, std::string> create_temp_beside(const std::string &path) {
    std::random_device random;
    // Only a taken name is worth another try; a missing folder or a lack of permission would fail
    // for each name alike. The file goes into the target's folder because a rename can't cross
    // file systems.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(random()));
        std::string temp = path + suffix;
        const int fd = create_exclusive(temp);
        if (fd >= 0) {
            return {fd, std::move(temp)};
        }
        if (errno != EEXIST) {
            break;
        }
    }
    throw std::runtime_error(path + ": cannot create a file beside it: " + reason(errno));
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // One call may take fewer bytes than offered, so the loop goes on with the remainder. An
        // interrupted call is repeated; a result of 0 counts as an I/O error, or the loop might
        // never end.
        const int written = write_some(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            throw std::system_error(written < 0 ? errno : EIO, std::generic_category());
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

// Where the bytes go: through a symbolic link to its target, so that the link stays.
std::string write_target(const std::string &path) {
    std::error_code error;
    if (!fs::is_symlink(path, error)) {
        return path;
    }
    // Resolving the link first also puts the new file into the folder of the real target. If that
    // fails, the path is used as given.
    const fs::path target = fs::weakly_canonical(path, error);
    return error ? path : target.string();
}

#ifndef _WIN32
// The descriptor N that /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N or /proc/PID/fd/N names,
// and whether it is this process's own; nullopt for any other path.
std::optional<std::pair<int, bool>> named_descriptor(const std::string &path) {
    const auto number = [](std::string_view digits) -> std::optional<int> {
        // Nine digits are at most 999999999, which fits an int, so stoi can't throw for range.
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        return std::stoi(std::string(digits));
    };
    // Normalizing works on the text alone: "/dev//fd/./3" becomes "/dev/fd/3". Resolving links
    // instead would lead to the file behind the descriptor and lose its number.
    const std::string name = fs::path(path).lexically_normal().string();
    const std::string_view view(name);
    if (view == "/dev/stdin" || view == "/dev/stdout" || view == "/dev/stderr") {
        return std::pair{view == "/dev/stdin" ? 0 : view == "/dev/stdout" ? 1 : 2, true};
    }
    if (view.starts_with("/dev/fd/")) {
        if (const auto fd = number(view.substr(8))) {
            return std::pair{*fd, true};
        }
    }
    if (view.starts_with("/proc/")) {
        const std::string_view rest = view.substr(6);
        // For "/proc/self/fd/3" rest is "self/fd/3" and the slash is at 4, so the owner is "self"
        // and the number starts at 8. A path that goes on after the number isn't all digits and
        // doesn't match.
        const size_t slash = rest.find('/');
        const std::string_view owner = rest.substr(0, slash);
        const auto fd = slash == std::string_view::npos || !rest.substr(slash).starts_with("/fd/")
                            ? std::nullopt
                            : number(rest.substr(slash + 4));
        if (fd && (owner == "self" || number(owner))) {
            // This process may also be named by its own number, which counts the same as "self".
            return std::pair{*fd, owner == "self" || *number(owner) == ::getpid()};
        }
    }
    return std::nullopt;
}
#endif

// Reads until the end or until limit + 1 bytes came, reserving the expected size up front so that
// a large file is not copied as the buffer grows; the errno of a failed read, or 0.
int read_up_to(FILE *file, uint64_t limit, uint64_t expected, std::vector<uint8_t> &bytes) {
    // One byte over the limit is enough to prove a file too large. UINT64_MAX stays as it is, as
    // adding 1 would wrap to 0 and nothing would be read.
    const uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
    bytes.reserve(static_cast<size_t>(std::min(expected, most)));
    uint8_t chunk[65536];
    // fread need not set errno, so an older value could pass for the cause; EIO is reported if it
    // is still 0 after an error.
    errno = 0;
    while (bytes.size() < most) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(sizeof chunk, most - bytes.size()));
        const size_t got = std::fread(chunk, 1, want, file);
        if (got == 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return !std::ferror(file) ? 0 : errno != 0 ? errno : EIO;
}

} // namespace

bool is_ihex_path(std::string_view path) {
    return ends_with_ignoring_case(path, ".hex") || ends_with_ignoring_case(path, ".ihex") ||
           ends_with_ignoring_case(path, ".ihx");
}

bool looks_like_ihex(std::string_view bytes) {
    const size_t end = bytes.find_last_not_of("\x1A\r\n\t ");
    // end is the last byte that is neither blank, line end nor Ctrl-Z, so a Ctrl-Z before it lies
    // inside the text. Without one, find gives npos, which is greater than end.
    if (end == std::string_view::npos || bytes.find('\x1A') <= end) {
        return false;
    }
    bool line_start = true;
    for (const char c : bytes.substr(0, end + 1)) {
        // Blanks leave line_start set, so the first other character of a line is the one that must
        // be ':'. Bytes from 0x80 up are refused either way: they are below 0x20 where char is
        // signed and above 0x7E where it isn't.
        const bool blank = c == ' ' || c == '\t' || c == '\r';
        if (c == '\n') {
            line_start = true;
        } else if (!blank && (c < 0x20 || c > 0x7E || (line_start && c != ':'))) {
            return false;
        } else if (!blank) {
            line_start = false;
        }
    }
    return true;
}

SizeLimit address_space_above(uint32_t address) {
    // At 0x08000000 this leaves 0xF8000000 bytes. At address 0 it is the full 4 GiB, which needs
    // the 64-bit type.
    return {(uint64_t{1} << 32) - address, " at this address run past the 4 GiB address space"};
}

std::vector<uint8_t> read_file(const std::string &path, const SizeLimit &limit) {
    std::error_code error;
    // Only a missing file and a folder get a message here; another failure to get the status goes
    // on to the open, whose errno gives the reason.
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) {
        throw InputError(path + ": no such file");
    }
    if (status.type() == fs::file_type::directory) {
        throw InputError(path + ": is a folder, not a file");
    }
    // Pipes and devices have no size to check beforehand, so for them the limit takes effect while
    // reading.
    const bool regular = status.type() == fs::file_type::regular;
    const uint64_t size = regular ? fs::file_size(path, error) : 0;
    if (regular && !error && size > limit.bytes) {
        throw InputError(path + ": " + std::to_string(size) + " bytes" + limit.reason);
    }
    FILE *file = open_for_reading(path);
    if (file == nullptr) {
        throw InputError(path + ": cannot open: " + reason(errno));
    }
    std::vector<uint8_t> bytes;
    int failed = 0;
    try {
        failed = read_up_to(file, limit.bytes, regular && !error ? size : 0, bytes);
    } catch (const std::bad_alloc &) {
        // The FILE pointer has no owner that closes it during unwinding, so this path has to do
        // it.
        std::fclose(file);
        throw InputError(path + ": too large to hold in memory (" +
                         std::to_string(regular ? size : bytes.size()) + " bytes or more)");
    }
    std::fclose(file);
    if (failed != 0) {
        throw InputError(path + ": cannot read: " + reason(failed));
    }
    // Reached by pipes and devices, and by a regular file that grew after its size was taken.
    if (bytes.size() > limit.bytes) {
        throw InputError(path + ": more than " + std::to_string(limit.bytes) + " bytes" +
                         limit.reason);
    }
    return bytes;
}

Image read_image_file(const std::string &path, std::optional<uint32_t> address,
                      const std::function<void(std::string_view bytes)> &bytes_read) {
    // With an address the file must be a raw binary, which has to fit above it; Intel HEX text
    // has no size that its data would bound.
    std::vector<uint8_t> bytes =
        read_file(path, address ? address_space_above(*address) : SizeLimit{});
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    if (bytes_read) {
        bytes_read(text);
    }
    const bool named_hex = is_ihex_path(path);
    // The name alone is enough: a .hex file with other contents goes to the parser too and fails
    // with a line number, instead of being taken for a binary.
    if (named_hex || looks_like_ihex(text)) {
        if (address) {
            throw InputError(path +
                             (named_hex ? ": an Intel HEX file"
                                        : ": holds Intel HEX text (its lines start with ':'), "
                                          "which") +
                             " carries its own addresses; give no address with it");
        }
        try {
            return parse_ihex(text);
        } catch (const InputError &error) {
            throw InputError(path + ": " + error.what());
        }
    }
    if (!address) {
        throw InputError(path + ": a raw binary file needs the address to place it at");
    }
    // An image holds no empty segments, so no bytes means no segment.
    if (bytes.empty()) {
        return {};
    }
    return {Segment{*address, std::move(bytes)}};
}

bool same_file(const std::string &a, const std::string &b) {
    std::error_code error;
    // Identity can be told only for files that exist. For an output not yet created this is false,
    // and the resolved names are compared instead; a name that can't be resolved counts as
    // different.
    if (fs::equivalent(a, b, error)) {
        return true;
    }
    std::error_code error_a;
    std::error_code error_b;
    const fs::path path_a = fs::weakly_canonical(a, error_a);
    const fs::path path_b = fs::weakly_canonical(b, error_b);
    return !error_a && !error_b && path_a == path_b;
}

OutputFile::OutputFile(const std::string &path) : name_(path) {
#ifndef _WIN32
    if (const auto descriptor = named_descriptor(path)) {
        if (descriptor->second) {
            // The caller's descriptor: its own offset and append mode apply (`>> keep.bin`),
            // where following the name to its file would replace that file.
            fd_ = descriptor->first;
            // Keeps finish(), fail() and the destructor from closing a descriptor the rest of the
            // process may still use.
            own_ = false;
        } else {
            // Another process's descriptor: opened anew, appending, so nothing is overwritten.
            open_in_place(path, true);
        }
        return;
    }
#endif
    const std::string target = write_target(path);
    std::error_code error;
    const fs::file_status status = fs::status(target, error);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        // A pipe or a device takes the bytes as they come; it cannot be replaced.
        open_in_place(target, false);
        return;
    }
    // Reached for a regular file and for a name that doesn't exist yet. The name is made from the
    // resolved target, which finish() will rename over.
    auto [fd, temp] = create_temp_beside(target);
    fd_ = fd;
    name_ = target;
    temp_ = std::move(temp);
    keep_mode(fd_, target);
}

// After finish() or fail() there is no descriptor and no temp_ left, so this acts only on an
// unfinished file. It closes before it removes, since Windows normally won't delete an open file.
OutputFile::~OutputFile() {
    if (fd_ >= 0 && own_) {
        close_file(fd_);
    }
    if (!temp_.empty()) {
        remove_file(temp_);
    }
}

void OutputFile::open_in_place(const std::string &path, bool append) {
    name_ = path;
    fd_ = open_existing(path, append);
    if (fd_ < 0) {
        throw std::runtime_error(path + ": cannot write: " + reason(errno));
    }
}

void OutputFile::write(std::string_view bytes) {
    try {
        write_all(fd_, bytes);
    } catch (const std::system_error &error) {
        fail(error.code().value());
    }
}

void OutputFile::finish() {
    if (temp_.empty()) {
        // fd_ is cleared before closing, so that a failed close isn't followed by a second one in
        // fail(); by then the number could belong to another file.
        const int fd = std::exchange(fd_, -1);
        if (own_ && close_file(fd) != 0) {
            fail(errno);
        }
        return;
    }
    // The data must reach the disk before the rename, or a power cut could leave the name on a
    // file with missing contents. Until the rename, a failure leaves the old file untouched.
    if (flush_to_disk(fd_) != 0) {
        fail(errno);
    }
    const int closing = close_file(std::exchange(fd_, -1));
    if (closing != 0 || replace_file(temp_, name_) != 0) {
        fail(errno);
    }
    // The new file now goes by its final name, so there is nothing left for the destructor to
    // remove.
    temp_.clear();
}

// The error comes in as a value because closing and removing may overwrite errno. Clearing fd_ and
// temp_ before the throw leaves the destructor nothing to do.
void OutputFile::fail(int error) {
    if (fd_ >= 0 && own_) {
        close_file(fd_);
    }
    fd_ = -1;
    if (!temp_.empty()) {
        remove_file(temp_);
        temp_.clear();
    }
    throw std::runtime_error(name_ + ": cannot write: " + reason(error));
}

void write_file_atomic(const std::string &path, std::string_view bytes) {
    OutputFile file(path);
    file.write(bytes);
    file.finish();
}

} // namespace kvat
