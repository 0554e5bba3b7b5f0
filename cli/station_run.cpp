/*
 * Takes a port from connecting to a filled PortResult, and runs one job over several ports with a
 * thread for each. run_on_port owns the session and turns exceptions into an error and an exit
 * code, while run_command keeps the order in between: connect, serial filter, target, command,
 * line errors, finish. The result is passed down by reference, so what was learned before a throw,
 * such as the serial number, is kept. In run_many the threads share the job, settings, console and
 * record log, but each fills its own result.
 */
#include "station_run.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "record_log.hpp"

namespace kvat {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string counted(uint32_t count, const char *what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// Line errors while the rate was searched for are expected; after that they explain lost or
// garbled replies, so they are named rather than dropped.
void report_line_errors(Session &session, const serial::LineErrors &settled) {
    const serial::LineErrors now = session.link().line_errors();
    std::string found;
    const auto add = [&](uint32_t after, uint32_t before, const char *what) {
        // A count at or below its baseline is left out, so the unsigned subtraction cannot wrap.
        // Framing 2 to 5 and overrun 0 to 1 give "3 framing errors, 1 overrun".
        if (after > before) {
            found += (found.empty() ? "" : ", ") + counted(after - before, what);
        }
    };
    add(now.framing, settled.framing, "framing error");
    add(now.overrun, settled.overrun, "overrun");
    add(now.parity, settled.parity, "parity error");
    if (!found.empty()) {
        session.reporter().warning("the port reported " + found +
                                   " on received bytes; check the cable, the adapter and the rate");
    }
}

// Connects, runs the command and restores the writer's rate, also after a failure.
Document run_command(Session &session, const Job &job, const std::string &serial_filter,
                     PortResult &result) {
    const CommandEntry *command = find_command(job.args.command);
    session.connect();
    // The baseline must follow connect(), or errors from the rate search would be reported as the
    // command's.
    const serial::LineErrors settled = session.link().line_errors();
    result.serial = session.writer_serial();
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
        report_line_errors(session, settled);
        // With the port gone there is no link over which to send the rate request, so finish() is
        // left out.
        if (e.exit_code() != kExitPort) {
            try {
                session.finish();
            } catch (const CommandError &restore) {
                // Only a warning, so that the command's own error is the one rethrown below.
                session.reporter().warning(restore.what());
            }
        }
        throw;
    }
    report_line_errors(session, settled);
    // Not caught here: a failed restore after a successful command fails the result, and doc is
    // not returned.
    session.finish();
    return doc;
}

} // namespace

PortResult run_on_port(const std::string &port, const Job &job, const LinkSettings &settings,
                       Reporter &reporter, const std::string &serial_filter) {
    PortResult result;
    result.port = port;
    const auto start = SteadyClock::now();
    // Declared outside the try so the retry count can be read after a failure; null if the
    // constructor threw.
    std::unique_ptr<Session> session;
    try {
        session = std::make_unique<Session>(port, settings, reporter);
        result.doc = run_command(*session, job, serial_filter, result);
    } catch (const CommandError &e) {
        result.error = e;
        result.exit_code = e.exit_code();
    } catch (const std::exception &e) {
        result.error = CommandError(kExitRefused, "error", e.what());
        result.exit_code = kExitRefused;
    }
    if (session) {
        result.retries = session->retries();
    }
    result.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return result;
}

const CommandError *deciding_error(const PortResult &result) {
    // A lost record line decides only when the exit code is exactly kExitRecord; under any other
    // code the command's own error is returned. The pointer refers into result and must not
    // outlive it.
    if (result.record_error && result.exit_code == kExitRecord) {
        return &*result.record_error;
    }
    return result.error ? &*result.error : nullptr;
}

std::vector<PortResult> run_many(const std::vector<std::string> &ports, const Job &job,
                                 const LinkSettings &settings, Console &console,
                                 const std::string &serial_filter, RecordLog *record) {
    // Sized before any thread starts, so elements never move and each thread can write its own
    // without a lock.
    std::vector<PortResult> results(ports.size());
    std::vector<std::thread> threads;
    threads.reserve(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        // i is copied because the loop goes on changing it; the rest is by reference, which holds
        // because every thread is joined before returning.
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

} // namespace kvat
