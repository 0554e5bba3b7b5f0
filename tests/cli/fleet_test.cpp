// kvat on several writers at once, in-process against simulated writers: every port its own
// thread and result, a failing writer never stopping the others, filters, the production record
// and the station mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <sys/resource.h>
#endif

#include <nlohmann/json.hpp>

#include "console.hpp"
#include "interrupt.hpp"
#include "job.hpp"
#include "json_lines.hpp"
#include "kvat_run.hpp"
#include "port_selection.hpp"
#include "record_log.hpp"
#include "serial_port.hpp"
#include "session.hpp"
#include "station.hpp"
#include "summary.hpp"
#include "temp_folder.hpp"
#include "writer_sim.hpp"

namespace {

using kvat_test::KvatRun;
using kvat_test::TempFolder;
using namespace std::chrono_literals;

std::unique_ptr<sim::WriterSim> start_writer(const std::string &serial,
                                             const std::vector<const char *> &faults = {}) {
    sim::Options options;
    std::memset(options.writer_info.sn, 0, sizeof options.writer_info.sn);
    std::memcpy(options.writer_info.sn, serial.data(), serial.size());
    for (const char *fault : faults) {
        options.add_fault(fault);
    }
    auto writer = std::make_unique<sim::WriterSim>(std::move(options));
    writer->start();
    return writer;
}

class KvatFleet : public ::testing::Test {
protected:
    ~KvatFleet() override {
        serial::set_port_lister({});
        kvat::interrupt_flag().store(false);
    }
    // The machine lists exactly these writers, as USB adapters 0403:6001 with serial i.
    void list(const std::vector<sim::WriterSim *> &writers) {
        std::vector<serial::SerialPortInfo> ports;
        for (size_t i = 0; i < writers.size(); ++i) {
            ports.push_back({writers[i]->slave_path(), "adapter", "0403", i == 1 ? "6015" : "6001",
                             "A" + std::to_string(i)});
        }
        serial::set_port_lister([ports] { return ports; });
    }

    TempFolder folder_;
};

TEST_F(KvatFleet, OneUnpluggedAndOneRefusingLeaveTheOthersPassing) {
    constexpr size_t k_writers = 8;
    constexpr size_t k_unplugged = 1;
    constexpr size_t k_refusing = 2;
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    std::vector<std::string> args = {"--json", "--record", folder_.file("production.jsonl")};
    for (size_t i = 0; i < k_writers; ++i) {
        std::vector<const char *> faults;
        if (i == k_unplugged) {
            faults = {"hangup=109@3"};
        } else if (i == k_refusing) {
            faults = {"refuse=109@2:0x55"};
        }
        writers.push_back(start_writer("SN-" + std::to_string(i), faults));
        args.insert(args.end(), {"-p", writers.back()->slave_path()});
    }
    folder_.write("image.bin", std::string(2000, '\x5A'));
    args.insert(args.end(), {"write", folder_.file("image.bin"), "--address", "0x08000000"});
    const KvatRun run = kvat_test::run_kvat(args);
    EXPECT_EQ(run.exit_code, 3) << run.err;
    const auto rows = run.json()["ports"];
    ASSERT_EQ(rows.size(), k_writers) << run.out;
    for (size_t i = 0; i < k_writers; ++i) {
        EXPECT_EQ(rows[i]["port"], writers[i]->slave_path());
        const int expected = i == k_unplugged ? 3 : i == k_refusing ? 1 : 0;
        EXPECT_EQ(rows[i]["exit_code"], expected) << rows[i];
        if (expected == 0) {
            EXPECT_EQ(rows[i]["result"]["verified"], true) << rows[i];
            EXPECT_EQ(writers[i]->memory(0x08000000, 2000), sim::Bytes(2000, 0x5A)) << i;
        }
    }
    EXPECT_EQ(rows[k_unplugged]["result"]["error"]["name"], "port_unplugged");
    EXPECT_EQ(rows[k_refusing]["result"]["error"]["code"], "0x00000055");

    // Each writer's line says what happened to it, in the values, not only the keys.
    std::map<std::string, nlohmann::json> by_port;
    for (const auto &line : kvat_test::json_file_lines(folder_.file("production.jsonl"))) {
        by_port[line["port"]] = line;
    }
    ASSERT_EQ(by_port.size(), k_writers);
    for (size_t i = 0; i < k_writers; ++i) {
        const nlohmann::json &line = by_port[writers[i]->slave_path()];
        EXPECT_EQ(line["serial"], "SN-" + std::to_string(i));
        EXPECT_EQ(line["command"], "write");
        EXPECT_EQ(line["file"], folder_.file("image.bin"));
        EXPECT_EQ(line["crc32"], at_crc32(std::string(2000, '\x5A').data(), 2000));
        EXPECT_EQ(line["retries"], 0);
        EXPECT_GT(line["seconds"].get<double>(), 0);
        EXPECT_EQ(line["time"].get<std::string>().size(), 20u) << line["time"];
        if (i == k_unplugged) {
            EXPECT_EQ(line["exit_code"], 3);
            EXPECT_EQ(line["error"], "port_unplugged");
            EXPECT_TRUE(line["error_code"].is_null()) << line;
            EXPECT_EQ(line["step"], "writing memory at 0x08000200");
            EXPECT_EQ(line["address"], 0x08000200);
        } else if (i == k_refusing) {
            EXPECT_EQ(line["exit_code"], 1);
            EXPECT_EQ(line["error"], "writer_refused");
            EXPECT_EQ(line["error_code"], "0x00000055");
            EXPECT_EQ(line["step"], "writing memory at 0x08000100");
            EXPECT_EQ(line["address"], 0x08000100);
        } else {
            EXPECT_EQ(line["exit_code"], 0);
            EXPECT_TRUE(line["error_code"].is_null()) << line;
            EXPECT_FALSE(line.contains("error")) << line;
        }
    }
}

// Each port would replace the file the one before wrote: only one writer's data would be left.
TEST_F(KvatFleet, SeveralPortsCannotShareOneOutputFile) {
    const auto a = start_writer("SN-A");
    const auto b = start_writer("SN-B");
    list({a.get(), b.get()});
    const std::string file = folder_.file("two.bin");
    const std::vector<std::vector<std::string>> cases = {
        {"-p", a->slave_path(), "-p", b->slave_path(), "read", "0x08000000", "16", "-o", file},
        {"-p", "all", "read", "0x08000000", "16", "-o", file},
        {"--loop", "-p", "all", "read", "0x08000000", "16", "-o", file},
    };
    kvat::interrupt_flag().store(true); // a --loop that took the command would end at once
    for (const auto &args : cases) {
        const KvatRun run = kvat_test::run_kvat(args);
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_NE(run.err.find("--output " + file), std::string::npos) << run.err;
    }
    kvat::interrupt_flag().store(false);
    EXPECT_TRUE(folder_.names().empty());
    EXPECT_EQ(a->bytes_received() + b->bytes_received(), 0u);

    const KvatRun one =
        kvat_test::run_kvat({"-p", "sn:SN-B", "read", "0x08000000", "16", "-o", file});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(std::filesystem::file_size(file), 16u);
}

// Each writer did its work, but none is logged: every port fails, and the table says why.
TEST_F(KvatFleet, LostRecordLinesFailEveryPortTheyBelongTo) {
    const auto a = start_writer("SN-A");
    const auto b = start_writer("SN-B");
    const KvatRun json =
        kvat_test::run_kvat({"--json", "--record", "/dev/full", "-p", a->slave_path(), "-p",
                             b->slave_path(), "target", "id"});
    EXPECT_EQ(json.exit_code, kvat::kExitRecord) << json.err;
    const nlohmann::json doc = json.json();
    ASSERT_EQ(doc["ports"].size(), 2u) << json.out;
    for (const auto &row : doc["ports"]) {
        EXPECT_EQ(row["exit_code"], kvat::kExitRecord) << row;
        EXPECT_EQ(row["result"]["id"], "4b56103200005aa51337c0de") << row;
        EXPECT_EQ(row["record_error"]["name"], "record_lost") << row;
    }
    const KvatRun text = kvat_test::run_kvat(
        {"--record", "/dev/full", "-p", a->slave_path(), "-p", b->slave_path(), "target", "id"});
    EXPECT_EQ(text.exit_code, kvat::kExitRecord);
    EXPECT_NE(text.out.find("6 record_lost"), std::string::npos) << text.out;
}

TEST_F(KvatFleet, FiltersPickWritersByWhatStaysPut) {
    const auto a = start_writer("SN-A");
    const auto b = start_writer("SN-B");
    const auto c = start_writer("SN-C");
    list({a.get(), b.get(), c.get()});

    const KvatRun usb = kvat_test::run_kvat({"--json", "-p", "usb:0403:6001", "info"});
    ASSERT_EQ(usb.exit_code, 0) << usb.err;
    ASSERT_EQ(usb.json()["ports"].size(), 2u);
    EXPECT_EQ(usb.json()["ports"][1]["result"]["writer"]["sn"], "SN-C");

    const KvatRun one = kvat_test::run_kvat({"--json", "-p", "usb:0403:6001:A2", "info"});
    ASSERT_EQ(one.json()["ports"].size(), 1u);
    EXPECT_EQ(one.json()["ports"][0]["port"], c->slave_path());

    const size_t b_requests = b->requests().size();
    const KvatRun sn = kvat_test::run_kvat({"--json", "-p", "sn:SN-B", "target", "id"});
    ASSERT_EQ(sn.exit_code, 0) << sn.err;
    ASSERT_EQ(sn.json()["ports"].size(), 1u);
    EXPECT_EQ(sn.json()["ports"][0]["port"], b->slave_path());
    EXPECT_GT(b->requests().size(), b_requests);
    for (const auto &other : {a.get(), c.get()}) {
        for (uint32_t code : other->request_codes()) {
            EXPECT_NE(code, AT_CMD_GET_TARGET_ID) << "a writer with another number was left alone";
        }
    }

    // One document for the one command: the error alone.
    const KvatRun none = kvat_test::run_kvat({"--json", "-p", "sn:SN-Z", "info"});
    EXPECT_EQ(none.exit_code, 3);
    EXPECT_EQ(none.json()["error"]["name"], "no_port") << none.out;
    EXPECT_EQ(kvat_test::run_kvat({"-p", "usb:0403", "info"}).exit_code, 2);
}

// Checked before the listing is looked at: a station must not wait for a first adapter only to
// stop at it, and no listed port must not hide the mistake.
TEST(SelectPorts, AMalformedUsbFilterIsAUsageErrorWhateverIsListed) {
    for (const char *filter : {"usb:0403", "usb:", "usb::6001", "usb:0403:6001:A:B"}) {
        try {
            (void)kvat::select_ports({filter}, {});
            ADD_FAILURE() << filter << " was taken";
        } catch (const kvat::CommandError &e) {
            EXPECT_EQ(e.exit_code(), kvat::kExitUsage) << filter;
        }
    }
}

// A station on a fake device folder: the listing names nodes in it, which tests make, replace
// and remove as udev would.
class KvatStation : public KvatFleet {
protected:
    KvatStation() { setenv("KVAT_DEV_ROOT", folder_.path().c_str(), 1); }
    ~KvatStation() override {
        stop();
        unsetenv("KVAT_DEV_ROOT");
    }

    void list_nodes(const std::vector<std::string> &names) {
        std::vector<serial::SerialPortInfo> ports;
        for (const std::string &name : names) {
            ports.push_back({folder_.file(name), "adapter", "0403", "6001", ""});
        }
        serial::set_port_lister([ports] { return ports; });
    }
    // Points the node name at a writer's terminal in one step, as a new device node appears.
    void plug(const std::string &name, const sim::WriterSim &writer) {
        const std::filesystem::path next = folder_.path() / (name + ".new");
        std::filesystem::create_symlink(writer.slave_path(), next);
        std::filesystem::rename(next, folder_.path() / name);
    }

    void start(const std::vector<std::string> &port_args) {
        std::vector<std::string> args = {"--json", "--record", record_, "--loop"};
        args.insert(args.end(), port_args.begin(), port_args.end());
        args.insert(args.end(), {"target", "id"});
        station_ = std::thread([this, args] { run_ = kvat_test::run_kvat(args); });
    }
    void stop() {
        if (station_.joinable()) {
            kvat::interrupt_flag().store(true);
            folder_.write("wake", ""); // so that the station sees the flag without a signal
            station_.join();
        }
    }
    bool lines_reach(size_t count) const {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (kvat_test::json_file_lines(record_).size() < count &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
        }
        return kvat_test::json_file_lines(record_).size() >= count;
    }

    const std::string record_ = folder_.file("station.jsonl");
    std::thread station_;
    KvatRun run_;
};

TEST_F(KvatStation, RunsEachWriterOnceAsItIsPluggedIn) {
    const auto first = start_writer("SN-FIRST");
    const auto second = start_writer("SN-SECOND", {"refuse=102:0x66"});
    list({first.get()});
    start({"-p", "all"});
    EXPECT_TRUE(lines_reach(1));
    list({first.get(), second.get()});
    folder_.write("ttyUSB1", ""); // the device node that wakes the station
    EXPECT_TRUE(lines_reach(2));
    stop();

    const auto lines = kvat_test::json_file_lines(record_);
    ASSERT_EQ(lines.size(), 2u) << "a writer that stays plugged in is not run twice";
    EXPECT_EQ(lines[0]["serial"], "SN-FIRST");
    EXPECT_EQ(lines[0]["exit_code"], 0);
    EXPECT_TRUE(lines[0]["error_code"].is_null());
    EXPECT_EQ(lines[1]["serial"], "SN-SECOND");
    EXPECT_EQ(lines[1]["exit_code"], 1);
    EXPECT_EQ(lines[1]["error_code"], "0x00000066");
    EXPECT_EQ(lines[1]["step"], "reading the chip id");
    EXPECT_EQ(run_.exit_code, kvat::kExitInterrupted);
    EXPECT_NE(run_.err.find("passed 1, failed with exit code 1: 1"), std::string::npos) << run_.err;
    // One document per line, as a script reading the stream takes them.
    std::istringstream out(run_.out);
    std::vector<nlohmann::json> documents;
    for (std::string line; std::getline(out, line);) {
        documents.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(documents.size(), 2u) << run_.out;
    EXPECT_EQ(documents[0]["result"]["id"], "4b56103200005aa51337c0de");
    EXPECT_EQ(documents[1]["exit_code"], 1);
    EXPECT_EQ(documents[1]["result"]["error"]["code"], "0x00000066");
}

// Unplugged and the next writer plugged onto the same name before the station looked again:
// the name never left the listing, only its node changed.
TEST_F(KvatStation, RunsAWriterSwappedOntoTheSameName) {
    const auto first = start_writer("SN-FIRST");
    const auto second = start_writer("SN-SECOND");
    plug("ttyUSB0", *first);
    list_nodes({"ttyUSB0"});
    start({"-p", "all"});
    ASSERT_TRUE(lines_reach(1));
    plug("ttyUSB0", *second);
    EXPECT_TRUE(lines_reach(2)) << "the swapped-in writer was never run";
    stop();
    const auto lines = kvat_test::json_file_lines(record_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["serial"], "SN-FIRST");
    EXPECT_EQ(lines[1]["serial"], "SN-SECOND");
    EXPECT_EQ(lines[1]["exit_code"], 0);
}

// Listed before its node was there, or named before it was plugged in: the failed open is
// tried again, and only the run on the writer is a result.
TEST_F(KvatStation, TriesAPortAgainUntilItOpens) {
    const std::vector<std::vector<std::string>> cases = {
        {"-p", "all"},
        {"-p", folder_.file("ttyACM0"), "-p", folder_.file("ttyACM1")},
    };
    for (const auto &port_args : cases) {
        SCOPED_TRACE(port_args[1]);
        const auto writer = start_writer("SN-LATE");
        std::filesystem::remove(folder_.path() / "ttyACM0");
        std::filesystem::remove(record_);
        list_nodes({"ttyACM0", "ttyACM1"});
        start(port_args);
        std::this_thread::sleep_for(200ms); // the station's first try finds no node
        plug("ttyACM0", *writer);
        EXPECT_TRUE(lines_reach(1));
        stop();
        kvat::interrupt_flag().store(false);
        const auto lines = kvat_test::json_file_lines(record_);
        ASSERT_EQ(lines.size(), 1u) << run_.err;
        EXPECT_EQ(lines[0]["serial"], "SN-LATE");
        EXPECT_EQ(lines[0]["exit_code"], 0);
        EXPECT_NE(run_.err.find("passed 1\n"), std::string::npos) << run_.err;
    }
}

TEST(StationText, RetriesAreShown) {
    kvat::PortResult result;
    result.port = "ttyUSB0";
    result.retries = 2;
    EXPECT_NE(kvat::result_line(result).find("passed (0.0 s, 2 retries)"), std::string::npos)
        << kvat::result_line(result);
    const std::string table = kvat::summary_table({result});
    EXPECT_NE(table.find("retries"), std::string::npos) << table;
    EXPECT_NE(table.find("passed                    -           2 "), std::string::npos) << table;
}

TEST(StationText, AWriterSerialNumberCannotForgeResultLines) {
    kvat::PortResult result;
    result.port = "ttyUSB0";
    result.serial = "\x1b[1A\r\nttyUSB1 [SN-9]: passed";
    result.error = kvat::CommandError(1, "writer_refused", "refused");
    for (const std::string &text :
         {kvat::result_line(result), kvat::summary_table({result, result})}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        EXPECT_EQ(text.find("\nttyUSB1"), std::string::npos) << text;
        EXPECT_NE(text.find("??ttyUSB1 [SN-9]: passed"), std::string::npos) << text;
    }
}

// What the reporter printed to a Console on a temporary file.
class CapturedReporter {
public:
    CapturedReporter() : err_(std::tmpfile()) {
        console_ = std::make_unique<kvat::Console>(stdout, err_, false, kvat::Verbosity::Quiet);
        reporter_ = std::make_unique<kvat::Reporter>(*console_, "ttyUSB3: ");
    }
    ~CapturedReporter() { std::fclose(err_); }
    kvat::Reporter &reporter() { return *reporter_; }
    std::string text() {
        std::fflush(err_);
        std::rewind(err_);
        std::string text(4096, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), err_));
        return text;
    }

private:
    FILE *err_;
    std::unique_ptr<kvat::Console> console_;
    std::unique_ptr<kvat::Reporter> reporter_;
};

kvat::PortResult passed_on(const std::string &port) {
    kvat::PortResult result;
    result.port = port;
    result.serial = "SN-1";
    return result;
}

// A production log that lost a writer's line must not let the writer pass.
TEST(RecordLog, ALineThatCannotBeStoredFailsTheResult) {
    kvat::RecordLog log("/dev/full"); // opens, and every write fails with ENOSPC
    CapturedReporter captured;
    kvat::PortResult result = passed_on("ttyUSB3");
    log.append(result, kvat::Job{}, captured.reporter());
    EXPECT_EQ(result.exit_code, kvat::kExitRecord);
    ASSERT_TRUE(result.record_error);
    EXPECT_EQ(result.record_error->name(), "record_lost");
    ASSERT_NE(kvat::deciding_error(result), nullptr);
    EXPECT_EQ(kvat::deciding_error(result)->name(), "record_lost");
    EXPECT_NE(kvat::result_line(result).find("failed with exit code 6"), std::string::npos);
    EXPECT_NE(captured.text().find("error: --record /dev/full: the line of ttyUSB3 was not "
                                   "stored: No space left on device"),
              std::string::npos)
        << captured.text();
}

#ifndef _WIN32
// A disk that fills up in the middle of a line: the part written is taken back, so the next line
// starts on a line of its own. (A file size limit cuts the write short as a full disk does.)
TEST(RecordLog, AShortWriteLeavesNoPartOfTheLine) {
    TempFolder folder;
    const std::string path = folder.file("production.jsonl");
    kvat::RecordLog log(path);
    CapturedReporter captured;
    kvat::PortResult first = passed_on("ttyUSB0");
    log.append(first, kvat::Job{}, captured.reporter());
    const auto stored = std::filesystem::file_size(path);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = stored + 20;
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    kvat::PortResult cut = passed_on("ttyUSB1");
    log.append(cut, kvat::Job{}, captured.reporter());
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(cut.exit_code, kvat::kExitRecord);
    EXPECT_EQ(std::filesystem::file_size(path), stored) << "no part of the line is left";
    kvat::PortResult next = passed_on("ttyUSB2");
    log.append(next, kvat::Job{}, captured.reporter());
    EXPECT_EQ(next.exit_code, 0);
    const auto lines = kvat_test::json_file_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["port"], "ttyUSB0");
    EXPECT_EQ(lines[1]["port"], "ttyUSB2");
}

// A reader that stopped reading (a full pipe) holds up every line, and the signal that stops a
// command wakes one thread only, not the one blocked writing. Once a stop is asked for, what the
// pipe cannot take is dropped, so that the command ends and puts the writers' rates back, and a
// dropped result is known. Quiet writes directly, otherwise through the progress rows.
TEST(ConsoleOutput, AFullPipeHoldsUpNoStoppedCommand) {
    for (const kvat::Verbosity verbosity : {kvat::Verbosity::Quiet, kvat::Verbosity::Normal}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (write(ends[1], chunk.data(), chunk.size()) > 0) {
        }
        fcntl(ends[1], F_SETFL, 0); // blocking, as a shell's pipe is
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        FILE *full = fdopen(ends[1], "w");
        kvat::Console console(full, full, false, verbosity);
        std::atomic<bool> done{false};
        std::thread station([&] {
            console.text("ttyUSB0: pass\n");
            console.error_line("boards passed 1, failed 0");
            done.store(true);
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(done.load()) << "a reader that is only slow is waited for";
        kvat::interrupt_flag().store(true);
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!done.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(done.load()) << "a stopped command is held up by its reader";
        EXPECT_TRUE(console.lost_output());
        // Reads what was written, so that a thread still blocked ends.
        for (char buffer[4096]; !done.load();) {
            (void)read(ends[0], buffer, sizeof buffer);
        }
        station.join();
        std::fclose(full);
        close(ends[0]);
        kvat::interrupt_flag().store(false);
    }
}
#endif

} // namespace
