// The installed program as a user runs it: build/bin/kvat in a subprocess with a bound on its run
// time, its port listing pointed at a fake sysfs tree, against simulated writers on ptys.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "subprocess.hpp"
#include "temp_folder.hpp"
#include "text.hpp"
#include "writer_sim.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvat_test::TempFolder;

struct Outcome {
    bool timed_out = false;
    int exit_code = -1;
    std::string out;
    std::string err;

    nlohmann::json json() const { return nlohmann::json::parse(out); }
};

// Runs args[0] with args and only the environment given, killing it once limit has passed.
Outcome run_with(std::vector<std::string> args, std::vector<std::string> env,
                 std::chrono::seconds limit, const kvat_test::ErrWatcher &watch_err = {}) {
    for (const char *keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char *value = std::getenv(keep)) {
            env.push_back(std::string(keep) + "=" + value);
        }
    }
    kvat_test::ProgramRun run =
        kvat_test::run_program(std::move(args), std::move(env), limit, watch_err);
    return {run.timed_out, run.exit_code(), std::move(run.out), std::move(run.err)};
}

Outcome run_kvat(std::vector<std::string> args, std::vector<std::string> env,
                 std::chrono::seconds limit = 60s, const kvat_test::ErrWatcher &watch_err = {}) {
    args.insert(args.begin(), KVAT_EXE);
    return run_with(std::move(args), std::move(env), limit, watch_err);
}

// Calls plug once, as soon as kvat says that it waits for its port: a port plugged in before
// kvat first looked would be found without a wait.
kvat_test::ErrWatcher once_waiting(std::function<void()> plug) {
    return [plug = std::move(plug), plugged = false](const std::string &err) mutable {
        if (!plugged && err.find("waiting up to") != std::string::npos) {
            plugged = true;
            plug();
        }
    };
}

// A machine whose only serial ports are the ones a test plugs in: a fake sysfs tree listing
// them and a device folder whose entries lead to simulated writers.
class FakeMachine {
public:
    FakeMachine() {
        fs::create_directories(sysfs() / "class" / "tty");
        fs::create_directories(dev());
    }

    fs::path sysfs() const { return folder_.path() / "sys"; }
    fs::path dev() const { return folder_.path() / "dev"; }
    std::string port(const std::string &name) const { return (dev() / name).string(); }

    // Lists name as a USB serial adapter and makes its device node lead to target.
    void plug(const std::string &name, const std::string &target) {
        list(name);
        fs::create_symlink(target, dev() / name);
    }
    void list(const std::string &name) {
        const fs::path adapter = sysfs() / "devices" / "usb1" / ("1-" + name);
        const fs::path device = adapter / "1-1:1.0" / name;
        fs::create_directories(device);
        write(adapter / "idVendor", "0403\n");
        write(adapter / "idProduct", "6001\n");
        write(adapter / "serial", "FT" + name + "\n");
        write(adapter / "product", "FT232R USB UART\n");
        fs::create_directories(sysfs() / "class" / "tty" / name);
        fs::create_symlink(device, sysfs() / "class" / "tty" / name / "device");
    }

    std::vector<std::string> env() const {
        return {"KVAT_SYSFS_ROOT=" + sysfs().string(), "KVAT_DEV_ROOT=" + dev().string()};
    }

private:
    static void write(const fs::path &path, const std::string &text) {
        std::ofstream(path) << text;
    }

    TempFolder folder_;
};

std::unique_ptr<sim::WriterSim> start_writer(const std::vector<const char *> &faults = {}) {
    sim::Options options;
    for (const char *fault : faults) {
        options.add_fault(fault);
    }
    auto writer = std::make_unique<sim::WriterSim>(std::move(options));
    writer->start();
    return writer;
}

// kvat-sim as its own process, exposed under a fixed link name; stopped with SIGTERM.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args) : link_(folder_.file("writer")) {
        args.insert(args.begin(), {KVAT_SIM_EXE, "--link", link_});
        pid_ = kvat_test::start_program(args, "/dev/null", "");
        const auto end = std::chrono::steady_clock::now() + 10s;
        // With --writers N the first link is named with its number.
        const auto started = [&] { return fs::exists(link_) || fs::exists(link_ + "0"); };
        while (!started() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(started()) << "kvat-sim did not start";
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    const std::string &port() const { return link_; }

private:
    TempFolder folder_;
    std::string link_;
    pid_t pid_ = -1;
};

TEST(KvatProgram, FindsARelocatedWriterAndLeavesItWhereItWasFound) {
    SimProcess writer({"--start-baud", "115200"});
    const Outcome run = run_kvat({"--json", "-p", writer.port(), "--baud", "460800", "info"}, {});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.json()["baud"], 460800);
    EXPECT_NE(run.err.find("found the writer at 115200 baud"), std::string::npos) << run.err;

    // Back where it was found: addressed there, it answers the first probe.
    const Outcome again = run_kvat(
        {"--json", "-p", writer.port(), "--connect-baud", "115200", "--baud", "115200", "info"},
        {});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.err, "");
}

TEST(KvatProgram, VersionAndHelp) {
    const Outcome version = run_kvat({"--version"}, {});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.out.starts_with("kvat " KVAT_VERSION_TEXT " (git ")) << version.out;
    const Outcome help = run_kvat({"--help"}, {});
    EXPECT_EQ(help.exit_code, 0);
    for (const char *needle : {"ports", "offline", "KVAT_PORT", "KVAT_BAUD", "Exit codes", "130"}) {
        EXPECT_NE(help.out.find(needle), std::string::npos) << needle;
    }
}

TEST(KvatProgram, AutoPortNeedsExactlyOneListedPort) {
    FakeMachine machine;
    const Outcome none = run_kvat({"--json", "info"}, machine.env());
    EXPECT_EQ(none.exit_code, 3);
    EXPECT_EQ(none.json()["error"]["name"], "no_port");

    const auto writer = start_writer();
    machine.plug("ttyUSB0", writer->slave_path());
    const Outcome one = run_kvat({"--json", "info"}, machine.env());
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.json()["port"], machine.port("ttyUSB0"));

    machine.list("ttyUSB1");
    const Outcome two = run_kvat({"--json", "info"}, machine.env());
    EXPECT_EQ(two.exit_code, 3);
    EXPECT_EQ(two.json()["error"]["name"], "several_ports");
    EXPECT_NE(two.err.find(machine.port("ttyUSB1")), std::string::npos) << two.err;
    EXPECT_EQ(writer->requests().size(), 5u) << "only the one run opened the writer's port";

    const Outcome listed = run_kvat({"--json", "ports"}, machine.env());
    ASSERT_EQ(listed.exit_code, 0);
    ASSERT_EQ(listed.json().size(), 2u);
    EXPECT_EQ(listed.json()[0]["name"], machine.port("ttyUSB0"));
    EXPECT_EQ(listed.json()[0]["description"], "FT232R USB UART");
    EXPECT_EQ(listed.json()[0]["vid"], "0403");
    EXPECT_EQ(listed.json()[0]["pid"], "6001");
    EXPECT_EQ(listed.json()[1]["serial"], "FTttyUSB1");
}

TEST(KvatProgram, PortFromTheEnvironment) {
    FakeMachine machine;
    const auto writer = start_writer();
    std::vector<std::string> env = machine.env();
    env.push_back("KVAT_PORT=" + writer->slave_path());
    env.push_back("KVAT_BAUD=57600");
    const Outcome run = run_kvat({"--json", "info"}, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.json()["baud"], 57600);
}

// The folder too may appear only with the adapter, as /dev/serial/by-id does with the first one.
// A wait that overstays the port's arrival runs into the bound and fails.
TEST(KvatProgram, WaitsForAPortThatAppearsLater) {
    for (const fs::path &folder : {fs::path(), fs::path("serial") / "by-id"}) {
        FakeMachine machine;
        const auto writer = start_writer();
        const fs::path port = machine.dev() / folder / "ttyACM0";
        const Outcome run = run_kvat({"--wait", "600", "-p", port.string(), "info"}, machine.env(),
                                     20s, once_waiting([&] {
                                         fs::create_directories(port.parent_path());
                                         fs::create_symlink(writer->slave_path(), port);
                                     }));
        EXPECT_FALSE(run.timed_out) << folder;
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(kvat_test::split_lines(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find("waiting up to"), std::string::npos) << run.err;
        EXPECT_NE(run.out.find("sn: KV200-2406-000117"), std::string::npos) << run.out;
    }
}

// --port all and filters select from the listing: the wait lasts until it gives a port.
TEST(KvatProgram, WaitsForAListedPortWithAFilter) {
    for (const char *filter : {"all", "usb:0403:6001"}) {
        FakeMachine machine;
        const auto writer = start_writer();
        const Outcome run =
            run_kvat({"--json", "--wait", "600", "-p", filter, "info"}, machine.env(), 20s,
                     once_waiting([&] { machine.plug("ttyUSB0", writer->slave_path()); }));
        EXPECT_FALSE(run.timed_out) << filter;
        ASSERT_EQ(run.exit_code, 0) << filter << ": " << run.err;
        EXPECT_EQ(run.json()["ports"].size(), 1u) << run.out;
        EXPECT_NE(run.err.find("waiting up to"), std::string::npos) << run.err;
    }
}

// A service manager stops a station with SIGTERM, a closed terminal sends SIGHUP: kvat ends as
// for Ctrl-C, the writer's rate put back first. Whenever the signal lands after start-up, the
// command stops at its next request.
TEST(KvatProgram, SigtermAndSighupEndTheCommandAsCtrlCDoes) {
    for (const char *signal : {"TERM", "HUP"}) {
        sim::Options options;
        options.follow_baud = true;
        options.offline_busy_queries = 1'000'000;
        options.initial_project = sim::Bytes(64, 0x5A);
        sim::WriterSim writer(options);
        writer.start();
        const Outcome run =
            run_with({"/bin/sh", "-c",
                      std::string("\"$0\" \"$@\" & child=$!; sleep 0.5; kill -") + signal +
                          " $child; wait $child",
                      KVAT_EXE, "--json", "-p", writer.slave_path(), "offline", "start", "--wait"},
                     {}, 30s);
        EXPECT_FALSE(run.timed_out) << signal;
        EXPECT_EQ(run.exit_code, 130) << signal << ": " << run.err;
        EXPECT_EQ(run.json()["error"]["name"], "interrupted") << run.out;
        EXPECT_EQ(writer.uart_baud(), 9600u) << signal;
    }
}

// A station only ends by a signal, and says so in its exit status as documented.
TEST(KvatProgram, AStationStoppedByCtrlCOrSigtermEndsWith130) {
    for (const char *signal : {"INT", "TERM"}) {
        FakeMachine machine;
        const Outcome run = run_with({"/bin/sh", "-c",
                                      std::string("\"$0\" \"$@\" & child=$!; sleep 0.5; kill -") +
                                          signal + " $child; wait $child",
                                      KVAT_EXE, "--loop", "--port", "all", "info"},
                                     machine.env(), 30s);
        EXPECT_FALSE(run.timed_out) << signal;
        EXPECT_EQ(run.exit_code, 130) << signal << ": " << run.err;
        EXPECT_NE(run.err.find("passed 0"), std::string::npos) << run.err;
    }
}

// A FIFO that nobody opens, given as input or output, blocks the open; SIGTERM ends that wait
// as an interruption, with the writer back at its rate. A recipe, and a token, read from one are
// such inputs too, not unreadable files.
TEST(KvatProgram, SigtermEndsAWaitForAFifo) {
    TempFolder folder;
    const std::string fifo = folder.file("fifo.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::string recipe = folder.file("line.toml");
    std::ofstream(recipe) << "[job]\nname = \"T\"\nbaud = 115200\n[target]\n"
                             "flash = { address = 0x08000000, size = 0x20000 }\n"
                             "[[step]]\ndo = \"connect\"\n";
    sim::Options options;
    options.follow_baud = true;
    sim::WriterSim writer(options);
    writer.start();
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"write", fifo, "--address", "0x08000000"},
          {"read", "0x08000000", "16", "-o", fifo},
          {"job", "run", fifo, "--no-db"},
          {"job", "run", recipe, "--no-db", "--cycle", "--serve", "0", "--serve-token-file",
           fifo}}) {
        std::vector<std::string> args = {"/bin/sh",
                                         "-c",
                                         "\"$0\" \"$@\" & child=$!; sleep 0.5; kill -TERM "
                                         "$child; wait $child",
                                         KVAT_EXE,
                                         "-p",
                                         writer.slave_path()};
        args.insert(args.end(), command.begin(), command.end());
        const Outcome run = run_with(args, {}, 10s);
        EXPECT_FALSE(run.timed_out) << command[0] << " " << command[1];
        EXPECT_EQ(run.exit_code, 130) << command[0] << " " << command[1] << ": " << run.err;
        EXPECT_NE(run.err.find("kvat: error: interrupted"), std::string::npos) << run.err;
        EXPECT_EQ(writer.uart_baud(), 9600u) << command[0] << " " << command[1];
    }
}

// A shell may start kvat with a standard stream closed: the port must not take its number, or
// the result (or the progress lines) would be written into the writer's line. A result that
// cannot be written is the output error it always was.
TEST(KvatProgram, AClosedStandardStreamNeverLeadsToTheWriter) {
    struct Case {
        const char *redirect;
        int exit_code;
        const char *in_err;
    };
    for (const Case &c : {Case{">&-", 2, "cannot write standard output"}, Case{"2>&-", 0, ""},
                          Case{"<&-", 0, "read: done"},
                          Case{"-o /dev/stdout >&-", 2, "/dev/stdout: cannot write"}}) {
        const auto writer = start_writer();
        const Outcome run =
            run_with({"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirect, KVAT_EXE,
                      "-p", writer->slave_path(), "read", "0x08000000", "64"},
                     {}, 30s);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.redirect << ": " << run.err;
        EXPECT_NE(run.err.find(c.in_err), std::string::npos) << c.redirect << ": " << run.err;
        EXPECT_EQ(writer->bytes_dropped(), 0u) << c.redirect << ": the writer got junk";
        if (c.exit_code == 0) {
            EXPECT_TRUE(run.out.starts_with("08000000: 5A 5B")) << run.out;
        }
    }
}

// A reader that goes away (`| head -1`) makes the output fail, not kill kvat with the writer
// left at the work rate: the rate is back before the result is printed.
TEST(KvatProgram, AReaderThatGoesAwayIsAnOutputErrorWithTheRateRestored) {
    sim::Options options;
    options.follow_baud = true;
    sim::WriterSim writer(options);
    writer.start();
    // 64 KiB make a dump of some 300 kB, more than the pipe holds.
    const Outcome run = run_with(
        {"/bin/sh", "-c",
         "exec 3>&1; (\"$0\" \"$@\"; echo \"kvat exit $?\" >&3) | head -c 1 >/dev/null", KVAT_EXE,
         "-q", "-p", writer.slave_path(), "--baud", "921600", "read", "0x08000000", "65536"},
        {}, 60s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, "kvat exit 2\n") << run.err;
    EXPECT_NE(run.err.find("cannot write standard output"), std::string::npos) << run.err;
    EXPECT_EQ(writer.uart_baud(), 9600u);
}

// A file within every bound that still does not fit in memory (here under a 2 GB address space
// limit) ends with a message naming it, not in an abort. The sanitizers' runtimes need more address
// space than such a limit leaves.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(KvatProgram, AFileThatDoesNotFitInMemoryIsNamed) {
    TempFolder folder;
    const std::string big = folder.file("big.bin");
    std::ofstream(big).close();
    fs::resize_file(big, uint64_t{3} << 30); // sparse: nothing is written to the disk
    const Outcome run =
        run_with({"/bin/sh", "-c", "ulimit -v 2000000; exec \"$0\" \"$@\"", KVAT_EXE, "--json",
                  "-p", folder.file("no-port"), "write", big, "--address", "0x08000000"},
                 {}, 30s);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find(big + ": too large to hold in memory"), std::string::npos) << run.err;
    EXPECT_EQ(run.json()["error"]["name"], "input_error") << run.out;
}
#endif

TEST(KvatProgram, ExitCodes) {
    struct Case {
        std::vector<const char *> faults;
        std::vector<std::string> args;
        int exit_code;
        const char *error_code; // null: the error carries none
    };
    const std::vector<Case> cases = {
        {{}, {"target", "id"}, 0, nullptr},
        {{"refuse=102:0x66"}, {"target", "id"}, 1, "0x00000066"},
        {{}, {"read", "0x08000000", "0"}, 2, nullptr},
        {{"silent=*"}, {"info"}, 4, "0x0000000D"},
    };
    FakeMachine machine;
    for (const Case &c : cases) {
        const auto writer = start_writer(c.faults);
        std::vector<std::string> args = {"--json", "-p", writer->slave_path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome run = run_kvat(args, machine.env());
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        if (c.error_code != nullptr) {
            EXPECT_EQ(run.json()["error"]["code"], c.error_code) << run.out;
        } else if (c.exit_code != 0) {
            EXPECT_FALSE(run.json()["error"].contains("code")) << run.out;
        }
    }
    const Outcome missing =
        run_kvat({"--json", "-p", machine.port("ttyUSB9"), "info"}, machine.env());
    EXPECT_EQ(missing.exit_code, 3);
    EXPECT_EQ(missing.json()["error"]["name"], "port_missing");
    EXPECT_FALSE(missing.json()["error"].contains("code")) << missing.out;
}

TEST(KvatProgram, DemoPrintsTheBenchmarkLinesOfOnePort) {
    const auto writer = start_writer();
    const Outcome run = run_kvat({"-p", writer->slave_path(), "demo"}, {});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> expected = {"[Info ]:>>>benchmark..."};
    for (const std::string &line : kvat_test::split_lines(kvat_test::read_file(KVAT_GOLDEN_FILE))) {
        expected.push_back(line);
    }
    expected.push_back("[Debug]:>>>All passed...");
    EXPECT_EQ(kvat_test::split_lines(run.out), expected);

    const auto refusing = start_writer({"refuse=104:0x55"});
    const Outcome failed = run_kvat({"-p", refusing->slave_path(), "demo"}, {});
    EXPECT_EQ(failed.exit_code, 1);
    const auto lines = kvat_test::split_lines(failed.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[Error]:" + refusing->slave_path() + " benchmark failed...");
}

// A runtime folder of the test's own for kvat-sim --publish, seen by the simulators it starts.
class RuntimeFolder {
public:
    RuntimeFolder() {
        if (const char *kept = std::getenv("XDG_RUNTIME_DIR")) {
            kept_ = kept;
        }
        setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    }
    ~RuntimeFolder() {
        if (kept_) {
            setenv("XDG_RUNTIME_DIR", kept_->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }
    std::string env() const { return "XDG_RUNTIME_DIR=" + folder_.path().string(); }
    size_t published() const {
        size_t count = 0;
        std::error_code ec;
        for (fs::directory_iterator it(folder_.path() / "kvat-sim", ec);
             !ec && it != fs::directory_iterator(); ++it) {
            count += it->path().extension() == ".port";
        }
        return count;
    }
    bool wait_for(size_t count) const {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (published() != count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        return published() == count;
    }

private:
    TempFolder folder_;
    std::optional<std::string> kept_;
};

TEST(KvatSimStation, PublishedWritersAreListedAndPickedOnlyWithSimPorts) {
    FakeMachine machine;
    RuntimeFolder runtime;
    auto sim = std::make_unique<SimProcess>(
        std::vector<std::string>{"--writers", "2", "--publish", "--serials", "KV-A,KV-B"});
    ASSERT_TRUE(runtime.wait_for(2));
    std::vector<std::string> env = machine.env();
    env.push_back(runtime.env());

    const Outcome real_only = run_kvat({"--json", "ports"}, env);
    ASSERT_EQ(real_only.exit_code, 0) << real_only.err;
    EXPECT_TRUE(real_only.json().empty()) << "a station never picks a simulator unasked";

    const Outcome listed = run_kvat({"--json", "--sim-ports", "ports"}, env);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    ASSERT_EQ(listed.json().size(), 2u) << listed.out;
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(listed.json()[k]["serial"], k == 0 ? "KV-A" : "KV-B");
        EXPECT_EQ(listed.json()[k]["vid"], "0000");
        EXPECT_EQ(listed.json()[k]["simulated"], true);
    }
    const Outcome text = run_kvat({"--sim-ports", "ports"}, env);
    EXPECT_NE(text.out.find("serial KV-B  (simulated)"), std::string::npos) << text.out;

    struct Pick {
        std::vector<std::string> ports;
        std::vector<std::string> serials; // of the writers that ran
    };
    for (const Pick &pick : {Pick{{"all"}, {"KV-A", "KV-B"}}, Pick{{"sn:KV-B"}, {"KV-B"}},
                             Pick{{"usb:0000:4b56:KV-A"}, {"KV-A"}}}) {
        std::vector<std::string> args = {"--json", "--sim-ports"};
        for (const std::string &port : pick.ports) {
            args.insert(args.end(), {"--port", port});
        }
        args.push_back("info");
        const Outcome run = run_kvat(args, env);
        SCOPED_TRACE(pick.ports.front());
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const auto rows = run.json()["ports"];
        ASSERT_EQ(rows.size(), pick.serials.size()) << run.out;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i]["result"]["writer"]["sn"], pick.serials[i]) << rows[i];
        }
    }

    // Gone with the simulator, files and all.
    sim.reset();
    EXPECT_EQ(runtime.published(), 0u);
    const Outcome after = run_kvat({"--json", "--sim-ports", "ports"}, env);
    EXPECT_TRUE(after.json().empty()) << after.out;
}

TEST(KvatSimStation, BoardsInsertedRemovedAndSpoiledOverTheControlFifo) {
    TempFolder folder;
    const std::string control = folder.file("control");
    SimProcess sim({"--boards", "none", "--control", control});
    const auto connect = [&] {
        return run_kvat({"--json", "-p", sim.port(), "target", "connect", "--timeout", "0.2"}, {});
    };
    const auto send = [&](const std::string &line) {
        const int fd = open(control.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string text = line + "\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    };
    const Outcome empty = connect();
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.json()["error"]["code"], "0x0000010D") << empty.out;

    send("insert 0 C0FFEE01");
    // The line is carried out once the simulator has read it: ask until the board is there.
    Outcome id;
    for (int attempt = 0; attempt < 50; ++attempt) {
        id = run_kvat({"--json", "-p", sim.port(), "target", "id"}, {});
        if (id.exit_code == 0) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(id.exit_code, 0) << id.err;
    EXPECT_EQ(id.json()["id"], "c0ffee01") << id.out;

    send("bad connect");
    for (int attempt = 0; attempt < 50 && id.exit_code == 0; ++attempt) {
        id = connect();
    }
    EXPECT_EQ(id.exit_code, 1);
    EXPECT_EQ(id.json()["error"]["code"], "0x00000104") << id.out;
}

TEST(KvatSimStation, ScheduledAndBadBoardsReachTheHost) {
    // The first board of this schedule comes long after the test has ended.
    SimProcess later({"--boards", "100000-"});
    const Outcome empty =
        run_kvat({"--json", "-p", later.port(), "target", "connect", "--timeout", "0.2"}, {});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.json()["error"]["code"], "0x0000010D") << empty.out;

    TempFolder folder;
    folder.write("image.bin", std::string(64, '\x11'));
    SimProcess refusing({"--bad-boards", "refuse=1"});
    const Outcome write = run_kvat({"--json", "-p", refusing.port(), "write",
                                    folder.file("image.bin"), "--address", "0x08000000"},
                                   {});
    EXPECT_EQ(write.exit_code, 1);
    EXPECT_EQ(write.json()["error"]["code"], "0x0000010E") << write.out;
}

} // namespace
