/*
 * Turns one line of text into an action on simulated writers. apply_control cuts the comment off
 * and splits the rest into words, target picks the writers and the index of the first word after
 * them, and the command's branch checks what follows before it acts. Errors travel back as text,
 * empty for success. The words are views into the caller's line, which must outlive the call.
 */
#include "board_control.hpp"

#include <cctype>
#include <charconv>
#include <optional>

namespace sim {
namespace {

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        // Trailing blanks bring i to the end with nothing after them; without this test they would
        // add an empty word.
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

std::optional<Bytes> chip_id(std::string_view hex) {
    if (hex.starts_with("0x") || hex.starts_with("0X")) {
        hex.remove_prefix(2);
    }
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 32) {
        return std::nullopt;
    }
    Bytes id;
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint8_t byte = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
        // from_chars stops quietly at the first character that is no digit: "1G" yields 1 with end
        // one short, which the second test refuses.
        if (ec != std::errc() || end != hex.data() + i + 2) {
            return std::nullopt;
        }
        id.push_back(byte);
    }
    return id;
}

// The writers a command names: its index or "all" as the first argument, else writer 0.
struct Target {
    std::vector<WriterSim *> writers;
    size_t next = 1; // the first word after the writer
    std::string error;
};

// "bad KIND" names no writer: its one argument is the kind.
Target target(const std::vector<std::string_view> &w, const std::vector<WriterSim *> &writers) {
    Target t;
    // The list must not be empty here; apply_control has checked that.
    if (w.size() < 2 || (w.size() == 2 && w[0] == "bad")) {
        t.writers = {writers.front()};
        return t;
    }
    if (w[1] == "all") {
        t.writers = writers;
        t.next = 2;
        return t;
    }
    size_t index = 0;
    auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), index);
    if (ec != std::errc() || end != w[1].data() + w[1].size() || index >= writers.size()) {
        t.error = "no writer '" + std::string(w[1]) + "' (0 to " +
                  std::to_string(writers.size() - 1) + " or all)";
        return t;
    }
    t.writers = {writers[index]};
    t.next = 2;
    return t;
}

// In "insert 1 0A0B" next is 2 and the id is word 2. Everything is checked before the first board
// changes, so a refused line leaves the boards as they were.
std::string insert(const std::vector<std::string_view> &w, const Target &t) {
    if (w.size() > t.next + 1) {
        return "insert takes a writer and a chip id";
    }
    std::optional<Bytes> id;
    if (w.size() == t.next + 1) {
        id = chip_id(w[t.next]);
        if (!id) {
            return "chip id '" + std::string(w[t.next]) + "' is not 1 to 16 bytes in hex";
        }
        if (t.writers.size() > 1) {
            return "one chip id cannot go on several boards";
        }
    }
    // Without an id on the line, id stays empty and insert_board gets no value.
    for (WriterSim *writer : t.writers) {
        writer->insert_board(id);
    }
    return {};
}

std::string spoil(const std::vector<std::string_view> &w, const Target &t) {
    std::optional<Defect> defect = w.size() == t.next + 1 ? parse_defect(w[t.next]) : std::nullopt;
    if (!defect) {
        return "bad takes verify, connect, refuse or none";
    }
    std::string error;
    // A writer that refuses does not end the loop: with "all" the others still get the defect, and
    // the error is reported once.
    for (WriterSim *writer : t.writers) {
        if (!writer->set_board_defect(*defect)) {
            error = "no board to make bad";
        }
    }
    return error;
}

} // namespace

std::string apply_control(std::string_view line, const std::vector<WriterSim *> &writers) {
    // Without a '#', find gives npos and substr keeps the whole line.
    std::vector<std::string_view> w = words(line.substr(0, line.find('#')));
    if (w.empty()) {
        return {};
    }
    if (writers.empty()) {
        return "no writers";
    }
    Target t = target(w, writers);
    if (!t.error.empty()) {
        return t.error;
    }
    if (w[0] == "insert") {
        return insert(w, t);
    }
    if (w[0] == "remove") {
        if (w.size() > t.next) {
            return "remove takes a writer only";
        }
        for (WriterSim *writer : t.writers) {
            writer->remove_board();
        }
        return {};
    }
    if (w[0] == "bad") {
        return spoil(w, t);
    }
    return "unknown command '" + std::string(w[0]) + "' (insert, remove, bad)";
}

} // namespace sim
