#include "ports.hpp"

#include <filesystem>
#include <functional>

#include "errors.hpp"
#include "session.hpp"

#ifndef _WIN32
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kvat {

namespace {

namespace fs = std::filesystem;

std::string listing(const std::vector<serial::SerialPortInfo> &ports) {
    std::string text;
    for (const auto &port : ports) {
        text += "\n  " + port.port_name + "  " + port.description;
    }
    return text;
}

bool exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Where new device nodes appear: the folder of the port, or where the listing puts them.
std::string device_folder(const std::string &port) {
    const fs::path parent = fs::path(port).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string dev_root() {
    const char *root = std::getenv("KVAT_DEV_ROOT");
    return root != nullptr && *root != '\0' ? root : "/dev";
}

std::string pick_auto(std::optional<std::chrono::milliseconds> wait, Reporter &reporter) {
    std::vector<serial::SerialPortInfo> ports = serial::available_ports();
    if (ports.empty() && wait) {
        reporter.message("waiting up to " + std::to_string(wait->count() / 1000.0).substr(0, 5) +
                         " s for a serial port to appear");
        (void)wait_for_entry(
            dev_root(),
            [&] {
                ports = serial::available_ports();
                return !ports.empty();
            },
            *wait);
    }
    if (ports.empty()) {
        throw CommandError(kExitPort, "no_port",
                           "no serial port found; plug in the writer or name one with --port");
    }
    if (ports.size() > 1) {
        throw CommandError(kExitPort, "several_ports",
                           "several serial ports found; choose one with --port:" + listing(ports));
    }
    return ports.front().port_name;
}

} // namespace

std::string full_port_name(const std::string &name) {
#ifdef _WIN32
    return name;
#else
    return name.find('/') == std::string::npos ? "/dev/" + name : name;
#endif
}

std::string resolve_port(const std::string &spec, std::optional<std::chrono::milliseconds> wait,
                         Reporter &reporter) {
    if (spec == "auto") {
        return pick_auto(wait, reporter);
    }
    const std::string port = full_port_name(spec);
    if (wait && !exists(port)) {
        reporter.message("waiting up to " + std::to_string(wait->count() / 1000.0).substr(0, 5) +
                         " s for " + port + " to appear");
        if (!wait_for_entry(
                device_folder(port), [&] { return exists(port); }, *wait)) {
            throw CommandError(kExitPort, "port_missing", port + " did not appear within the wait");
        }
    }
    return port;
}

nlohmann::ordered_json ports_document(const std::vector<serial::SerialPortInfo> &ports) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const auto &port : ports) {
        nlohmann::ordered_json entry;
        entry["name"] = port.port_name;
        entry["description"] = port.description;
        if (!port.vid.empty()) {
            entry["vid"] = port.vid;
        }
        if (!port.pid.empty()) {
            entry["pid"] = port.pid;
        }
        if (!port.serial_number.empty()) {
            entry["serial"] = port.serial_number;
        }
        doc.push_back(entry);
    }
    return doc;
}

std::string ports_text(const std::vector<serial::SerialPortInfo> &ports) {
    std::string text;
    for (const auto &port : ports) {
        text += port.port_name + "  " + port.description;
        if (!port.vid.empty() || !port.pid.empty()) {
            text += "  [" + port.vid + ":" + port.pid + "]";
        }
        if (!port.serial_number.empty()) {
            text += "  serial " + port.serial_number;
        }
        text += '\n';
    }
    return text;
}

#ifndef _WIN32

bool port_wait_supported() {
    return true;
}

bool wait_for_entry(const std::string &folder, const std::function<bool()> &ready,
                    std::chrono::milliseconds limit) {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) {
        return ready();
    }
    // Watched before the first look, so an entry made in between still wakes us.
    (void)inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
    const auto end = std::chrono::steady_clock::now() + limit;
    bool found = ready();
    while (!found && !interrupt_flag().load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd entry{fd, POLLIN, 0};
        const int woke = poll(&entry, 1, static_cast<int>(left.count()) + 1);
        if (woke < 0 && errno != EINTR) {
            break;
        }
        char events[4096];
        while (read(fd, events, sizeof events) > 0) {
        }
        found = ready();
    }
    close(fd);
    return found;
}

#else

bool port_wait_supported() {
    return false;
}

bool wait_for_entry(const std::string &, const std::function<bool()> &ready,
                    std::chrono::milliseconds) {
    return ready();
}

#endif

} // namespace kvat
