/*
 * Resolves a port name or "auto" to the port to open, optionally waiting for it to be plugged in,
 * and renders port listings as text and JSON. Both kinds of wait go through wait_for_entry, which
 * sleeps on system notifications (inotify or a registry watch) and asks a caller's predicate again
 * after a wake. It sets up the watch before the first look, so a port arriving between the two is
 * not lost. An interrupt only makes it return early, so the callers check for one before they
 * treat the port as missing.
 */
#include "ports.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "interrupt.hpp"
#include "session.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cctype>
#else
#include "sim_ports.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kvat {

namespace {

namespace fs = std::filesystem;

// %g drops trailing zeros: 1500 ms reads "1.5" and 2000 ms reads "2".
std::string seconds_text(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000);
    return text;
}

// Every entry starts with a line break, so the result can be appended straight to a message ending
// in a colon.
std::string listing(const std::vector<serial::SerialPortInfo> &ports) {
    std::string text;
    for (const auto &port : ports) {
        text += "\n  " + port.port_name + "  " + port.description;
    }
    return text;
}

// A device node on POSIX; on Windows a COM name in the registry's serial-port map.
bool port_present(const std::string &port) {
#ifdef _WIN32
    const auto same = [&](const serial::SerialPortInfo &info) {
        // With both ends given, std::equal also compares lengths, so COM1 does not match COM10.
        return std::equal(info.port_name.begin(), info.port_name.end(), port.begin(), port.end(),
                          [](char a, char b) { return std::toupper(a) == std::toupper(b); });
    };
    const auto ports = serial::available_ports();
    return std::any_of(ports.begin(), ports.end(), same);
#else
    // The error_code overload does not throw; a path that cannot be examined counts as absent.
    std::error_code ec;
    return fs::exists(port, ec);
#endif
}

// Where new device nodes appear: the folder of the port, or where the listing puts them.
std::string device_folder(const std::string &port) {
    const fs::path parent = fs::path(port).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string pick_auto(std::optional<std::chrono::milliseconds> wait, Reporter &reporter) {
    std::vector<serial::SerialPortInfo> ports = serial::available_ports();
    if (ports.empty() && wait) {
        // The predicate stores each listing in ports, so the checks below judge the very listing
        // that ended the wait. The first non-empty one ends it, even if more ports are about to
        // follow.
        wait_for_listed_port(*wait, reporter, [&] {
            ports = serial::available_ports();
            return !ports.empty();
        });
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

std::string dev_root() {
    const char *root = std::getenv("KVAT_DEV_ROOT");
    return root != nullptr && *root != '\0' ? root : "/dev";
}

std::optional<NodeState> node_state(const std::string &port) {
#ifdef _WIN32
    (void)port;
    return std::nullopt;
#else
    struct stat info {};
    // stat follows symbolic links, so a by-id link yields the state of the device node it points
    // to. Any failure, not only a missing node, gives none.
    if (::stat(port.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // Seconds and nanoseconds are joined into one count: 2 s and 5 ns become 2000000005.
    return NodeState{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                     static_cast<uint64_t>(info.st_rdev),
                     static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
#endif
}

bool same_node(const std::optional<NodeState> &a, const std::optional<NodeState> &b) {
    // Once both sides are known to agree on having a value, testing a alone is enough before b is
    // dereferenced.
    return a.has_value() == b.has_value() && (!a || a->same_node(*b));
}

std::string full_port_name(const std::string &name) {
#ifdef _WIN32
    return name;
#else
    return name.find('/') == std::string::npos ? "/dev/" + name : name;
#endif
}

void wait_for_listed_port(std::chrono::milliseconds wait, Reporter &reporter,
                          const std::function<bool()> &found) {
    // The outcome of the wait is dropped because the caller's predicate keeps what it found; the
    // caller must look at that afterwards.
    reporter.message("waiting up to " + seconds_text(wait) + " s for a serial port to appear");
    (void)wait_for_entry(dev_root(), found, wait);
    // Ctrl-C ends a wait early; that is an interruption, not a port that never came.
    throw_if_interrupted();
}

std::string resolve_port(const std::string &port_arg, std::optional<std::chrono::milliseconds> wait,
                         Reporter &reporter) {
    if (port_arg == "auto") {
        return pick_auto(wait, reporter);
    }
    const std::string port = full_port_name(port_arg);
    // Without a wait the name is returned unchecked, and a missing port shows up only when it is
    // opened.
    if (wait && !port_present(port)) {
        reporter.message("waiting up to " + seconds_text(*wait) + " s for " + port + " to appear");
        const bool appeared = wait_for_entry(
            device_folder(port), [&] { return port_present(port); }, *wait);
        // A false result means either time ran out or Ctrl-C was pressed, so this must come before
        // the port is reported as missing.
        throw_if_interrupted();
        if (!appeared) {
            throw CommandError(kExitPort, "port_missing", port + " did not appear within the wait");
        }
    }
    return port;
}

SimulatedPortsListed::SimulatedPortsListed(bool wanted) : wanted_(wanted) {
    if (!wanted_) {
        return;
    }
#ifdef _WIN32
    wanted_ = false;
    throw usage_error("--sim-ports: the simulator runs on Linux only");
#else
    serial::set_sim_port_folder(serial::sim_port_folder());
#endif
}

// Clears the folder instead of restoring an earlier one, so two wanted instances must not overlap:
// the first to end would hide the simulated ports from the other.
SimulatedPortsListed::~SimulatedPortsListed() {
    if (wanted_) {
        serial::set_sim_port_folder({});
    }
}

nlohmann::ordered_json ports_document(const std::vector<serial::SerialPortInfo> &ports) {
    // Made an array explicitly so that no ports print as [] and not null. Details a port lacks are
    // left out of its entry, not written as empty strings.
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
        if (port.simulated) {
            entry["simulated"] = true;
        }
        doc.push_back(entry);
    }
    return doc;
}

std::string ports_text(const std::vector<serial::SerialPortInfo> &ports) {
    std::string text;
    for (const auto &port : ports) {
        text += port.port_name + "  " + port.description;
        // One known ID is enough to show the bracket; the other side of the colon then stays
        // blank.
        if (!port.vid.empty() || !port.pid.empty()) {
            text += "  [" + port.vid + ":" + port.pid + "]";
        }
        if (!port.serial_number.empty()) {
            text += "  serial " + port.serial_number;
        }
        if (port.simulated) {
            text += "  (simulated)";
        }
        text += '\n';
    }
    return text;
}

#ifndef _WIN32

namespace {

// Attribute changes count too, since udev may set a node's group or mode after creating it and
// ready() may depend on that.
constexpr uint32_t k_entry_events = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;

// Watches folder or, while it does not exist yet (/dev/serial/by-id before the first adapter),
// the nearest folder above it that does; called again after every wake, the watch moves down as
// the missing folders are made.
void watch_towards(int fd, const std::filesystem::path &folder) {
    for (;;) {
        std::filesystem::path at = folder;
        std::filesystem::path below; // the missing folder right under `at`
        while (inotify_add_watch(fd, at.c_str(), k_entry_events) < 0) {
            // The root is its own parent, so the climb ends here when nothing could be watched.
            if (at == at.parent_path()) {
                return;
            }
            below = at;
            at = at.parent_path();
        }
        // One made after its own watch failed and before its parent's was set went unseen.
        std::error_code ignored;
        // With only /dev present, waiting on /dev/serial/by-id watches /dev and leaves below at
        // /dev/serial. If that exists by now, its creation may have raised no event, so the search
        // starts again from the full path. An empty below means the folder itself is watched.
        if (below.empty() || !std::filesystem::exists(below, ignored)) {
            return;
        }
    }
}

} // namespace

bool port_wait_supported() {
    return true;
}

bool wait_for_entry(const std::string &folder, const std::function<bool()> &ready,
                    std::chrono::milliseconds limit) {
    // Non-blocking, so that the loop emptying the queue below ends when no events are left.
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) {
        return ready();
    }
    // Watched before the first look, so an entry made in between still wakes us.
    std::error_code no_cwd;
    // A relative path would run out of parents before the root; an absolute one lets watch_towards
    // climb the whole way.
    std::filesystem::path watched = std::filesystem::absolute(folder, no_cwd);
    if (no_cwd) {
        watched = folder;
    }
    watch_towards(fd, watched);
    const auto end = std::chrono::steady_clock::now() + limit;
    // Asked once before the deadline is looked at, so even a limit of zero gets one real check.
    bool found = ready();
    while (!found && !interrupt_flag().load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd entry{fd, POLLIN, 0};
        // The cast above cuts fractions: 12.7 ms left becomes 12, and the added one makes poll
        // sleep 13, past the deadline and not just short of it. A timeout still passes through
        // ready() below for a last look.
        const int woke = poll(&entry, 1, static_cast<int>(left.count()) + 1);
        // A signal is no failure: the loop goes round and its condition sees whether it was
        // Ctrl-C.
        if (woke < 0 && errno != EINTR) {
            break;
        }
        char events[4096];
        // What the events say does not matter, but left unread they would make the next poll
        // return at once.
        while (read(fd, events, sizeof events) > 0) {
        }
        // Moved down before asking again, keeping the order of watch first, look second.
        watch_towards(fd, watched);
        found = ready();
    }
    close(fd);
    return found;
}

#else

bool port_wait_supported() {
    return true;
}

// Windows lists serial ports in the registry's serial-port map; a change anywhere under the
// device map (the map itself may not exist yet) signals the event.
bool wait_for_entry(const std::string &, const std::function<bool()> &ready,
                    std::chrono::milliseconds limit) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP", 0, KEY_NOTIFY, &key) !=
        ERROR_SUCCESS) {
        return ready();
    }
    // Auto-reset: a successful wait clears the event, so it is ready for the next registration.
    HANDLE changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const auto end = std::chrono::steady_clock::now() + limit;
    const DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    // Registered as asynchronous, so the call returns at once and the event reports the change.
    // One registration reports one change only, hence the renewal in the loop.
    bool armed = changed != nullptr &&
                 RegNotifyChangeKeyValue(key, TRUE, filter, changed, TRUE) == ERROR_SUCCESS;
    bool found = ready();
    while (armed && !found && !interrupt_flag().load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // Woken by the change; the slice only bounds how late Ctrl-C is seen.
        const DWORD slice = static_cast<DWORD>(std::min<int64_t>(left.count(), 200));
        if (WaitForSingleObject(changed, slice) == WAIT_OBJECT_0) {
            // Renewed before looking, so a change made during ready() signals the event again. If
            // renewal fails, the loop ends.
            armed = RegNotifyChangeKeyValue(key, TRUE, filter, changed, TRUE) == ERROR_SUCCESS;
            found = ready();
        }
    }
    if (changed != nullptr) {
        CloseHandle(changed);
    }
    RegCloseKey(key);
    // A last look covers a watch that could not be set and a change that came as the time ran out.
    return found || ready();
}

#endif

} // namespace kvat
