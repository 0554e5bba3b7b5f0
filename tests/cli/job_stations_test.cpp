// Stations of a line sharing one PostgreSQL database: kvat job run --cycle processes of eight
// simulated writers each, drawing from one pool, one of them killed mid-board and the server
// restarted under them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "kvat_run.hpp"
#include "pg_test_server.hpp"
#include "store.hpp"
#include "subprocess.hpp"
#include "temp_folder.hpp"
#include "writer_sim.hpp"

namespace {

using kvat::store::BoardRecord;
using kvat::store::BoardResult;
using kvat_test::TempFolder;
using namespace std::chrono_literals;

const std::string k_line_pool = "S@0x0800F800";

// A station: kvat job run --cycle --json on its writers, its output in files.
class Station {
public:
    Station(const TempFolder &folder, const std::string &name,
            const std::vector<std::string> &ports, const std::string &recipe, const std::string &db)
        : out_(folder.file(name + ".out")), err_(folder.file(name + ".err")) {
        std::vector<std::string> args = {KVAT_EXE, "--json"};
        for (const std::string &port : ports) {
            args.insert(args.end(), {"-p", port});
        }
        args.insert(args.end(), {"job", "run", recipe, "--cycle", "--db", db});
        pid_ = kvat_test::start_program(args, out_, err_);
    }
    ~Station() {
        if (pid_ > 0) {
            stop(SIGKILL);
        }
    }
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // The status waitpid gave; a station that does not stop within the bound is killed.
    int stop(int signal) {
        kill(pid_, signal);
        int status = 0;
        for (auto end = std::chrono::steady_clock::now() + 20s;
             waitpid(pid_, &status, WNOHANG) == 0;) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "the station did not stop";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        return status;
    }

    // The boards it showed, a JSON document each.
    std::vector<nlohmann::json> boards() const {
        std::vector<nlohmann::json> found;
        // A station killed mid-line leaves a cut one.
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);) {
            const auto doc = nlohmann::json::parse(line, nullptr, false);
            if (!doc.is_discarded() && doc.contains("chip_id")) {
                found.push_back(doc);
            }
        }
        return found;
    }
    std::string errors() const {
        std::ifstream in(err_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
};

// Numbers used so far, or -1 while the server is away.
int64_t used(const std::string &db) {
    try {
        kvat::store::OpenOptions options;
        options.reconnect_limit = 0ms;
        return kvat::store::open_store(db, options)->pool_status(k_line_pool).used;
    } catch (const kvat::store::StoreError &) {
        return -1;
    }
}

bool wait_for_used(const std::string &db, int64_t count) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (used(db) < count) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::unique_ptr<sim::WriterSim>> start_writers(uint32_t count) {
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    for (uint32_t i = 0; i < count; ++i) {
        sim::Options options;
        options.boards = sim::BoardPlan::parse("random=300:30");
        options.boards.parse_bad("verify=0.15");
        options.boards.writer_index = i;
        options.boards.seed = i + 1;
        writers.push_back(std::make_unique<sim::WriterSim>(std::move(options)));
        writers.back()->start();
    }
    return writers;
}

std::vector<std::string> ports(const std::vector<std::unique_ptr<sim::WriterSim>> &writers,
                               size_t first, size_t count) {
    std::vector<std::string> paths;
    for (size_t i = first; i < first + count; ++i) {
        paths.push_back(writers[i]->slave_path());
    }
    return paths;
}

// A station's password in --db is warned of and never printed, and a server that is not there at
// the start ends the job before any port is opened.
TEST(JobRunStations, APasswordInTheUriIsMaskedAndAnAbsentServerEndsTheJob) {
    TempFolder folder;
    folder.write("d.toml", "[job]\nname = \"D\"\nbaud = 921600\n"
                           "[target]\nflash = { address = 0x08000000, size = 0x10000 }\n"
                           "[[step]]\ndo = \"connect\"\ntimeout = 1\n");
    const auto run = kvat_test::run_kvat(
        {"-p", folder.file("no-port"), "job", "run", folder.file("d.toml"), "--db",
         "postgresql://station1:s3cret@/kvat?host=/nonexistent&connect_timeout=1"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("warning: the password in postgresql://station1:***@/kvat"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("cannot connect to the database postgresql://station1:***@"),
              std::string::npos)
        << run.err;
    EXPECT_EQ((run.err + run.out).find("s3cret"), std::string::npos) << run.err;
}

// Two stations of eight writers; the first is killed mid-run and started again after the server
// restarted. Every pass a station showed is stored with its number, no number is on two boards
// that passed, and every number taken is used, given back or voided: none lost, none left held.
// A server of the test's own, since it is restarted; its start is most of the test's second.
TEST(JobRunStations, TwoStationsShareOnePoolThroughAKillAndAServerRestart) {
    if (!kvat_test::pg_unavailable(KVAT_TEST_PG_FILE).empty()) {
        GTEST_SKIP() << kvat_test::pg_unavailable(KVAT_TEST_PG_FILE);
    }
    TempFolder folder;
    kvat_test::PrivatePgServer server(folder.file("server"));
    const std::string db = kvat_test::pg_fresh_location(server.folder());
    folder.write("serial.toml",
                 "[job]\nname = \"S\"\nbaud = 921600\n"
                 "[target]\nflash = { address = 0x08000000, size = 0x10000 }\n"
                 "[[step]]\ndo = \"connect\"\ntimeout = 1\n"
                 "[[step]]\ndo = \"erase\"\nranges = [{ address = 0x0800F800, length = 4 }]\n"
                 "[[step]]\ndo = \"serial\"\naddress = 0x0800F800\nwidth = 4\nformat = \"le\"\n"
                 "start = 100\non_failure = \"return\"\n");
    const std::string recipe = folder.file("serial.toml");
    const auto writers = start_writers(16);

    auto first = std::make_unique<Station>(folder, "a", ports(writers, 0, 8), recipe, db);
    Station second(folder, "b", ports(writers, 8, 8), recipe, db);
    ASSERT_TRUE(wait_for_used(db, 16)) << second.errors();
    const std::vector<nlohmann::json> killed_boards = first->boards();
    first->stop(SIGKILL);

    server.restart();
    ASSERT_TRUE(wait_for_used(db, used(db) + 12)) << second.errors();
    Station again(folder, "a2", ports(writers, 0, 8), recipe, db);
    ASSERT_TRUE(wait_for_used(db, used(db) + 12)) << again.errors();
    const int again_status = again.stop(SIGTERM);
    const int second_status = second.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(again_status) && WEXITSTATUS(again_status) == 130) << again.errors();
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 130) << second.errors();
    EXPECT_NE(second.errors().find("connecting again"), std::string::npos)
        << "the restart went unnoticed:\n"
        << second.errors();
    // The killed station's numbers were another's to recover; the live one's were not touched.
    EXPECT_EQ(second.errors().find("board not recorded"), std::string::npos) << second.errors();

    const auto store = kvat::store::open_store(db);
    std::map<std::string, std::string> chip_of_serial;
    std::map<std::string, BoardResult> result_of_chip_serial;
    store->for_each_board({}, [&](const BoardRecord &record) {
        result_of_chip_serial[record.chip_id + "/" + record.serial] = record.result;
        if (record.result == BoardResult::pass) {
            const auto [at, fresh] = chip_of_serial.emplace(record.serial, record.chip_id);
            EXPECT_TRUE(fresh) << "number " << record.serial << " passed on " << at->second
                               << " and " << record.chip_id;
        }
    });
    size_t shown_passes = 0;
    for (const auto &boards : {killed_boards, second.boards(), again.boards()}) {
        for (const nlohmann::json &doc : boards) {
            if (doc["result"] != "pass") {
                continue;
            }
            ++shown_passes;
            const std::string key = doc["chip_id"].get<std::string>() + "/" +
                                    doc["serials"][0]["value"].get<std::string>();
            const auto stored = result_of_chip_serial.find(key);
            EXPECT_TRUE(stored != result_of_chip_serial.end() &&
                        stored->second == BoardResult::pass)
                << "shown as a pass but not stored as one: " << key;
        }
    }
    EXPECT_GE(shown_passes, 30u);
    const auto pool = store->pool_status(k_line_pool);
    EXPECT_EQ(pool.reserved, 0);
    EXPECT_EQ(pool.used, static_cast<int64_t>(chip_of_serial.size()));
    // No gap: every position the counter gave out is in one of the states.
    int64_t given = 0;
    for (int64_t n = 100; !store->numbers(std::to_string(n), "").empty(); ++n) {
        ++given;
    }
    EXPECT_EQ(given, pool.used + pool.free + pool.voided);
}

} // namespace
