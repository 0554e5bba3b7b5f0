// kvat against a writer double on a pseudo-terminal that answers each request from a script:
// replies that the simulator never sends (short records, refusals without a code, a project
// that does not match what was sent).
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "at_bytes.h"
#include "kvat_run.hpp"
#include "pty.hpp"
#include "scripted_writer.hpp"
#include "temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using kvat_test::Bytes;
using kvat_test::KvatRun;
using kvat_test::make_frame;

// Answers every complete request frame with script(code, payload); no answer for nullopt.
class PtyWriter {
public:
    using Script = std::function<std::optional<Bytes>(uint32_t code, const Bytes &payload)>;

    explicit PtyWriter(Script script) : script_(std::move(script)), thread_([this] { serve(); }) {}
    ~PtyWriter() {
        stop_ = true;
        thread_.join();
    }
    const std::string &path() const { return pty_.path(); }
    // Sends bytes unasked, from any thread.
    void send(const Bytes &bytes) const {
        const std::lock_guard lock(send_mutex_);
        pty_.send(bytes);
    }
    std::vector<uint32_t> codes() const {
        const std::lock_guard lock(mutex_);
        return codes_;
    }

private:
    void serve() {
        Bytes held;
        while (!stop_) {
            pollfd fd{pty_.master(), POLLIN, 0};
            if (::poll(&fd, 1, 10) <= 0 || (fd.revents & POLLIN) == 0) {
                if ((fd.revents & POLLHUP) != 0) {
                    ::usleep(2000); // no one has the slave open yet
                }
                continue;
            }
            uint8_t chunk[2048];
            const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
            if (n > 0) {
                held.insert(held.end(), chunk, chunk + n);
            }
            while (held.size() >= 20 && held.size() >= at_get_u32(held.data() + 4)) {
                const uint32_t length = at_get_u32(held.data() + 4);
                const uint32_t code = at_get_u32(held.data() + 8);
                const Bytes payload(held.begin() + 16, held.begin() + length - 4);
                held.erase(held.begin(), held.begin() + length);
                {
                    const std::lock_guard lock(mutex_);
                    codes_.push_back(code);
                }
                if (const std::optional<Bytes> reply = script_(code, payload)) {
                    send(*reply);
                }
            }
        }
    }

    mutable kvat_test::Pty pty_;
    mutable std::mutex send_mutex_;
    Script script_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<uint32_t> codes_;
    std::thread thread_;
};

Bytes writer_info(size_t size = 64) {
    Bytes info(64, 0);
    std::memcpy(info.data(), "KVW-200", 7);
    std::memcpy(info.data() + 8, "SN-SCRIPTED", 11);
    info.resize(size);
    return make_frame(AT_RSP_WRITER_INFO, info);
}

// A writer that answers at 9600 and takes the switch to any rate.
std::optional<Bytes> basics(uint32_t code) {
    if (code == AT_CMD_GET_WRITER_INFO) {
        return writer_info();
    }
    if (code == AT_CMD_SET_BAUDRATE) {
        return kvat_test::ack_frame();
    }
    return std::nullopt;
}

// basics() with a target that connects at once.
std::optional<Bytes> with_target(uint32_t code) {
    if (code == AT_CMD_TARGET_INIT || code == AT_CMD_TARGET_STATUS) {
        return kvat_test::ack_frame();
    }
    return basics(code);
}

KvatRun kvat(const PtyWriter &writer, std::vector<std::string> args) {
    args.insert(args.begin(), {"--json", "-p", writer.path()});
    return kvat_test::run_kvat(std::move(args));
}

TEST(KvatScripted, ProjectThatDoesNotMatchTheFileIsACheckFailure) {
    PtyWriter writer([](uint32_t code, const Bytes &) -> std::optional<Bytes> {
        if (code == AT_CMD_LOAD_PROJECT || code == AT_CMD_LOAD_PROJECT_DATA) {
            return kvat_test::ack_frame();
        }
        if (code == AT_CMD_GET_PROJECT_INFO) {
            Bytes info = {1};
            kvat_test::append(info, kvat_test::u32_bytes(300));
            kvat_test::append(info, kvat_test::u32_bytes(0x12345678));
            return make_frame(AT_RSP_PROJECT_INFO, info);
        }
        return basics(code);
    });
    kvat_test::TempFolder folder;
    folder.write("app.bin", std::string(300, 'a'));
    const KvatRun run = kvat(writer, {"project", "load", folder.file("app.bin")});
    EXPECT_EQ(run.exit_code, 5) << run.err;
    EXPECT_EQ(run.json()["error"]["name"], "project_mismatch");
}

// Records are bounded by what their reply carried: never padded from an earlier frame.
TEST(KvatScripted, ShortRecordsAndBareRefusalsAreErrors) {
    struct Case {
        std::vector<std::string> args;
        std::map<uint32_t, Bytes> replies;
        const char *name;
        const char *message;
    };
    const std::vector<Case> cases = {
        {{"info"}, {{AT_CMD_GET_WRITER_INFO, writer_info(40)}}, "short_reply", "carried 40 of 64"},
        {{"config", "get"},
         {{AT_CMD_GET_WRITER_CONFIG, make_frame(AT_RSP_NACK, {})}},
         "writer_refused",
         "without an error code"},
        {{"config", "set", "erase=0"},
         {{AT_CMD_GET_WRITER_CONFIG, make_frame(AT_RSP_WRITER_CONFIG, Bytes(60, 1))}},
         "short_reply",
         "carried 60 of 70"},
        {{"project", "info"},
         {{AT_CMD_GET_PROJECT_INFO, make_frame(AT_RSP_PROJECT_INFO, Bytes(5, 1))}},
         "short_reply",
         "carried 5 of 9"},
    };
    for (const Case &c : cases) {
        PtyWriter writer([&](uint32_t code, const Bytes &) -> std::optional<Bytes> {
            const auto reply = c.replies.find(code);
            return reply != c.replies.end() ? std::optional<Bytes>(reply->second) : basics(code);
        });
        const KvatRun run = kvat(writer, c.args);
        EXPECT_EQ(run.exit_code, 1) << c.args[0] << "\n" << run.err;
        EXPECT_EQ(run.json()["error"]["name"], c.name) << c.args[0];
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        for (uint32_t code : writer.codes()) {
            EXPECT_NE(code, static_cast<uint32_t>(AT_CMD_SET_WRITER_CONFIG))
                << "nothing written back";
        }
    }
}

// A lost reply costs the cap instead of 5 s.
class ReplyTimeoutCap {
public:
    explicit ReplyTimeoutCap(const char *ms) { setenv("KVAT_REPLY_TIMEOUT_MS", ms, 1); }
    ~ReplyTimeoutCap() { unsetenv("KVAT_REPLY_TIMEOUT_MS"); }
};

// Chunk 1 is answered late, the retry at once, chunk 2 is refused: the late answer must not be
// taken for the retry's, nor the retry's for chunk 2's.
TEST(KvatScripted, LateReplyIsNeverTakenForTheNextRequest) {
    const ReplyTimeoutCap cap("300");
    std::atomic<int> writes{0};
    PtyWriter writer([&](uint32_t code, const Bytes &) -> std::optional<Bytes> {
        if (code != AT_CMD_WRITE_TARGET_MEMORY) {
            return with_target(code);
        }
        switch (++writes) {
        case 1:
            std::this_thread::sleep_for(500ms);
            return kvat_test::ack_frame();
        case 2:
            std::this_thread::sleep_for(50ms);
            return kvat_test::ack_frame();
        default:
            return kvat_test::nack_frame(0x55);
        }
    });
    kvat_test::TempFolder folder;
    folder.write("app.bin", std::string(512, 'a'));
    const KvatRun run = kvat(writer, {"--baud", "9600", "write", folder.file("app.bin"),
                                      "--address", "0x08000000", "--no-verify", "--no-erase"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.json()["error"]["name"], "writer_refused") << run.out;
    EXPECT_NE(run.err.find("writing memory at 0x08000100"), std::string::npos) << run.err;
    // Found, the target, chunk 1, the resync, chunk 1 again, chunk 2.
    const std::vector<uint32_t> expected = {AT_CMD_GET_WRITER_INFO,    AT_CMD_TARGET_INIT,
                                            AT_CMD_TARGET_STATUS,      AT_CMD_WRITE_TARGET_MEMORY,
                                            AT_CMD_GET_WRITER_INFO,    AT_CMD_WRITE_TARGET_MEMORY,
                                            AT_CMD_WRITE_TARGET_MEMORY};
    EXPECT_EQ(writer.codes(), expected);
}

// The reply, junk past the receive buffer and a second reply, sent at once: the file holds the
// first reply's bytes.
TEST(KvatScripted, ReplyTakenIsNotReplacedByALaterFrame) {
    auto memory = [](char fill) {
        Bytes payload = kvat_test::u32_bytes(0x08000000);
        kvat_test::append(payload, kvat_test::u32_bytes(16));
        payload.resize(8 + 16, static_cast<uint8_t>(fill));
        return make_frame(AT_RSP_TARGET_MEMORY, payload);
    };
    PtyWriter writer([&](uint32_t code, const Bytes &) -> std::optional<Bytes> {
        if (code != AT_CMD_READ_TARGET_MEMORY) {
            return with_target(code);
        }
        Bytes bytes = memory('A');
        kvat_test::append(bytes, Bytes(AT_FRAME_MAX + 200, 0xEE));
        kvat_test::append(bytes, memory('B'));
        return bytes;
    });
    kvat_test::TempFolder folder;
    const KvatRun run =
        kvat(writer, {"--baud", "9600", "read", "0x08000000", "16", "-o", folder.file("out.bin")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::ifstream file(folder.file("out.bin"), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(data, std::string(16, 'A'));
}

// A writer behind a relay that holds every frame for a while each way, answering in order and
// keeping the rate it was last switched to (the relay passes bytes whatever the host's rate).
class SlowRelayWriter {
public:
    explicit SlowRelayWriter(std::chrono::milliseconds delay)
        : delay_(delay),
          writer_([this](uint32_t code, const Bytes &payload) { return relay(code, payload); }),
          sender_([this] { send_due(); }) {}
    ~SlowRelayWriter() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        sender_.join();
    }
    const PtyWriter &pty() const { return writer_; }
    uint32_t rate() const { return rate_.load(); }

private:
    using Clock = std::chrono::steady_clock;

    // Runs on the pty writer's thread, once the request is in: its way over the relay is slept
    // there, so requests reach the writer one after the other; the answer is queued for its way
    // back.
    std::optional<Bytes> relay(uint32_t code, const Bytes &payload) {
        std::this_thread::sleep_for(delay_);
        Bytes reply;
        if (code == AT_CMD_SET_BAUDRATE) {
            rate_ = at_get_u32(payload.data());
            reply = kvat_test::ack_frame();
        } else if (code == AT_CMD_GET_WRITER_CONFIG) {
            reply = make_frame(AT_RSP_WRITER_CONFIG, Bytes(sizeof(at_writer_config), 0));
        } else if (code == AT_CMD_GET_WRITER_INFO) {
            reply = writer_info();
        } else {
            return std::nullopt;
        }
        {
            const std::lock_guard lock(mutex_);
            due_.push_back({Clock::now() + delay_, std::move(reply)});
        }
        wake_.notify_all();
        return std::nullopt;
    }

    void send_due() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !due_.empty(); });
            if (stop_) {
                return;
            }
            const auto [at, bytes] = due_.front();
            due_.pop_front();
            lock.unlock();
            std::this_thread::sleep_until(at);
            writer_.send(bytes);
            lock.lock();
        }
    }

    std::chrono::milliseconds delay_;
    std::atomic<uint32_t> rate_{9600};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<Clock::time_point, Bytes>> due_;
    bool stop_ = false;
    PtyWriter writer_;
    std::thread sender_;
};

// 200 ms each way is more than a probe waits: kvat may fail, but never leave the writer at
// another rate than it found it at. About 2.5 s, for the round trips.
TEST(KvatScripted, SlowRelayWorksOrFailsWithTheRatePutBack) {
    SlowRelayWriter writer(200ms);
    const KvatRun run = kvat(writer.pty(), {"info"});
    EXPECT_EQ(writer.rate(), 9600u) << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

// Refusal codes that look like the engine's own time-out, bad frame or "none" are refusals.
TEST(KvatScripted, RefusalIsReportedAsARefusalWhateverItsCode) {
    const std::pair<uint32_t, const char *> refusals[] = {
        {0, "0x00000000"}, {13, "0x0000000D"}, {39, "0x00000027"}};
    for (const auto &[refusal, text] : refusals) {
        PtyWriter writer([&](uint32_t code, const Bytes &) -> std::optional<Bytes> {
            if (code == AT_CMD_GET_WRITER_CONFIG) {
                return kvat_test::nack_frame(refusal);
            }
            return basics(code);
        });
        const KvatRun run = kvat(writer, {"--baud", "9600", "config", "get"});
        EXPECT_EQ(run.exit_code, 1) << refusal << "\n" << run.err;
        EXPECT_EQ(run.json()["error"]["name"], "writer_refused") << refusal;
        EXPECT_EQ(run.json()["error"]["code"], text) << refusal;
        // Not tried again as a time-out would be.
        EXPECT_EQ(writer.codes().size(), 2u) << refusal;
    }
}

// The writer takes the work rate, then refuses or answers short the confirming request there:
// the command fails, and the writer is put back at the rate it was found at.
TEST(KvatScripted, FailedConfirmationAtTheWorkRatePutsTheRateBack) {
    const std::vector<Bytes> confirmations = {kvat_test::nack_frame(0x21), writer_info(40)};
    for (const Bytes &confirmation : confirmations) {
        std::atomic<int> infos{0};
        std::atomic<uint32_t> rate{9600};
        PtyWriter writer([&](uint32_t code, const Bytes &payload) -> std::optional<Bytes> {
            if (code == AT_CMD_SET_BAUDRATE) {
                rate = at_get_u32(payload.data());
                return kvat_test::ack_frame();
            }
            if (code == AT_CMD_GET_WRITER_INFO) {
                return ++infos == 1 ? writer_info() : confirmation;
            }
            return std::nullopt;
        });
        const KvatRun run = kvat(writer, {"info"});
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(rate.load(), 9600u) << run.err;
    }
}

// A busy reply without its counters: the earlier frame's bytes must not show as progress.
TEST(KvatScripted, ShortBusyReplyIsAnErrorNotStaleCounters) {
    const std::vector<std::vector<std::string>> commands = {
        {"offline", "status"}, {"offline", "start", "--wait", "--timeout", "2"}};
    for (const std::vector<std::string> &command : commands) {
        PtyWriter writer([](uint32_t code, const Bytes &) -> std::optional<Bytes> {
            if (code == AT_CMD_START_OFFLINE) {
                return kvat_test::ack_frame();
            }
            if (code == AT_CMD_QUERY_OFFLINE) {
                return make_frame(AT_RSP_BUSY, kvat_test::u32_bytes(8));
            }
            return basics(code);
        });
        std::vector<std::string> args = {"--baud", "9600"};
        args.insert(args.end(), command.begin(), command.end());
        const KvatRun run = kvat(writer, args);
        EXPECT_EQ(run.exit_code, 1) << command[1] << "\n" << run.out << run.err;
        EXPECT_EQ(run.json()["error"]["name"], "short_reply") << command[1];
        EXPECT_NE(run.err.find("carried 4 of 8"), std::string::npos) << run.err;
    }
}

// A block from another address is not the data asked for, even with the right size.
TEST(KvatScripted, MemoryReplyFromAnotherAddressIsRefused) {
    PtyWriter writer([](uint32_t code, const Bytes &) -> std::optional<Bytes> {
        if (code != AT_CMD_READ_TARGET_MEMORY) {
            return with_target(code);
        }
        Bytes payload = kvat_test::u32_bytes(0x08000100);
        kvat_test::append(payload, kvat_test::u32_bytes(16));
        payload.resize(8 + 16, 0x11);
        return make_frame(AT_RSP_TARGET_MEMORY, payload);
    });
    const KvatRun run = kvat(writer, {"--baud", "9600", "read", "0x08000000", "16"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.json()["error"]["name"], "unexpected_reply");
    EXPECT_NE(run.err.find("16 bytes at 0x08000100"), std::string::npos) << run.err;
}

// An erase that drew no answer may still have been done: it is not sent again, though the link
// is brought back in step before the rate is put back.
TEST(KvatScripted, UnansweredEraseIsNotRepeated) {
    const ReplyTimeoutCap cap("200");
    PtyWriter writer([](uint32_t code, const Bytes &) -> std::optional<Bytes> {
        return code == AT_CMD_ERASE_TARGET_SECTOR ? std::nullopt : with_target(code);
    });
    const KvatRun run = kvat(writer, {"erase", "0x08000000", "0x400"});
    EXPECT_EQ(run.exit_code, 4) << run.err;
    const std::vector<uint32_t> codes = writer.codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), AT_CMD_ERASE_TARGET_SECTOR), 1);
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[codes.size() - 2], static_cast<uint32_t>(AT_CMD_GET_WRITER_INFO));
    EXPECT_EQ(codes.back(), static_cast<uint32_t>(AT_CMD_SET_BAUDRATE));
}

} // namespace
