/*
 * Runs child programs for tests with posix_spawn. run_program ties the child's standard output and
 * error to two pipes, has collect drain both until they close or the deadline passes, then reaps
 * the child and keeps its wait status for exit_code. start_program only launches: it collects
 * nothing and leaves waiting for the returned pid to the caller. Failures to launch are reported
 * as gtest failures, not thrown.
 */
#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace kvat_test {

namespace {

// The result points into texts, so texts must outlive it and stay unmodified. The closing null is
// how posix_spawn finds the end of argv and envp.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> result;
    for (std::string &text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Reads both pipes until the child closes them or the deadline passes; true when it passed.
bool collect(int out, int err, ProgramRun &run, std::chrono::steady_clock::time_point deadline,
             const ErrWatcher &watch_err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *texts[2] = {&run.out, &run.err};
    int open_pipes = 2;
    bool late = false;
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one millisecond left already counts as late.
        if (left.count() <= 0) {
            late = true;
            break;
        }
        // A poll that times out returns 0 with no revents set; the next turn of the loop then sees
        // the deadline.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe has fd -1, which poll skips. Any event leads to a read, since a
            // hang-up may arrive without POLLIN and only read tells the end of the data.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[8192];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                texts[i]->append(chunk, static_cast<size_t>(n));
                if (i == 1 && watch_err) {
                    watch_err(run.err);
                }
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const pollfd &fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }
    return late;
}

} // namespace

int ProgramRun::exit_code() const {
    // On Linux, exit(3) gives status 0x300 and so 3; death by SIGKILL gives status 9 and so -1, as
    // does the initial status of -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    return env;
}

ProgramRun run_program(std::vector<std::string> args, std::vector<std::string> env,
                       std::chrono::milliseconds limit, const ErrWatcher &watch_err) {
    ProgramRun run;
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    const std::vector<char *> argv = pointers(args);
    const std::vector<char *> envp = pointers(env);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends: while it held them, read would never report the end and
    // collect would wait out the whole limit.
    close(out[1]);
    close(err[1]);
    // posix_spawn returns the error number itself, hence strerror(spawned) and not errno.
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn " << args[0] << ": " << std::strerror(spawned);
        close(out[0]);
        close(err[0]);
        return run;
    }
    run.timed_out =
        collect(out[0], err[0], run, std::chrono::steady_clock::now() + limit, watch_err);
    if (run.timed_out) {
        kill(pid, SIGKILL);
    }
    // A signal can interrupt the wait, so it is repeated until the child is reaped.
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

pid_t start_program(std::vector<std::string> args, const std::string &out, const std::string &err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
    }
    if (!err.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT, 0600);
    }
    const std::vector<char *> argv = pointers(args);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn " << args[0] << ": " << std::strerror(spawned);
        return -1;
    }
    return pid;
}

} // namespace kvat_test
