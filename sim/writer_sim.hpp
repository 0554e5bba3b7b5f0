// A simulated Kelvrano writer on a pseudo-terminal: the far end of the AT interface for the
// program, its tests and integrators without hardware.
//
// Requests are validated the way a writer's firmware would. Bytes that do not frame (no magic,
// an impossible length, a CRC mismatch, a frame that never completes) are dropped without an
// answer, since the writer cannot know what was meant; the search for the next magic starts
// behind the first dropped byte. A frame that arrived intact but does not fit its command (a
// payload size other than the table's, a data length above 256) is refused with kErrBadPayload,
// and a code that is not a command with kErrUnknownCommand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_options.hpp"
#include "wire.hpp"
#include "writer_model.hpp"

namespace sim {

struct LoggedRequest {
    uint32_t code = 0;
    Bytes payload;
};

class WriterSim {
public:
    explicit WriterSim(Options options = Options());
    ~WriterSim();
    WriterSim(const WriterSim &) = delete;
    WriterSim &operator=(const WriterSim &) = delete;

    // Opens a pseudo-terminal and serves the master on a thread of its own. The slave keeps the
    // kernel's settings: the host must make it raw. Throws std::system_error when the terminal
    // cannot be set up.
    void start();
    // Serves fd instead (a pty master, one end of a socket pair, ...) and takes ownership of it.
    // Several sims may serve at once, one per line. A pty slave that is open at this call counts
    // as opened now (noise is sent at once); do not open it while this call runs.
    void start(int fd);
    // Stops serving and closes the line; safe to call more than once.
    void stop();
    // False before start, after stop and after a hang-up fault closed the line.
    bool serving() const { return serving_.load(); }

    // The path a program opens as its serial port; empty when serving a descriptor that is not a
    // pseudo-terminal master.
    const std::string &slave_path() const { return slave_path_; }

    uint64_t bytes_received() const { return bytes_received_.load(); }
    uint64_t bytes_sent() const { return bytes_sent_.load(); }
    // Received bytes given up by the framing (noise, bad CRC, ...).
    uint64_t bytes_dropped() const { return bytes_dropped_.load(); }

    // The latest requests that passed framing (at most Options::request_log_limit), in order,
    // whatever the answer was.
    std::vector<LoggedRequest> requests() const;
    std::vector<uint32_t> request_codes() const;

    // On a pty, the first request after each open of the slave checks the host's side of the
    // line: raw 8N1 at the writer's UART rate (see Options::start_baud). How many checks ran,
    // how many failed, and what the last failed one found ("echo, 38400 baud (...)").
    uint64_t host_checks() const;
    uint64_t host_faults() const;
    std::string host_fault() const;
    // At least one check ran and none failed.
    bool host_settings_ok() const;

    // Snapshots of the writer's state.
    std::optional<Bytes> memory(uint32_t address, uint32_t size) const;
    Bytes project() const;
    Bytes option_bytes() const;
    WriterConfig config() const;
    uint32_t baudrate() const;
    // The board on the target socket, and changing it from another thread (a script's control
    // channel), on top of Options::boards; see WriterModel.
    std::optional<WriterModel::Board> board() const;
    WriterModel::Board insert_board(std::optional<Bytes> chip_id = std::nullopt);
    void remove_board();
    bool set_board_defect(Defect defect);

    // Rate of the writer's UART: the start rate, then each acknowledged change (follow_baud).
    uint32_t uart_baud() const { return uart_baud_.load(); }

private:
    using Clock = std::chrono::steady_clock;

    void launch(int fd, bool pty, bool fresh);
    void serve();
    void receive();
    bool host_at_uart_rate(size_t count);
    void switch_uart(uint32_t baud);
    void take_frames(uint64_t now);
    void check_host_settings();
    void log_request(const Frame &frame);
    uint32_t count_occurrence(uint32_t code);
    bool far_end_closed();
    void watch_events();
    void settle_close();
    void handle(const Frame &frame);
    const Fault *command_fault(uint32_t code, uint32_t occurrence) const;
    const Fault *fault(Fault::Kind kind) const;
    void shorten_record(uint32_t code, uint32_t occurrence, Bytes &reply) const;
    void on_open();
    bool send(const Bytes &bytes);
    bool write_paced(const uint8_t *data, size_t count);
    bool write_all(const uint8_t *data, size_t count);
    bool nap(std::chrono::nanoseconds duration);
    bool nap_until(Clock::time_point when);
    void spin_until(Clock::time_point when) const;
    void hang_up();
    void trace(const std::string &line) const;
    uint64_t now_ms() const;

    Options options_;
    uint32_t pace_baud_ = 0; // 0: unpaced
    const Fault *split_ = nullptr;

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int watch_ = -1; // inotify on the slave node, to see each open
    bool pty_ = false;
    bool peer_open_ = false;
    bool deaf_ = false;
    bool host_checked_ = false; // since the last open
    bool close_seen_ = false;   // a holder of the slave closed it
    bool gone_ = false;
    std::string slave_path_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> serving_{false};

    std::atomic<uint64_t> bytes_received_{0};
    std::atomic<uint64_t> bytes_sent_{0};
    std::atomic<uint64_t> bytes_dropped_{0};
    std::atomic<uint32_t> uart_baud_{0};

    FrameReader reader_;
    Clock::time_point epoch_ = Clock::now();
    Clock::time_point rx_done_{};
    Clock::time_point tx_clock_{};
    // Where the writer's own time stands when it is ahead of the clock's reading: the end of the
    // request just taken or of the pause just made. The next paced write starts from it, so the
    // time the serving thread took to wake up is not added to the wire's.
    std::optional<Clock::time_point> ready_;
    std::map<uint32_t, uint32_t> occurrences_;

    mutable std::mutex mutex_; // guards model_, log_ and the host check's results
    WriterModel model_;
    std::deque<LoggedRequest> log_;
    uint64_t host_checks_ = 0;
    uint64_t host_faults_ = 0;
    std::string host_fault_;
};

} // namespace sim
