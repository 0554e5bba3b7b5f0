#include "station.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "port_selection.hpp"
#include "ports.hpp"
#include "station_run.hpp"
#include "summary.hpp"

namespace kvat {

namespace {

// How long the station mode sleeps on the device folder before it looks at the listing again,
// should a change not wake it (a folder that cannot be watched).
constexpr std::chrono::seconds k_station_rescan{2};

} // namespace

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
    const std::string dev_folder = dev_root();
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
                        console.document(port_row(result), true);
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
