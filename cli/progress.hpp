// Progress of transfers on standard error, one row per port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kvat {

// Waits until out can take bytes, for as long as stop is not set; false when stop is set and out
// still cannot take any. A reader that stopped reading (a full pipe) must not keep a stopped
// command from ending and putting its writers' rates back: the signal that stops it wakes one
// thread only. True at once for a file, a terminal, a failed descriptor (whose write then fails
// as it would), without stop, and on Windows.
bool wait_writable(FILE *out, const std::atomic<bool> *stop);

// Rows of progress shared by the threads of several ports; every call is thread-safe. Nothing
// else may write to out while rows are on show: print through message() instead.
class ProgressBoard {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // terminal: the rows are redrawn in place together (bar, percentage, bytes, rate, time
    // left); otherwise each row prints a plain line at every 10 % and one when it finishes.
    // clock defaults to the steady clock. Once stop is set, what a stream cannot take is
    // dropped (wait_writable).
    ProgressBoard(FILE *out, bool terminal, Clock clock = {},
                  const std::atomic<bool> *stop = nullptr);

    // What a row counts: bytes (shown in B, KiB, ...) or things without a unit.
    enum class Unit { bytes, count };

    // Adds a row and returns its id. A finished row with the same label is taken over in place,
    // so that the rows stay one per port however often a port runs. Once every row on show has
    // finished, they stay printed as they are and the next row starts a new group.
    int add(std::string label, uint64_t total, Unit unit = Unit::bytes);
    // done is clamped to the row's total; calls after finish() are ignored.
    void update(int row, uint64_t done);
    void finish(int row, bool ok);
    // A line (without its line end) printed above the rows without garbling them.
    void message(const std::string &line);
    // Whole lines written to another stream that shares the terminal (standard output): the
    // rows are erased first and drawn again below the text. False when they were dropped.
    bool print(FILE *to, const std::string &lines);

private:
    enum class State { running, ok, failed };
    struct Row {
        int id = 0;
        std::string label;
        Unit unit = Unit::bytes;
        uint64_t total = 0;
        uint64_t done = 0;
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point end; // when it finished
        State state = State::running;
        unsigned shown = 0; // terminal: the percentage drawn; plain: the tenths printed
    };

    // The row of id while it runs; none once it finished or was taken over.
    Row *running_row(int id);
    void draw_rows();
    void erase_rows();
    void print_plain_step(Row &row);
    void print_plain_end(const Row &row);
    std::string render(const Row &row, size_t label_width, size_t columns) const;
    double seconds_since(const Row &row) const;
    static std::string amount(const Row &row, double value);
    void write(const std::string &text);

    std::mutex mutex_;
    FILE *out_;
    bool terminal_;
    Clock clock_;
    std::vector<Row> rows_; // the group on show: at least one of them runs
    int next_id_ = 0;
    size_t drawn_ = 0; // lines of the last drawing; the cursor sits below them
    std::chrono::steady_clock::time_point last_draw_;
    const std::atomic<bool> *stop_;
};

} // namespace kvat
