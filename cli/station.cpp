#include "station.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "image.hpp"
#include "ports.hpp"

namespace kvat {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the station mode sleeps on the device folder before it looks at the listing again,
// should a change not wake it (a folder that cannot be watched).
constexpr std::chrono::seconds k_station_rescan{2};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The parts of a usb: filter, checked whether or not any port is listed.
std::vector<std::string> usb_filter(const std::string &port_arg) {
    std::vector<std::string> parts = split(port_arg, ':');
    if (parts.size() < 3 || parts.size() > 4 || parts[1].empty() || parts[2].empty()) {
        throw usage_error("--port " + port_arg + ": expected usb:VID:PID or usb:VID:PID:SERIAL");
    }
    return parts;
}

bool matches_usb(const std::vector<std::string> &parts, const serial::SerialPortInfo &info) {
    return lower(parts[1]) == lower(info.vid) && lower(parts[2]) == lower(info.pid) &&
           (parts.size() == 3 || parts[3] == info.serial_number);
}

void add_unique(std::vector<std::string> &ports, const std::string &port) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
        ports.push_back(port);
    }
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string writer_serial(const at_writer_info &info) {
    return std::string(info.sn, strnlen(info.sn, sizeof info.sn));
}

// Connects, runs the command and restores the writer's rate, also after a failure.
Document run_command(Session &session, const Job &job, const std::string &serial_filter,
                     PortResult &result) {
    const CommandEntry *command = find_command(job.args.command);
    session.connect();
    result.serial = writer_serial(session.writer());
    if (!serial_filter.empty() && result.serial != serial_filter) {
        session.reporter().verbose("writer " + serial::printable(result.serial) + " is not " +
                                   serial::printable(serial_filter) + "; left alone");
        result.skipped = true;
        session.finish();
        return {};
    }
    Document doc;
    try {
        if (command->needs_target) {
            connect_target(session, job.args.command == "target connect" ? job.timeout_ms : 10000);
        }
        doc = command->run(session, job);
    } catch (const CommandError &e) {
        if (e.exit_code() != kExitPort) {
            try {
                session.finish();
            } catch (const CommandError &restore) {
                session.reporter().warning(restore.what());
            }
        }
        throw;
    }
    session.finish();
    return doc;
}

} // namespace

PortResult run_on_port(const std::string &port, const Job &job, const LinkSettings &settings,
                       Reporter &reporter, const std::string &serial_filter) {
    PortResult result;
    result.port = port;
    const auto start = SteadyClock::now();
    try {
        Session session(port, settings, reporter);
        result.doc = run_command(session, job, serial_filter, result);
    } catch (const CommandError &e) {
        result.error = e;
        result.exit_code = e.exit_code();
    } catch (const std::exception &e) {
        result.error = CommandError(kExitRefused, "error", e.what());
        result.exit_code = kExitRefused;
    }
    result.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return result;
}

bool selects_many(const std::vector<std::string> &port_args) {
    if (port_args.size() > 1) {
        return true;
    }
    return !port_args.empty() && (port_args[0] == "all" || port_args[0].starts_with("usb:") ||
                                  port_args[0].starts_with("sn:"));
}

PortSelection select_ports(const std::vector<std::string> &port_args,
                           const std::vector<serial::SerialPortInfo> &listing) {
    PortSelection selection;
    for (const std::string &port_arg : port_args) {
        if (port_arg == "auto") {
            throw usage_error("--port auto stands alone; use --port all for every port");
        }
        if (port_arg == "all") {
            for (const auto &info : listing) {
                add_unique(selection.ports, info.port_name);
            }
        } else if (port_arg.starts_with("usb:")) {
            const std::vector<std::string> filter = usb_filter(port_arg);
            for (const auto &info : listing) {
                if (matches_usb(filter, info)) {
                    add_unique(selection.ports, info.port_name);
                }
            }
        } else if (port_arg.starts_with("sn:")) {
            const std::string serial = port_arg.substr(3);
            if (serial.empty() ||
                (!selection.serial_filter.empty() && selection.serial_filter != serial)) {
                throw usage_error("--port " + port_arg + ": give one writer serial number");
            }
            selection.serial_filter = serial;
            for (const auto &info : listing) {
                add_unique(selection.ports, info.port_name);
            }
        } else {
            add_unique(selection.ports, full_port_name(port_arg));
        }
    }
    return selection;
}

RecordLog::RecordLog(const std::string &path) : path_(path) {
#ifdef _WIN32
    fd_ = _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, 0644);
#else
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
#endif
    if (fd_ < 0) {
        throw usage_error("--record " + path + ": cannot open it for appending");
    }
}

RecordLog::~RecordLog() {
#ifdef _WIN32
    _close(fd_);
#else
    ::close(fd_);
#endif
}

void RecordLog::append(const PortResult &result, const Job &job, Reporter &reporter) {
    nlohmann::ordered_json line;
    line["time"] = utc_now();
    line["port"] = result.port;
    line["serial"] = result.serial;
    line["command"] = job.args.command;
    if (!job.args.file.empty()) {
        line["file"] = job.args.file;
        line["crc32"] = job.file_crc;
    }
    line["exit_code"] = result.exit_code;
    line["error_code"] = result.error && result.error->code()
                             ? nlohmann::ordered_json(code_text(*result.error->code()))
                             : nlohmann::ordered_json();
    line["seconds"] = static_cast<double>(static_cast<int64_t>(result.seconds * 1000)) / 1000;
    const std::string text = dump_json(line, -1) + "\n";
    const std::lock_guard lock(mutex_);
    // One write per line: O_APPEND puts each whole line at the end, whoever else appends. The
    // rest of a short write follows at once, so a line is only ever cut by a failure.
    size_t done = 0;
    while (done < text.size()) {
#ifdef _WIN32
        const auto written =
            _write(fd_, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
        const auto written = ::write(fd_, text.data() + done, text.size() - done);
#endif
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            const std::string why = written < 0 ? std::strerror(errno) : "nothing written";
            reporter.warning("--record " + path_ + ": the line of " + result.port +
                             " was not written: " + why);
            return;
        }
        done += static_cast<size_t>(written);
    }
}

Document result_document(const PortResult &result) {
    if (!result.error) {
        return result.doc;
    }
    return error_document(*result.error);
}

std::string result_line(const PortResult &result) {
    char time[32];
    std::snprintf(time, sizeof time, " (%.1f s)", result.seconds);
    const std::string who =
        result.port + (result.serial.empty() ? "" : " [" + serial::printable(result.serial) + "]");
    if (!result.error) {
        return who + ": passed" + time;
    }
    return who + ": failed with exit code " + std::to_string(result.exit_code) + ": " +
           result.error->what() + time;
}

std::string summary_table(const std::vector<PortResult> &results) {
    size_t port_width = 4;
    size_t serial_width = 6;
    // The writers' serial numbers as they may be shown: no control bytes in the table.
    std::vector<std::string> serials;
    for (const PortResult &r : results) {
        serials.push_back(serial::printable(r.serial));
        port_width = std::max(port_width, r.port.size());
        serial_width = std::max(serial_width, serials.back().size());
    }
    std::string text;
    char line[512];
    const int pw = static_cast<int>(port_width);
    const int sw = static_cast<int>(serial_width);
    std::snprintf(line, sizeof line, "%-*s  %-*s  %-24s  %-10s  %s\n", pw, "port", sw, "serial",
                  "result", "error", "time");
    text += line;
    for (size_t i = 0; i < results.size(); ++i) {
        const PortResult &r = results[i];
        const std::string outcome = r.skipped ? "skipped"
                                    : r.error ? std::to_string(r.exit_code) + " " + r.error->name()
                                              : "passed";
        const std::string code = r.error && r.error->code() ? code_text(*r.error->code()) : "-";
        std::snprintf(line, sizeof line, "%-*s  %-*s  %-24s  %-10s  %.1f s\n", pw, r.port.c_str(),
                      sw, serials[i].c_str(), outcome.c_str(), code.c_str(), r.seconds);
        text += line;
    }
    return text;
}

std::vector<PortResult> run_many(const std::vector<std::string> &ports, const Job &job,
                                 const LinkSettings &settings, Console &console,
                                 const std::string &serial_filter, RecordLog *record) {
    std::vector<PortResult> results(ports.size());
    std::vector<std::thread> threads;
    threads.reserve(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        threads.emplace_back([&, i] {
            Reporter reporter(console, ports[i] + ": ");
            results[i] = run_on_port(ports[i], job, settings, reporter, serial_filter);
            if (record != nullptr && !results[i].skipped) {
                record->append(results[i], job, reporter);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    return results;
}

int run_loop(const std::vector<std::string> &port_args, const Job &job,
             const LinkSettings &settings, Console &console, RecordLog *record) {
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::optional<PortResult>> result;
    };
    std::map<std::string, Worker> running;
    std::set<std::string> done; // finished while still plugged in
    std::map<int, int> failures;
    int passed = 0;
    int worst = kExitOk;
    std::mutex finished_mutex;
    std::string dev_folder = "/dev";
    if (const char *root = std::getenv("KVAT_DEV_ROOT"); root != nullptr && *root != '\0') {
        dev_folder = root;
    }
    // A malformed filter fails now, not when the first writer is plugged in.
    (void)select_ports(port_args, {});
    Reporter station(console, "");
    station.message("waiting for writers; Ctrl-C ends");

    const auto collect = [&](bool all) {
        for (auto it = running.begin(); it != running.end();) {
            bool finished = false;
            {
                const std::lock_guard lock(finished_mutex);
                finished = it->second.result->has_value();
            }
            if (!finished && !all) {
                ++it;
                continue;
            }
            it->second.thread.join();
            const PortResult &result = **it->second.result;
            if (!result.skipped) {
                if (result.exit_code == kExitOk) {
                    ++passed;
                } else {
                    ++failures[result.exit_code];
                    worst = std::max(worst, result.exit_code);
                }
            }
            done.insert(it->first);
            it = running.erase(it);
        }
    };

    while (!interrupt_flag().load()) {
        const PortSelection selection = select_ports(port_args, serial::available_ports());
        // A port that went away may come back with the next writer.
        for (auto it = done.begin(); it != done.end();) {
            const bool listed = std::find(selection.ports.begin(), selection.ports.end(), *it) !=
                                selection.ports.end();
            it = listed ? std::next(it) : done.erase(it);
        }
        for (const std::string &port : selection.ports) {
            if (running.count(port) != 0 || done.count(port) != 0) {
                continue;
            }
            auto slot = std::make_shared<std::optional<PortResult>>();
            std::thread thread([&, port, slot, filter = selection.serial_filter] {
                Reporter reporter(console, port + ": ");
                PortResult result = run_on_port(port, job, settings, reporter, filter);
                if (!result.skipped) {
                    if (record != nullptr) {
                        record->append(result, job, reporter);
                    }
                    station.message(result_line(result));
                    if (console.json()) {
                        console.document({{"port", result.port},
                                          {"exit_code", result.exit_code},
                                          {"result", result_document(result)}},
                                         true);
                    }
                }
                const std::lock_guard lock(finished_mutex);
                *slot = std::move(result);
            });
            running.emplace(port, Worker{std::move(thread), slot});
        }
        collect(false);
        const std::vector<std::string> known = selection.ports;
        (void)wait_for_entry(
            dev_folder,
            [&] {
                collect(false);
                return interrupt_flag().load() ||
                       select_ports(port_args, serial::available_ports()).ports != known;
            },
            k_station_rescan);
    }
    collect(true);
    std::string counts = "passed " + std::to_string(passed);
    for (const auto &[code, count] : failures) {
        counts += ", failed with exit code " + std::to_string(code) + ": " + std::to_string(count);
    }
    console.error_line(counts);
    return worst;
}

} // namespace kvat
