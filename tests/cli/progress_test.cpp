/*
 * Checks the text that kvat::ProgressBoard writes, both in plain mode (a line per step) and in
 * terminal mode (rows redrawn with escape sequences). A test gives the board a Capture's file and,
 * where times matter, a FakeClock that moves only when the test advances it. It then drives rows
 * through add, update and finish and compares what take() returns. Where the exact redraw bytes do
 * not matter, screen_after replays them into the lines a terminal would end up showing. The last
 * test shares one board between threads.
 */
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "progress.hpp"
#include "temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// The board's output file; take() gives what was written since the last call.
class Capture {
public:
    Capture() : path_(folder_.file("out.txt")), file_(std::fopen(path_.c_str(), "wb")) {}
    ~Capture() { std::fclose(file_); }
    FILE *file() const { return file_; }

    std::string take() {
        // The board writes through stdio's buffer, so without this flush the second handle could
        // miss the latest text.
        std::fflush(file_);
        std::FILE *in = std::fopen(path_.c_str(), "rb");
        std::string all;
        char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
            all.append(chunk, got);
        }
        std::fclose(in);
        // taken_ is the number of bytes already handed out: with 50 taken and 30 written since,
        // substr(50) gives those 30. With nothing new it gives an empty string.
        std::string fresh = all.substr(taken_);
        taken_ = all.size();
        return fresh;
    }

private:
    // The order of these members matters: path_ is built from folder_, and file_ is opened from
    // path_. On destruction the file is closed first, before the folder goes.
    kvat_test::TempFolder folder_;
    std::string path_;
    FILE *file_;
    size_t taken_ = 0;
};

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    kvat::ProgressBoard::Clock clock() {
        // The lambda reads now through this, so a board that is already built sees each later
        // change of the time. The FakeClock therefore has to outlive the board's use of it and
        // must not be moved.
        return [this] { return now; };
    }
};

// What a terminal shows after the text: handles the board's \r, \n and the escape sequences
// for cursor up (A), erase to the end of the line (K) and of the screen (J).
std::vector<std::string> screen_after(const std::string &text) {
    // row stays the index of an existing line throughout: \n adds a line when it runs past the
    // last, A stops at row 0, and J keeps everything up to row.
    std::vector<std::string> lines(1);
    size_t row = 0;
    size_t col = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            col = 0;
            // After a cursor-up the line below already exists and keeps its text when the cursor
            // moves onto it; a line is added only past the end.
            if (++row == lines.size()) {
                lines.emplace_back();
            }
        } else if (c == '\x1b') {
            EXPECT_EQ(text.at(i + 1), '[');
            size_t end = text.find_first_not_of("0123456789", i + 2);
            // A sequence without digits counts as 1. For \x1b[12A, end is i + 4, so the substring
            // is the two digits and count is 12; K and J ignore it.
            const size_t count = end > i + 2 ? std::stoul(text.substr(i + 2, end - i - 2)) : 1;
            switch (text.at(end)) {
            case 'A':
                row -= std::min(row, count);
                break;
            case 'K':
                // The min makes this a cut only: resizing to a column beyond the text would fill
                // the line with NUL characters.
                lines[row].resize(std::min(col, lines[row].size()));
                break;
            case 'J':
                lines[row].resize(std::min(col, lines[row].size()));
                lines.resize(row + 1);
                break;
            default:
                ADD_FAILURE() << "unexpected escape " << text.substr(i + 1, end - i);
            }
            // Leaves i on the command letter, which the loop's own increment then skips.
            i = end;
        } else {
            // One byte is taken as one column, which holds for printable ASCII only.
            EXPECT_TRUE(c >= ' ' && c < 0x7F) << int(c);
            if (col < lines[row].size()) {
                lines[row][col] = c;
            } else {
                // Pads with spaces when the cursor stands beyond the end of the text, and changes
                // nothing when it stands right at the end.
                lines[row].resize(col, ' ');
                lines[row] += c;
            }
            ++col;
        }
    }
    // Text that ends in \n leaves the cursor on an empty extra line. That line is checked here and
    // then dropped, so callers get only the printed ones.
    EXPECT_EQ(lines.back(), "") << "the cursor is not at the start of a fresh line";
    EXPECT_EQ(row, lines.size() - 1) << "the cursor is not below everything";
    lines.pop_back();
    return lines;
}

TEST(PlainProgress, PrintsALineAtEveryTenPercentAndWhenDone) {
    Capture out;
    FakeClock time;
    kvat::ProgressBoard board(out.file(), false, time.clock());
    const int row = board.add("COM3", 1000);
    // The 21 updates from 0 to 1000 each move the clock 100 ms, so the transfer takes 2.1 s: shown
    // as 0:02, with 1000 / 2.1 giving 476 B/s.
    for (uint64_t done = 0; done <= 1000; done += 50) {
        board.update(row, done);
        time.now += 100ms;
    }
    // Repeating the total must not print a second 100% line.
    board.update(row, 1000);
    board.finish(row, true);
    EXPECT_EQ(out.take(), "COM3: 10% (100 B of 1000 B)\n"
                          "COM3: 20% (200 B of 1000 B)\n"
                          "COM3: 30% (300 B of 1000 B)\n"
                          "COM3: 40% (400 B of 1000 B)\n"
                          "COM3: 50% (500 B of 1000 B)\n"
                          "COM3: 60% (600 B of 1000 B)\n"
                          "COM3: 70% (700 B of 1000 B)\n"
                          "COM3: 80% (800 B of 1000 B)\n"
                          "COM3: 90% (900 B of 1000 B)\n"
                          "COM3: 100% (1000 B of 1000 B)\n"
                          "COM3: done, 1000 B in 0:02 (476 B/s)\n");
}

TEST(PlainProgress, JumpsPrintOneLineAndAFailureSaysWhere) {
    Capture out;
    FakeClock time;
    kvat::ProgressBoard board(out.file(), false, time.clock());
    const int row = board.add("/dev/ttyUSB0", 2048);
    // 1000 of 2048 is 48.8%, printed as the 40% step it has passed. The steps jumped over get no
    // lines of their own, and 1010 (49.3%) is still in the same step, so it prints nothing.
    board.update(row, 1000);
    board.update(row, 1010);
    board.message("writer busy, retrying");
    board.update(row, 5000); // clamped to the total
    board.finish(row, false);
    // The row has already finished as failed, so neither this update nor the second finish may add
    // output or turn it into a success.
    board.update(row, 2048);
    board.finish(row, true);
    EXPECT_EQ(out.take(), "/dev/ttyUSB0: 40% (1000 B of 2.0 KiB)\n"
                          "writer busy, retrying\n"
                          "/dev/ttyUSB0: 100% (2.0 KiB of 2.0 KiB)\n"
                          "/dev/ttyUSB0: failed at 100% (2.0 KiB of 2.0 KiB)\n");
}

// The writer's offline counters count targets, not bytes.
TEST(PlainProgress, CountsAreShownWithoutAUnit) {
    Capture out;
    FakeClock time;
    kvat::ProgressBoard board(out.file(), false, time.clock());
    const int row = board.add("offline", 8, kvat::ProgressBoard::Unit::count);
    board.update(row, 4);
    // The only time that passes, so 8 in 2 s is reported as 4/s.
    time.now += 2s;
    board.update(row, 8);
    board.finish(row, true);
    EXPECT_EQ(out.take(), "offline: 50% (4 of 8)\n"
                          "offline: 100% (8 of 8)\n"
                          "offline: done, 8 in 0:02 (4/s)\n");
}

TEST(PlainProgress, EmptyTransferIsDoneAtOnce) {
    Capture out;
    kvat::ProgressBoard board(out.file(), false);
    const int row = board.add("COM1", 0);
    // A total of 0 has to read as 100% rather than divide by zero. This board gets no FakeClock,
    // so the match stops after the elapsed time.
    board.update(row, 0);
    board.finish(row, true);
    EXPECT_THAT(out.take(), StartsWith("COM1: 100% (0 B of 0 B)\nCOM1: done, 0 B in 0:00"));
}

TEST(TerminalProgress, RedrawsOneRowInPlace) {
    Capture out;
    FakeClock time;
    kvat::ProgressBoard board(out.file(), true, time.clock());
    const int row = board.add("COM3", 1000);
    // The first drawing has nothing to go back over. Later ones start with \x1b[1A, because the \n
    // after the row left the cursor one line below it.
    EXPECT_EQ(out.take(),
              "\rCOM3  [------------------------]   0%  0 B/1000 B  --  --:-- left\x1b[K\n");
    // 250 B in 1 s is 250 B/s, so the remaining 750 B need 3 s; a quarter of the bar's 24 cells is
    // 6.
    time.now += 1s;
    board.update(row, 250);
    EXPECT_EQ(out.take(), "\x1b[1A\rCOM3  [######------------------]  25%  250 B/1000 B  250 B/s  "
                          "0:03 left\x1b[K\n");
    time.now += 3s;
    board.update(row, 1000);
    board.finish(row, true);
    time.now += 1s;
    EXPECT_EQ(out.take(), "\x1b[1A\rCOM3  [########################] 100%  1000 B/1000 B  250 B/s  "
                          "0:00 left\x1b[K\n"
                          "\x1b[1A\rCOM3  [########################] 100%  1000 B/1000 B  250 B/s  "
                          "done in 0:04\x1b[K\n");
}

TEST(TerminalProgress, RedrawsWithinAPercentOnlyAfterAWhile) {
    Capture out;
    FakeClock time;
    kvat::ProgressBoard board(out.file(), true, time.clock());
    const int row = board.add("COM3", 100000);
    out.take();
    // Both updates stay at 0% and no time passes between them, so neither redraws. Once 300 ms
    // have gone by, an update redraws the row though it still shows 0%.
    board.update(row, 10);
    board.update(row, 20);
    EXPECT_EQ(out.take(), "");
    time.now += 300ms;
    board.update(row, 30);
    EXPECT_THAT(out.take(), StartsWith("\x1b[1A\rCOM3  [---"));
}

TEST(TerminalProgress, RowsRedrawTogetherUnderMessages) {
    Capture out;
    FakeClock time;
    kvat::ProgressBoard board(out.file(), true, time.clock());
    const int com3 = board.add("COM3", 100);
    const int usb = board.add("/dev/ttyUSB0", 200);
    board.update(usb, 100);
    board.message("COM3: writer KVW-200");
    board.update(com3, 100);
    board.finish(com3, true);
    board.finish(usb, false);
    // Finished rows stay as printed; a new row starts a group of its own.
    board.message("next");
    board.finish(board.add("COM9", 10), false);
    // COM3 is padded to the width of /dev/ttyUSB0 because they share a group, while COM9 stands
    // alone and is not. The clock never moves, so there is no rate to show and it reads "--".
    EXPECT_THAT(screen_after(out.take()),
                testing::ElementsAre(
                    "COM3: writer KVW-200",
                    "COM3          [########################] 100%  100 B/100 B  --  done in 0:00",
                    "/dev/ttyUSB0  [############------------]  50%  100 B/200 B  --  failed",
                    "next", "COM9  [------------------------]   0%  0 B/10 B  --  failed"));
}

// A station runs one port again and again while another still runs: the port keeps one row.
TEST(TerminalProgress, APortRunAgainTakesOverItsFinishedRow) {
    Capture out;
    FakeClock time;
    kvat::ProgressBoard board(out.file(), true, time.clock());
    const int slow = board.add("ttyUSB0", 100);
    for (int run = 0; run < 20; ++run) {
        const int fast = board.add("ttyUSB1", 10);
        board.update(fast, 10);
        // The last run is number 19, an odd one, so the row must end as failed.
        board.finish(fast, run % 2 == 0);
        board.update(fast, 5); // a finished row's id stays dead
    }
    board.update(slow, 50);
    EXPECT_THAT(
        screen_after(out.take()),
        testing::ElementsAre("ttyUSB0  [############------------]  50%  50 B/100 B  --  --:-- left",
                             "ttyUSB1  [########################] 100%  10 B/10 B  --  failed"));
}

// Standard output and standard error on one terminal: text on the other stream goes above the
// rows, which move down below it.
TEST(TerminalProgress, PrintsAnotherStreamAboveTheRows) {
    Capture err;
    Capture out;
    FakeClock time;
    kvat::ProgressBoard board(err.file(), true, time.clock());
    board.add("COM3", 100);
    board.add("COM4", 100);
    // Discards the first drawing of the two rows, so that only what print causes is compared
    // below.
    err.take();
    // The board goes up over both rows and erases to the end of the screen, then draws them again
    // without a cursor-up, since the cursor is already where the first row belongs.
    board.print(out.file(), "08000000: 00 01\n");
    EXPECT_EQ(out.take(), "08000000: 00 01\n");
    EXPECT_EQ(err.take(),
              "\x1b[2A\r\x1b[J"
              "\rCOM3  [------------------------]   0%  0 B/100 B  --  --:-- left\x1b[K\n"
              "\rCOM4  [------------------------]   0%  0 B/100 B  --  --:-- left\x1b[K\n");
}

TEST(TerminalProgress, LinesNeverWrap) {
    Capture out;
    kvat::ProgressBoard board(out.file(), true);
    // The label alone is longer than the 79 columns expected below, so the row fits only if it is
    // cut.
    const int row = board.add(std::string(100, 'x'), 1 << 30);
    board.update(row, 1 << 29);
    for (const std::string &line : screen_after(out.take())) {
        EXPECT_EQ(line.size(), 79u) << line;
    }
}

// Eight ports update their own rows while one prints messages: nothing may be lost or garbled.
TEST(ProgressBoard, ThreadsShareTheBoard) {
    constexpr int kPorts = 8;
    constexpr int kMessages = 20;
    for (const bool terminal : {false, true}) {
        Capture out;
        kvat::ProgressBoard board(out.file(), terminal);
        std::vector<std::thread> threads;
        for (int port = 0; port < kPorts; ++port) {
            // port is captured by value because the loop changes it while the threads start; board
            // is shared by reference and outlives them through the joins below.
            threads.emplace_back([&board, port] {
                const int row = board.add("port" + std::to_string(port), 10000);
                for (uint64_t done = 0; done <= 10000; done += 100) {
                    board.update(row, done);
                }
                board.finish(row, true);
            });
        }
        threads.emplace_back([&board] {
            for (int i = 0; i < kMessages; ++i) {
                board.message("message " + std::to_string(i));
            }
        });
        // Every writer must be finished before take(), which reads the file without any lock of
        // its own.
        for (std::thread &thread : threads) {
            thread.join();
        }
        const std::string text = out.take();
        std::map<std::string, std::vector<std::string>> by_label;
        // Raw terminal output repeats a row for each redraw, so there the final screen is
        // examined; plain output is simply split at each \n.
        for (const std::string &line : terminal ? screen_after(text) : [&] {
                 std::vector<std::string> lines;
                 for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
                      start = end + 1) {
                     lines.push_back(text.substr(start, end - start));
                 }
                 return lines;
             }()) {
            // The key is the text before the first colon or space: "port3: 10% (" gives port3 and
            // "message 7" gives message. A garbled line would tend to show up as an extra key,
            // which the size check below catches.
            by_label[line.substr(0, line.find_first_of(": "))].push_back(line);
        }
        ASSERT_EQ(by_label.size(), size_t{kPorts + 1}) << text;
        EXPECT_EQ(by_label["message"].size(), size_t{kMessages});
        for (int port = 0; port < kPorts; ++port) {
            const std::vector<std::string> &lines = by_label["port" + std::to_string(port)];
            // A port leaves one row on a terminal. In plain mode it leaves 11 lines: ten steps
            // from 10% to 100% and the closing one, in which 10000 B reads as 9.8 KiB.
            ASSERT_EQ(lines.size(), terminal ? 1u : 11u) << text;
            EXPECT_THAT(lines.back(),
                        HasSubstr(terminal ? "100%  9.8 KiB/9.8 KiB" : ": done, 9.8 KiB"));
            for (size_t step = 0; !terminal && step < 10; ++step) {
                EXPECT_THAT(lines[step], StartsWith("port" + std::to_string(port) + ": " +
                                                    std::to_string(step * 10 + 10) + "% ("));
            }
        }
    }
}

} // namespace
