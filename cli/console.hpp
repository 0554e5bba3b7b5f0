// Where kvat's output goes: results on standard output (text, or one JSON document per command
// with --json), messages and progress on standard error. Shared by the sessions of all ports, so
// every line is written whole under one lock.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "progress.hpp"

namespace kvat {

enum class Verbosity { Quiet, Normal, Verbose };

class Console {
public:
    Console(FILE *out, FILE *err, bool json, Verbosity verbosity);

    bool json() const { return json_; }
    Verbosity verbosity() const { return verbosity_; }
    // A line on standard error, above any progress bars.
    void error_line(const std::string &line);
    // Result text on standard output; nothing in JSON mode.
    void text(const std::string &text);
    // compact: on one line, for a stream of documents that a script reads line by line.
    void document(const nlohmann::ordered_json &doc, bool compact = false);
    // Null when quiet.
    ProgressBoard *progress() { return progress_.get(); }
    // Results were dropped: once a stop was asked for, standard output could not take them.
    bool lost_output() const { return lost_output_.load(); }

private:
    void write_out(const std::string &lines);

    FILE *out_;
    FILE *err_;
    bool json_;
    Verbosity verbosity_;
    std::unique_ptr<ProgressBoard> progress_;
    std::mutex mutex_;
    std::atomic<bool> lost_output_{false};
};

// One port's view of the console: every line prefixed with the port's name when several ports
// run at once.
class Reporter {
public:
    Reporter(Console &console, std::string prefix)
        : console_(console), prefix_(std::move(prefix)) {}

    Console &console() { return console_; }
    void message(const std::string &line);
    void verbose(const std::string &line);
    // A frame of --trace: shown as a message, also where the steps' messages are kept back.
    void trace(const std::string &line);
    void warning(const std::string &line);
    // Shown also when quiet.
    void error(const std::string &line);
    void text(const std::string &text);
    // Keeps result text back until release_text(), so that a reader who is slow or gone cannot
    // hold up putting the writer's rate back.
    void hold_text() { holding_ = true; }
    void release_text();
    // For a recipe's steps, which the board's own line shows: their result text is dropped and
    // their messages are shown only with --verbose. Warnings, errors and progress stay.
    void quiet_steps() { quiet_steps_ = true; }
    // A progress row labelled label; -1 when progress is off.
    int start_progress(const std::string &label, uint64_t total,
                       ProgressBoard::Unit unit = ProgressBoard::Unit::bytes);
    void update_progress(int row, uint64_t done);
    void finish_progress(int row, bool ok);

private:
    Console &console_;
    std::string prefix_;
    bool holding_ = false;
    bool quiet_steps_ = false;
    std::string held_;
};

// JSON text that survives whatever bytes a writer put in its texts.
std::string dump_json(const nlohmann::ordered_json &doc, int indent = 2);

} // namespace kvat
