// kvat job run --cycle --serve, in-process against a simulated writer whose boards the test puts
// in and takes out: the tile follows the board, pause lets the board on the writer finish and
// holds the next, stop ends the cycle cleanly, and the token and the options are checked first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app.hpp"
#include "interrupt.hpp"
#include "kvat_run.hpp"
#include "sha256.hpp"
#include "temp_folder.hpp"
#include "text.hpp"
#include "writer_sim.hpp"

namespace {

using kvat_test::TempFolder;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// At 4096 bytes of one value the image fits well inside the recipe's flash of 0x20000 (131072)
// bytes.
const std::string k_image(4096, '\x5A');
const std::string k_token = "a-token-long-enough-0123";

// The command runs on a thread of this process, not as a child process. That lets the interrupt
// flag, the environment and exit_code_ pass between test and run, but it also means that whatever
// one test leaves set would reach the next.
class ServedCycle : public ::testing::Test {
protected:
    ServedCycle() {
        folder_.write("app.bin", k_image);
        // The hash is computed from the same bytes that were written, so the recipe stays valid if
        // k_image changes.
        const std::string hash = kvat::recipe::sha256_hex(
            {reinterpret_cast<const uint8_t *>(k_image.data()), k_image.size()});
        folder_.write("line.toml", "[job]\nname = \"served\"\nbaud = 921600\n"
                                   "[target]\nflash = { address = 0x08000000, size = 0x20000 }\n"
                                   "[files.app]\npath = \"app.bin\"\naddress = 0x08000000\n"
                                   "sha256 = \"" +
                                       hash +
                                       "\"\n[[step]]\ndo = \"connect\"\ntimeout = 1\n"
                                       "[[step]]\ndo = \"write\"\nimage = \"app\"\n");
        sim::Options options;
        // In manual mode boards come and go through insert_board() and remove_board(), so each
        // test decides when the cycle sees one.
        options.boards.mode = sim::BoardPlan::Mode::Manual;
        // Slow enough that a board is still on its write step when the test pauses.
        options.add_fault("pace=230400");
        writer_ = std::make_unique<sim::WriterSim>(std::move(options));
        writer_->start();
    }
    ~ServedCycle() override {
        // A failed ASSERT leaves the test with the run still going. Destroying a joinable
        // std::thread would terminate the whole test program, and the thread uses this object's
        // members, so it is interrupted and joined before they go.
        if (thread_.joinable()) {
            kvat::interrupt_flag().store(true);
            thread_.join();
        }
        // The flag outlives the fixture. Left set, it would interrupt the run of the next test.
        kvat::interrupt_flag().store(false);
        // AFailedBoardShowsItsReason depends on finding no token in the environment.
        unsetenv("KVAT_SERVE_TOKEN");
    }

    // Call it again only after join(), because assigning to a thread that is still joinable
    // terminates the program. It returns once the server has announced its port and client_ points
    // to it.
    void start(std::vector<std::string> extra = {}) {
        // A second run must not find the first run's status line here, or the client would be
        // given the old port.
        std::filesystem::remove(err_);
        // Port 0 lets the system choose a free port, so the real one has to be read back from the
        // error output below.
        std::vector<std::string> args = {"kvat",    "-p",      writer_->slave_path(),
                                         "job",     "run",     folder_.file("line.toml"),
                                         "--cycle", "--serve", "0"};
        // A database of the test's own, which the runs of one test share.
        args.insert(args.end(), {"--db", folder_.file("line.db")});
        args.insert(args.end(), extra.begin(), extra.end());
        // args is captured by value because the vector here is gone once start() returns.
        // exit_code_ is written on this thread and may be read only after join(), which orders the
        // two accesses.
        thread_ = std::thread(
            [this, args] { exit_code_ = kvat_test::run_kvat_to_files(args, out_, err_); });
        int port = 0;
        ASSERT_TRUE(wait_for([&] {
            const std::string err = kvat_test::file_text(err_);
            std::smatch found;
            // The slash after the digits guards against a half-written line: with "status on" and
            // "80" of "8080/" in the file nothing matches yet, and the next poll tries again.
            if (std::regex_search(err, found, std::regex("status on http://127.0.0.1:(\\d+)/"))) {
                port = std::stoi(found[1]);
            }
            return port != 0;
        })) << kvat_test::file_text(err_);
        client_.emplace("127.0.0.1", port);
    }

    // Bounded, so that a cycle that never gets there fails instead of hanging.
    static bool wait_for(const std::function<bool()> &done) {
        // A condition that came true is evaluated once more by the return, so it has to stay true
        // and bear being repeated. The same last call catches one that came true during the final
        // sleep.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    // Gives null JSON when the server does not answer with 200. Indexing that temporary yields
    // null again, so a comparison such as passed == 2 is merely false and the polling goes on.
    Json status() {
        const auto result = client_->Get("/api/status");
        return result && result->status == 200 ? Json::parse(result->body) : Json();
    }
    std::string tile_state() {
        const Json s = status();
        // s is const, and indexing a const JSON value by a missing key is undefined, so its type
        // is checked first. An empty string stands for "no tile yet" and equals no state a test
        // waits for.
        return s.is_object() && !s["writers"].empty() ? s["writers"][0]["state"].get<std::string>()
                                                      : "";
    }
    // The token is sent even when the run was given none, and -1 means that no HTTP answer came at
    // all.
    int command(const std::string &path) {
        const auto result =
            client_->Post(path.c_str(), {{"Authorization", "Bearer " + k_token}}, "", "text/plain");
        return result ? result->status : -1;
    }
    // Afterwards the thread is no longer joinable: the destructor leaves it alone and start() may
    // be called again.
    int join() {
        thread_.join();
        return exit_code_;
    }

    // Declared before out_ and err_, whose initialisers call folder_.file(); members are
    // initialised in the order of their declaration.
    TempFolder folder_;
    std::unique_ptr<sim::WriterSim> writer_;
    const std::string out_ = folder_.file("out.txt");
    const std::string err_ = folder_.file("err.txt");
    std::thread thread_;
    int exit_code_ = -1;
    std::optional<httplib::Client> client_;
};

TEST_F(ServedCycle, PauseFinishesTheBoardHoldsTheNextAndStopEndsTheCycle) {
    // Set before start(), so that the environment is not changed while the run's thread may be
    // reading it.
    setenv("KVAT_SERVE_TOKEN", k_token.c_str(), 1);
    start();
    ASSERT_TRUE(wait_for([&] { return tile_state() == "waiting"; })) << status();
    EXPECT_EQ(status()["recipe"], "served");

    writer_->insert_board();
    // The step is missing from a tile that is not running, hence value() with a default. The tile
    // itself exists, since the wait above saw it.
    ASSERT_TRUE(wait_for([&] {
        const Json s = status();
        return s.is_object() && s["writers"][0].value("step", "") == "write";
    })) << status();
    ASSERT_EQ(command("/api/pause"), 200);
    // The board that was on its write step when the pause came is finished, not cut short.
    ASSERT_TRUE(wait_for([&] { return tile_state() == "passed"; })) << status();
    Json s = status();
    EXPECT_EQ(s["paused"], true);
    EXPECT_EQ(s["counters"]["passed"], 1);
    EXPECT_EQ(s["writers"][0]["chip_id"], "4b56103200005aa500000001");

    writer_->remove_board();
    ASSERT_TRUE(wait_for([&] { return tile_state() == "waiting"; })) << status();
    writer_->insert_board();
    // That nothing happens cannot be polled for, so the test gives the cycle a fixed time in which
    // it could wrongly take the board.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(tile_state(), "waiting") << "no board starts while paused";
    EXPECT_EQ(status()["counters"]["passed"], 1);

    ASSERT_EQ(command("/api/resume"), 200);
    // The board put in during the pause is taken without being inserted again. Its chip ID ends in
    // 2 where the first ended in 1, so the second pass is not the first board counted twice.
    ASSERT_TRUE(wait_for([&] { return status()["counters"]["passed"] == 2; })) << status();
    EXPECT_EQ(status()["writers"][0]["chip_id"], "4b56103200005aa500000002");

    ASSERT_EQ(command("/api/stop"), 200);
    EXPECT_EQ(join(), kvat::kExitOk) << kvat_test::file_text(err_);
    EXPECT_NE(kvat_test::file_text(err_).find("boards passed 2, failed 0"), std::string::npos)
        << kvat_test::file_text(err_);
}

// A station started again mid-shift shows the shift's and the day's boards from its database.
TEST_F(ServedCycle, TheShiftAndTheDayCountTheBoardsRecordedBefore) {
    setenv("KVAT_SERVE_TOKEN", k_token.c_str(), 1);
    start();
    ASSERT_TRUE(wait_for([&] { return tile_state() == "waiting"; })) << status();
    writer_->insert_board();
    ASSERT_TRUE(wait_for([&] { return tile_state() == "passed"; })) << status();
    ASSERT_EQ(command("/api/stop"), 200);
    ASSERT_EQ(join(), kvat::kExitOk) << kvat_test::file_text(err_);

    // A board left in the writer could be programmed by the second run, and its own count would no
    // longer be 0.
    writer_->remove_board();
    // One shift a day: only midnight can fall between the two runs.
    start({"--shifts", "00:00"});
    ASSERT_TRUE(wait_for([&] { return tile_state() == "waiting"; })) << status();
    const Json s = status();
    // The first run's one pass comes back through the shared database into day and shift, while
    // the counters belong to the new run.
    EXPECT_EQ(s["counters"]["passed"], 0);
    EXPECT_EQ(s["day"]["passed"], 1);
    EXPECT_EQ(s["shift"]["passed"], 1);
}

TEST_F(ServedCycle, AFailedBoardShowsItsReason) {
    start();
    ASSERT_TRUE(wait_for([&] { return tile_state() == "waiting"; })) << status();
    writer_->insert_board();
    writer_->set_board_defect(sim::Defect::Verify);
    ASSERT_TRUE(wait_for([&] { return tile_state() == "failed"; })) << status();
    const Json s = status();
    EXPECT_EQ(s["counters"]["failed"], 1);
    EXPECT_NE(s["writers"][0]["reason"].get<std::string>().find("verif"), std::string::npos) << s;
    ASSERT_EQ(s["failures"].size(), 1u);
    EXPECT_EQ(s["failures"][0]["failed_step"], "write");
    // The command does carry a token, yet it is refused because the run has none to compare it
    // with. The run therefore goes on until the destructor interrupts it.
    EXPECT_EQ(command("/api/stop"), 403) << "read-only without a token";
}

// The tile says what the console says: the writer answered, then stopped answering.
TEST_F(ServedCycle, AWriterThatStopsAnsweringSaysSoOnItsTile) {
    sim::Options options;
    options.add_fault("switch-baud");
    // The serial number is a fixed-size field that may fill its array without a terminator, so its
    // length is bounded. It is read before options is moved from.
    const std::string serial(options.writer_info.sn,
                             strnlen(options.writer_info.sn, sizeof options.writer_info.sn));
    // This replaces the constructor's simulator, and must come before start(), which takes the
    // port path from writer_.
    writer_ = std::make_unique<sim::WriterSim>(std::move(options));
    writer_->start();
    // Each unanswered confirmation costs 0.2 s, not 1 s.
    setenv("KVAT_REPLY_TIMEOUT_MS", "200", 1);
    start();
    // The outcome is kept and asserted only after the run is joined and the timeout variable
    // removed. An ASSERT here would leave the test early, and the destructor does not remove that
    // variable.
    const bool offline = wait_for([&] { return tile_state() == "offline"; });
    // Taken while the run still serves; after the join nobody would answer.
    const Json s = status();
    kvat::interrupt_flag().store(true);
    join();
    unsetenv("KVAT_REPLY_TIMEOUT_MS");
    ASSERT_TRUE(offline) << s << kvat_test::file_text(err_);
    EXPECT_EQ(s["writers"][0]["writer"], serial) << s;
    // rfind() with position 0 can match only at the start, so this checks the prefix and leaves
    // the detail after it open.
    EXPECT_EQ(
        s["writers"][0]["reason"].get<std::string>().rfind("answered, then stopped answering: ", 0),
        0u)
        << s;
}

// A failed board whose record is lost says so on its tile, and a stop is then no clean end.
TEST_F(ServedCycle, ABoardWhoseRecordIsLostSaysSoAndTheStopIsNoCleanEnd) {
    setenv("KVAT_SERVE_TOKEN", k_token.c_str(), 1);
    start();
    ASSERT_TRUE(wait_for([&] { return tile_state() == "waiting"; })) << status();
    sqlite3 *db = nullptr;
    // The trigger needs the boards table, which the run has made by the time its tile is waiting.
    // A trigger is stored in the database file, so it also makes the inserts of the run's own
    // connection fail.
    ASSERT_EQ(sqlite3_open(folder_.file("line.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON boards "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    writer_->insert_board();
    writer_->set_board_defect(sim::Defect::Verify);
    ASSERT_TRUE(wait_for([&] { return tile_state() == "failed"; })) << status();
    const std::string reason = status()["writers"][0]["reason"];
    // Both causes must survive: the board's own failure comes first and the lost record is
    // appended to it.
    EXPECT_NE(reason.find("verif"), std::string::npos) << reason;
    EXPECT_NE(reason.find("; board not recorded: "), std::string::npos) << reason;
    ASSERT_EQ(command("/api/stop"), 200);
    EXPECT_EQ(join(), kvat::kExitRecord) << kvat_test::file_text(err_);
}

TEST(ServeOptions, AreCheckedBeforeAnyWriter) {
    TempFolder folder;
    // Each file has one flaw: "token" is long enough but readable by others, "short" is private
    // but has 5 characters. The modes are set explicitly because the umask would otherwise decide
    // them.
    folder.write("token", k_token + "\n");
    chmod(folder.file("token").c_str(), 0644);
    folder.write("short", "short\n");
    chmod(folder.file("short").c_str(), 0600);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--serve", "0"}, "--serve shows a running cycle; add --cycle"},
        {{"--cycle", "--serve", "nope"}, "--serve: 'nope' is no port number"},
        {{"--cycle", "--serve", "0", "--serve-token-file", folder.file("token")},
         "others may read it"},
        {{"--cycle", "--serve", "0", "--serve-token-file", folder.file("short")},
         "at least 16 characters"},
        {{"--cycle", "--serve", "0", "--serve-token-file", folder.file("none")}, "cannot read it"},
        {{"--cycle", "--serve", "0", "--shifts", "6:00"}, "'6:00' is no time of day"},
        {{"--cycle", "--shifts", "06:00"}, "go with --serve"},
        {{"--cycle", "--serve", "0", "--serve-cert", folder.file("token")},
         "--serve-cert and --serve-key go together"},
        {{"--cycle", "--serve", "0", "--serve-cert", folder.file("short"), "--serve-key",
          folder.file("token")},
         "--serve-key " + folder.file("token") + ": others may read it"},
    };
    for (const Case &c : cases) {
        // Neither the port nor the recipe exists. Had the command turned to either before checking
        // its options, the expected message would not appear.
        std::vector<std::string> args = {"-p", "/nonexistent/tty", "job", "run",
                                         folder.file("missing.toml")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = kvat_test::run_kvat(args);
        EXPECT_EQ(run.exit_code, kvat::kExitUsage) << c.says << "\n" << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

} // namespace
