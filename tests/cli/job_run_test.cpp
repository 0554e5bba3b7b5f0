// kvat job run, in-process against simulated writers: a recipe on several writers at once, the
// failing step named per board, a changed input refused before any writer, and the board cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <pty.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "interrupt.hpp"
#include "json_lines.hpp"
#include "kvat_run.hpp"
#include "serial_port.hpp"
#include "sha256.hpp"
#include "temp_folder.hpp"
#include "text.hpp"
#include "writer_sim.hpp"

namespace {

using kvat_test::KvatRun;
using kvat_test::TempFolder;
using namespace std::chrono_literals;

const std::string k_image(4096, '\x5A');

std::unique_ptr<sim::WriterSim> start_job_writer(const std::vector<const char *> &faults = {},
                                                 uint8_t chip = 0, const std::string &serial = "") {
    sim::Options options;
    for (const char *fault : faults) {
        options.add_fault(fault);
    }
    if (chip != 0) {
        options.chip_id.back() = chip;
    }
    if (!serial.empty()) {
        std::memset(options.writer_info.sn, 0, sizeof options.writer_info.sn);
        std::memcpy(options.writer_info.sn, serial.data(), serial.size());
    }
    auto writer = std::make_unique<sim::WriterSim>(std::move(options));
    writer->start();
    return writer;
}

class JobRun : public ::testing::Test {
protected:
    JobRun() {
        folder_.write("app.bin", k_image);
        const std::string hash = kvat::recipe::sha256_hex(
            {reinterpret_cast<const uint8_t *>(k_image.data()), k_image.size()});
        folder_.write("line.toml", "[job]\nname = \"T\"\nbaud = 921600\n"
                                   "[target]\nflash = { address = 0x08000000, size = 0x20000 }\n"
                                   "[files.app]\npath = \"app.bin\"\naddress = 0x08000000\n"
                                   "sha256 = \"" +
                                       hash +
                                       "\"\n"
                                       "[[step]]\ndo = \"connect\"\ntimeout = 1\n"
                                       "[[step]]\ndo = \"write\"\nimage = \"app\"\n");
    }
    ~JobRun() override { kvat::interrupt_flag().store(false); }

    TempFolder folder_;
};

TEST_F(JobRun, EachBoardPassesOrNamesItsFailingStep) {
    const auto good = start_job_writer();
    const auto refusing = start_job_writer({"refuse=109@3:0x55"});
    const KvatRun run =
        kvat_test::run_kvat({"--json", "-p", good->slave_path(), "-p", refusing->slave_path(),
                             "job", "run", folder_.file("line.toml")});
    EXPECT_EQ(run.exit_code, kvat::kExitRefused) << run.err;
    const auto rows = run.json()["ports"];
    ASSERT_EQ(rows.size(), 2u) << run.out;
    EXPECT_EQ(rows[0]["result"], "pass");
    EXPECT_EQ(rows[0]["chip_id"], "4b56103200005aa51337c0de");
    ASSERT_EQ(rows[0]["steps"].size(), 2u);
    EXPECT_EQ(rows[0]["steps"][1]["step"], "write");
    EXPECT_EQ(good->memory(0x08000000, 4096), sim::Bytes(k_image.begin(), k_image.end()));

    EXPECT_EQ(rows[1]["result"], "fail");
    EXPECT_EQ(rows[1]["exit_code"], kvat::kExitRefused);
    EXPECT_EQ(rows[1]["failed_step"]["index"], 2);
    EXPECT_EQ(rows[1]["failed_step"]["do"], "write");
    // The third 256-byte chunk was refused.
    EXPECT_EQ(rows[1]["failed_step"]["address"], "0x08000200");
    EXPECT_EQ(rows[1]["error"]["code"], "0x00000055");
}

TEST_F(JobRun, AChangedInputReachesNoWriter) {
    const auto writer = start_job_writer();
    folder_.write("app.bin", std::string(4096, '\x00'));
    const KvatRun run = kvat_test::run_kvat(
        {"--json", "-p", writer->slave_path(), "job", "run", folder_.file("line.toml")});
    EXPECT_EQ(run.exit_code, kvat::kExitUsage);
    EXPECT_EQ(run.json()["error"]["name"], "recipe_invalid");
    // As job check gives them: each problem with its place.
    const auto problems = run.json()["error"]["problems"];
    ASSERT_EQ(problems.size(), 1u) << run.out;
    EXPECT_EQ(problems[0]["field"], "files.app.sha256");
    EXPECT_EQ(problems[0]["line"], 9);
    EXPECT_NE(run.err.find("changed"), std::string::npos) << run.err;
    EXPECT_NE(writer->memory(0x08000000, 4096), sim::Bytes(k_image.begin(), k_image.end()));
}

// The board records would be appended to the input (a JSON lines log) or refused as no database
// only once the job started.
TEST_F(JobRun, ADatabaseThatIsTheRecipeOrOneOfItsFilesIsRefused) {
    const auto writer = start_job_writer();
    for (const char *name : {"line.toml", "app.bin"}) {
        const std::string before = kvat_test::file_text(folder_.file(name));
        const KvatRun run =
            kvat_test::run_kvat({"-p", writer->slave_path(), "job", "run",
                                 folder_.file("line.toml"), "--db", folder_.file(name)});
        EXPECT_EQ(run.exit_code, kvat::kExitUsage) << name << ": " << run.err;
        EXPECT_NE(run.err.find(std::string(name) + ": is the recipe"), std::string::npos)
            << run.err;
        EXPECT_EQ(kvat_test::file_text(folder_.file(name)), before) << name;
    }
    EXPECT_TRUE(writer->requests().empty()) << "no writer was reached";
}

// Standard output holds the board lines alone: the step's own results (a configuration read
// back, option bytes written) would split a board's lines from another's.
TEST_F(JobRun, ShowsOneLinePerBoardWithoutTheStepsResults) {
    folder_.write("config.toml", "[job]\nname = \"C\"\nbaud = 921600\n"
                                 "[[step]]\ndo = \"config\"\nset = { buzzer = 0 }\n"
                                 "[[step]]\ndo = \"connect\"\ntimeout = 1\n");
    const auto a = start_job_writer();
    const auto b = start_job_writer({}, 0x02);
    const KvatRun run = kvat_test::run_kvat(
        {"-p", a->slave_path(), "-p", b->slave_path(), "job", "run", folder_.file("config.toml")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream out(run.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0].rfind(a->slave_path() + ": pass, chip ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(b->slave_path() + ": pass, chip ", 0), 0u) << lines[1];
}

// The steps' messages wait for --verbose; the frames of --trace do not.
TEST_F(JobRun, TraceShowsTheFramesWithoutVerbose) {
    const auto writer = start_job_writer();
    const KvatRun run = kvat_test::run_kvat(
        {"--trace", "-p", writer->slave_path(), "job", "run", folder_.file("line.toml")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const char *frame :
         {"-> get-writer-info(", "-> target-init(", "-> write-memory(", "<- ack(", " crc ok"}) {
        EXPECT_NE(run.err.find(frame), std::string::npos) << frame << "\n" << run.err;
    }
    EXPECT_EQ(run.err.find("working at 921600 baud"), std::string::npos) << run.err;
}

// A board that cannot start names what the user gave, and its line reads as one sentence.
TEST_F(JobRun, ABoardThatCannotStartNamesWhatTheUserGave) {
    folder_.write("rate.toml", "[job]\nname = \"B\"\nbaud = 250000\n"
                               "[[step]]\ndo = \"connect\"\ntimeout = 1\n");
    const auto writer = start_job_writer();
    struct Case {
        std::string port;
        std::string recipe;
        int exit_code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {writer->slave_path(), folder_.file("rate.toml"), kvat::kExitUsage,
         ": FAIL: " + folder_.file("rate.toml") +
             ": job.baud: Baud rate 250000 is not supported by this serial port, 0."},
        {folder_.file("ttyUSB9"), folder_.file("line.toml"), kvat::kExitPort,
         "that the device is plugged in, 0."},
    };
    for (const Case &c : cases) {
        const KvatRun run = kvat_test::run_kvat({"-p", c.port, "job", "run", c.recipe});
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("--baud"), std::string::npos) << run.out;
    }
}

// The cycle in the background, its output in files that the test reads as it goes.
class JobCycle : public JobRun {
protected:
    ~JobCycle() override {
        stop();
        serial::set_port_lister({});
    }

    void start(const std::vector<std::string> &ports) {
        std::vector<std::string> args = {"kvat", "--json"};
        for (const std::string &port : ports) {
            args.insert(args.end(), {"-p", port});
        }
        args.insert(args.end(), {"job", "run", folder_.file("line.toml"), "--cycle"});
        thread_ = std::thread(
            [this, args] { exit_code_ = kvat_test::run_kvat_to_files(args, out_, err_); });
    }
    int stop() {
        if (thread_.joinable()) {
            kvat::interrupt_flag().store(true);
            thread_.join();
        }
        return exit_code_;
    }
    // Bounded, so that a cycle that never gets there fails instead of hanging.
    bool wait_for(const std::function<bool()> &done) const {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }
    std::vector<nlohmann::json> boards() const {
        std::vector<nlohmann::json> found;
        for (const auto &line : kvat_test::json_text_lines(kvat_test::file_text(out_))) {
            if (line.contains("chip_id")) {
                found.push_back(line);
            }
        }
        return found;
    }
    bool boards_reach(size_t count) const {
        return wait_for([&] { return boards().size() >= count; });
    }

    const std::string out_ = folder_.file("out.jsonl");
    const std::string err_ = folder_.file("err.txt");
    std::thread thread_;
    int exit_code_ = -1;
};

// A port with nothing behind it takes the writer search at every rate (about 3 s) before it is
// known to have no writer.
TEST_F(JobCycle, RunsEachBoardOnceAndCountsOnlyBoards) {
    const auto good = start_job_writer();
    const auto refusing = start_job_writer({"refuse=109@3:0x55"}, 0x02);
    int master = -1;
    int slave = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    start({good->slave_path(), refusing->slave_path(), name});
    ASSERT_TRUE(boards_reach(2)) << kvat_test::file_text(err_);
    ASSERT_TRUE(wait_for([&] {
        return kvat_test::file_text(err_).find("no writer") != std::string::npos;
    })) << kvat_test::file_text(err_);
    // Boards left in their sockets are polled, not run again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stop(), kvat::kExitInterrupted);
    close(master);
    close(slave);

    const auto lines = kvat_test::json_text_lines(kvat_test::file_text(out_));
    const auto found = boards();
    ASSERT_EQ(found.size(), 2u) << kvat_test::file_text(out_);
    for (const auto &board : found) {
        if (board["port"] == good->slave_path()) {
            EXPECT_EQ(board["result"], "pass");
        } else {
            EXPECT_EQ(board["result"], "fail");
            EXPECT_EQ(board["chip_id"], "4b56103200005aa51337c002");
            EXPECT_EQ(board["failed_step"]["do"], "write");
        }
    }
    size_t no_writer = 0;
    for (const auto &line : lines) {
        no_writer += line.value("result", "") == "no writer" ? 1 : 0;
    }
    EXPECT_EQ(no_writer, 1u) << kvat_test::file_text(out_);
    EXPECT_EQ(lines.back()["summary"]["passed"], 1);
    EXPECT_EQ(lines.back()["summary"]["failed"], 1);
    EXPECT_EQ(lines.back()["summary"]["yield"], 0.5);
    EXPECT_NE(kvat_test::file_text(err_).find("boards passed 1, failed 1, yield 50.0 %"),
              std::string::npos);
}

// A writer that answered the search and then went silent at the work rate is shown as what it
// did, not as a port with no writer.
TEST_F(JobCycle, AWriterThatStopsAnsweringIsNoMissingWriter) {
    const auto writer = start_job_writer({"switch-baud"}, 0, "SN-MUTE");
    // Each unanswered confirmation costs 0.2 s, not 1 s.
    setenv("KVAT_REPLY_TIMEOUT_MS", "200", 1);
    start({writer->slave_path()});
    const bool told = wait_for([&] {
        return kvat_test::file_text(err_).find("answered, then stopped answering") !=
               std::string::npos;
    });
    EXPECT_EQ(stop(), kvat::kExitInterrupted);
    unsetenv("KVAT_REPLY_TIMEOUT_MS");
    ASSERT_TRUE(told) << kvat_test::file_text(err_);
    EXPECT_NE(kvat_test::file_text(err_).find(
                  writer->slave_path() + ": writer SN-MUTE answered, then stopped answering: "),
              std::string::npos)
        << kvat_test::file_text(err_);
    const auto lines = kvat_test::json_text_lines(kvat_test::file_text(out_));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["result"], "stopped answering") << lines.front();
    EXPECT_EQ(lines.front()["writer"], "SN-MUTE");
    EXPECT_EQ(lines.front()["error"]["name"], "timeout");
    for (const auto &line : lines) {
        EXPECT_NE(line.value("result", ""), "no writer") << line;
    }
}

// The cycle finds a board by connecting its target: the recipe's first step, a connect, does not
// connect it a second time.
TEST_F(JobCycle, ConnectsEachBoardOnce) {
    const auto writer = start_job_writer();
    start({writer->slave_path()});
    ASSERT_TRUE(boards_reach(1)) << kvat_test::file_text(err_);
    EXPECT_EQ(stop(), kvat::kExitInterrupted);
    EXPECT_EQ(boards()[0]["result"], "pass");
    size_t connects = 0;
    for (const sim::LoggedRequest &request : writer->requests()) {
        connects += request.code == AT_CMD_TARGET_INIT ? 1 : 0;
    }
    EXPECT_EQ(connects, 1u);
}

// Unplugged and another writer plugged onto the name: the cycle finds it and goes on.
TEST_F(JobCycle, ResumesWhenTheWriterComesBack) {
    auto first = start_job_writer();
    const auto second = start_job_writer({}, 0x07);
    const std::string link = folder_.file("ttyUSB0");
    std::filesystem::create_symlink(first->slave_path(), link);
    start({link});
    ASSERT_TRUE(boards_reach(1)) << kvat_test::file_text(err_);
    first->stop();
    std::filesystem::remove(link);
    std::filesystem::create_symlink(second->slave_path(), link);
    ASSERT_TRUE(boards_reach(2)) << kvat_test::file_text(err_);
    EXPECT_EQ(stop(), kvat::kExitInterrupted);
    const auto found = boards();
    EXPECT_EQ(found[1]["chip_id"], "4b56103200005aa51337c007");
    EXPECT_EQ(found[1]["result"], "pass");
}

// With sn:, a writer with another serial number is left alone; the chosen writer plugged in on
// its name later is run.
TEST_F(JobCycle, RunsTheChosenWriterPluggedInWhereAnotherWasLeftAlone) {
    const auto other = start_job_writer({}, 0, "SN-OTHER");
    const auto chosen = start_job_writer({}, 0x07, "SN-CHOSEN");
    const std::string link = folder_.file("ttyUSB0");
    std::filesystem::create_symlink(other->slave_path(), link);
    serial::set_port_lister([link] {
        return std::vector<serial::SerialPortInfo>{{link, "adapter", "0403", "6001", ""}};
    });
    start({"sn:SN-CHOSEN"});
    // Connected, switched to the work rate and back: the other writer was looked at and let go.
    const auto rate_switches = [&] {
        size_t count = 0;
        for (const sim::LoggedRequest &request : other->requests()) {
            count += request.code == AT_CMD_SET_BAUDRATE ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(wait_for([&] { return rate_switches() >= 2; })) << kvat_test::file_text(err_);
    const std::string next = link + ".new";
    std::filesystem::create_symlink(chosen->slave_path(), next);
    std::filesystem::rename(next, link);
    ASSERT_TRUE(boards_reach(1)) << "the chosen writer was never run: "
                                 << kvat_test::file_text(err_);
    EXPECT_EQ(stop(), kvat::kExitInterrupted);
    EXPECT_EQ(boards()[0]["writer"], "SN-CHOSEN");
    EXPECT_EQ(boards()[0]["result"], "pass");
    EXPECT_EQ(boards()[0]["chip_id"], "4b56103200005aa51337c007");
}

// Boards swapped on one writer: each new one is run when it is inserted, the one that passed and
// is put back is recognised by its chip id and left alone.
TEST_F(JobCycle, RunsEachInsertedBoardAndRecognisesOneThatComesBack) {
    sim::Options options;
    options.boards = sim::BoardPlan::parse("none");
    sim::WriterSim writer(std::move(options));
    writer.start();
    start({writer.slave_path()});
    const sim::Bytes first = writer.insert_board().chip_id;
    ASSERT_TRUE(boards_reach(1)) << kvat_test::file_text(err_);
    // Out for a few of the cycle's polls, as an operator's swap takes.
    writer.remove_board();
    std::this_thread::sleep_for(300ms);
    writer.insert_board(first);
    ASSERT_TRUE(wait_for([&] {
        return kvat_test::file_text(err_).find("passed already") != std::string::npos;
    })) << kvat_test::file_text(err_);
    writer.remove_board();
    std::this_thread::sleep_for(300ms);
    writer.insert_board();
    ASSERT_TRUE(boards_reach(2)) << kvat_test::file_text(err_);
    EXPECT_EQ(stop(), kvat::kExitInterrupted);
    const auto found = boards();
    ASSERT_EQ(found.size(), 2u) << kvat_test::file_text(out_);
    EXPECT_NE(found[0]["chip_id"], found[1]["chip_id"]);
    EXPECT_EQ(found[1]["result"], "pass");
}

} // namespace
