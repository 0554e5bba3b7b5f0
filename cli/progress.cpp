/*
 * Keeps a group of transfer rows and shows them on a stream, redrawn in place on a terminal or as
 * occasional plain lines elsewhere. A row goes from add() through any number of update() calls to
 * finish(), and a terminal redraw covers the whole group at once. The public calls that touch the
 * rows hold the mutex for their whole run; the private helpers count on that and must not lock it
 * again. drawn_ links one drawing to the next: it tells how many lines the cursor has to go up
 * before they are overwritten or erased.
 */
#include "progress.hpp"

#include <algorithm>
#include <cmath>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kvat {

namespace {

using std::chrono::steady_clock;

// Redraws between percentage steps, so that rate and time left stay fresh.
constexpr std::chrono::milliseconds kRedrawEvery{200};
constexpr size_t kBarWidth = 24;
// The bar does not shrink below this; on a narrower terminal render() cuts the right end of the
// line instead.
constexpr size_t kShortestBar = 8;

#ifdef _WIN32
HANDLE handle_of(FILE *out) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
}

size_t terminal_columns(FILE *out) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(handle_of(out), &info)) {
        // Both edges belong to the window: columns 0 to 119 make 119 - 0 + 1 = 120.
        return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    }
    return 80;
}

// Consoles of Windows 10 and later move the cursor by escape sequences only when asked to.
void enable_escape_sequences(FILE *out) {
    DWORD mode = 0;
    // This fails when out is a file or a pipe, which is then left as it is.
    if (GetConsoleMode(handle_of(out), &mode)) {
        SetConsoleMode(handle_of(out), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}
#else
size_t terminal_columns(FILE *out) {
    winsize size{};
    // The call can succeed and still report zero columns; render() would then cut every line to
    // nothing.
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void enable_escape_sequences(FILE *) {}
#endif

std::string format_bytes(double bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    } else if (bytes < 1024.0 * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    }
    return text;
}

std::string format_count(double count) {
    char text[32];
    // Counts come out whole, while rates may have a fraction: 12 gives "12" and 12.34 gives
    // "12.3".
    std::snprintf(text, sizeof text, count == std::floor(count) ? "%.0f" : "%.1f", count);
    return text;
}

std::string format_duration(double seconds) {
    // Rounded before it is split, so that 59.6 s gives "1:00" and not "0:60".
    const auto whole = static_cast<unsigned long long>(std::llround(seconds));
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    }
    return text;
}

// Whole parts of `scale` done; the last part only when everything is.
unsigned parts_done(uint64_t done, uint64_t total, unsigned scale) {
    // This also takes a total of zero, which counts as complete and never reaches the division.
    if (done >= total) {
        return scale;
    }
    const double parts = static_cast<double>(done) * scale / static_cast<double>(total);
    // 999 of 1000 on a scale of 100 gives 99.9, cut to 99. The cap holds even if rounding in
    // double lifts a value just short of the total up to scale.
    return std::min(scale - 1, static_cast<unsigned>(parts));
}

} // namespace

bool wait_writable(FILE *out, const std::atomic<bool> *stop) {
#ifdef _WIN32
    (void)out;
    (void)stop;
    return true;
#else
    if (stop == nullptr) {
        return true;
    }
    pollfd wanted{fileno(out), POLLOUT, 0};
    for (;;) {
        // Read before the poll, so that a set stop still gets one last look without waiting: a
        // stream that can take bytes then yields true.
        const bool stopping = stop->load();
        // The wait is cut into 50 ms pieces because a signal may interrupt another thread; stop is
        // noticed at the next round.
        const int ready = poll(&wanted, 1, stopping ? 0 : 50);
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return true;
        }
        if (stopping) {
            return false;
        }
    }
#endif
}

// out and stop are kept as plain pointers and must stay valid while the board is in use. The clock
// is called with the mutex held, so it must not call back into the board.
ProgressBoard::ProgressBoard(FILE *out, bool terminal, Clock clock, const std::atomic<bool> *stop)
    : out_(out), terminal_(terminal),
      clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })), stop_(stop) {
    if (terminal_) {
        enable_escape_sequences(out_);
    }
}

int ProgressBoard::add(std::string label, uint64_t total, Unit unit) {
    std::lock_guard lock(mutex_);
    Row row;
    // Ids are not reused, even when a row takes the place of another, so a late call with the old
    // id finds nothing.
    row.id = next_id_++;
    row.unit = unit;
    row.total = total;
    row.start = clock_();
    // A station runs the same port again and again while others still run: its finished row
    // is taken over, so that the rows on show stay one per port.
    const auto earlier = std::find_if(rows_.begin(), rows_.end(), [&](const Row &r) {
        return r.state != State::running && r.label == label;
    });
    // Moved only now, since the search above still compares with label.
    row.label = std::move(label);
    if (earlier != rows_.end()) {
        *earlier = std::move(row);
    } else {
        rows_.push_back(std::move(row));
    }
    if (terminal_) {
        draw_rows();
    }
    return next_id_ - 1;
}

void ProgressBoard::update(int id, uint64_t done) {
    std::lock_guard lock(mutex_);
    Row *found = running_row(id);
    if (found == nullptr) {
        return;
    }
    Row &row = *found;
    // render() subtracts done from total without a sign; a larger done would wrap to a huge time
    // left.
    row.done = std::min(done, row.total);
    // On a terminal, a step within the same percentage, such as 41.2 to 41.7, is drawn only once
    // the last drawing is 200 ms old.
    if (!terminal_) {
        print_plain_step(row);
    } else if (parts_done(row.done, row.total, 100) != row.shown ||
               clock_() - last_draw_ >= kRedrawEvery) {
        draw_rows();
    }
}

void ProgressBoard::finish(int id, bool ok) {
    std::lock_guard lock(mutex_);
    Row *found = running_row(id);
    if (found == nullptr) {
        return;
    }
    Row &row = *found;
    row.state = ok ? State::ok : State::failed;
    // Fixes the elapsed time, which seconds_since() takes from the clock only while a row runs.
    row.end = clock_();
    if (!terminal_) {
        print_plain_end(row);
    } else {
        draw_rows();
    }
    // Once all are finished they stay printed as they are and are forgotten; the next row
    // starts a group of its own.
    if (std::none_of(rows_.begin(), rows_.end(),
                     [](const Row &r) { return r.state == State::running; })) {
        // The row found above is gone from here on.
        rows_.clear();
        // With nothing to go back over, the next drawing starts below the finished lines instead
        // of on top of them.
        drawn_ = 0;
    }
}

void ProgressBoard::message(const std::string &line) {
    print(out_, line + "\n");
}

bool ProgressBoard::print(FILE *to, const std::string &lines) {
    std::lock_guard lock(mutex_);
    // The rows go first even when the text is for another stream, as both may end up on the same
    // screen.
    if (terminal_) {
        erase_rows();
    }
    const bool writable = wait_writable(to, stop_);
    if (writable) {
        std::fwrite(lines.data(), 1, lines.size(), to);
        // The two streams have buffers of their own; without this flush the rows could reach the
        // terminal before the text.
        std::fflush(to);
    }
    // Drawn again even if the text was dropped, because the rows were already erased.
    if (terminal_) {
        draw_rows();
    }
    return writable;
}

// The pointer leads into rows_ and holds only until a row is added or the group is cleared.
ProgressBoard::Row *ProgressBoard::running_row(int id) {
    const auto row =
        std::find_if(rows_.begin(), rows_.end(), [id](const Row &r) { return r.id == id; });
    return row != rows_.end() && row->state == State::running ? &*row : nullptr;
}

void ProgressBoard::erase_rows() {
    if (drawn_ > 0) {
        // After three drawn lines this goes up three, back to the first column, and clears to the
        // end of the screen.
        write("\x1b[" + std::to_string(drawn_) + "A\r\x1b[J");
        drawn_ = 0;
    }
}

void ProgressBoard::draw_rows() {
    size_t label_width = 0;
    for (const Row &row : rows_) {
        label_width = std::max(label_width, row.label.size());
    }
    const size_t columns = terminal_columns(out_);
    // Goes up over the last drawing and overwrites it line by line; the clear after each row
    // removes what a longer earlier line left. With two lines drawn and a third row added, it goes
    // up two and writes three.
    std::string text = drawn_ > 0 ? "\x1b[" + std::to_string(drawn_) + "A" : "";
    for (Row &row : rows_) {
        text += "\r" + render(row, label_width, columns) + "\x1b[K\n";
        row.shown = parts_done(row.done, row.total, 100);
    }
    drawn_ = rows_.size();
    last_draw_ = clock_();
    write(text);
}

// "label  [#####-----]  42%  6.8 KiB/16.1 KiB  1.2 KiB/s  0:07 left", cut to fit one line: a
// wrapped line would throw the cursor moves off.
std::string ProgressBoard::render(const Row &row, size_t label_width, size_t columns) const {
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3u%%", parts_done(row.done, row.total, 100));
    const double seconds = seconds_since(row);
    // The average since the start, not the current speed: 300 of 1000 bytes after 3 s give 100
    // B/s, and the remaining 700 give "0:07 left".
    const double rate = seconds > 0 ? static_cast<double>(row.done) / seconds : 0;
    std::string tail = std::string("] ") + percent + "  " +
                       amount(row, static_cast<double>(row.done)) + "/" +
                       amount(row, static_cast<double>(row.total)) + "  " +
                       (rate > 0 ? amount(row, rate) + "/s" : "--") + "  ";
    if (row.state == State::ok) {
        tail += "done in " + format_duration(seconds);
    } else if (row.state == State::failed) {
        tail += "failed";
    } else if (rate > 0) {
        tail += format_duration(static_cast<double>(row.total - row.done) / rate) + " left";
    } else {
        tail += "--:-- left";
    }
    // label_width must be at least the label's own size or the subtraction wraps; draw_rows()
    // passes the longest of the group.
    std::string head = row.label + std::string(label_width - row.label.size(), ' ') + "  [";
    // The last column stays free, so that a full line does not wrap.
    const size_t room = columns > 1 ? columns - 1 : 0;
    const size_t fixed = head.size() + tail.size();
    // With 80 columns room is 79. If the fixed text takes 60, the bar gets the remaining 19; if it
    // takes 75, the bar still gets 8 and the line of 83 is cut to 79.
    const size_t bar = fixed + kBarWidth <= room
                           ? kBarWidth
                           : std::max(kShortestBar, room > fixed ? room - fixed : 0);
    const size_t filled = parts_done(row.done, row.total, static_cast<unsigned>(bar));
    std::string line = head + std::string(filled, '#') + std::string(bar - filled, '-') + tail;
    if (line.size() > room) {
        line.resize(room);
    }
    return line;
}

void ProgressBoard::print_plain_step(Row &row) {
    const unsigned tenths = parts_done(row.done, row.total, 10);
    // Also silent below 10 %, as shown starts at zero. A jump from 12 % to 47 % prints a single
    // line, for 40 %.
    if (tenths <= row.shown) {
        return;
    }
    row.shown = tenths;
    write(row.label + ": " + std::to_string(tenths * 10) + "% (" +
          amount(row, static_cast<double>(row.done)) + " of " +
          amount(row, static_cast<double>(row.total)) + ")\n");
}

void ProgressBoard::print_plain_end(const Row &row) {
    if (row.state == State::failed) {
        write(row.label + ": failed at " + std::to_string(parts_done(row.done, row.total, 100)) +
              "% (" + amount(row, static_cast<double>(row.done)) + " of " +
              amount(row, static_cast<double>(row.total)) + ")\n");
        return;
    }
    const double seconds = seconds_since(row);
    std::string line = row.label + ": done, " + amount(row, static_cast<double>(row.done)) +
                       " in " + format_duration(seconds);
    // A transfer that took no measurable time has no rate to print.
    if (seconds > 0) {
        line += " (" + amount(row, static_cast<double>(row.done) / seconds) + "/s)";
    }
    write(line + "\n");
}

std::string ProgressBoard::amount(const Row &row, double value) {
    return row.unit == Unit::bytes ? format_bytes(value) : format_count(value);
}

double ProgressBoard::seconds_since(const Row &row) const {
    // A finished row keeps its time and rate when other rows cause a redraw.
    const auto until = row.state == State::running ? clock_() : row.end;
    return std::chrono::duration<double>(until - row.start).count();
}

// Called with the mutex held. Text that a stopped command cannot get rid of is dropped as a whole.
void ProgressBoard::write(const std::string &text) {
    if (!wait_writable(out_, stop_)) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

} // namespace kvat
