// Links over pseudo-terminals against simulated writers: several at once, the fast wait, time-outs
// and unplugging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "at_protocol.h"
#include "port_link.hpp"
#include "pty.hpp"
#include "serial_port.hpp"
#include "writer_sim.hpp"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<sim::WriterSim> start_writer(std::initializer_list<const char *> faults = {},
                                             const std::string &sn = "KV200-2406-000117") {
    sim::Options options;
    for (const char *fault : faults) {
        options.add_fault(fault);
    }
    std::memset(options.writer_info.sn, 0, sizeof options.writer_info.sn);
    sn.copy(reinterpret_cast<char *>(options.writer_info.sn), sizeof options.writer_info.sn);
    auto writer = std::make_unique<sim::WriterSim>(std::move(options));
    writer->start();
    return writer;
}

std::string sn_of(const at_writer_info &info) {
    const auto *text = reinterpret_cast<const char *>(info.sn);
    return std::string(text, strnlen(text, sizeof info.sn));
}

template <class Pred> bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + kvat_test::k_pty_wait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each thread drives its own link; every reply must come from that link's own writer.
TEST(PortLink, SeveralLinksAtOnceEachReachTheirOwnWriter) {
    constexpr int k_links = 4;
    constexpr int k_rounds = 25;
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    for (int i = 0; i < k_links; ++i) {
        writers.push_back(start_writer({}, "KV-LINK-" + std::to_string(i)));
    }
    std::vector<int> passed(k_links, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_links; ++i) {
        threads.emplace_back([&, i] {
            kvat::PortLink link;
            link.open(writers[i]->slave_path(), 9600);
            link.start_engine(true, 0);
            for (int round = 0; round < k_rounds; ++round) {
                at_writer_info info{};
                if (at_get_writer_info(link.context(), &info) &&
                    sn_of(info) == "KV-LINK-" + std::to_string(i)) {
                    ++passed[i];
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(passed, std::vector<int>(k_links, k_rounds));
}

// The engine sleeps in the link's wait instead of polling, and the reply ends the sleep. The
// writer is paced like a UART so that a reply cannot be there before the engine first looks; how
// often the engine finds it already there is up to the scheduler, so only entry is asserted.
TEST(PortLink, FastWaitIsEnteredAndTheReplyEndsIt) {
    static std::atomic<int> waits{0};
    static at_wait_fn link_wait = nullptr;
    const auto writer = start_writer({"pace=38400"});
    kvat::PortLink link;
    link.open(writer->slave_path(), 9600);
    link.start_engine(false, AT_OPT_RESYNC);
    EXPECT_EQ(link.context()->wait_fn, nullptr);
    EXPECT_EQ(link.context()->options, AT_OPT_RESYNC);
    link.start_engine(true, 0);
    ASSERT_NE(link.context()->wait_fn, nullptr);
    link_wait = link.context()->wait_fn;
    link.context()->wait_fn = [](at_context *ctx, int32_t event, uint32_t max_ms) {
        ++waits;
        return link_wait(ctx, event, max_ms);
    };
    // Replies to 25 requests: a lost wake-up would show as a time-out (13) in one of them.
    for (int round = 0; round < 25; ++round) {
        at_writer_info info{};
        ASSERT_TRUE(at_get_writer_info(link.context(), &info)) << at_last_error(link.context());
    }
    EXPECT_GT(waits.load(), 0);
}

// The demo command runs the benchmark, which at_inits the context again with the link's own
// callbacks: the write must still find its link.
TEST(PortLink, ContextReinitialisedWithTheLinksCallbacksStillWorks) {
    const auto writer = start_writer();
    kvat::PortLink link;
    link.open(writer->slave_path(), 9600);
    link.start_engine(true, 0);
    at_context *ctx = link.context();
    ASSERT_TRUE(at_init(ctx, 0, ctx->write_fn, ctx->event_fn));
    at_writer_info info{};
    EXPECT_TRUE(at_get_writer_info(ctx, &info));
}

TEST(PortLink, SilenceTimesOutWith13WithAndWithoutTheFastWait) {
    for (const bool fast_wait : {true, false}) {
        SCOPED_TRACE(fast_wait);
        const auto writer = start_writer({"silent=1"});
        kvat::PortLink link;
        link.open(writer->slave_path(), 9600);
        link.start_engine(fast_wait, 0);
        EXPECT_FALSE(at_transact(link.context(), AT_CMD_GET_WRITER_INFO, 30));
        EXPECT_EQ(at_last_error(link.context()), static_cast<uint32_t>(AT_ERR_TIMEOUT));
        EXPECT_FALSE(link.failed());
        // The link is still good for the next request.
        at_writer_config config{};
        EXPECT_TRUE(at_get_writer_config(link.context(), &config));
    }
}

TEST(PortLink, UnplugMidTransactionFailsTheLinkAsUnplugged) {
    const auto writer = start_writer({"hangup=1"});
    kvat::PortLink link;
    link.open(writer->slave_path(), 9600);
    link.start_engine(true, 0);
    EXPECT_FALSE(link.failed());
    EXPECT_EQ(link.failure(), serial::ErrorKind::Other);
    // The wait ends with the port, not at the time-out: within moments (a generous bound for
    // loaded sanitizer runs), not after 5 s.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(at_transact(link.context(), AT_CMD_GET_WRITER_INFO, AT_DEFAULT_TIMEOUT_MS));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(at_last_error(link.context()), static_cast<uint32_t>(AT_ERR_LINK_LOST));
    ASSERT_TRUE(link.failed());
    EXPECT_EQ(link.failure(), serial::ErrorKind::Unplugged);
    EXPECT_FALSE(link.is_open());
    // Nothing is written on a failed link.
    EXPECT_FALSE(at_transact(link.context(), AT_CMD_GET_WRITER_INFO, 200));
    EXPECT_EQ(at_last_error(link.context()), static_cast<uint32_t>(AT_ERR_WRITE_FAILED));
}

// What --trace shows: every frame written, every batch received, every engine event.
TEST(PortLink, ObserverSeesBothDirectionsAndTheEvents) {
    const auto writer = start_writer();
    kvat::PortLink link;
    std::mutex mutex;
    std::vector<uint8_t> sent;
    size_t received = 0;
    std::vector<int32_t> events;
    link.set_observer(
        [&](bool outgoing, const uint8_t *bytes, size_t count) {
            const std::lock_guard guard(mutex);
            if (outgoing) {
                sent.insert(sent.end(), bytes, bytes + count);
            } else {
                received += count;
            }
        },
        [&](at_context *, int32_t event) {
            const std::lock_guard guard(mutex);
            events.push_back(event);
        });
    link.open(writer->slave_path(), 9600);
    link.start_engine(true, 0);
    at_writer_info info{};
    ASSERT_TRUE(at_get_writer_info(link.context(), &info));
    link.close();
    const at_frame &request = link.context()->tx_frame;
    const auto *wire = reinterpret_cast<const uint8_t *>(&request);
    const std::lock_guard guard(mutex);
    EXPECT_EQ(sent, std::vector<uint8_t>(wire, wire + request.length));
    EXPECT_EQ(received, static_cast<size_t>(link.context()->rx_frame.length));
    EXPECT_EQ(events, std::vector<int32_t>{AT_EVENT_FRAME});
}

// A writer that talks as the port opens: that is no reply, and the first request still passes.
TEST(PortLink, ChatterBeforeTheEngineStartsIsDiscarded) {
    const auto writer = start_writer({"noise=64"});
    kvat::PortLink link;
    link.open(writer->slave_path(), 9600);
    // The writer notices the open on a thread of its own; on a loaded machine its chatter could
    // otherwise come after the start, which is a different case (one the engine's resync covers).
    ASSERT_TRUE(eventually([&] { return writer->bytes_sent() >= 64; }));
    std::this_thread::sleep_for(20ms); // the pty's hand-over to the reading side
    link.start_engine(true, 0);
    at_writer_info info{};
    EXPECT_TRUE(at_get_writer_info(link.context(), &info));
}

TEST(PortLink, RateChangesInPlaceAndReopensCleanly) {
    const auto writer = start_writer();
    kvat::PortLink link;
    link.open(writer->slave_path(), 9600);
    link.start_engine(true, 0);
    link.set_baud_rate(115200);
    EXPECT_THROW(link.set_baud_rate(12345), std::invalid_argument);
    at_writer_info info{};
    EXPECT_TRUE(at_get_writer_info(link.context(), &info));
    link.open(writer->slave_path(), 9600);
    link.start_engine(false, 0);
    EXPECT_TRUE(at_get_writer_info(link.context(), &info));
}

TEST(PortLink, OpenFailuresCarryTheirKind) {
    kvat::PortLink link;
    const std::string missing = "/nonexistent-dir/ttyUSB7";
    try {
        link.open(missing, 9600);
        FAIL() << "open succeeded";
    } catch (const serial::PortError &e) {
        EXPECT_EQ(e.kind(), serial::ErrorKind::Missing);
    }
    EXPECT_FALSE(link.is_open());
    EXPECT_EQ(link.port_name(), missing);

    const auto writer = start_writer();
    kvat::PortLink holder;
    holder.open(writer->slave_path(), 9600);
    try {
        link.open(writer->slave_path(), 9600);
        FAIL() << "second open succeeded";
    } catch (const serial::PortError &e) {
        EXPECT_EQ(e.kind(), serial::ErrorKind::Busy);
    }
    EXPECT_THROW(link.open(writer->slave_path(), 12345), std::invalid_argument);
}

} // namespace
