#include "writer_sim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

using namespace std::chrono_literals;

// How long before a paced byte's time an exact nap stops sleeping and starts spinning: above
// the lateness of most timer wake-ups here.
constexpr auto kSpinMargin = 150us;

// While nobody holds the slave open the master reports a hang-up at once; look again this often.
constexpr auto kClosedPoll = 5ms;

[[noreturn]] void fail(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fail("fcntl");
    }
}

// Junk that never contains the magic's first byte, so it cannot be taken for a frame start.
Bytes junk(uint32_t count) {
    Bytes bytes(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t b = static_cast<uint8_t>(0xA5 ^ (i * 0x3B));
        bytes[i] = b == 'K' ? 0x00 : b;
    }
    return bytes;
}

uint32_t baud_of(speed_t speed) {
    static constexpr std::pair<speed_t, uint32_t> kRates[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (auto [code, rate] : kRates) {
        if (code == speed) {
            return rate;
        }
    }
    return 0;
}

// What keeps the host's side of a pty (as its master sees it) from raw 8N1 at baud; empty when
// nothing does.
std::string host_settings_problems(int master, uint32_t baud) {
    termios tio{};
    if (tcgetattr(master, &tio) != 0) {
        return std::string("settings unreadable: ") + std::strerror(errno);
    }
    std::string problems;
    auto check = [&](bool bad, const std::string &what) {
        if (bad) {
            problems += (problems.empty() ? "" : ", ") + what;
        }
    };
    // Only what changes, eats or holds back bytes: break handling, for one, never sees a byte.
    check((tio.c_lflag & ICANON) != 0, "canonical input");
    check((tio.c_lflag & (ECHO | ECHONL)) != 0, "echo");
    check((tio.c_lflag & ISIG) != 0, "signal characters");
    check((tio.c_oflag & OPOST) != 0, "output processing");
    check((tio.c_iflag & (INLCR | IGNCR | ICRNL)) != 0, "line end translation");
    check((tio.c_iflag & (ISTRIP | PARMRK)) != 0, "input byte processing");
    check((tio.c_iflag & (IXON | IXOFF)) != 0, "software flow control");
    // A pty forces 8 data bits without parity whatever the host asks for; stop bits it keeps.
    check((tio.c_cflag & CSTOPB) != 0, "2 stop bits");
    uint32_t out = baud_of(cfgetospeed(&tio));
    uint32_t in = baud_of(cfgetispeed(&tio));
    check(out != baud || (in != baud && in != 0),
          std::to_string(out) + " baud (the writer is at " + std::to_string(baud) + ")");
    return problems;
}

// The rate a pty's slave side is set to, as its master sees it; 0 when unknown.
uint32_t host_baud(int master) {
    termios tio{};
    return tcgetattr(master, &tio) == 0 ? baud_of(cfgetospeed(&tio)) : 0;
}

std::string describe(const char *dir, const Bytes &frame) {
    char line[160];
    uint32_t code = at_get_u32(frame.data() + 8);
    int n = std::snprintf(line, sizeof line, "%s %u %s length=%zu", dir, code, code_name(code),
                          frame.size());
    if (code == kRspNack) {
        std::snprintf(line + n, sizeof line - n, " error=0x%X", at_get_u32(frame.data() + 16));
    } else if (code == kRspBusy) {
        std::snprintf(line + n, sizeof line - n, " total=%u done=%u", at_get_u32(frame.data() + 16),
                      at_get_u32(frame.data() + 20));
    }
    return line;
}

} // namespace

WriterSim::WriterSim(Options options) : options_(std::move(options)), model_(options_) {
    if (const Fault *pace = fault(Fault::Kind::Pace)) {
        pace_baud_ = pace->value;
    }
    uart_baud_ = options_.start_baud;
    split_ = fault(Fault::Kind::Split);
}

WriterSim::~WriterSim() {
    stop();
}

void WriterSim::start() {
    if (thread_.joinable()) {
        throw std::logic_error("the simulator is already serving");
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        fail("posix_openpt");
    }
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name)) {
        int saved = errno;
        close(master);
        errno = saved;
        fail("pseudo-terminal setup");
    }
    // The terminal stays as the kernel makes it: setting the line up is the host's job, and the
    // first request after each open shows whether it did.
    slave_path_ = name;
    launch(master, true, true);
}

void WriterSim::start(int fd) {
    char name[128];
    bool pty = ptsname_r(fd, name, sizeof name) == 0;
    slave_path_ = pty ? name : "";
    launch(fd, pty, false);
}

void WriterSim::launch(int fd, bool pty, bool fresh) {
    if (thread_.joinable()) {
        throw std::logic_error("the simulator is already serving");
    }
    if (pipe(wake_) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        fail("pipe");
    }
    set_nonblocking(fd);
    fd_ = fd;
    pty_ = pty;
    if (pty) {
        // Opens of the slave are seen through its node; any other line is open from the start.
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0 && inotify_add_watch(watch_, slave_path_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            close(watch_);
            watch_ = -1;
        }
    }
    // Nobody knows the path of a pty made here before start() returns; a given one may be open.
    peer_open_ = !pty || (!fresh && !far_end_closed());
    stopping_ = false;
    gone_ = false;
    serving_ = true;
    thread_ = std::thread([this] { serve(); });
}

void WriterSim::stop() {
    if (!thread_.joinable()) {
        return;
    }
    stopping_ = true;
    char b = 0;
    [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
    thread_.join();
    auto close_fd = [](int &fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    };
    close_fd(fd_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    close_fd(watch_);
    serving_ = false;
}

std::vector<LoggedRequest> WriterSim::requests() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

std::vector<uint32_t> WriterSim::request_codes() const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> codes;
    for (const LoggedRequest &r : log_) {
        codes.push_back(r.code);
    }
    return codes;
}

std::optional<Bytes> WriterSim::memory(uint32_t address, uint32_t size) const {
    std::lock_guard lock(mutex_);
    return model_.memory(address, size);
}

Bytes WriterSim::project() const {
    std::lock_guard lock(mutex_);
    return model_.project();
}

Bytes WriterSim::option_bytes() const {
    std::lock_guard lock(mutex_);
    return model_.option_bytes();
}

WriterConfig WriterSim::config() const {
    std::lock_guard lock(mutex_);
    return model_.config();
}

uint64_t WriterSim::host_checks() const {
    std::lock_guard lock(mutex_);
    return host_checks_;
}

uint64_t WriterSim::host_faults() const {
    std::lock_guard lock(mutex_);
    return host_faults_;
}

bool WriterSim::host_settings_ok() const {
    std::lock_guard lock(mutex_);
    return host_checks_ > 0 && host_faults_ == 0;
}

std::string WriterSim::host_fault() const {
    std::lock_guard lock(mutex_);
    return host_fault_;
}

uint32_t WriterSim::baudrate() const {
    std::lock_guard lock(mutex_);
    return model_.baudrate();
}

std::optional<WriterModel::Board> WriterSim::board() const {
    std::lock_guard lock(mutex_);
    return model_.board();
}

WriterModel::Board WriterSim::insert_board(std::optional<Bytes> chip_id) {
    std::lock_guard lock(mutex_);
    model_.advance(now_ms());
    WriterModel::Board board = model_.insert_board(std::move(chip_id));
    trace("board " + std::to_string(board.number) + " inserted");
    return board;
}

void WriterSim::remove_board() {
    std::lock_guard lock(mutex_);
    model_.advance(now_ms());
    model_.remove_board();
    trace("board removed");
}

bool WriterSim::set_board_defect(Defect defect) {
    std::lock_guard lock(mutex_);
    model_.advance(now_ms());
    return model_.set_defect(defect);
}

uint64_t WriterSim::now_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch_).count());
}

void WriterSim::trace(const std::string &line) const {
    if (options_.trace) {
        options_.trace(line);
    }
}

const Fault *WriterSim::fault(Fault::Kind kind) const {
    for (const Fault &f : options_.faults) {
        if (f.kind == kind) {
            return &f;
        }
    }
    return nullptr;
}

const Fault *WriterSim::command_fault(uint32_t code, uint32_t occurrence) const {
    for (const Fault &f : options_.faults) {
        bool kind = f.kind == Fault::Kind::Refuse || f.kind == Fault::Kind::Silent ||
                    f.kind == Fault::Kind::HangUp;
        if (kind && f.selects(code, occurrence)) {
            return &f;
        }
    }
    return nullptr;
}

bool WriterSim::nap_until(Clock::time_point when) {
    const auto margin = options_.exact_pacing && pace_baud_ != 0 ? kSpinMargin : 0ns;
    while (!stopping_) {
        auto left = when - Clock::now();
        if (left <= 0ns) {
            return true;
        }
        if (left <= margin) {
            spin_until(when);
            continue;
        }
        if (left < 2ms + margin) {
            // Below poll's resolution: sleep precisely; stop waits at most this long.
            std::this_thread::sleep_until(when - margin);
            continue;
        }
        pollfd wake{wake_[0], POLLIN, 0};
        int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left - margin).count());
        poll(&wake, 1, ms - 1);
    }
    return false;
}

void WriterSim::spin_until(Clock::time_point when) const {
    while (Clock::now() < when && !stopping_.load(std::memory_order_relaxed)) {
    }
}

bool WriterSim::nap(std::chrono::nanoseconds duration) {
    const Clock::time_point end = Clock::now() + duration;
    if (!nap_until(end)) {
        return false;
    }
    ready_ = end;
    return true;
}

bool WriterSim::far_end_closed() {
    pollfd probe{fd_, POLLIN, 0};
    poll(&probe, 1, 0);
    return (probe.revents & POLLHUP) != 0;
}

void WriterSim::watch_events() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(watch_, buffer, sizeof buffer)) > 0) {
        for (char *p = buffer; p < buffer + n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(p);
            p += sizeof(inotify_event) + e->len;
            if (e->mask & IN_OPEN) {
                // Every open counts, even one already closed again: a line is noisy at each
                // plug-in.
                peer_open_ = true;
                on_open();
            } else if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                close_seen_ = true; // settled by the serving loop, which may read
            }
        }
    }
}

void WriterSim::settle_close() {
    while (close_seen_) {
        close_seen_ = false;
        if (!far_end_closed()) {
            continue; // held open again
        }
        receive(); // what the last holder sent before closing
        if (far_end_closed()) {
            peer_open_ = false;
        }
    }
}

void WriterSim::serve() {
    if (peer_open_) {
        on_open();
    }
    while (!stopping_ && !gone_ && fd_ >= 0) {
        if (pty_ && !peer_open_ && watch_ < 0) {
            // Without a watch on the slave, only the master's hang-up state tells when it is
            // opened; a close and reopen between two looks goes unseen.
            if (far_end_closed()) {
                nap(kClosedPoll);
                continue;
            }
            peer_open_ = true;
            on_open();
        }
        int timeout = -1;
        if (std::optional<uint64_t> deadline = reader_.deadline(options_.incomplete_frame_ms)) {
            uint64_t now = now_ms();
            timeout = *deadline > now ? static_cast<int>(*deadline - now) + 1 : 0;
        }
        // While nobody holds the slave the master reports a hang-up without end: leave it out.
        pollfd fds[3] = {
            {wake_[0], POLLIN, 0}, {peer_open_ ? fd_ : -1, POLLIN, 0}, {watch_, POLLIN, 0}};
        if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
            break;
        }
        if (stopping_ || (fds[0].revents & POLLIN)) {
            break;
        }
        bool watched = (fds[2].revents & POLLIN) != 0;
        if (watched) {
            watch_events();
            settle_close();
        }
        if (fds[1].revents & POLLIN) {
            receive();
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            if (!pty_) {
                break; // the other end of a socket or pipe is gone for good
            }
            // The watch's events come in order and were just looked at; this hang-up may be
            // older than a reopen among them.
            if (!watched) {
                peer_open_ = false;
            }
        }
        // Everything readable has been read: a held frame may have timed out by now.
        take_frames(now_ms());
    }
    serving_ = false;
}

void WriterSim::take_frames(uint64_t now) {
    while (fd_ >= 0 && !stopping_) {
        FrameReader::Result r = reader_.next(now, options_.incomplete_frame_ms);
        if (r.dropped > 0) {
            bytes_dropped_ += r.dropped;
            trace("drop " + std::to_string(r.dropped) + " bytes: " + r.reason);
        }
        if (!r.frame) {
            if (r.dropped == 0) {
                return;
            }
            continue;
        }
        if (pace_baud_ != 0) {
            // The request is complete only when its last byte has crossed the wire.
            nap_until(rx_done_);
            ready_ = rx_done_;
        }
        handle(*r.frame);
    }
}

void WriterSim::receive() {
    uint8_t buffer[4096];
    while (fd_ >= 0) {
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            bytes_received_ += static_cast<uint64_t>(n);
            if (pace_baud_ != 0) {
                auto byte_time = std::chrono::nanoseconds(10'000'000'000LL / pace_baud_);
                rx_done_ = std::max(rx_done_, Clock::now()) + byte_time * n;
            }
            if (!deaf_ && host_at_uart_rate(static_cast<size_t>(n))) {
                // Answer what has come before reading more, so a flood holds one buffer at most.
                // Time stands still at the read: the time spent answering is the writer's own,
                // and what the host sent meanwhile is still unread, not late.
                uint64_t now = now_ms();
                reader_.feed(buffer, static_cast<size_t>(n), now);
                take_frames(now);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EIO && pty_) {
            peer_open_ = false; // the slave was closed
        }
        if (n == 0 && !pty_) {
            gone_ = true; // end of file: the other end of the socket or pipe is gone
        }
        return;
    }
}

bool WriterSim::host_at_uart_rate(size_t count) {
    if (!options_.follow_baud || !pty_) {
        return true;
    }
    uint32_t host = host_baud(fd_);
    if (host == uart_baud_.load()) {
        return true;
    }
    // A UART at the wrong rate reads garbage; nothing of it can frame.
    bytes_dropped_ += count;
    trace("drop " + std::to_string(count) + " bytes: the host sends at " + std::to_string(host) +
          " baud, the writer listens at " + std::to_string(uart_baud_.load()));
    return false;
}

void WriterSim::switch_uart(uint32_t baud) {
    uart_baud_ = baud;
    if (pace_baud_ != 0) {
        pace_baud_ = baud;
    }
    trace("uart now at " + std::to_string(baud) + " baud");
}

uint32_t WriterSim::count_occurrence(uint32_t code) {
    // Only codes a fault could pick by occurrence are counted, so a flood of distinct unknown
    // codes costs nothing.
    bool named = is_command(code) || std::any_of(options_.faults.begin(), options_.faults.end(),
                                                 [&](const Fault &f) { return f.command == code; });
    return named ? ++occurrences_[code] : 0;
}

void WriterSim::log_request(const Frame &frame) {
    if (options_.request_log_limit == 0) {
        return;
    }
    if (log_.size() >= options_.request_log_limit) {
        log_.pop_front();
    }
    log_.push_back({frame.code, frame.payload});
}

void WriterSim::check_host_settings() {
    std::string problems = host_settings_problems(fd_, uart_baud_.load());
    std::lock_guard lock(mutex_);
    ++host_checks_;
    if (problems.empty()) {
        trace("host settings: raw 8N1 at " + std::to_string(uart_baud_.load()) + " baud");
        return;
    }
    ++host_faults_;
    host_fault_ = problems;
    trace("host settings: " + problems);
    if (options_.warn) {
        options_.warn("the host did not make the line raw 8N1 at " +
                      std::to_string(uart_baud_.load()) + " baud: " + problems);
    }
}

void WriterSim::handle(const Frame &frame) {
    if (watch_ >= 0) {
        // An open that came before this request's bytes may not have been looked at yet.
        watch_events();
    }
    if (pty_ && !host_checked_) {
        host_checked_ = true;
        check_host_settings();
    }
    uint32_t occurrence = count_occurrence(frame.code);
    trace("rx " + std::to_string(frame.code) + " " + code_name(frame.code) + " length=" +
          std::to_string(frame.length) + " payload=" + std::to_string(frame.payload_length));

    std::optional<Bytes> reply;
    const Fault *f = command_fault(frame.code, occurrence);
    {
        std::lock_guard lock(mutex_);
        log_request(frame);
        if (f == nullptr) {
            reply = model_.handle(frame, now_ms());
        }
    }
    if (f != nullptr && f->kind == Fault::Kind::HangUp) {
        trace("fault: hang up");
        hang_up();
        return;
    }
    if (f != nullptr && f->kind == Fault::Kind::Silent) {
        trace("fault: no answer");
        return;
    }
    if (f != nullptr) {
        reply = nack_frame(f->value);
    }
    if (!reply) {
        return;
    }
    shorten_record(frame.code, occurrence, *reply);
    Bytes out; // what goes out in one write with the reply
    for (const Fault &g : options_.faults) {
        if (!g.selects(frame.code, occurrence)) {
            continue;
        }
        const char *how = g.glued ? ", glued to the reply" : "";
        if (g.kind == Fault::Kind::BadCrc) {
            Bytes bad = *reply;
            bad.back() ^= 0xFF;
            trace("fault: " + describe("tx", bad) + " with a bad crc" + how);
            out.insert(out.end(), bad.begin(), bad.end());
        } else if (g.kind == Fault::Kind::Garbage) {
            trace("fault: " + std::to_string(g.value) + " junk bytes" + how);
            Bytes bytes = junk(g.value);
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else {
            continue;
        }
        if (!g.glued) {
            if (!send(out) || !nap(std::chrono::milliseconds(g.delay_ms))) {
                return;
            }
            out.clear();
        }
    }
    trace(describe("tx", *reply));
    out.insert(out.end(), reply->begin(), reply->end());
    send(out);
    if (frame.code != kCmdSetBaudrate || at_get_u32(reply->data() + 8) != kRspAck) {
        return;
    }
    if (fault(Fault::Kind::SwitchBaud) != nullptr) {
        // The UART now runs at another rate: nothing sent at the old one makes sense any more.
        trace("fault: deaf after the baud rate change");
        deaf_ = true;
        reader_.clear();
    } else if (options_.follow_baud) {
        // The acknowledgement still went out at the old rate.
        switch_uart(at_get_u32(frame.payload.data()));
    }
}

void WriterSim::shorten_record(uint32_t code, uint32_t occurrence, Bytes &reply) const {
    RecordReply record = record_reply(code);
    if (record.size == 0 || at_get_u32(reply.data() + 8) != record.code) {
        return; // a refusal, or no record to cut
    }
    for (const Fault &f : options_.faults) {
        if (f.kind == Fault::Kind::ShortRecord && f.selects(code, occurrence)) {
            uint32_t size = f.value == kOneShort ? record.size - 1 : f.value;
            Bytes payload(reply.begin() + kHeaderSize, reply.begin() + kHeaderSize + size);
            reply = make_frame(record.code, payload);
            trace("fault: a record of " + std::to_string(size) + " bytes instead of " +
                  std::to_string(record.size));
            return;
        }
    }
}

void WriterSim::on_open() {
    host_checked_ = false;
    const Fault *noise = fault(Fault::Kind::Noise);
    if (noise == nullptr) {
        return;
    }
    if (nap(std::chrono::milliseconds(noise->delay_ms))) {
        trace("fault: " + std::to_string(noise->value) + " bytes of noise after open");
        send(junk(noise->value));
    }
}

void WriterSim::hang_up() {
    close(fd_);
    fd_ = -1;
    peer_open_ = false;
}

bool WriterSim::send(const Bytes &bytes) {
    size_t piece = split_ != nullptr ? split_->value : bytes.size();
    for (size_t off = 0; off < bytes.size(); off += piece) {
        if (off > 0 && !nap(std::chrono::milliseconds(split_->delay_ms))) {
            return false;
        }
        if (!write_paced(bytes.data() + off, std::min(piece, bytes.size() - off))) {
            return false;
        }
    }
    return true;
}

bool WriterSim::write_paced(const uint8_t *data, size_t count) {
    if (pace_baud_ == 0) {
        return write_all(data, count);
    }
    auto byte_time = std::chrono::nanoseconds(10'000'000'000LL / pace_baud_);
    // About a millisecond's worth per write: the far end sees the bytes as a UART delivers them.
    size_t step = std::max<size_t>(1, pace_baud_ / 10'000);
    tx_clock_ = std::max(tx_clock_, ready_.value_or(Clock::now()));
    ready_.reset();
    for (size_t off = 0; off < count; off += step) {
        size_t n = std::min(step, count - off);
        tx_clock_ += byte_time * static_cast<int64_t>(n);
        if (!nap_until(tx_clock_) || !write_all(data + off, n)) {
            return false;
        }
    }
    return true;
}

bool WriterSim::write_all(const uint8_t *data, size_t count) {
    if (pty_ && !peer_open_) {
        // Nobody is listening; a pty would keep the bytes for the next opener, a line would not.
        return true;
    }
    while (count > 0 && fd_ >= 0) {
        ssize_t n = write(fd_, data, count);
        if (n > 0) {
            bytes_sent_ += static_cast<uint64_t>(n);
            data += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
            poll(fds, 2, -1);
            if (stopping_ || (fds[1].revents & POLLIN)) {
                return false;
            }
            if ((fds[0].revents & POLLHUP) && pty_) {
                peer_open_ = false; // closed while the buffer was full: the rest is lost
                return true;
            }
            continue;
        }
        return false; // the far end went away
    }
    return !stopping_;
}

} // namespace sim
