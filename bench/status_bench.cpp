// kvat-status-bench [--rows] [--boards N]: what the status server costs the cycle's boards. A
// cycle on four simulated writers, paced as UARTs at 921600 baud, runs boards that the bench puts
// in and takes out; its boards' times are compared between rounds with the server idle and rounds
// with 50 event streams and 200 requests a second on loopback, alternated so that drift of the
// machine falls on both alike.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include <httplib.h>

#include "console.hpp"
#include "interrupt.hpp"
#include "job_run.hpp"
#include "ping_pong.hpp"
#include "sha256.hpp"
#include "status_server.hpp"
#include "writer_sim.hpp"

namespace {

using namespace std::chrono_literals;

// A round starts one swapping thread per writer, so with the default of 8 boards it runs 4 * 8 =
// 32 boards, and the three rounds of a kind give 96 times.
constexpr int k_writers = 4;
constexpr int k_streams = 50;
// The request rate is split evenly over these threads: 200 a second over 4 threads is 50 a second
// for each.
constexpr int k_request_threads = 4;
constexpr int k_requests_per_second = 200;
constexpr int k_rounds = 3; // of each kind

// The recipe carries the hash of the same bytes that go into app.bin, so the image's content can
// change here without touching the recipe text.
std::string write_recipe(const std::filesystem::path &folder) {
    const std::string image(16384, '\x5A');
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // image is complete before anyone reads it. The recipe below is written the same way.
    std::ofstream(folder / "app.bin", std::ios::binary) << image;
    const std::string hash =
        kvat::recipe::sha256_hex({reinterpret_cast<const uint8_t *>(image.data()), image.size()});
    std::ofstream(folder / "line.toml")
        << "[job]\nname = \"bench\"\nbaud = 921600\n"
           "[target]\nflash = { address = 0x08000000, size = 0x20000 }\n"
           "[files.app]\npath = \"app.bin\"\naddress = 0x08000000\nsha256 = \""
        << hash
        << "\"\n[[step]]\ndo = \"connect\"\ntimeout = 1\n"
           "[[step]]\ndo = \"write\"\nimage = \"app\"\n";
    return (folder / "line.toml").string();
}

// Each call takes a fresh snapshot and searches it by port. A port without a tile reads as
// Offline, so callers that poll for another state just keep waiting.
kvat::status::TileState state_of(const kvat::status::Station &station, const std::string &port) {
    for (const auto &tile : station.snapshot().tiles) {
        if (tile.port == port) {
            return tile.state;
        }
    }
    return kvat::status::TileState::Offline;
}

// The condition is tested before the first sleep, so one that already holds returns true at once.
// The limit is looked at only between calls, so a condition that blocks is not cut short.
bool wait_for(const std::function<bool()> &done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Boards one after another on one writer, as an operator swaps them.
void swap_boards(sim::WriterSim &writer, const kvat::status::Station &station, int boards) {
    using kvat::status::TileState;
    const std::string &port = writer.slave_path();
    for (int i = 0; i < boards; ++i) {
        writer.insert_board();
        // Either outcome ends the wait here; round_of_boards reads the records afterwards and
        // throws on a board that did not pass.
        if (!wait_for([&] {
                const TileState s = state_of(station, port);
                return s == TileState::Passed || s == TileState::Failed;
            })) {
            throw std::runtime_error(port + ": a board never ended");
        }
        writer.remove_board();
        // The tile has to be back at Waiting before the next board goes in. Otherwise the next
        // turn could still read the last board's Passed and take the new board for finished at
        // once.
        if (!wait_for([&] { return state_of(station, port) == TileState::Waiting; })) {
            throw std::runtime_error(port + ": a removed board was never seen gone");
        }
    }
}

// The boards' times of one round, in seconds.
std::vector<double> round_of_boards(std::vector<std::unique_ptr<sim::WriterSim>> &writers,
                                    const kvat::status::Station &station, int boards) {
    const size_t before = station.records(kvat::status::Station::k_recent_records).size();
    // Marks where this round begins: the newest record's id plus one, so after id 32 the round's
    // records are those from 33 on. With no records yet it is 1, as front() needs a record to look
    // at.
    const int64_t first_id = before == 0 ? 1 : station.records(1).front()->id + 1;
    std::vector<std::thread> threads;
    for (auto &writer : writers) {
        // The writer's pointer is captured by value because the loop variable changes with each
        // turn. The other captures are references to things that outlive the joins below.
        threads.emplace_back([&, w = writer.get()] { swap_boards(*w, station, boards); });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::vector<double> seconds;
    for (const auto &record : station.records(kvat::status::Station::k_recent_records)) {
        // The recent records also hold boards of earlier rounds, some run under the other load,
        // and these must not enter this round's times.
        if (record->id >= first_id) {
            // One failed board ends the bench, since its time would not be comparable with that of
            // a complete write.
            if (!record->passed) {
                throw std::runtime_error("a board failed: " + record->reason);
            }
            seconds.push_back(record->seconds);
        }
    }
    return seconds;
}

// 50 event streams and 200 requests a second, until stopped.
class Load {
public:
    explicit Load(int port) : port_(port) {
        for (int i = 0; i < k_streams; ++i) {
            threads_.emplace_back([this] { stream(); });
        }
        for (int i = 0; i < k_request_threads; ++i) {
            threads_.emplace_back([this, i] { requests(i); });
        }
    }
    ~Load() {
        // A stream sees the flag at its next piece of data or after its one-second read timeout, a
        // request thread after its current request and sleep. Joining here means that no load
        // thread runs into the next idle round.
        stop_.store(true);
        for (std::thread &thread : threads_) {
            thread.join();
        }
    }
    uint64_t events() const { return events_.load(); }
    uint64_t requests_ok() const { return ok_.load(); }
    uint64_t requests_failed() const { return failed_.load(); }

private:
    void stream() {
        // A Get that ends through a timeout or a closed connection leads to a new client and a new
        // connection, so the stream count recovers by itself.
        while (!stop_.load()) {
            httplib::Client client("127.0.0.1", port_);
            // A silent stream would otherwise hold the thread inside Get for longer, and the
            // destructor would have to wait for it.
            client.set_read_timeout(1, 0);
            client.Get("/api/events", [&](const char *data, size_t length) {
                // An event ends with an empty line, so each pair of newlines in a piece of data
                // counts as one: "data: a\n\ndata: b\n\n" adds 2. Writing the bound as i + 1 <
                // length keeps a length of 0 from wrapping around.
                for (size_t i = 0; i + 1 < length; ++i) {
                    events_ += data[i] == '\n' && data[i + 1] == '\n';
                }
                // Returning false makes the client cancel the request, which ends Get.
                return !stop_.load();
            });
        }
    }
    void requests(int index) {
        static const char *const paths[] = {"/api/status", "/metrics", "/api/records", "/"};
        httplib::Client client("127.0.0.1", port_);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        // The pause between one thread's requests: 1000000 * 4 / 200 = 20000 µs. Multiplying first
        // keeps the integer division exact here.
        const auto every =
            std::chrono::microseconds(1000000 * k_request_threads / k_requests_per_second);
        auto next = std::chrono::steady_clock::now();
        // Starting at the thread's index shifts the order of paths: thread 0 begins with
        // /api/status and thread 1 with /metrics. The modulus below has to match the number of
        // paths.
        for (int n = index; !stop_.load(); ++n) {
            const auto result = client.Get(paths[n % 4]);
            // An empty result means that no answer came, so it is tested before the status is
            // read. The conditional yields the counter itself, which is then incremented
            // atomically.
            ++(result && result->status == 200 ? ok_ : failed_);
            // The next time is reckoned from the schedule and not from now, so a slow answer
            // shortens the following sleep. A thread that is late sends without sleeping until it
            // has caught up, which keeps the average rate.
            next += every;
            std::this_thread::sleep_until(next);
        }
    }

    const int port_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> events_{0};
    std::atomic<uint64_t> ok_{0};
    std::atomic<uint64_t> failed_{0};
    std::vector<std::thread> threads_;
};

std::string ms_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    return text;
}

} // namespace

int main(int argc, char **argv) {
    bool rows_only = false;
    int boards = 8; // per writer and round
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rows") == 0) {
            rows_only = true;
        } else if (std::strcmp(argv[i], "--boards") == 0 && i + 1 < argc) {
            boards = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: kvat-status-bench [--rows] [--boards N]\n");
            return 2;
        }
    }
    try {
        // Declared before the writers, station and server, so it is destroyed after them and the
        // recipe's files have a folder as long as they run.
        bench::ScratchFolder scratch("kvat-status-bench");
        std::vector<std::unique_ptr<sim::WriterSim>> writers;
        std::vector<std::string> ports;
        for (int i = 0; i < k_writers; ++i) {
            sim::Options options;
            options.boards.mode = sim::BoardPlan::Mode::Manual;
            options.boards.writer_index = static_cast<uint32_t>(i);
            // The same baud as in the recipe and in the printed row; the three have to change
            // together.
            options.add_fault("pace=921600");
            writers.push_back(std::make_unique<sim::WriterSim>(std::move(options)));
            writers.back()->start();
            ports.push_back(writers.back()->slave_path());
        }

        // The server and the cycle both work on this one station, so it is declared before them
        // and outlives them.
        kvat::status::Station station;
        kvat::status::ServerOptions server_options;
        kvat::status::Server server(station, server_options);
        kvat::JobRunOptions options;
        options.recipe = write_recipe(scratch.path());
        options.cycle = true;
        options.ports = [ports] { return ports; };
        options.status = &station;
        FILE *null_out = std::fopen("/dev/null", "w");
        kvat::Console console(null_out, null_out, false, kvat::Verbosity::Quiet);
        // The thread holds references to options and console, so both must stay in place until the
        // join below.
        std::thread cycle([&] { kvat::run_job(options, console); });
        // swap_boards inserts its first board without looking at the tile, so every port has to be
        // waiting before the first round starts.
        if (!wait_for([&] {
                const auto snapshot = station.snapshot();
                size_t waiting = 0;
                for (const auto &tile : snapshot.tiles) {
                    waiting += tile.state == kvat::status::TileState::Waiting;
                }
                return waiting == ports.size();
            })) {
            throw std::runtime_error("the writers never came up");
        }

        std::vector<double> idle;
        std::vector<double> loaded;
        uint64_t events = 0;
        uint64_t ok = 0;
        uint64_t failed = 0;
        double loaded_s = 0;
        for (int round = 0; round < k_rounds; ++round) {
            std::fprintf(stderr, "status bench: round %d of %d ...\n", round + 1, k_rounds);
            const auto quiet = round_of_boards(writers, station, boards);
            idle.insert(idle.end(), quiet.begin(), quiet.end());
            // Taken before the load starts, because the load's counters also include what happens
            // while the streams connect. The rates divide those counters by the same span.
            const int64_t start = bench::now_ns();
            Load load(server.port());
            // Let the streams connect before the boards are timed.
            wait_for([&] { return server.streams() >= k_streams; }, 10s);
            const auto busy = round_of_boards(writers, station, boards);
            loaded.insert(loaded.end(), busy.begin(), busy.end());
            loaded_s += static_cast<double>(bench::now_ns() - start) / 1e9;
            events += load.events();
            ok += load.requests_ok();
            failed += load.requests_failed();
        }
        // The stop has to come before the join, which waits for run_job to return. Only then may
        // null_out be closed, as the console writes to it.
        station.stop();
        cycle.join();
        std::fclose(null_out);

        const bench::Stats quiet = bench::stats(idle);
        const bench::Stats busy = bench::stats(loaded);
        // The change of the mean in percent of the idle mean: 2.00 s idle and 2.03 s loaded give
        // +1.50 %.
        const double cost = 100.0 * (busy.mean - quiet.mean) / quiet.mean;
        char result[256];
        std::snprintf(result, sizeof result,
                      "%+.2f %% (%s mean, %s p99 loaded; %s, %s idle; %zu boards each); "
                      "%.0f requests/s served, %llu failed; %.0f events/s delivered; "
                      "%zu streams dropped",
                      cost, ms_text(busy.mean).c_str(), ms_text(busy.p99).c_str(),
                      ms_text(quiet.mean).c_str(), ms_text(quiet.p99).c_str(), idle.size(),
                      static_cast<double>(ok) / loaded_s, static_cast<unsigned long long>(failed),
                      static_cast<double>(events) / loaded_s, server.dropped_streams());
        bench::print_table({{"status server, " + std::to_string(k_streams) + " event streams and " +
                                 std::to_string(k_requests_per_second) +
                                 " requests/s on loopback: a board's time on " +
                                 std::to_string(k_writers) + " writers at 921600 baud",
                             result, "≤ +2 %"}},
                           !rows_only);
        // A single failed request fails the bench even when the cost is within the limit, and a
        // negative cost passes. Dropped streams are printed but do not change the exit code.
        return cost <= 2.0 && failed == 0 ? 0 : 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "kvat-status-bench: %s\n", error.what());
        return 1;
    }
}
