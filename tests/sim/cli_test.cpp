// The kvat-sim program: path on stdout, --link, --trace, clean exit on a signal, usage errors.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim_link.hpp"

// Runs the simulator program as a child process and judges it from outside, by its output, links,
// trace and exit code. Spawning hands back the PID and the read ends of two pipes. Tests that talk
// to a writer first wait for its path line, then open the terminal or link and exchange a frame.
// Output that runs to the end of a pipe is collected from children that have exited or will exit
// by themselves, because that read has no time limit.
extern char **environ;

namespace kvat_test {
namespace {

// The caller owns both descriptors and must close them, and must reap the PID through wait_exit.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Arguments are taken by value because the program name is put in front and argv needs writable
// strings.
Child spawn(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), KVAT_SIM_EXE);
    // These pointers lead into the strings of args, so args must not change between here and
    // posix_spawn.
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, KVAT_SIM_EXE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write ends; while it held them, read_all would never reach the end
    // of the pipe.
    close(out[1]);
    close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

// Reads until the text holds a line end (or the pipe closes), bounded in time.
std::string read_line(int fd) {
    // One read may bring several lines, or part of the next, and all of it is returned. Callers
    // that expect more than one line must split the text themselves.
    std::string text;
    while (text.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The 5 seconds apply to each wait. On a timeout or error the text so far is returned,
        // possibly empty, which callers take as failure.
        if (poll(&p, 1, 5000) <= 0) {
            break;
        }
        char c[256];
        ssize_t n = read(fd, c, sizeof c);
        if (n <= 0) {
            break;
        }
        text.append(c, static_cast<size_t>(n));
    }
    return text;
}

// Blocks until the last write end closes, so a child that is still serving would hold it up.
std::string read_all(int fd) {
    std::string text;
    char c[4096];
    ssize_t n;
    while ((n = read(fd, c, sizeof c)) > 0) {
        text.append(c, static_cast<size_t>(n));
    }
    return text;
}

// Polls up to 500 times at 10 ms, about 5 seconds. A normal exit gives its own code and a death by
// signal gives 128 plus the number, so SIGTERM (15) reads as 143. A child that outlasts the wait
// gives -1.
int wait_exit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10000);
    }
    // A stuck child is killed and reaped, so it neither outlives the test nor keeps its pipes open
    // for a later read_all.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST(SimProgram, ServesItsPtyUntilSignalledAndCleansUpTheLink) {
    const std::string link = testing::TempDir() + "kvat-sim-link-" + std::to_string(getpid());
    // Left to their default action these would end the child as 143, 130 and 129, so the exit code
    // 0 below shows that each one was handled.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        Child child = spawn({"--link", link, "--trace", "--fault", "refuse=3:0x42"});
        std::string line = read_line(child.out);
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\n');
        const std::string path = line.substr(0, line.size() - 1);
        // readlink adds no terminator; the zeroed buffer with one byte held back supplies it.
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(path, target);

        int fd = open_slave(link);
        Bytes reply = talk(fd, request(AT_CMD_GET_WRITER_CONFIG, u32le(0)));
        // A refusal is 16 header bytes, a 4-byte payload holding the code, and a 4-byte CRC, hence
        // 24 bytes with the code at offset 16.
        ASSERT_EQ(reply.size(), 24u);
        EXPECT_EQ(at_get_u32(reply.data() + 16), 0x42u);
        close(fd);

        kill(child.pid, signal);
        EXPECT_EQ(wait_exit(child.pid), 0);
        struct stat st {};
        // lstat looks at the link itself. stat would follow it and also fail on a dangling link
        // that had been left behind.
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed at exit";
        const std::string trace = read_all(child.err);
        EXPECT_NE(trace.find("rx 3 get-writer-config length=24 payload=4\n"), std::string::npos)
            << trace;
        EXPECT_NE(trace.find("error=0x42"), std::string::npos) << trace;
        close(child.out);
        close(child.err);
    }
}

TEST(SimProgram, ServesSeveralWritersEachOnItsOwnTerminalAndLink) {
    const std::string link = testing::TempDir() + "kvat-sim-many-" + std::to_string(getpid());
    Child child = spawn({"--writers", "3", "--link", link, "--fault", "refuse=3:0x42"});
    std::string out;
    // Lines are counted over the collected text, since one read may deliver one, two or all three.
    while (std::count(out.begin(), out.end(), '\n') < 3) {
        std::string more = read_line(child.out);
        // Empty text means a timeout or a closed pipe; stopping here keeps the loop from running
        // on without progress.
        ASSERT_FALSE(more.empty()) << out;
        out += more;
    }
    std::vector<std::string> paths;
    // Each pass cuts from at up to the next newline: in "a\nb\n" the cuts are 0 to 1 and 2 to 3.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        paths.push_back(out.substr(at, end - at));
    }
    ASSERT_EQ(paths.size(), 3u) << out;
    // Visited out of order, so that link k has to match printed line k by its number and not by
    // when it is opened.
    for (size_t k : {2u, 0u, 1u}) {
        SCOPED_TRACE(k);
        // With several writers the index is added to the given name, so the links end in 0, 1 and
        // 2.
        const std::string name = link + std::to_string(k);
        char target[256] = {};
        ASSERT_GT(readlink(name.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(paths[k], target);
        int fd = open_slave(name);
        Bytes reply = talk(fd, request(AT_CMD_GET_WRITER_CONFIG, u32le(0)));
        ASSERT_EQ(reply.size(), 24u) << "every writer has the faults";
        EXPECT_EQ(at_get_u32(reply.data() + 16), 0x42u);
        close(fd);
    }
    EXPECT_NE(paths[0], paths[1]);
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child.pid), 0);
    for (size_t k = 0; k < 3; ++k) {
        struct stat st {};
        EXPECT_NE(lstat((link + std::to_string(k)).c_str(), &st), 0) << k;
    }
    close(child.out);
    close(child.err);
}

TEST(SimProgram, LinkReplacesOnlyADanglingLinkAndRefusesWhatIsSomeoneElses) {
    const std::string dir = testing::TempDir() + "kvat-sim-links-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string other = dir + "/other";
    close(creat(other.c_str(), 0600));
    const std::string link = dir + "/writer";

    struct Case {
        const char *name;
        bool is_file; // else a symbolic link to `to`
        std::string to;
        // True when the program should take the name over and run; false when it should exit with
        // 1 and leave the entry alone.
        bool served;
    };
    const Case cases[] = {
        {"dangling link", false, dir + "/gone", true},
        {"link to another file", false, other, false},
        {"regular file", true, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.is_file) {
            close(creat(link.c_str(), 0600));
        } else {
            // symlink does not need its target to exist, which is how the dangling case is made.
            ASSERT_EQ(symlink(c.to.c_str(), link.c_str()), 0);
        }
        Child child = spawn({"--link", link});
        if (c.served) {
            const std::string line = read_line(child.out);
            ASSERT_FALSE(line.empty());
            char target[256] = {};
            ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
            EXPECT_EQ(line, std::string(target) + "\n");
            kill(child.pid, SIGTERM);
            EXPECT_EQ(wait_exit(child.pid), 0);
            struct stat st {};
            EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed at exit";
        } else {
            EXPECT_EQ(wait_exit(child.pid), 1);
            EXPECT_NE(read_all(child.err).find("cannot link " + link), std::string::npos);
            struct stat st {};
            ASSERT_EQ(lstat(link.c_str(), &st), 0) << "left in place";
            // Since lstat does not follow links, a link to a regular file still reads as a link,
            // and a swap of one kind for the other would show.
            EXPECT_EQ(S_ISREG(st.st_mode), c.is_file);
            char target[256] = {};
            if (!c.is_file) {
                ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
                EXPECT_EQ(target, c.to);
            }
        }
        // Frees the name for the next case. After a served case it is already gone and the call
        // just fails.
        unlink(link.c_str());
        close(child.out);
        close(child.err);
    }
    unlink(other.c_str());
    rmdir(dir.c_str());
}

TEST(SimProgram, HelpListsTheKnobsAndBadArgumentsAreRefused) {
    Child help = spawn({"--help"});
    // Reading before waiting drains the pipe, so a long help text cannot block the child on a full
    // one.
    const std::string text = read_all(help.out);
    EXPECT_EQ(wait_exit(help.pid), 0);
    for (const char *knob :
         {"--link",          "--trace",         "--status-refusals",  "--offline-queries",
          "--offline-total", "--offline-ms",    "--broadcast-answer", "--no-target-check",
          "--follow-baud",   "--start-baud",    "--refuse-unerased",  "--version",
          "--help",          "refuse=CMD:CODE", "hangup=CMD",         "noise",
          "pace=BAUD",       "switch-baud",     "short-read",         "overclaim",
          "--publish",       "--serial-base",   "--serials",          "--boards",
          "--bad-boards",    "--seed",          "--control"}) {
        EXPECT_NE(text.find(knob), std::string::npos) << knob;
    }
    close(help.out);
    close(help.err);

    Child version = spawn({"--version"});
    const std::string line = read_all(version.out);
    EXPECT_EQ(wait_exit(version.pid), 0);
    // rfind with position 0 can only match at the start of the line.
    EXPECT_EQ(line.rfind("kvat-sim ", 0), 0u) << line;
    EXPECT_NE(line.find(" (rev "), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
    close(version.out);
    close(version.err);

    for (std::vector<std::string> bad : {std::vector<std::string>{"--fault", "refuse=1"},
                                         {"--bogus"},
                                         {"--status-refusals", "x"},
                                         {"--start-baud", "0"},
                                         {"--writers", "0"},
                                         {"--writers", "65"},
                                         {"--link"},
                                         {"--boards", "200-100"},
                                         {"--bad-boards", "verify=1.5"},
                                         {"--writers", "2", "--serials", "ONE"},
                                         {"--serials", "HAS SPACE"},
                                         {"--serial-base", std::string(32, 'S')}}) {
        Child child = spawn(bad);
        // 2 stands for bad arguments, apart from the 1 given for a refused link. If the program
        // served instead, wait_exit would kill it and return -1, so the reads below still end.
        EXPECT_EQ(wait_exit(child.pid), 2) << bad[0];
        EXPECT_NE(read_all(child.err).find("kvat-sim: "), std::string::npos);
        EXPECT_TRUE(read_all(child.out).empty()) << "no path is printed";
        close(child.out);
        close(child.err);
    }
}

// Junk is made whole in memory: a count that would not fit there is refused, naming the bound.
TEST(SimProgram, RefusesJunkCountsAboveTheirBound) {
    // 65537 is one above the bound; 4000000000 still fits in 32 unsigned bits, so the refusal
    // cannot rest on overflow of that type.
    for (const char *fault : {"noise=4000000000", "garbage=*:65537"}) {
        Child child = spawn({"--fault", fault});
        EXPECT_EQ(wait_exit(child.pid), 2) << fault;
        EXPECT_NE(read_all(child.err).find("above 65536"), std::string::npos) << fault;
        close(child.out);
        close(child.err);
    }
}

TEST(SimProgram, EndsWhenAHangUpFaultClosesTheLine) {
    Child child = spawn({"--fault", "hangup=1"});
    std::string line = read_line(child.out);
    ASSERT_FALSE(line.empty());
    int fd = open_slave(line.substr(0, line.size() - 1));
    // The reply is ignored because the fault closes the line on this very command, number 1.
    talk(fd, request(AT_CMD_GET_WRITER_INFO, u32le(0)));
    // No signal is sent and fd is still open here, so the exit follows from the program's own
    // hang-up and not from the test closing its end.
    EXPECT_EQ(wait_exit(child.pid), 0);
    close(fd);
    close(child.out);
    close(child.err);
}

} // namespace
} // namespace kvat_test
