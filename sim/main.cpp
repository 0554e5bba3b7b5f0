// kvat-sim: simulated writers on pseudo-terminals. Prints each terminal's path, serves them until
// SIGINT or SIGTERM (or until hang-up faults have closed every line) and exits 0.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_control.hpp"
#include "kvat_version.h"
#include "sim_ports.hpp"
#include "standard_streams.hpp"
#include "writer_sim.hpp"

namespace {

// Stops after the "Faults:" heading, because main prints the text of fault_help directly behind
// it.
const char kUsage[] =
    "usage: kvat-sim [options]\n"
    "Plays a Kelvrano writer on the AT interface over a pseudo-terminal and prints the\n"
    "terminal's path on standard output.\n"
    "\n"
    "  --writers N             serve N writers, each on a terminal of its own, and print the\n"
    "                          N paths one per line (1); options and faults apply to each\n"
    "  --link PATH             also expose the terminal as the symlink PATH (removed at exit);\n"
    "                          with --writers N above 1, writer K (from 0) as PATHK; an\n"
    "                          existing link is replaced only when it dangles\n"
    "  --publish               list the writers for 'kvat --sim-ports' (ports, all, "
    "usb:0000:4b56,\n"
    "                          sn:) in $XDG_RUNTIME_DIR/kvat-sim, else /tmp/kvat-sim-UID, until\n"
    "                          exit; they are numbered KV-SIM-0, KV-SIM-1, ... unless set below\n"
    "  --serial-base TEXT      writer K's serial number is TEXTK\n"
    "  --serials A,B,...       the writers' serial numbers, one each (at most 32 characters)\n"
    "  --boards PLAN           the target socket: 'always' a board for good (the default),\n"
    "                          'none' empty until --control inserts one, FROM-TO,... a board\n"
    "                          in each window (ms since start; TO left out: it stays), or\n"
    "                          random=IN:OUT boards staying about IN ms, gaps about OUT ms\n"
    "  --bad-boards KIND=SHARE[,...] the share (0 to 1) of new boards that are bad: verify\n"
    "                          (read back differs), connect (never connects) or refuse\n"
    "                          (the writer refuses to write it)\n"
    "  --seed N                seed of random boards and bad-board draws (1)\n"
    "  --control PATH          read board commands from the FIFO PATH (made, removed at exit),\n"
    "                          or from standard input with '-': insert [WRITER [CHIPID]],\n"
    "                          remove [WRITER], bad [WRITER] verify|connect|refuse|none\n"
    "  --trace                 log every decoded frame on standard error, one line each\n"
    "  --status-refusals N     refuse N target status polls after each target init (0)\n"
    "  --offline-queries N     offline queries answered busy before done; 0: done at once (9)\n"
    "  --offline-total N       total count that offline programming reports (8)\n"
    "  --offline-ms MS         advance the offline counters over MS ms instead of per query\n"
    "  --broadcast-answer      answer broadcasts with a 400 record instead of staying silent\n"
    "  --no-target-check       accept target commands before the target is connected\n"
    "  --follow-baud           switch the writer's UART to each acknowledged baud rate; from\n"
    "                          then on it hears only a host whose side of the terminal is set\n"
    "                          to that rate, and paces at it when pace= is on\n"
    "  --start-baud RATE       start the writer's UART at RATE, as an earlier run may have left\n"
    "                          it (9600); implies --follow-baud\n"
    "  --refuse-unerased       refuse flash writes over bytes that are not erased (0x105)\n"
    "                          instead of clearing bits as NOR flash does\n"
    "  --exact-pace            with pace=, time every byte to the microsecond by spinning the\n"
    "                          last 150 us before it instead of trusting the timer; costs CPU\n"
    "                          time, meant for measuring a host's own timing\n"
    "  --fault NAME[=ARGS]     misbehave as below; repeatable, faults combine\n"
    "  --version               print the version and the git revision\n"
    "  --help                  show this text\n"
    "\n"
    "Faults:\n";

// Base 0 lets the prefix choose the notation: "0x10" is 16 and "010" is 8. The option's name
// serves only the error message.
uint32_t count_arg(const char *option, const char *text) {
    char *end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 0);
    // An overflow shows only in errno, which is why it is cleared before the call. end equal to
    // text means no digits at all, and a character left at end means trailing text, as in "12ms".
    if (errno != 0 || end == text || *end != '\0' || value > 0xFFFFFFFFul) {
        throw std::invalid_argument(std::string(option) + ": '" + text + "' is not a number");
    }
    return static_cast<uint32_t>(value);
}

// What the command line asked for. options is the pattern that writer_options copies and adapts
// for each writer; the other fields concern the program around the writers.
struct Settings {
    sim::Options options;
    std::string link;
    uint32_t writers = 1;
    bool publish = false;
    std::string serial_base;
    std::vector<std::string> serials;
    std::string control;
    bool help = false;
    bool version = false;
};

constexpr uint32_t kMaxWriters = 64;

// Empty items are kept: "A,,B" gives three items and an empty text gives one. check_serials can
// therefore refuse a missing serial number instead of shifting the later ones to the wrong
// writers.
std::vector<std::string> split_list(const std::string &text) {
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t end; (end = text.find(',', start)) != std::string::npos; start = end + 1) {
        items.push_back(text.substr(start, end - start));
    }
    items.push_back(text.substr(start));
    return items;
}

// Writer k's serial number; empty: the default one of sim::Options.
std::string serial_number(const Settings &settings, uint32_t k) {
    // Indexing by k relies on check_serials having compared the list's length with the number of
    // writers.
    if (!settings.serials.empty()) {
        return settings.serials[k];
    }
    // Publishing alone is enough to number the writers, so that the listed ones can be told apart:
    // writer 2 becomes KV-SIM-2.
    if (!settings.serial_base.empty() || settings.publish) {
        return (settings.serial_base.empty() ? "KV-SIM-" : settings.serial_base) +
               std::to_string(k);
    }
    return {};
}

// A serial number fills the writer's 32-byte field and is matched by sn: as it is written.
void check_serials(const Settings &settings) {
    // Must come before the loop, in which serial_number indexes the list up to the last writer.
    if (!settings.serials.empty() && settings.serials.size() != settings.writers) {
        throw std::invalid_argument("--serials gives " + std::to_string(settings.serials.size()) +
                                    " serial numbers for " + std::to_string(settings.writers) +
                                    " writers");
    }
    // Checks the finished numbers, not the base: a base of 31 characters fits writers 0 to 9, but
    // writer 10 would need 33 and is refused.
    for (uint32_t k = 0; k < settings.writers; ++k) {
        const std::string serial = serial_number(settings, k);
        const bool printable = std::all_of(serial.begin(), serial.end(),
                                           [](unsigned char c) { return c > ' ' && c < 0x7F; });
        // An empty number is an error only when a list was given; otherwise it means that the
        // default stays.
        if (serial.size() > 32 || !printable || (serial.empty() && !settings.serials.empty())) {
            throw std::invalid_argument("serial number '" + serial +
                                        "': 1 to 32 printable characters without blanks");
        }
    }
}

// Reads the options from left to right, a repeated plain value replacing the earlier one. Throws
// on the first error, which main reports with exit status 2.
Settings parse(int argc, char **argv) {
    Settings settings;
    sim::Options &options = settings.options;
    std::string &link = settings.link;
    // Nobody reads the request log of a program that runs for hours; --trace prints as it goes.
    options.request_log_limit = 0;
    options.warn = [](const std::string &message) {
        std::fprintf(stderr, "kvat-sim: %s\n", message.c_str());
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Steps i past the value it returns, so an option must call it exactly once; the loop's
        // own ++i then moves on to the next option.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        // Only noted here: parsing goes on, and a wrong option elsewhere on the line still ends in
        // an error instead of the help text.
        if (arg == "--help" || arg == "-h") {
            settings.help = true;
        } else if (arg == "--link") {
            link = value();
        } else if (arg == "--trace") {
            options.trace = [](const std::string &line) {
                std::fprintf(stderr, "kvat-sim: %s\n", line.c_str());
            };
        } else if (arg == "--status-refusals") {
            options.status_refusals = count_arg("--status-refusals", value());
        } else if (arg == "--offline-queries") {
            options.offline_busy_queries = count_arg("--offline-queries", value());
        } else if (arg == "--offline-total") {
            options.offline_total = count_arg("--offline-total", value());
        } else if (arg == "--offline-ms") {
            options.offline_ms = count_arg("--offline-ms", value());
        } else if (arg == "--broadcast-answer") {
            options.broadcast_answer = true;
        } else if (arg == "--no-target-check") {
            options.target_required = false;
        } else if (arg == "--exact-pace") {
            options.exact_pacing = true;
        } else if (arg == "--follow-baud") {
            options.follow_baud = true;
        } else if (arg == "--start-baud") {
            options.start_baud = count_arg("--start-baud", value());
            options.follow_baud = true;
            if (options.start_baud == 0) {
                throw std::invalid_argument("--start-baud: a rate of 0");
            }
        } else if (arg == "--refuse-unerased") {
            options.refuse_unerased_writes = true;
        } else if (arg == "--version") {
            settings.version = true;
        } else if (arg == "--writers") {
            settings.writers = count_arg("--writers", value());
            if (settings.writers < 1 || settings.writers > kMaxWriters) {
                throw std::invalid_argument("--writers takes 1 to " + std::to_string(kMaxWriters));
            }
        } else if (arg == "--fault") {
            options.add_fault(value());
        } else if (arg == "--publish") {
            settings.publish = true;
        } else if (arg == "--serial-base") {
            settings.serial_base = value();
        } else if (arg == "--serials") {
            settings.serials = split_list(value());
        } else if (arg == "--boards") {
            // The parsed plan replaces the whole structure, so the seed and the bad-board rates
            // given earlier are carried over. That makes the order of the options irrelevant:
            // "--seed 7 --boards none" keeps seed 7 just as the reverse order does.
            sim::BoardPlan plan = sim::BoardPlan::parse(value());
            plan.seed = options.boards.seed;
            plan.verify_rate = options.boards.verify_rate;
            plan.connect_rate = options.boards.connect_rate;
            plan.refuse_rate = options.boards.refuse_rate;
            options.boards = plan;
        } else if (arg == "--bad-boards") {
            options.boards.parse_bad(value());
        } else if (arg == "--seed") {
            options.boards.seed = count_arg("--seed", value());
        } else if (arg == "--control") {
            settings.control = value();
        } else {
            throw std::invalid_argument("unknown option '" + arg + "' (see --help)");
        }
    }
    // Waits for the end of the loop because --writers may follow --serials or --serial-base.
    check_serials(settings);
    return settings;
}

// Writer k's options: its lines on standard error say which writer speaks when there are several.
sim::Options writer_options(const Settings &settings, uint32_t k) {
    // A copy, so that the changes below stay with this writer and the next one starts from the
    // unchanged pattern.
    sim::Options options = settings.options;
    options.boards.writer_index = k;
    if (const std::string serial = serial_number(settings, k); !serial.empty()) {
        // Cleared first, or a short number would keep the tail of a longer default. The copy adds
        // no terminator, and a number of 32 characters fills the field to its last byte;
        // check_serials keeps longer ones from getting here.
        std::memset(options.writer_info.sn, 0, sizeof options.writer_info.sn);
        std::memcpy(options.writer_info.sn, serial.data(), serial.size());
    }
    if (settings.writers > 1) {
        std::string who = "writer " + std::to_string(k) + ": ";
        for (auto *report : {&options.trace, &options.warn}) {
            // An unset callback stays unset, so tracing that was not asked for is not switched on
            // by the wrapper.
            if (*report) {
                *report = [who, base = *report](const std::string &line) { base(who + line); };
            }
        }
    }
    return options;
}

// With one writer the path is used as given; with several, "/tmp/kv" becomes /tmp/kv0, /tmp/kv1
// and so on.
std::string link_name(const Settings &settings, uint32_t k) {
    return settings.writers > 1 ? settings.link + std::to_string(k) : settings.link;
}

// readlink writes no terminator, so the text is built from the returned length. It is empty when
// path is missing or is not a symbolic link.
std::string link_target(const std::string &path) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Makes path a symbolic link to target; returns why not, or an empty text. An existing link is
// replaced only when it dangles or points at target already (a killed run left it): anything
// else belongs to someone else.
std::string make_link(const std::string &path, const std::string &target) {
    // Tried before any look at the path: symlink never overwrites, so a free name is taken in one
    // step and only an occupied one needs the checks below.
    if (symlink(target.c_str(), path.c_str()) == 0) {
        return {};
    }
    if (errno != EEXIST) {
        return std::strerror(errno);
    }
    struct stat st {};
    // lstat describes the link itself; stat would follow it and report the terminal or file behind
    // it.
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return "it exists and is not a symbolic link";
    }
    struct stat pointed {};
    // stat follows the link, and ENOENT means that nothing is at its end. Other failures, such as
    // a folder that may not be searched, do not count as dangling, since the target may well
    // exist.
    bool dangling = stat(path.c_str(), &pointed) != 0 && errno == ENOENT;
    if (!dangling && link_target(path) != target) {
        return "it is a symbolic link to " + link_target(path) + "; remove it first";
    }
    // These are two steps. If another program takes the name between them, symlink fails with
    // EEXIST and that text is returned, leaving the other's file alone.
    if (unlink(path.c_str()) != 0 || symlink(target.c_str(), path.c_str()) != 0) {
        return std::strerror(errno);
    }
    return {};
}

// Removes the link at exit unless someone has put another one in its place meanwhile.
void remove_link(const std::string &path, const std::string &target) {
    // Compares the text of the link with our terminal's path; a name that by now points at another
    // run's terminal is left in place.
    if (link_target(path) == target) {
        unlink(path.c_str());
    }
}

// The FIFO of --control: made here, or one of this user's left by a killed run.
class ControlFifo {
public:
    // Throws when the FIFO cannot be had. For "-" it borrows standard input, which the destructor
    // neither closes nor removes.
    explicit ControlFifo(const std::string &path) : path_(path) {
        if (path_ == "-") {
            fd_ = STDIN_FILENO;
            return;
        }
        // Mode 0600 lets only this user send commands. made_ records whether the FIFO is ours to
        // remove.
        made_ = mkfifo(path_.c_str(), 0600) == 0;
        struct stat st {};
        // The order matters: errno still holds mkfifo's result when it is compared, before lstat
        // can change it. lstat also keeps a symbolic link to some FIFO from being accepted as one.
        if (!made_ && (errno != EEXIST || lstat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) ||
                       st.st_uid != geteuid())) {
            throw std::runtime_error(
                "cannot make the FIFO " + path_ + ": " +
                (errno == EEXIST ? "something else is there" : std::strerror(errno)));
        }
        // Read and write: the FIFO never reads as ended when a script's writer closes it.
        fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
        }
    }
    // A FIFO that was found rather than made stays in the file system. The thread that reads the
    // descriptor must have ended by now, or it would poll a number that another open may have
    // reused.
    ~ControlFifo() {
        if (path_ != "-") {
            close(fd_);
            if (made_) {
                unlink(path_.c_str());
            }
        }
    }
    // A copy would close the same descriptor and remove the same path a second time.
    ControlFifo(const ControlFifo &) = delete;
    ControlFifo &operator=(const ControlFifo &) = delete;
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
    bool made_ = false;
};

// Carries out the control lines until stop is set or the input ends; says on standard error
// what it could not do.
void read_control(int fd, const std::vector<sim::WriterSim *> &writers,
                  const std::atomic<bool> &stop) {
    // Holds the start of a line whose newline has not arrived yet, as one read may end in the
    // middle of a command.
    std::string pending;
    char buffer[512];
    while (!stop.load()) {
        pollfd ready{fd, POLLIN, 0};
        // The 50 ms limit bounds how long a quiet input delays the look at stop, and with it the
        // join in main. A timeout and an interrupted poll are treated alike.
        if (poll(&ready, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = read(fd, buffer, sizeof buffer);
        // End of standard input, or of a pipe behind it. Text in pending without a final newline
        // is not carried out.
        if (n == 0) {
            return;
        }
        if (n < 0) {
            // The FIFO is opened non-blocking, so a read that finds nothing gives EAGAIN; that is
            // a reason to wait again, not to end.
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        // Carries out the complete lines in order: from "insert 0\nrem" it runs the insert and
        // keeps "rem" for the next read.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // A refused line is reported and the loop goes on, so one typing error does not end
            // the control channel.
            const std::string error = sim::apply_control(line, writers);
            if (!error.empty()) {
                std::fprintf(stderr, "kvat-sim: control: %s: %s\n", line.c_str(), error.c_str());
            }
        }
        // The loop above has taken out all complete lines, so what is left is a single unfinished
        // one. The limit keeps input without newlines from growing the text without end.
        if (pending.size() > 4096) {
            std::fprintf(stderr, "kvat-sim: control: a line above 4096 bytes, dropped\n");
            pending.clear();
        }
    }
}

// The returned objects stand for the listing: main keeps them while the writers run and clears
// them to take the writers off it.
std::vector<std::unique_ptr<serial::SimPortPublication>>
publish(const std::vector<std::unique_ptr<sim::WriterSim>> &writers, const Settings &settings) {
    std::vector<std::unique_ptr<serial::SimPortPublication>> published;
    const std::string folder = serial::sim_port_folder();
    for (uint32_t k = 0; k < writers.size(); ++k) {
        serial::SerialPortInfo port;
        port.port_name = writers[k]->slave_path();
        port.description = "kvat-sim writer " + std::to_string(k);
        // The same function fills the writer's own information in writer_options, so the listed
        // number and the one set there agree.
        port.serial_number = serial_number(settings, k);
        // Process ID and index together keep entries apart, both within this run and between
        // simulators running side by side: process 4321 uses 4321-0, 4321-1 and so on.
        published.push_back(std::make_unique<serial::SimPortPublication>(
            folder, port, std::to_string(getpid()) + "-" + std::to_string(k)));
    }
    return published;
}

} // namespace

// Sets up in the order terminals, links, listing, control input, and prints the paths last. Exit
// status 2 stands for a wrong command line, 1 for a failed set-up.
int main(int argc, char **argv) {
    // Before the terminals are made: a master opened as descriptor 1 would get the paths printed
    // into the writer's line.
    if (!serial::reserve_standard_streams()) {
        // Ends without a message, since standard error may be the very stream that could not be
        // opened.
        return 1;
    }
    Settings settings;
    try {
        settings = parse(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kvat-sim: %s\n", e.what());
        return 2;
    }
    // Comes first, so --version wins when --help is given too.
    if (settings.version) {
        std::printf("kvat-sim %s (rev %s)\n", KVAT_VERSION, KVAT_REVISION);
        return 0;
    }
    if (settings.help) {
        std::fputs(kUsage, stdout);
        std::fputs(sim::Options::fault_help(), stdout);
        return 0;
    }

    // Held blocked from here on, so every thread started below inherits the mask and a stop
    // reaches only the wait at the end: a signal taken by a writer's thread could otherwise sit
    // there unseen. SIGHUP too: a closed terminal or a reader of the paths that went away stops
    // the writers as SIGTERM does, links removed, instead of leaving them dangling.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // Printing to a pipe whose reader has gone then fails with an error instead of killing the
    // process before the links are removed.
    signal(SIGPIPE, SIG_IGN);

    // Held by pointer so that the writers keep their addresses while the vector grows; the control
    // thread works with plain pointers to them.
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    std::vector<std::string> links; // made so far, in the writers' order
    // Link k belongs to writer k, because a run with --link adds one name per writer in turn. It
    // needs the writers still in existence, as it asks them for their terminal paths.
    auto remove_links = [&] {
        for (size_t k = 0; k < links.size(); ++k) {
            remove_link(links[k], writers[k]->slave_path());
        }
    };
    for (uint32_t k = 0; k < settings.writers; ++k) {
        writers.push_back(std::make_unique<sim::WriterSim>(writer_options(settings, k)));
        try {
            // When writer 2 fails to start, links holds the names of writers 0 and 1 only, and
            // just those are removed. Returning destroys the writers made so far.
            writers.back()->start();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "kvat-sim: %s\n", e.what());
            remove_links();
            return 1;
        }
        if (!settings.link.empty()) {
            std::string name = link_name(settings, k);
            // Made after start, when the writer's terminal path is used as the link's target.
            std::string why = make_link(name, writers.back()->slave_path());
            if (!why.empty()) {
                std::fprintf(stderr, "kvat-sim: cannot link %s: %s\n", name.c_str(), why.c_str());
                remove_links();
                return 1;
            }
            links.push_back(name);
        }
    }
    // Both are declared after the writers and are therefore destroyed before them on every return
    // from here on.
    std::vector<std::unique_ptr<serial::SimPortPublication>> published;
    std::unique_ptr<ControlFifo> control;
    try {
        if (settings.publish) {
            published = publish(writers, settings);
        }
        if (!settings.control.empty()) {
            control = std::make_unique<ControlFifo>(settings.control);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kvat-sim: %s\n", e.what());
        // The control FIFO may fail after the writers were listed, so the listing is withdrawn
        // here before the links go.
        published.clear();
        remove_links();
        return 1;
    }
    // Printed once everything is set up: a script that reads a path can use the links, the listing
    // and the FIFO at once.
    for (const auto &writer : writers) {
        std::printf("%s\n", writer->slave_path().c_str());
    }
    // Output to a pipe or file is buffered in full; without the flush a waiting script would see
    // no path until the program ends.
    std::fflush(stdout);
    // Lives in main's frame and is used by the thread through a reference, which is why the thread
    // must be joined before main returns.
    std::atomic<bool> control_stop{false};
    std::thread control_thread;
    if (control) {
        std::vector<sim::WriterSim *> targets;
        for (const auto &writer : writers) {
            targets.push_back(writer.get());
        }
        // The thread gets its own copy of the pointer list. The flag goes in through cref, as an
        // atomic cannot be copied and the thread must see the later change.
        control_thread = std::thread(read_control, control->fd(), targets, std::cref(control_stop));
    }

    // One writer still serving keeps the program running; it ends by itself only when the last one
    // has stopped.
    auto any_serving = [&] {
        return std::any_of(writers.begin(), writers.end(),
                           [](const auto &writer) { return writer->serving(); });
    };
    // Woken by a stop at once; the tick only notices writers whose lines all closed.
    const timespec tick{0, 20'000'000};
    // sigtimedwait returns the signal's number for a stop and -1 when the 20 ms pass or another
    // signal interrupts it, so a negative result means another round.
    while (any_serving() && sigtimedwait(&stops, nullptr, &tick) < 0) {
    }
    // Ended before the writers are stopped, so no command reaches a writer that is shutting down.
    // The join takes up to about 50 ms, the thread's poll limit, when the input is quiet.
    control_stop = true;
    if (control_thread.joinable()) {
        control_thread.join();
    }
    // Unlisted before they stop serving: kvat never picks a writer that is going away.
    published.clear();
    for (const auto &writer : writers) {
        writer->stop();
    }
    // Comes after the stop but before the writers are destroyed, because their paths decide which
    // links are still ours.
    remove_links();
    return 0;
}
