#include "uucp_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "serial_port.hpp"

namespace serial::detail {
namespace {

// "   12345\n", as most programs write it; also without the padding or the newline.
std::optional<pid_t> ascii_pid(const std::string &text) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const size_t end = std::min(text.find_first_not_of("0123456789", start), text.size());
    const std::string rest = text.substr(end);
    if (end == start || end - start > 9 || (!rest.empty() && rest != "\n")) {
        return std::nullopt;
    }
    const long pid = std::strtol(text.c_str() + start, nullptr, 10);
    return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
}

// The PID a lock file holds: ASCII, or the older 4-byte binary integer; none when it holds
// neither.
std::optional<pid_t> lock_owner(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    char bytes[32];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    ::close(fd);
    if (n <= 0) {
        return std::nullopt;
    }
    const std::string text(bytes, static_cast<size_t>(n));
    if (const std::optional<pid_t> pid = ascii_pid(text)) {
        return pid;
    }
    int32_t binary = 0;
    if (n == sizeof binary) {
        std::memcpy(&binary, bytes, sizeof binary);
    }
    return binary > 0 ? std::optional<pid_t>(binary) : std::nullopt;
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

[[noreturn]] void throw_locked(const std::string &port, const std::string &lock, pid_t pid) {
    throw PortError(ErrorKind::Busy, "Serial port " + port + " is busy: process " +
                                         std::to_string(pid) + " holds its lock file " + lock +
                                         "; close that program and try again.");
}

// Throws when another live process holds lock. A lock whose process is gone is removed, so that
// it keeps the port from no one; one without a PID (being written, or of a program we do not
// know) is left alone and not taken, and so is our own, whose port's exclusive hold answers.
void check_lock(const std::string &port, const std::string &lock) {
    const std::optional<pid_t> owner = lock_owner(lock);
    if (!owner || *owner == ::getpid()) {
        return;
    }
    if (alive(*owner)) {
        throw_locked(port, lock, *owner);
    }
    ::unlink(lock.c_str());
}

// A uniquely named file with our PID, linked to the lock name in one step, so that no other
// program ever reads a lock file before its PID is in it.
std::string write_pid_file(const std::string &folder) {
    static std::atomic<unsigned> counter{0};
    const std::string path = folder + "/.LTMP." + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return {};
    }
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    const bool written = ::write(fd, text, static_cast<size_t>(length)) == length;
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

} // namespace

std::vector<std::string> lock_folders() {
    const char *folder = std::getenv("KVAT_LOCK_DIR");
    if (folder != nullptr && *folder != '\0') {
        return {folder};
    }
    return {"/var/lock", "/run/lock"};
}

std::string lock_file_name(const std::string &port) {
    std::error_code ec;
    std::string device = std::filesystem::canonical(port, ec).string();
    if (ec) {
        device = port;
    }
    if (device.starts_with("/dev/")) {
        device.erase(0, 5);
    } else {
        device = std::filesystem::path(device).filename().string();
    }
    for (char &c : device) {
        c = c == '/' ? '_' : c;
    }
    return "LCK.." + device;
}

std::string take_uucp_lock(const std::string &port) {
    const std::string name = lock_file_name(port);
    const std::vector<std::string> folders = lock_folders();
    for (const std::string &folder : folders) {
        check_lock(port, folder + "/" + name);
    }
    const std::string lock = folders.front() + "/" + name;
    const std::string pid_file = write_pid_file(folders.front());
    if (pid_file.empty()) {
        return {}; // the folder is missing or not ours to write
    }
    int linked = ::link(pid_file.c_str(), lock.c_str());
    if (linked != 0 && errno == EEXIST) {
        // Another program took it since we looked: busy if it lives, else ours after all.
        try {
            check_lock(port, lock);
        } catch (...) {
            ::unlink(pid_file.c_str());
            throw;
        }
        linked = ::link(pid_file.c_str(), lock.c_str());
    }
    ::unlink(pid_file.c_str());
    return linked == 0 ? lock : std::string();
}

void drop_uucp_lock(const std::string &lock_file) {
    if (!lock_file.empty()) {
        ::unlink(lock_file.c_str());
    }
}

} // namespace serial::detail
