#include "station.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "port_selection.hpp"
#include "ports.hpp"
#include "station_run.hpp"
#include "summary.hpp"

namespace kvat {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the station mode sleeps on the device folder before it looks at the listing again,
// should a change not wake it (a folder that cannot be watched).
constexpr std::chrono::seconds k_station_rescan{2};
// A port that could not be opened yet (its node a moment late, its group not set yet, another
// program holding it) is tried again after this, twice as long each time up to the longest.
constexpr std::chrono::milliseconds k_first_retry{100};
constexpr std::chrono::milliseconds k_longest_retry{5000};

// The port could not be opened, so no writer was reached: not a result, but a try to repeat.
bool open_failed(const PortResult &result) {
    if (!result.error || !result.serial.empty() || result.exit_code != kExitPort) {
        return false;
    }
    const std::string name = result.error->name();
    return name == "port_missing" || name == "port_permission" || name == "port_busy";
}

class Station {
public:
    Station(const std::vector<std::string> &port_args, const Job &job, const LinkSettings &settings,
            Console &console, RecordLog *record)
        : port_args_(port_args), job_(job), settings_(settings), console_(console), record_(record),
          reporter_(console, "") {}

    int run() {
        // A malformed filter fails now, not when the first writer is plugged in.
        (void)select_ports(port_args_, {});
        reporter_.message("waiting for writers; Ctrl-C ends");
        const std::string dev_folder = dev_root();
        while (!interrupt_flag().load()) {
            const PortSelection selection = select_ports(port_args_, serial::available_ports());
            forget_replaced(selection.ports);
            for (const std::string &port : selection.ports) {
                if (ready_to_start(port)) {
                    start(port, selection.serial_filter);
                }
            }
            collect(false);
            (void)wait_for_entry(
                dev_folder,
                [&] {
                    return collect(false) || interrupt_flag().load() ||
                           changed_since(selection.ports);
                },
                next_wait());
        }
        collect(true);
        std::string counts = "passed " + std::to_string(passed_);
        for (const auto &[code, count] : failures_) {
            counts +=
                ", failed with exit code " + std::to_string(code) + ": " + std::to_string(count);
        }
        console_.error_line(counts);
        // Only an interruption ends a station; the counts above say how its writers did.
        return kExitInterrupted;
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::optional<PortResult>> result;
        std::optional<NodeState> node; // as the run began
    };
    struct Retry {
        SteadyClock::time_point due;
        std::chrono::milliseconds delay;
        std::optional<NodeState> node; // as the failed try found it
    };

    // A finished port stays finished while the same node stays listed under its name; one that
    // left the listing or whose node was replaced (a writer swapped) is run again.
    void forget_replaced(const std::vector<std::string> &listed) {
        const auto is_listed = [&](const std::string &port) {
            return std::find(listed.begin(), listed.end(), port) != listed.end();
        };
        for (auto it = done_.begin(); it != done_.end();) {
            const bool same = is_listed(it->first) && same_node(it->second, node_state(it->first));
            it = same ? std::next(it) : done_.erase(it);
        }
        for (auto it = retries_.begin(); it != retries_.end();) {
            it = is_listed(it->first) ? std::next(it) : retries_.erase(it);
        }
    }

    bool ready_to_start(const std::string &port) const {
        if (running_.count(port) != 0 || done_.count(port) != 0) {
            return false;
        }
        const auto retry = retries_.find(port);
        return retry == retries_.end() || retry_due(retry->first, retry->second);
    }

    // Due once its delay has passed, or at once when its node appeared or changed.
    static bool retry_due(const std::string &port, const Retry &retry) {
        return SteadyClock::now() >= retry.due || node_state(port) != retry.node;
    }

    bool changed_since(const std::vector<std::string> &known) const {
        for (const auto &[port, node] : done_) {
            if (!same_node(node, node_state(port))) {
                return true;
            }
        }
        for (const auto &[port, retry] : retries_) {
            if (running_.count(port) == 0 && retry_due(port, retry)) {
                return true;
            }
        }
        return select_ports(port_args_, serial::available_ports()).ports != known;
    }

    std::chrono::milliseconds next_wait() const {
        std::chrono::milliseconds wait = k_station_rescan;
        const auto now = SteadyClock::now();
        for (const auto &[port, retry] : retries_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(retry.due - now);
            wait = std::clamp(left, std::chrono::milliseconds(1), wait);
        }
        return wait;
    }

    void start(const std::string &port, const std::string &filter) {
        auto slot = std::make_shared<std::optional<PortResult>>();
        std::optional<NodeState> node = node_state(port);
        std::thread thread([this, port, slot, filter] {
            Reporter reporter(console_, port + ": ");
            PortResult result = run_on_port(port, job_, settings_, reporter, filter);
            if (!result.skipped && !open_failed(result)) {
                report(result, reporter);
            }
            const std::lock_guard lock(finished_mutex_);
            *slot = std::move(result);
        });
        running_.emplace(port, Worker{std::move(thread), slot, node});
    }

    // A record line that is not stored fails the result, so the counts include it.
    void report(PortResult &result, Reporter &reporter) {
        if (record_ != nullptr) {
            record_->append(result, job_, reporter);
        }
        reporter_.message(result_line(result));
        if (console_.json()) {
            console_.document(port_row(result), true);
        }
    }

    // Joins the workers that finished (all of them when all); true when any did.
    bool collect(bool all) {
        bool any = false;
        for (auto it = running_.begin(); it != running_.end();) {
            bool finished = false;
            {
                const std::lock_guard lock(finished_mutex_);
                finished = it->second.result->has_value();
            }
            if (!finished && !all) {
                ++it;
                continue;
            }
            it->second.thread.join();
            settle(it->first, **it->second.result, it->second.node);
            it = running_.erase(it);
            any = true;
        }
        return any;
    }

    void settle(const std::string &port, const PortResult &result,
                const std::optional<NodeState> &node) {
        if (open_failed(result)) {
            schedule_retry(port, result);
            return;
        }
        retries_.erase(port);
        done_[port] = node;
        if (result.skipped) {
            return;
        }
        if (result.exit_code == kExitOk) {
            ++passed_;
        } else {
            ++failures_[result.exit_code];
        }
    }

    void schedule_retry(const std::string &port, const PortResult &result) {
        const auto found = retries_.find(port);
        const std::string why = result.error->what();
        std::chrono::milliseconds delay = k_first_retry;
        if (found == retries_.end()) {
            reporter_.message(port + ": " + why + " Trying again until it opens.");
        } else {
            delay = std::min(found->second.delay * 2, k_longest_retry);
            reporter_.verbose(port + ": " + why);
        }
        retries_[port] = Retry{SteadyClock::now() + delay, delay, node_state(port)};
    }

    const std::vector<std::string> &port_args_;
    const Job &job_;
    const LinkSettings &settings_;
    Console &console_;
    RecordLog *record_;
    Reporter reporter_;
    std::map<std::string, Worker> running_;
    std::map<std::string, std::optional<NodeState>> done_; // finished, by the node they ran on
    std::map<std::string, Retry> retries_;
    std::map<int, int> failures_;
    int passed_ = 0;
    std::mutex finished_mutex_;
};

} // namespace

int run_loop(const std::vector<std::string> &port_args, const Job &job,
             const LinkSettings &settings, Console &console, RecordLog *record) {
    return Station(port_args, job, settings, console, record).run();
}

} // namespace kvat
