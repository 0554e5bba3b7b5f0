/*
 * Draws serial numbers from one store with many threads and processes at once, kills or
 * disconnects them, and checks that no number is repeated or lost. The writing threads follow one
 * path: take a number from the pool "sn", then record a board with it, whose result settles the
 * number. Each opens a store of its own and leaves any error in its own slot, read after the join.
 * Tests that draw in parallel then walk the counter and match each number with the boards, which
 * needs the writers to be finished. The last two tests need PostgreSQL and skip themselves without
 * it.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "pg_db.hpp"
#include "store_fixture.hpp"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the workers
// get the environment of the test.
extern char **environ;

namespace {

using namespace kvat::store;
using kvat_test::board;

// The policy decides what becomes of a failed board's number: given back for another board, or
// void. The start of 1000 is also where expect_accounted begins its walk, so the two have to
// change together.
PoolDefinition counter_pool(FailedNumber policy) {
    PoolDefinition definition;
    definition.name = "sn";
    definition.on_failure = policy;
    definition.start = 1000;
    return definition;
}

// Every number the counter gave is in exactly one state, none is reserved, each used one is on
// exactly one passing board, and no passing board carries a number that is free or void.
void expect_accounted(Store &store) {
    // The status, the boards and the numbers are read by separate calls. A writer still at work
    // between them would upset the sums, so threads must be joined and processes reaped before
    // this is called.
    const PoolStatus status = store.pool_status("sn");
    EXPECT_EQ(status.reserved, 0);
    std::map<std::string, int> passes;
    int64_t boards = 0;
    store.for_each_board({}, [&](const BoardRecord &r) {
        ++boards;
        if (r.result == BoardResult::pass) {
            ++passes[r.serial];
        }
    });
    EXPECT_GT(boards, 0);
    // The map has one entry for each serial, so a number on two passing boards would not show in
    // its size; the count of exactly 1 asked for below finds that.
    EXPECT_EQ(static_cast<int64_t>(passes.size()), status.used);
    int64_t taken = 0;
    // The walk stops at the first number the store does not know. Had 1000, 1001 and 1003 been
    // given, it would count 2 while the status adds up to 3, and the last check would fail.
    for (int64_t n = 1000;; ++n) {
        const auto found = store.numbers(std::to_string(n), "");
        if (found.empty()) {
            break;
        }
        ++taken;
        const std::string &state = found[0].state;
        const auto pass = passes.find(found[0].value);
        if (state == "used") {
            EXPECT_TRUE(pass != passes.end() && pass->second == 1) << found[0].value;
        } else {
            EXPECT_TRUE(pass == passes.end()) << found[0].value << " is " << state;
            // Two events are the least a settled number can have: the one that took it and the one
            // that gave it back or made it void.
            EXPECT_GE(found[0].events.size(), 2u) << found[0].value << " has no settling event";
        }
    }
    // No gap: the numbers given are 1000, 1001, ... with nothing skipped.
    EXPECT_EQ(taken, status.free + status.used + status.voided);
}

class StoreConcurrency : public kvat_test::BackendTest {};
KVAT_STORE_BACKENDS(StoreConcurrency);

TEST_P(StoreConcurrency, EightThreadsOnOneFileDrawNoNumberTwiceAndLoseNone) {
    for (const FailedNumber policy : {FailedNumber::give_back, FailedNumber::void_it}) {
        SCOPED_TRACE(to_string(policy));
        kvat_test::StoreFixture fixture = fresh();
        fixture.open()->define_pool(counter_pool(policy));
        std::vector<std::thread> writers;
        // One slot for each thread, made before they start, so they write without a lock. The
        // catch is needed because an exception that leaves a thread's function ends the whole
        // program.
        std::vector<std::string> errors(8);
        for (int w = 0; w < 8; ++w) {
            // `w` is captured by value: the loop changes it while the threads are running.
            writers.emplace_back([&, w] {
                try {
                    // Each its own connection, as separate processes have.
                    auto store = fixture.open();
                    const std::string port = "port" + std::to_string(w);
                    for (int b = 0; b < 12; ++b) {
                        const std::string chip = port + "-chip" + std::to_string(b);
                        const Number number = store->take({"sn", "st1", port, chip, true, {}});
                        store->record_board(
                            board(chip, b % 3 == 2 ? BoardResult::fail : BoardResult::pass, "st1",
                                  port),
                            {&number, 1});
                    }
                } catch (const std::exception &error) {
                    errors[static_cast<size_t>(w)] = error.what();
                }
            });
        }
        for (std::thread &writer : writers) {
            writer.join();
        }
        for (const std::string &error : errors) {
            EXPECT_EQ(error, "");
        }
        auto store = fixture.open();
        // Of the boards 0 to 11, numbers 2, 5, 8 and 11 fail, which leaves 8 passes for each of 8
        // threads: 64 used numbers under either policy.
        EXPECT_EQ(store->pool_status("sn").used, 8 * 8);
        expect_accounted(*store);
    }
}

TEST_P(StoreConcurrency, ProcessesOpeningANewFileAtOnceAllGetTheSchema) {
    kvat_test::StoreFixture fixture = fresh();
    std::vector<std::thread> openers;
    std::vector<std::string> errors(8);
    for (size_t i = 0; i < errors.size(); ++i) {
        openers.emplace_back([&, i] {
            try {
                // The test opens no store beforehand, so the threads race to be the first. Asking
                // for the pools shows that each store can be queried and did not merely open.
                fixture.open()->pools();
            } catch (const std::exception &error) {
                errors[i] = error.what();
            }
        });
    }
    for (std::thread &opener : openers) {
        opener.join();
    }
    for (const std::string &error : errors) {
        EXPECT_EQ(error, "");
    }
}

pid_t start_worker(const std::string &db, const std::string &port) {
    std::vector<std::string> args = {KVAT_STORE_WORKER, db, "sn", "st1", port};
    std::vector<char *> argv;
    // The pointers are taken once `args` is complete, since a string added later could move the
    // others. `args` must also outlive the spawn call, which reads through them.
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    // The argument list has to end with a null pointer, which is how posix_spawn finds its end.
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

// Each round is a station stopped with kill -9 and started again: it recovers what the killed
// processes left, and then every number must be accounted for.
TEST_P(StoreConcurrency, ProcessesKilledMidAllocationLeaveEveryNumberAccountedForAfterRecovery) {
    for (const FailedNumber policy : {FailedNumber::give_back, FailedNumber::void_it}) {
        SCOPED_TRACE(to_string(policy));
        kvat_test::StoreFixture fixture = fresh();
        auto store = fixture.open();
        store->define_pool(counter_pool(policy));
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::vector<pid_t> workers;
            for (int w = 0; w < 4; ++w) {
                workers.push_back(start_worker(fixture.path(), "port" + std::to_string(w)));
            }
            // Killed at once when enough boards are through: each one wherever it is.
            const int64_t target = 30 * round;
            // The store is kept from round to round, so the target is a running total: 30, 60,
            // then 90 used numbers. The deadline stops the wait if the workers make no progress.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (store->pool_status("sn").used < target &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            for (const pid_t pid : workers) {
                kill(pid, SIGKILL);
            }
            // Waiting for each process makes sure it is gone before its reservations are read.
            // Ending by a signal also shows that it was still running when killed; a worker that
            // had finished or failed earlier would prove nothing.
            for (const pid_t pid : workers) {
                int status = 0;
                waitpid(pid, &status, 0);
                EXPECT_TRUE(WIFSIGNALED(status)) << "a worker ended by itself: " << status;
            }
            ASSERT_GE(store->pool_status("sn").used, target);

            const auto left = store->reservations({"st1", {}});
            // A worker holds at most one number at a time, so four killed workers leave at most
            // four reservations. None at all is possible too, if each was hit between boards.
            EXPECT_LE(left.size(), workers.size());
            const auto recovered = store->recover({"st1", {}}, std::nullopt);
            EXPECT_EQ(recovered.size(), left.size());
            for (const Recovered &r : recovered) {
                // Recovery is called without a choice of its own and must then follow the policy
                // of the pool.
                EXPECT_EQ(r.done, policy);
                EXPECT_NE(r.reservation.pid, 0);
            }
            expect_accounted(*store);
        }
    }
}

} // namespace

namespace {

// The connection cut in the middle of a take and of a record (the server ends the session
// from a trigger, once): each is tried again on a new connection and done once.
TEST(StorePgServer, ALinkCutMidTransactionIsTriedAgainAndDoneOnce) {
    if (!kvat_test::pg_unavailable().empty()) {
        GTEST_SKIP() << kvat_test::pg_unavailable();
    }
    const kvat_test::StoreFixture fixture(kvat_test::Backend::postgresql);
    OpenOptions options;
    int lost = 0;
    options.notice = [&](const std::string &line) {
        // The comparison gives 0 or 1, so this counts the notices that speak of connecting again.
        lost += line.find("connecting again") != std::string::npos;
    };
    auto store = fixture.open(options);
    store->define_pool(counter_pool(FailedNumber::give_back));
    // A sequence is outside the transactions: the second try passes.
    pg::Connection admin(fixture.path(), "test");
    admin.connect();
    // The triggers are added after the pool is defined, so the setup is not cut. The sequence
    // gives 1 to the first insert of the number, which is cut, and 2 to its second try; the
    // board's insert gets 3, is cut as well, and passes with 4.
    admin.run_script(
        "CREATE SEQUENCE cuts; CREATE FUNCTION cut_once() RETURNS trigger AS $$ BEGIN "
        "IF nextval('cuts') % 2 = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; "
        "RETURN NEW; END $$ LANGUAGE plpgsql;"
        "CREATE TRIGGER cut_take BEFORE INSERT ON numbers FOR EACH ROW EXECUTE FUNCTION cut_once();"
        "CREATE TRIGGER cut_record BEFORE INSERT ON boards FOR EACH ROW "
        "EXECUTE FUNCTION cut_once()");

    const Number number = store->take({"sn", "st1", "p", "chipA", true, {}});
    // The first try was rolled back with its number, so the second gets 1000 again.
    EXPECT_EQ(number.value, "1000");
    const int64_t id =
        store->record_board(board("chipA", BoardResult::pass, "st1", "p"), {&number, 1});
    // One cut in the take and one in the record. More would mean that a retry was itself cut,
    // fewer that a trigger never fired.
    EXPECT_EQ(lost, 2);
    int64_t boards = 0;
    store->for_each_board({}, [&](const BoardRecord &record) {
        ++boards;
        EXPECT_EQ(record.id, id);
    });
    EXPECT_EQ(boards, 1);
    const PoolStatus status = store->pool_status("sn");
    EXPECT_EQ(status.used, 1);
    EXPECT_EQ(status.reserved + status.free + status.voided, 0);
    // The next number follows directly, so the cut tries used up none.
    EXPECT_EQ(store->take({"sn", "st1", "p", "chipB", true, {}}).value, "1001");
}

// The server restarted while eight threads draw and record: each call waits for it and goes on,
// and no number is given twice or lost. A server of the test's own: the restart would cut off
// every other test's connections.
TEST(StorePgServer, ThreadsDrawThroughARestartOfTheServerAndAWaitEndsAtItsLimit) {
    if (!kvat_test::pg_unavailable().empty()) {
        GTEST_SKIP() << kvat_test::pg_unavailable();
    }
    // Declared before the server, so that the server is destroyed before the folder it lives in.
    kvat_test::TempFolder folder;
    kvat_test::PrivatePgServer server(folder.file("server"));
    const std::string location = kvat_test::pg_fresh_location(server.folder());
    OpenOptions options;
    // Atomic because the eight stores share this callback and each may call it from its own
    // thread.
    std::atomic<int> lost{0};
    options.notice = [&](const std::string &line) {
        lost += line.find("connecting again") != std::string::npos;
    };
    open_store(location)->define_pool(counter_pool(FailedNumber::give_back));

    std::atomic<int> boards{0};
    std::vector<std::thread> writers;
    std::vector<std::string> errors(8);
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            try {
                auto store = open_store(location, options);
                const std::string port = "port" + std::to_string(w);
                for (int b = 0; b < 16; ++b) {
                    const std::string chip = port + "-chip" + std::to_string(b);
                    const Number number = store->take({"sn", "st1", port, chip, true, {}});
                    store->record_board(board(chip,
                                              b % 4 == 3 ? BoardResult::fail : BoardResult::pass,
                                              "st1", port),
                                        {&number, 1});
                    ++boards;
                }
            } catch (const std::exception &error) {
                errors[static_cast<size_t>(w)] = error.what();
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Forty of the 128 boards are through when the server is restarted, so the threads are in the
    // middle of their work.
    while (boards.load() < 40 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    server.restart();
    for (std::thread &writer : writers) {
        writer.join();
    }
    for (const std::string &error : errors) {
        EXPECT_EQ(error, "");
    }
    EXPECT_GT(lost.load(), 0) << "the restart went unnoticed";
    auto store = open_store(location);
    // Every fourth of a thread's 16 boards fails, which leaves 12 passes for each thread and 96
    // used numbers.
    EXPECT_EQ(store->pool_status("sn").used, 8 * 12);
    expect_accounted(*store);

    // Down for good: the call fails at its limit, naming the database.
    options.reconnect_limit = std::chrono::milliseconds(300);
    // Opened while the server still runs, so that the failure comes from a call on a working store
    // and not from opening it.
    auto waiting = open_store(location, options);
    server.kill();
    const auto start = std::chrono::steady_clock::now();
    try {
        waiting->pool_status("sn");
        ADD_FAILURE() << "answered";
    } catch (const StoreError &error) {
        EXPECT_THAT(error.what(), testing::HasSubstr("gave up after 0.3 s"));
    }
    // Far more than the limit of 0.3 s, to allow for a slow machine, yet short enough to show that
    // the wait does end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
