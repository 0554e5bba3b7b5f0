/*
 * Publishes simulated serial ports as small "name=value" files and turns such files back into port
 * entries. A publication prepares the folder, clears leftovers, writes a locked dot-named file and
 * renames it into view; its destructor takes the file away again. Listing walks the same folder in
 * natural name order and opens each file once, so that the type, owner, lock and content checks
 * all concern the same file. The two sides share no memory: the folder, the file format and the
 * flock are their whole contract.
 */
#include "sim_ports.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serial_platform.hpp"

namespace serial {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_suffix = ".port";

// A folder nobody else may put files into: a stale or planted description must not become a port.
bool own_private_folder(const std::string &folder) {
    struct stat st {};
    // lstat does not follow links, so a symlink to a good folder is refused. Mode 0755 passes,
    // 0775 and 0777 do not.
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// True while the simulator that made the file holds its lock.
bool held(int fd) {
    // A shared lock is refused only while someone holds an exclusive one, so two listers probing
    // at once do not take each other for a simulator.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    // Any other flock error proves no holder, so the file counts as not held.
    return errno == EWOULDBLOCK;
}

// Splits each line at its first '=', so "description=a=b" gives "a=b". Lines without '=' are
// skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> fields(int fd) {
    std::string text;
    char buffer[1024];
    ssize_t n;
    // A description is a few lines; a bigger file is nobody's description.
    while (text.size() < 4096 && (n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        // After a last line without a newline this is one past the size, which ends the loop.
        start = end + 1;
    }
    return values;
}

// A pty that exists now and was made for this user: not a node someone else may be typing on.
bool own_terminal(const std::string &path) {
    struct stat st {};
    return path.starts_with("/") && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_uid == geteuid();
}

// The whole text must be a positive number: "12x" stops at 'x' and fails. Signal 0 delivers
// nothing and only checks the process; zero and negative ids would address process groups.
bool process_alive(const std::string &pid_text) {
    char *end = nullptr;
    const long pid = std::strtol(pid_text.c_str(), &end, 10);
    return !pid_text.empty() && *end == '\0' && pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0;
}

std::optional<SerialPortInfo> live_port(const fs::path &file) {
    // O_NONBLOCK keeps a FIFO of this name from blocking the open until a writer appears; the
    // regular-file check below then rejects it.
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    std::optional<SerialPortInfo> port;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && held(fd)) {
        auto values = fields(fd);
        // A missing field reads as an empty string, which fails either check; a missing
        // description or serial number does not stop the listing.
        if (own_terminal(values["port"]) && process_alive(values["process"])) {
            port = SerialPortInfo{values["port"], printable(values["description"]), k_sim_vid,
                                  k_sim_pid,      printable(values["serial"]),      true};
        }
    }
    close(fd);
    return port;
}

// A file still being prepared, ".KEY.new", fails both tests, so neither listing nor stale removal
// touches it before its rename.
bool is_description(const fs::path &path) {
    const std::string name = path.filename().string();
    return !name.starts_with(".") && name.ends_with(k_suffix);
}

std::vector<fs::path> descriptions(const std::string &folder) {
    std::vector<fs::path> files;
    // With the error code nothing throws: a missing folder gives an empty list, and an error
    // midway ends the walk with the files found so far.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (is_description(it->path())) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end(), [](const fs::path &a, const fs::path &b) {
        return detail::natural_less(a.filename().string(), b.filename().string());
    });
    return files;
}

// Files of killed simulators: nobody holds them.
void remove_stale(const std::string &folder) {
    for (const fs::path &file : descriptions(folder)) {
        const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        // The exclusive lock is refused while a simulator holds the file, and also during a
        // lister's brief probe; the file then stays for a later run.
        if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlink(file.c_str());
        }
        close(fd);
    }
}

void make_private_folder(const std::string &folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot make " + folder + ": " + std::strerror(errno));
    }
    // Checked even after EEXIST, which mkdir also reports for a plain file, a link or another
    // user's folder.
    if (!own_private_folder(folder)) {
        throw std::runtime_error(folder + " is not a folder of this user's alone");
    }
}

// A line break in a value would start a new field: a description "x\nport=/dev/y" would replace
// the real port, since the later line wins.
bool one_line(const std::string &text) {
    return text.find_first_of("\r\n") == std::string::npos;
}

void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // write may take only part of the text, hence the loop; zero counts as failure so that it
        // cannot spin.
        if (n <= 0) {
            throw std::runtime_error(std::string("cannot write a description: ") +
                                     std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
}

} // namespace

std::string sim_port_folder() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/kvat-sim";
    }
    return "/tmp/kvat-sim-" + std::to_string(geteuid());
}

std::vector<SerialPortInfo> published_sim_ports(const std::string &folder) {
    std::vector<SerialPortInfo> ports;
    if (!own_private_folder(folder)) {
        return ports;
    }
    for (const fs::path &file : descriptions(folder)) {
        if (auto port = live_port(file)) {
            ports.push_back(std::move(*port));
        }
    }
    return ports;
}

SimPortPublication::SimPortPublication(const std::string &folder, const SerialPortInfo &port,
                                       const std::string &key) {
    // The key becomes part of both file names, so a '/' in it would lead out of the folder.
    if (!one_line(port.port_name) || !one_line(port.serial_number) || !one_line(port.description) ||
        key.find('/') != std::string::npos) {
        throw std::invalid_argument("a published writer's fields are one line each");
    }
    make_private_folder(folder);
    remove_stale(folder);
    const std::string staged = folder + "/." + key + ".new";
    path_ = folder + "/" + key + std::string(k_suffix);
    unlink(staged.c_str()); // left by a killed run of this same key
    fd_ = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw std::runtime_error("cannot make " + staged + ": " + std::strerror(errno));
    }
    try {
        // The lock belongs to the open file, not its name, so it carries over the rename and lasts
        // until fd_ is closed.
        if (flock(fd_, LOCK_EX) != 0) {
            throw std::runtime_error("cannot lock " + staged + ": " + std::strerror(errno));
        }
        write_all(fd_, "port=" + port.port_name + "\nserial=" + port.serial_number +
                           "\ndescription=" + port.description +
                           "\nprocess=" + std::to_string(getpid()) + "\n");
        // rename replaces an existing file of this key in one step, so a lister sees the old file
        // or the complete new one.
        if (rename(staged.c_str(), path_.c_str()) != 0) {
            throw std::runtime_error("cannot publish " + path_ + ": " + std::strerror(errno));
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the staged file and descriptor
        // are released here.
        unlink(staged.c_str());
        close(fd_);
        throw;
    }
}

SimPortPublication::~SimPortPublication() {
    // Removed while still locked: a lister never finds it unlocked and takes it for stale.
    unlink(path_.c_str());
    close(fd_);
}

} // namespace serial
