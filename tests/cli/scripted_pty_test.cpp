// kvat against a writer double on a pseudo-terminal that answers each request from a script:
// replies that the simulator never sends (short records, refusals without a code, a project
// that does not match what was sent).
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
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
                    pty_.send(*reply);
                }
            }
        }
    }

    kvat_test::Pty pty_;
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

} // namespace
