// kvat-soak: the whole benchmark sequence, run by the host through the serial kit over a
// pseudo-terminal against the simulated writer, many times in one process. Every run must end
// the way its writer makes it end, within a time bound, and the process must not grow: open
// descriptors, threads, resident memory and heap in use are measured after a warm-up and at the
// end.
//
// Most runs meet a sound writer; the others meet one that hangs up mid-run, refuses a step,
// talks at open, sends bad frames, splits its replies, falls silent or reports bad records, so
// that the error paths soak as well as the good one. Runs are unpaced; the sequence's console
// output goes to a scratch file, from which each run's decisive lines are checked.
//
// Between them, rounds of kvat (in-process, through kvat::tool) serving four writers at once with
// one command: sound writers, and writers that are unplugged mid-write, refuse, send bad frames
// or hold other data than the file; each writer's row must show the exit code its writer makes.
//
// Exits 0 when every run ended as expected and nothing grew beyond its tolerance, 1 otherwise,
// 2 on bad arguments, 3 when a run hung past its bound (the run is named on standard error).
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "ping_pong.hpp"
#include "serial_port.hpp"
#include "serial_port_app.hpp"
#include "writer_sim.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KVAT_SOAK_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define KVAT_SOAK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVAT_SOAK_ASAN 1
#elif __has_feature(thread_sanitizer)
#define KVAT_SOAK_TSAN 1
#endif
#endif

#ifdef KVAT_SOAK_ASAN
#include <sanitizer/lsan_interface.h>
#endif
#if defined(KVAT_SOAK_ASAN) || defined(KVAT_SOAK_TSAN)
// The sanitizer's allocator replaces malloc and keeps freed memory resident for a while.
#define KVAT_SOAK_SANITIZER_HEAP 1
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer runtime has it; GCC 12 ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one listed port does in a run and how its part of the console must end.
struct Port {
    enum class Ends { Passes, Fails, CannotOpen };
    Ends ends = Ends::Passes;
    std::vector<std::string> faults;
    // Fails: the step's failure line, right before the benchmark's failure line. Passes: a line
    // that must show on the way (empty: none).
    std::string line;
};

struct Scenario {
    const char *kind; // runs are counted per kind
    std::string name;
    std::vector<Port> ports;
};

Port passes(std::vector<std::string> faults = {}, std::string line = {}) {
    return {Port::Ends::Passes, std::move(faults), std::move(line)};
}

Port fails(std::vector<std::string> faults, std::string line) {
    return {Port::Ends::Fails, std::move(faults), std::move(line)};
}

std::string error_line(uint32_t error, const char *text) {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", error);
    return std::string("[Error]:[") + code + "]:" + text;
}

constexpr const char *k_sound = "sound writer";
constexpr const char *k_unplug = "unplugged mid-run";
constexpr const char *k_refusal = "refused step";
constexpr const char *k_noise = "noise at open";
constexpr const char *k_bad_frames = "bad frames before a reply";
constexpr const char *k_split = "replies in pieces";
constexpr const char *k_other = "silence, bad records, several ports";

// A refusal of the nth occurrence of command with a code that names it, so that a wrong step's
// failure line cannot pass for the right one.
Scenario refused(uint32_t command, uint32_t nth, const char *failure_text) {
    const uint32_t code = 0xA5000000u | command;
    char fault[64];
    std::snprintf(fault, sizeof fault, "refuse=%u@%u:0x%X", command, nth, code);
    return {k_refusal, fault, {fails({fault}, error_line(code, failure_text))}};
}

Scenario single(const char *kind, Port port) {
    std::string name = port.faults.empty() ? "no fault" : port.faults.front();
    for (size_t i = 1; i < port.faults.size(); ++i) {
        name += " " + port.faults[i];
    }
    return {kind, name, {std::move(port)}};
}

constexpr uint32_t k_timeout = AT_ERR_TIMEOUT;
constexpr uint32_t k_write_failed = AT_ERR_WRITE_FAILED;

// One writer of a round of kvat: its faults, whether its flash already holds the round's image,
// and the exit code its row must show.
struct ToolPort {
    std::vector<std::string> faults;
    int exit_code = 0;
    bool holds_image = false;
};

// One command (after the global options; "IMAGE" and "OUTPUT" stand for the round's files) run
// by one kvat on all the round's writers at once.
struct ToolScenario {
    const char *kind;
    std::string name;
    std::vector<std::string> command;
    std::vector<ToolPort> ports;
};

constexpr const char *k_tool_sound = "kvat, four writers at once: sound";
constexpr const char *k_tool_faults =
    "kvat, four writers at once: unplugged, refusing, bad frames, other data";
// Every eighth run of the sequence is followed by a round of kvat, and each of the first ones.
constexpr long k_tool_every = 8;
constexpr uint32_t k_tool_image_size = 4096;

uint8_t image_byte(uint32_t offset) {
    return static_cast<uint8_t>(offset * 7 + 1);
}

std::vector<ToolScenario> tool_schedule() {
    const ToolPort sound;
    return {
        {k_tool_sound,
         "read",
         {"read", "0x08000000", "4096", "-o", "OUTPUT"},
         {sound, sound, sound, sound}},
        {k_tool_sound, "project load", {"project", "load", "IMAGE"}, {sound, sound, sound, sound}},
        {k_tool_sound, "info", {"info"}, {sound, sound, sound, sound}},
        // The third write request brings the hang-up, the refusal comes at the second.
        {k_tool_faults,
         "write: unplugged mid-write, refused, bad frame, sound",
         {"write", "IMAGE", "--address", "0x08000000"},
         {{{"hangup=109@3"}, 3},
          {{"refuse=109@2:0xA5000109"}, 1},
          {{"garbage=109@3:8:0"}, 0},
          sound}},
        {k_tool_faults,
         "read: replies in pieces, noise at open, bad-CRC copy, sound",
         {"read", "0x08000000", "4096", "-o", "OUTPUT"},
         {{{"split=64:0"}, 0}, {{"noise"}, 0}, {{"badcrc=104@2:0"}, 0}, sound}},
        // An erased writer differs from the image.
        {k_tool_faults,
         "verify: two writers hold other data, two the image",
         {"verify", "IMAGE", "--address", "0x08000000"},
         {{{}, 5}, {{}, 0, true}, {{}, 5}, {{}, 0, true}}},
        {k_tool_faults,
         "project load: refused, bad frame, unplugged, sound",
         {"project", "load", "IMAGE"},
         {{{"refuse=202:0x55"}, 1}, {{"garbage=203@3:8:0"}, 0}, {{"hangup=203@5"}, 3}, sound}},
    };
}

// The round's input image and each writer's output file, in a scratch folder.
class ToolFiles {
public:
    ToolFiles() {
        std::string image(k_tool_image_size, '\0');
        for (uint32_t i = 0; i < k_tool_image_size; ++i) {
            image[i] = static_cast<char>(image_byte(i));
        }
        std::ofstream(image_path(), std::ios::binary) << image;
    }

    std::string image_path() const { return (scratch_.path() / "image.bin").string(); }
    std::string output_path() const { return (scratch_.path() / "read.bin").string(); }

private:
    bench::ScratchFolder scratch_{"kvat-soak"};
};

std::vector<std::string> tool_args(const ToolScenario &scenario,
                                   const std::vector<std::string> &ports, const ToolFiles &files) {
    std::vector<std::string> args{"kvat", "--json"};
    for (const std::string &port : ports) {
        args.insert(args.end(), {"-p", port});
    }
    for (const std::string &arg : scenario.command) {
        args.push_back(arg == "IMAGE"    ? files.image_path()
                       : arg == "OUTPUT" ? files.output_path()
                                         : arg);
    }
    return args;
}

// Runs kvat with args; its exit code and what it wrote on standard output.
int run_kvat(const std::vector<std::string> &args, std::string &output) {
    std::vector<const char *> argv;
    for (const std::string &arg : args) {
        argv.push_back(arg.c_str());
    }
    FILE *out = std::tmpfile();
    FILE *err = std::fopen("/dev/null", "w");
    int code = -1;
    if (out != nullptr && err != nullptr) {
        code = kvat::run_kvat(static_cast<int>(argv.size()), argv.data(), out, err);
        std::fflush(out);
        output.assign(static_cast<size_t>(std::max(0L, std::ftell(out))), '\0');
        std::rewind(out);
        output.resize(std::fread(output.data(), 1, output.size(), out));
    }
    for (FILE *f : {out, err}) {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    return code;
}

// The round as one would run it by hand.
std::string tool_reproducer(const ToolScenario &scenario) {
    std::string text;
    for (size_t i = 0; i < scenario.ports.size(); ++i) {
        text += "kvat-sim";
        for (const std::string &fault : scenario.ports[i].faults) {
            text += " --fault " + fault;
        }
        text += " (writer " + std::to_string(i + 1) +
                (scenario.ports[i].holds_image ? ", its flash holding IMAGE" : "") + "); ";
    }
    text += "kvat --json -p WRITER1 ...";
    for (const std::string &arg : scenario.command) {
        text += " " + arg;
    }
    return text;
}

// Slot i % 10 of the table serves run i, its variants taking turns (after the warm-up pass).
std::vector<std::vector<Scenario>> schedule() {
    const Scenario sound = single(k_sound, passes());
    return {
        {
            // The missing broadcast answer is no failure, so the next request finds the port
            // closed; anywhere else the request in flight times out.
            single(k_unplug, fails({"hangup=400"},
                                   error_line(k_write_failed,
                                              "kelvrano initial connect target failure ..."))),
            single(k_unplug,
                   fails({"hangup=1"},
                         error_line(k_timeout, "kelvrano AT get writer information failure..."))),
            single(k_unplug, fails({"hangup=203@30"},
                                   error_line(k_timeout, "kelvrano load project failure ..."))),
            single(k_unplug,
                   fails({"hangup=104@200"},
                         error_line(k_timeout, "kelvrano read target memory failure ..."))),
            single(k_unplug, fails({"hangup=206@5"},
                                   error_line(k_timeout,
                                              "query the offline programming status failure ..."))),
            {k_unplug,
             "hangup=400 on the first port, a sound second port",
             {fails({"hangup=400"},
                    error_line(k_write_failed, "kelvrano initial connect target failure ...")),
              passes()}},
        },
        {sound},
        {
            refused(AT_CMD_GET_WRITER_INFO, 1, "kelvrano AT get writer information failure..."),
            refused(AT_CMD_LOAD_PROJECT, 1, "kelvrano load project failure ..."),
            refused(AT_CMD_LOAD_PROJECT_DATA, 40, "kelvrano load project failure ..."),
            refused(AT_CMD_GET_WRITER_CONFIG, 1, "kelvrano AT get writer configuration failure..."),
            refused(AT_CMD_SET_WRITER_CONFIG, 1, "kelvrano AT set writer configuration failure..."),
            refused(AT_CMD_SET_BAUDRATE, 1, "kelvrano AT set baudrate failure..."),
            refused(AT_CMD_TARGET_INIT, 1, "kelvrano initial connect target failure ..."),
            refused(AT_CMD_GET_TARGET_ID, 1, "kelvrano get target id failure ..."),
            refused(AT_CMD_READ_TARGET_MEMORY, 65, "kelvrano read target memory failure ..."),
            refused(AT_CMD_WRITE_VENDOR_OPTION_BYTE, 1,
                    "kelvrano write target vendor's default option byte failure ..."),
            refused(AT_CMD_TARGET_INIT, 2, "kelvrano initial connect target failure ..."),
            refused(AT_CMD_ERASE_TARGET_SECTOR, 1, "kelvrano erase memory sector failure ..."),
            refused(AT_CMD_READ_OPTION_BYTE, 1, "kelvrano read target option byte failure ..."),
            refused(AT_CMD_WRITE_USER_OPTION_BYTE, 1,
                    "kelvrano write target user's option byte failure ..."),
            refused(AT_CMD_GET_PROJECT_INFO, 1, "kelvrano get project information failure ..."),
            refused(AT_CMD_START_OFFLINE, 1, "kelvrano start offline program failure ..."),
            refused(AT_CMD_TARGET_INIT, 3, "kelvrano initial connect target failure ..."),
            refused(AT_CMD_RUN_FACTORY_FIRMWARE, 1,
                    "run kelvrano factory sram firmware failure ..."),
            // Refusals that the sequence rides out: the unchecked read-back and a status poll.
            single(k_refusal, passes({"refuse=3@2:0xA5000003"})),
            single(k_refusal, passes({"refuse=101@1:0xA5000065"})),
        },
        {sound},
        {
            // The host discards what a device says in the moment after the open.
            single(k_noise, passes({"noise"})),
            single(k_noise, passes({"noise=200:10"})),
            single(k_noise, passes({"noise=16:30"})),
        },
        {sound},
        {
            // Far enough ahead of the reply to be read on their own, as the engine drops a whole
            // batch that starts badly.
            single(k_bad_frames, passes({"badcrc=1:200"})),
            single(k_bad_frames, passes({"garbage=203@5:8:200"})),
            single(k_bad_frames, passes({"badcrc=104@30:200"})),
            single(k_bad_frames, passes({"garbage=206@2:64:200"})),
        },
        {sound},
        {
            single(k_split, passes({"split=1:0"})),
            single(k_split, passes({"split=64:1"})),
            single(k_split, passes({"split=3:0"})),
        },
        {
            single(k_other,
                   fails({"silent=3"},
                         error_line(k_timeout, "kelvrano AT get writer configuration failure..."))),
            single(k_other, passes({"silent=3@2"})),
            single(k_other,
                   passes({"offline-fail"}, error_line(0x10C, "offline programming failure ..."))),
            single(k_other,
                   fails({"broadcast-ack"}, error_line(0, "kelvrano AT broadcast failure ..."))),
            // The walk goes on by what each reply reports; the last one of a row is shorter.
            single(k_other, passes({"short-read=100"},
                                   "[Debug]:(16K SRAM)memmory addr: 0x20003FAC, memory size: 84")),
            single(k_other,
                   fails({"empty-read"}, error_line(0, "kelvrano read target memory failure ..."))),
            single(k_other, fails({"overclaim=256"},
                                  error_line(0, "kelvrano read target memory failure ..."))),
            single(k_other,
                   fails({"switch-baud"},
                         error_line(k_timeout, "kelvrano initial connect target failure ..."))),
            {k_other,
             "refuse=3 on the first port, a sound second port",
             {fails({"refuse=3:0x33"},
                    error_line(0x33, "kelvrano AT get writer configuration failure...")),
              passes()}},
            {k_other,
             "a port that cannot be opened, then a sound one",
             {{Port::Ends::CannotOpen, {}, {}}, passes()}},
        },
    };
}

// Process figures, from /proc and the allocator.
struct Usage {
    long fds = 0;
    long threads = 0;
    long rss_kb = 0;
    long long heap = 0; // bytes in use

    static Usage now() {
        Usage u;
        if (DIR *dir = opendir("/proc/self/fd")) {
            while (const dirent *entry = readdir(dir)) {
                if (entry->d_name[0] != '.') {
                    ++u.fds;
                }
            }
            closedir(dir);
            --u.fds; // the listing's own descriptor
        }
        if (FILE *status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, status) != nullptr) {
                std::sscanf(line, "Threads: %ld", &u.threads);
                std::sscanf(line, "VmRSS: %ld", &u.rss_kb);
            }
            std::fclose(status);
        }
#ifdef KVAT_SOAK_SANITIZER_HEAP
        u.heap = static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
        const struct mallinfo2 info = mallinfo2();
        u.heap = static_cast<long long>(info.uordblks + info.hblkhd);
#endif
        return u;
    }
};

// How far the figures may move from the warm-up to the end. Descriptors and threads must come
// back exactly. Memory gets room for the allocator's own creep (glibc's per-thread caches and
// arenas), little enough that a leak of 80 bytes a run shows over a thousand runs.
constexpr long k_fd_tolerance = 0;
constexpr long k_thread_tolerance = 0;
constexpr long long k_heap_tolerance = 64 * 1024;
constexpr long k_rss_tolerance_kb = 2 * 1024;

// The console goes to an unlinked scratch file for each run and is read back through a mapping,
// so that checking it takes nothing from the heap.
class Capture {
public:
    Capture() {
        fd_ = open("/tmp", O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            char name[] = "/tmp/kvat-soak-XXXXXX";
            fd_ = mkostemp(name, O_APPEND | O_CLOEXEC);
            if (fd_ >= 0) {
                unlink(name);
            }
        }
        saved_ = dup(STDOUT_FILENO);
        if (fd_ < 0 || saved_ < 0) {
            throw std::runtime_error("cannot set up the console capture");
        }
    }
    ~Capture() {
        close(fd_);
        close(saved_);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    void begin() {
        std::fflush(stdout);
        if (ftruncate(fd_, 0) != 0 || dup2(fd_, STDOUT_FILENO) < 0) {
            throw std::runtime_error("cannot send standard output to the capture");
        }
    }
    void end() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
    }

    // The last lines written so far, for a report; safe from another thread.
    std::string tail(size_t lines) const {
        struct stat info {};
        if (fstat(fd_, &info) != 0 || info.st_size == 0) {
            return {};
        }
        const size_t size = static_cast<size_t>(info.st_size);
        const size_t take = std::min<size_t>(size, 4096);
        std::string text(take, '\0');
        const ssize_t got = pread(fd_, text.data(), take, static_cast<off_t>(size - take));
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        size_t at = text.size();
        for (size_t n = 0; n <= lines && at > 0; ++n) {
            at = text.rfind('\n', at - 1);
            if (at == std::string::npos) {
                at = 0;
                break;
            }
        }
        return text.substr(at == 0 ? 0 : at + 1);
    }

    // Maps what the run wrote; empty when nothing was.
    class View {
    public:
        explicit View(int fd) {
            struct stat info {};
            if (fstat(fd, &info) == 0 && info.st_size > 0) {
                size_ = static_cast<size_t>(info.st_size);
                void *p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
                if (p != MAP_FAILED) {
                    data_ = p;
                }
            }
        }
        ~View() {
            if (data_ != nullptr) {
                munmap(data_, size_);
            }
        }
        View(const View &) = delete;
        View &operator=(const View &) = delete;
        std::string_view text() const {
            return data_ == nullptr ? std::string_view{}
                                    : std::string_view(static_cast<const char *>(data_), size_);
        }

    private:
        void *data_ = nullptr;
        size_t size_ = 0;
    };
    View view() const { return View(fd_); }

private:
    int fd_ = -1;
    int saved_ = -1;
};

// Ends the process with a message when a run outlives its bound: a hang must fail, not stall.
class Watchdog {
public:
    explicit Watchdog(const Capture &capture) : capture_(capture), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            const std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void arm(std::chrono::seconds limit, std::string what) {
        {
            const std::lock_guard lock(mutex_);
            deadline_ = Clock::now() + limit;
            limit_ = limit;
            what_ = std::move(what);
            armed_ = true;
        }
        wake_.notify_one();
    }
    void disarm() {
        const std::lock_guard lock(mutex_);
        armed_ = false;
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (quit_) {
                return;
            }
            if (!armed_) {
                wake_.wait(lock);
                continue;
            }
            if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
                Clock::now() >= deadline_) {
                std::fprintf(stderr,
                             "soak: %s is still running after %lld s: hung. Its console ends "
                             "with:\n%s\n",
                             what_.c_str(), static_cast<long long>(limit_.count()),
                             capture_.tail(12).c_str());
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    }

    const Capture &capture_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    bool armed_ = false;
    Clock::time_point deadline_{};
    std::chrono::seconds limit_{0};
    std::string what_;
    std::thread thread_;
};

constexpr std::string_view k_header = "[Info ]:The serial port is as follows:\r\n";
constexpr std::string_view k_passed_end =
    "[Debug]:run kelvrano factory sram firmware passed ...\r\n[Debug]:>>>All passed...\r\n";

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool has_line(std::string_view text, const std::string &line) {
    const std::string full = "\n" + line + "\r\n";
    return text.find(full) != std::string_view::npos ||
           text.substr(0, line.size() + 2) == std::string_view(full).substr(1);
}

// Checks a run's console against its ports; empty when it matches, else what is wrong.
std::string check(std::string_view out, const std::vector<Port> &ports,
                  const std::vector<std::string> &names) {
    if (out.substr(0, k_header.size()) != k_header) {
        return "the console does not start with the port list's header";
    }
    if (out.find("AT commander port exception: ") != std::string_view::npos) {
        return "the read handler caught an exception";
    }
    std::vector<size_t> starts;
    size_t from = k_header.size();
    for (const std::string &name : names) {
        const size_t at = out.find("[Info ]:[Port:" + name + "]:", from);
        if (at == std::string_view::npos) {
            return "no listing line for port " + name + " in order";
        }
        starts.push_back(at);
        from = at + 1;
    }
    starts.push_back(out.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        const std::string_view part = out.substr(starts[i], starts[i + 1] - starts[i]);
        const Port &port = ports[i];
        const std::string failed = "[Error]:" + names[i] + " benchmark failed...\r\n";
        const std::string which = "port " + std::to_string(i + 1) + ": ";
        switch (port.ends) {
        case Port::Ends::Passes:
            if (!ends_with(part, k_passed_end)) {
                return which + "did not end with the factory firmware step and \"All passed\"";
            }
            if (!port.line.empty() && !has_line(part, port.line)) {
                return which + "passed without the line \"" + port.line + "\"";
            }
            break;
        case Port::Ends::Fails:
            if (!ends_with(part, port.line + "\r\n" + failed)) {
                return which + "did not end with \"" + port.line + "\" and \"benchmark failed\"";
            }
            break;
        case Port::Ends::CannotOpen:
            if (!ends_with(part, "[Error]:Unable to connect to port:" + names[i] + "\r\n") ||
                part.find(">>>benchmark...") != std::string_view::npos) {
                return which + "did not end with \"Unable to connect\" alone";
            }
            break;
        }
        if (port.ends != Port::Ends::Fails &&
            part.find(" benchmark failed...\r\n") != std::string_view::npos) {
            return which + "reported a failed benchmark";
        }
    }
    return {};
}

struct RunResult {
    std::string problem; // empty: as expected
    double seconds = 0;
};

RunResult run_once(const Scenario &scenario, Capture &capture) {
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    std::vector<serial::SerialPortInfo> listed;
    std::vector<std::string> names;
    for (const Port &port : scenario.ports) {
        if (port.ends == Port::Ends::CannotOpen) {
            listed.push_back({"/nonexistent/ttyKVSOAK0", "a port that is gone"});
        } else {
            sim::Options options;
            for (const std::string &fault : port.faults) {
                options.add_fault(fault);
            }
            writers.push_back(std::make_unique<sim::WriterSim>(std::move(options)));
            writers.back()->start();
            listed.push_back({writers.back()->slave_path(), "simulated writer"});
        }
        names.push_back(listed.back().port_name);
    }
    serial::set_port_lister([listed] { return listed; });

    RunResult r;
    const Clock::time_point start = Clock::now();
    capture.begin();
    try {
        host_app.run(false, serial_write, nullptr);
    } catch (...) {
        capture.end();
        throw;
    }
    capture.end();
    r.seconds = seconds_since(start);

    // Also joins the monitor of a port whose device went away, so every run ends holding nothing.
    host_app.close_port();
    for (auto &writer : writers) {
        writer->stop();
    }
    serial::set_port_lister({});

    const Capture::View view = capture.view();
    r.problem = check(view.text(), scenario.ports, names);
    return r;
}

// Checks kvat's document of a round: one row per writer, each with its expected exit code, and
// the worst of them as kvat's own. Empty when it matches, else what is wrong.
std::string check_rows(const ToolScenario &scenario, const std::vector<std::string> &ports,
                       int code, const std::string &output) {
    const nlohmann::json doc = nlohmann::json::parse(output, nullptr, false);
    if (!doc.is_object() || !doc.contains("ports") || !doc["ports"].is_array() ||
        doc["ports"].size() != ports.size()) {
        return "kvat's document has no row for each writer";
    }
    std::string problem;
    int worst = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        const int expected = scenario.ports[i].exit_code;
        worst = std::max(worst, expected);
        const auto row = std::find_if(doc["ports"].begin(), doc["ports"].end(), [&](const auto &r) {
            return r.value("port", "") == ports[i];
        });
        const int got = row == doc["ports"].end() ? -1 : row->value("exit_code", -1);
        if (got != expected) {
            problem += (problem.empty() ? "" : "; ") + std::string("writer ") +
                       std::to_string(i + 1) + "'s row shows exit code " + std::to_string(got) +
                       " instead of " + std::to_string(expected);
        }
    }
    if (problem.empty() && code != worst) {
        problem =
            "kvat ended with " + std::to_string(code) + " instead of " + std::to_string(worst);
    }
    return problem;
}

// One kvat serves all the round's writers at once, a --port for each.
RunResult run_tool_once(const ToolScenario &scenario, const ToolFiles &files) {
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    std::vector<std::string> ports;
    std::vector<serial::SerialPortInfo> listed;
    for (const ToolPort &port : scenario.ports) {
        sim::Options options;
        for (const std::string &fault : port.faults) {
            options.add_fault(fault);
        }
        if (port.holds_image) {
            options.initial_memory = [](uint32_t address) -> uint8_t {
                const uint32_t offset = address - sim::kFlashBase;
                return offset < k_tool_image_size ? image_byte(offset) : 0xFF;
            };
        }
        writers.push_back(std::make_unique<sim::WriterSim>(std::move(options)));
        writers.back()->start();
        ports.push_back(writers.back()->slave_path());
        listed.push_back({ports.back(), "simulated writer"});
    }
    serial::set_port_lister([listed] { return listed; });
    RunResult r;
    std::string output;
    const Clock::time_point start = Clock::now();
    const int code = run_kvat(tool_args(scenario, ports, files), output);
    r.seconds = seconds_since(start);
    serial::set_port_lister({});
    for (auto &writer : writers) {
        writer->stop();
    }
    r.problem = check_rows(scenario, ports, code, output);
    return r;
}

// The same writers under kvat-demo-sim, which lists no missing port.
std::string reproducer(const Scenario &scenario) {
    std::vector<const Port *> writers;
    for (const Port &port : scenario.ports) {
        if (port.ends != Port::Ends::CannotOpen) {
            writers.push_back(&port);
        }
    }
    std::string text = "kvat-demo-sim";
    if (writers.size() > 1) {
        text += " --ports " + std::to_string(writers.size());
    }
    for (size_t i = 0; i < writers.size(); ++i) {
        for (const std::string &fault : writers[i]->faults) {
            text += writers.size() > 1 ? " --writer-fault " + std::to_string(i + 1) + " " + fault
                                       : " --fault " + fault;
        }
    }
    if (writers.size() < scenario.ports.size()) {
        text += " (the soak also lists a port that does not exist)";
    }
    return text;
}

struct KindFigures {
    int runs = 0;
    int failed = 0;
    double slowest = 0;
};

std::string mib(long kb) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kb) / 1024.0);
    return text;
}

std::string signed_text(long long delta) {
    return (delta > 0 ? "+" : "") + std::to_string(delta);
}

const char usage[] = "usage: kvat-soak [--runs N] [--run-limit SECONDS] [--rows]\n"
                     "  --runs N       runs of the sequence (KVAT_SOAK_RUNS, else 1000)\n"
                     "  --run-limit S  a run that takes longer counts as hung (60)\n"
                     "  --rows         print the table's rows without its header\n";

bool parse_count(const char *text, long &value) {
    char *end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value > 0;
}

} // namespace

int main(int argc, char **argv) {
    long runs = 1000;
    long run_limit_s = 60;
    bool header = true;
    if (const char *env = std::getenv("KVAT_SOAK_RUNS"); env != nullptr && *env != '\0') {
        if (!parse_count(env, runs)) {
            std::fprintf(stderr, "kvat-soak: KVAT_SOAK_RUNS must be a positive count\n");
            return 2;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc && parse_count(argv[i + 1], runs)) {
            ++i;
        } else if (arg == "--run-limit" && i + 1 < argc && parse_count(argv[i + 1], run_limit_s)) {
            ++i;
        } else if (arg == "--rows") {
            header = false;
        } else {
            std::fprintf(stderr, "%s", usage);
            return arg == "--help" ? 0 : 2;
        }
    }

#if defined(KVAT_SOAK_ASAN)
    const char *build = "ASan+UBSan build";
    const std::string soak = "soak under ASan+UBSan";
#elif defined(KVAT_SOAK_TSAN)
    const char *build = "TSan build";
    const std::string soak = "soak under TSan";
#elif defined(NDEBUG)
    const char *build = "optimised build";
    const std::string soak = "soak";
#else
    const char *build = "debug build";
    const std::string soak = "soak";
#endif

    const std::vector<std::vector<Scenario>> slots = schedule();
    // The warm-up meets every scenario once, so that each path has paged in its code, grown the
    // allocator's arenas to the most threads alive at once and taken what it keeps for good.
    std::vector<const Scenario *> first_pass;
    for (const std::vector<Scenario> &slot : slots) {
        for (const Scenario &scenario : slot) {
            if (std::none_of(first_pass.begin(), first_pass.end(), [&](const Scenario *seen) {
                    return seen->kind == scenario.kind && seen->name == scenario.name;
                })) {
                first_pass.push_back(&scenario);
            }
        }
    }
    const long pass = static_cast<long>(first_pass.size());
    const long warm_up = runs >= 2 * pass ? pass : std::max(1L, runs / 2);
    auto pick = [&](long i) -> const Scenario & {
        if (i < pass) {
            return *first_pass[static_cast<size_t>(i)];
        }
        const auto j = static_cast<size_t>(i - pass);
        const std::vector<Scenario> &slot = slots[j % slots.size()];
        return slot[j / slots.size() % slot.size()];
    };

    std::map<std::string, KindFigures> kinds;
    std::vector<std::string> kind_order;
    Usage at_warm_up;
    Usage at_start;
    Usage at_end;
    int failed = 0;
    const std::vector<ToolScenario> rounds = tool_schedule();
    long tool_rounds = 0;
    long tool_runs = 0;
    int tool_failed = 0;
    auto tally = [&](const char *kind, const RunResult &r) {
        auto [entry, fresh] = kinds.try_emplace(kind);
        if (fresh) {
            kind_order.push_back(kind);
        }
        KindFigures &k = entry->second;
        ++k.runs;
        k.slowest = std::max(k.slowest, r.seconds);
        if (!r.problem.empty()) {
            ++k.failed;
        }
    };
    const Clock::time_point start = Clock::now();
    try {
        Capture capture;
        Watchdog watchdog(capture);
        ToolFiles files;
        at_start = Usage::now();
        std::fprintf(stderr, "soak: %ld runs of the sequence against the simulator (%s) ...\n",
                     runs, build);
        for (long i = 0; i < runs; ++i) {
            const Scenario &scenario = pick(i);
            watchdog.arm(std::chrono::seconds(run_limit_s),
                         "run " + std::to_string(i + 1) + " (" + scenario.name + ")");
            const RunResult r = run_once(scenario, capture);
            watchdog.disarm();

            tally(scenario.kind, r);
            if (!r.problem.empty()) {
                ++failed;
                std::fprintf(stderr,
                             "soak: run %ld (%s): %s. Reproduce with %s. Its console ends "
                             "with:\n%s\n",
                             i + 1, scenario.name.c_str(), r.problem.c_str(),
                             reproducer(scenario).c_str(), capture.tail(8).c_str());
            }
            // The warm-up meets every round too.
            if (i % k_tool_every == 0 || tool_rounds < static_cast<long>(rounds.size())) {
                const ToolScenario &round =
                    rounds[static_cast<size_t>(tool_rounds) % rounds.size()];
                ++tool_rounds;
                tool_runs += static_cast<long>(round.ports.size());
                watchdog.arm(std::chrono::seconds(run_limit_s),
                             "kvat round " + std::to_string(tool_rounds) + " (" + round.name + ")");
                const RunResult t = run_tool_once(round, files);
                watchdog.disarm();
                tally(round.kind, t);
                if (!t.problem.empty()) {
                    ++tool_failed;
                    std::fprintf(stderr, "soak: kvat round %ld (%s): %s. Reproduce with %s\n",
                                 tool_rounds, round.name.c_str(), t.problem.c_str(),
                                 tool_reproducer(round).c_str());
                }
            }
            if (i + 1 == warm_up) {
                at_warm_up = Usage::now();
            }
            if ((i + 1) % 50 == 0 || i + 1 == runs) {
                const Usage u = Usage::now();
                std::fprintf(stderr,
                             "soak: %ld/%ld runs, %d not as expected, %ld kvat rounds, %d not "
                             "as expected, %.0f s; fds %ld, threads %ld, RSS %ld kB, heap %lld "
                             "B\n",
                             i + 1, runs, failed, tool_rounds, tool_failed, seconds_since(start),
                             u.fds, u.threads, u.rss_kb, u.heap);
            }
        }
        // Still holding the capture and the watchdog, as at the warm-up.
        at_end = Usage::now();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "soak: %s\n", e.what());
        return 1;
    }
    const double total_s = seconds_since(start);

    bool leaks = false;
    std::string lsan = "not in this build (run the ASan+UBSan build)";
#ifdef KVAT_SOAK_ASAN
    // Reports now, with the figures; the sanitizer checks once more at exit.
    leaks = __lsan_do_recoverable_leak_check() != 0;
    lsan = leaks ? "**leaks reported** (see standard error)" : "no leaks";
#endif

    const long fd_growth = at_end.fds - at_warm_up.fds;
    const long thread_growth = at_end.threads - at_warm_up.threads;
    const long long heap_growth = at_end.heap - at_warm_up.heap;
    const long rss_growth = at_end.rss_kb - at_warm_up.rss_kb;
    const bool fds_flat = fd_growth <= k_fd_tolerance;
    const bool threads_flat = thread_growth <= k_thread_tolerance;
    const bool heap_flat = heap_growth <= k_heap_tolerance;
#ifdef KVAT_SOAK_SANITIZER_HEAP
    // The sanitizer holds freed memory resident by design: the resident set is shown only.
    const bool rss_judged = false;
#else
    const bool rss_judged = true;
#endif
    const bool rss_flat = !rss_judged || rss_growth <= k_rss_tolerance_kb;

    auto met = [](bool ok, const std::string &target) {
        return target + (ok ? ": met" : ": **not met**");
    };
    const std::string warm = "after " + std::to_string(warm_up) + " warm-up runs / at the end";
    if (header) {
        std::printf("| Measurement | Result | Target |\n|---|---|---|\n");
    }
    char text[256];
    std::snprintf(text, sizeof text, "%ld runs in %.0f s (with kvat's rounds), %ld as expected",
                  runs, total_s, runs - failed);
    std::printf("| %s: the whole sequence, unpaced, host and serial kit against the simulator "
                "| %s | %s |\n",
                soak.c_str(), text, met(failed == 0, "every run as expected").c_str());
    std::snprintf(text, sizeof text, "%ld rounds, %ld writers served, %ld rounds as expected",
                  tool_rounds, tool_runs, tool_rounds - tool_failed);
    std::printf("| %s: kvat's read, write, verify, project load and info, unpaced, one kvat on "
                "four writers at once, after every %ld runs of the sequence | %s | %s |\n",
                soak.c_str(), k_tool_every, text,
                met(tool_failed == 0, "every exit code as expected").c_str());
    for (const std::string &kind : kind_order) {
        const KindFigures &k = kinds[kind];
        std::snprintf(text, sizeof text, "%d runs, %d not as expected, slowest %.1f s", k.runs,
                      k.failed, k.slowest);
        std::printf("| %s: %s | %s | — |\n", soak.c_str(), kind.c_str(), text);
    }
    std::printf("| %s: open descriptors %s (%ld at the start) | %ld / %ld | %s |\n", soak.c_str(),
                warm.c_str(), at_start.fds, at_warm_up.fds, at_end.fds,
                met(fds_flat, "+" + std::to_string(k_fd_tolerance)).c_str());
    std::printf("| %s: threads %s | %ld / %ld | %s |\n", soak.c_str(), warm.c_str(),
                at_warm_up.threads, at_end.threads,
                met(threads_flat, "+" + std::to_string(k_thread_tolerance)).c_str());
    std::printf("| %s: resident set %s (%s at the start) | %s / %s (%s kB) | %s |\n", soak.c_str(),
                warm.c_str(), mib(at_start.rss_kb).c_str(), mib(at_warm_up.rss_kb).c_str(),
                mib(at_end.rss_kb).c_str(), signed_text(rss_growth).c_str(),
                rss_judged ? met(rss_flat, "≤ +" + mib(k_rss_tolerance_kb)).c_str()
                           : "shown only (the sanitizer keeps freed memory)");
    std::printf("| %s: heap in use (%s) %s | %lld B / %lld B (%s B) | %s |\n", soak.c_str(),
#ifdef KVAT_SOAK_SANITIZER_HEAP
                "the sanitizer's allocator",
#else
                "mallinfo2",
#endif
                warm.c_str(), at_warm_up.heap, at_end.heap, signed_text(heap_growth).c_str(),
                met(heap_flat, "≤ +" + std::to_string(k_heap_tolerance / 1024) + " KiB").c_str());
    std::printf("| %s: LeakSanitizer at the end | %s | %s |\n", soak.c_str(), lsan.c_str(),
#ifdef KVAT_SOAK_ASAN
                met(!leaks, "no leaks").c_str()
#else
                "—"
#endif
    );
    std::fflush(stdout);

    const bool ok = failed == 0 && tool_failed == 0 && fds_flat && threads_flat && heap_flat &&
                    rss_flat && !leaks;
#ifndef KVAT_SOAK_SANITIZER_HEAP
    if (!heap_flat) {
        std::fprintf(stderr, "soak: glibc counts the chunks in its per-thread caches and each "
                             "arena's header as in use; GLIBC_TUNABLES=glibc.malloc.tcache_count="
                             "0:glibc.malloc.arena_max=1 leaves only what the program holds, and "
                             "the ASan+UBSan build counts that alone\n");
    }
#endif
    if (!ok) {
        std::fprintf(stderr, "soak: FAILED\n");
    }
    return ok ? 0 : 1;
}
