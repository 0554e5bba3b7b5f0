#include "line_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kvat {

namespace {

#ifdef _WIN32
// By its wide name, as images are opened, so that it is not narrowed through the code page.
int open_for_appending(const std::string &path) {
    const HANDLE file = CreateFileW(std::filesystem::path(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
    }
    return fd;
}

// One WriteFile at the offset that stands for the end of the file: the system puts the bytes at
// the end in one piece, also while another process appends to the same log (_O_APPEND seeks and
// writes in two steps), and leaves the file pointer after them for cut_back.
int write_some(int fd, const char *data, size_t size) {
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), data,
                   static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &written, &at_end)) {
        errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
        return -1;
    }
    return static_cast<int>(written);
}

int flush_to_disk(int fd) {
    return _commit(fd);
}

// Removes the last count bytes, written just now, unless another writer appended after them.
void cut_back(int fd, size_t count) {
    const int64_t end = _lseeki64(fd, 0, SEEK_CUR);
    struct _stat64 status {};
    if (count > 0 && end >= static_cast<int64_t>(count) && _fstat64(fd, &status) == 0 &&
        status.st_size == end) {
        (void)_chsize_s(fd, end - static_cast<int64_t>(count));
    }
}
#else
int open_for_appending(const std::string &path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

ssize_t write_some(int fd, const char *data, size_t size) {
    return ::write(fd, data, size);
}

int flush_to_disk(int fd) {
    return ::fsync(fd);
}

// Removes the last count bytes, written just now, unless another writer appended after them.
void cut_back(int fd, size_t count) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat status {};
    if (count > 0 && end >= static_cast<off_t>(count) && ::fstat(fd, &status) == 0 &&
        status.st_size == end) {
        // Best effort; a (void) cast does not quiet glibc's warn_unused_result under
        // _FORTIFY_SOURCE, which the packages build with.
        [[maybe_unused]] const int ignored = ::ftruncate(fd, end - static_cast<off_t>(count));
    }
}
#endif

} // namespace

LineFile::LineFile(const std::string &path) : fd_(open_for_appending(path)) {}

LineFile::~LineFile() {
    if (fd_ < 0) {
        return;
    }
#ifdef _WIN32
    _close(fd_);
#else
    ::close(fd_);
#endif
}

int LineFile::append(const std::string &text) {
    // One write per line: O_APPEND puts each whole line at the end, whoever else appends. The
    // rest of a short write follows at once; what a failure leaves of the line is cut off again,
    // so that the next line does not start in the middle of this one.
    size_t done = 0;
    while (done < text.size()) {
        const auto written = write_some(fd_, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            cut_back(fd_, done);
            return error;
        }
        done += static_cast<size_t>(written);
    }
    // A pipe or a terminal has nothing to flush (EINVAL).
    if (flush_to_disk(fd_) != 0 && errno != EINVAL) {
        return errno;
    }
    return 0;
}

} // namespace kvat
