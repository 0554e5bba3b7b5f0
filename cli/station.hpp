// Running a command on one port or on many at once: each port gets its own thread, session and
// result, so a failing writer never stops or slows the others. Also the station mode (--loop),
// which runs the command on every writer as it is plugged in, and the production record.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "console.hpp"
#include "job.hpp"
#include "serial_port.hpp"
#include "session.hpp"

namespace kvat {

struct PortResult {
    std::string port;
    std::string serial;   // the writer's serial number, once it answered
    bool skipped = false; // an sn: filter left the writer alone
    int exit_code = kExitOk;
    std::optional<CommandError> error;
    Document doc;
    double seconds = 0;
};

// Connects, runs the command and restores the writer's rate (also after a failure); never
// throws. A non-empty serial_filter skips a writer with another serial number.
PortResult run_on_port(const std::string &port, const Job &job, const LinkSettings &settings,
                       Reporter &reporter, const std::string &serial_filter);

// The ports a list of --port values stands for, against the machine's listing: "all", names,
// "usb:VID:PID[:SERIAL]" and "sn:SERIAL" (every listed port, checked after connecting).
struct PortSelection {
    std::vector<std::string> ports;
    std::string serial_filter;
};
// True when the values ask for a run on several ports (or filters), not for one named port.
bool selects_many(const std::vector<std::string> &port_args);
// Throws CommandError (usage) for a malformed filter or "auto" among several values.
PortSelection select_ports(const std::vector<std::string> &port_args,
                           const std::vector<serial::SerialPortInfo> &listing);

// --record FILE: one JSON line per writer and command, each appended with one write.
class RecordLog {
public:
    // Throws CommandError (usage) when the file cannot be opened for appending.
    explicit RecordLog(const std::string &path);
    ~RecordLog();
    RecordLog(const RecordLog &) = delete;
    RecordLog &operator=(const RecordLog &) = delete;
    // A line that cannot be appended (a full disk, say) is reported through reporter, so that
    // a production log never loses a writer silently.
    void append(const PortResult &result, const Job &job, Reporter &reporter);

private:
    std::string path_;
    int fd_ = -1;
    std::mutex mutex_;
};

// The document of a result as one port gives it: the command's own, or the error document.
Document result_document(const PortResult &result);
// One line for the station mode: port, serial number, passed or the failure, time.
std::string result_line(const PortResult &result);
// The summary table printed after a run on several ports.
std::string summary_table(const std::vector<PortResult> &results);

// Runs job on every port at once, one thread each; results in the order of ports.
std::vector<PortResult> run_many(const std::vector<std::string> &ports, const Job &job,
                                 const LinkSettings &settings, Console &console,
                                 const std::string &serial_filter, RecordLog *record);

// Station mode: waits for writers on the ports that port_args select, runs job on each as it
// appears (once while it stays plugged in), until SIGINT; then prints the counts. The exit code
// is 0 when nothing failed, else the highest code.
int run_loop(const std::vector<std::string> &port_args, const Job &job,
             const LinkSettings &settings, Console &console, RecordLog *record);

} // namespace kvat
