/*
 * Sends results to one stream and messages to the other, filtered by verbosity and JSON mode. A
 * Reporter adds its port's prefix and decides what to drop or hold back, then passes lines to the
 * shared Console. Unless quiet, the Console writes through the progress board, so that lines and
 * bars do not mix; without a board it writes directly under its own mutex.
 */
#include "console.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "interrupt.hpp"

namespace kvat {

Console::Console(FILE *out, FILE *err, bool json, Verbosity verbosity)
    : out_(out), err_(err), json_(json), verbosity_(verbosity) {
    if (verbosity != Verbosity::Quiet) {
        // The board learns whether the error stream is a terminal, and gets the interrupt flag.
        progress_ = std::make_unique<ProgressBoard>(err, isatty(fileno(err)) != 0,
                                                    ProgressBoard::Clock(), &interrupt_flag());
    }
}

void Console::error_line(const std::string &line) {
    if (progress_) {
        progress_->message(line);
        return;
    }
    const std::lock_guard lock(mutex_);
    // If the stream cannot be written to, the line is dropped without a record, unlike results.
    if (wait_writable(err_, &interrupt_flag())) {
        std::fprintf(err_, "%s\n", line.c_str());
        std::fflush(err_);
    }
}

void Console::text(const std::string &text) {
    if (!json_) {
        write_out(text);
    }
}

void Console::document(const nlohmann::ordered_json &doc, bool compact) {
    // An indent of -1 makes the library put the document on one line.
    write_out(dump_json(doc, compact ? -1 : 2) + "\n");
}

void Console::write_out(const std::string &lines) {
    if (progress_) {
        // A failed print is only recorded here, for lost_output() to tell later.
        if (!progress_->print(out_, lines)) {
            lost_output_.store(true);
        }
        return;
    }
    const std::lock_guard lock(mutex_);
    if (!wait_writable(out_, &interrupt_flag())) {
        lost_output_.store(true);
        return;
    }
    std::fputs(lines.c_str(), out_);
    std::fflush(out_);
}

void Reporter::message(const std::string &line) {
    if (quiet_steps_) {
        verbose(line);
    } else {
        trace(line);
    }
}

void Reporter::trace(const std::string &line) {
    if (console_.verbosity() != Verbosity::Quiet) {
        console_.error_line(prefix_ + line);
    }
}

void Reporter::verbose(const std::string &line) {
    if (console_.verbosity() == Verbosity::Verbose) {
        console_.error_line(prefix_ + line);
    }
}

void Reporter::warning(const std::string &line) {
    console_.error_line(prefix_ + "warning: " + line);
}

void Reporter::error(const std::string &line) {
    console_.error_line((prefix_.empty() ? "kvat: " : prefix_) + "error: " + line);
}

void Reporter::text(const std::string &text) {
    if (quiet_steps_) {
        return;
    }
    // The prefix goes before each line: "a\nb\n" with prefix "p: " becomes "p: a\np: b\n". A last
    // line without a newline gets none.
    std::string prefixed;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const size_t stop = end == std::string::npos ? text.size() : end + 1;
        prefixed += prefix_ + text.substr(start, stop - start);
        start = stop;
    }
    if (holding_) {
        held_ += prefixed;
        return;
    }
    console_.text(prefixed);
}

void Reporter::release_text() {
    // Cleared first, so that later text goes straight out.
    holding_ = false;
    if (!held_.empty()) {
        console_.text(held_);
        held_.clear();
    }
}

int Reporter::start_progress(const std::string &label, uint64_t total, ProgressBoard::Unit unit) {
    ProgressBoard *board = console_.progress();
    // The -1 makes the other two progress calls do nothing.
    return board != nullptr ? board->add(prefix_ + label, total, unit) : -1;
}

void Reporter::update_progress(int row, uint64_t done) {
    if (row >= 0) {
        console_.progress()->update(row, done);
    }
}

void Reporter::finish_progress(int row, bool ok) {
    if (row >= 0) {
        console_.progress()->finish(row, ok);
    }
}

std::string dump_json(const nlohmann::ordered_json &doc, int indent) {
    // Invalid UTF-8 is replaced, where the default handler would throw.
    return doc.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace kvat
