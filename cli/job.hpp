// What one kvat invocation asks for: the command with its arguments as given, and the inputs
// prepared from them before any port is opened, so that a usage error reaches no writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image.hpp"
#include "records.hpp"

namespace kvat {

struct CommandArgs {
    std::string command; // "info", "config set", "target id", ...
    std::string address;
    std::string length;
    std::string file;
    std::string output;
    std::string name;
    std::string text;
    std::string byte_param;
    std::string word_param;
    std::vector<std::string> assignments;
    std::optional<double> timeout;
    std::optional<int64_t> reply_timeout;
    bool no_erase = false;
    bool no_verify = false;
    bool wait = false;
    bool vendor = false;
    bool user = false;
};

struct Job {
    CommandArgs args;
    uint32_t address = 0;
    uint32_t length = 0;
    Image image;                // write, verify
    std::vector<uint8_t> bytes; // project load, broadcast
    std::string project_name;
    std::vector<FieldChange> changes;
    uint8_t byte_param = 0;
    uint32_t word_param = 0;
    uint32_t timeout_ms = 0;
    uint32_t file_crc = 0; // CRC-32 of the input file's bytes as read and sent, for the record
};

// Checks the arguments and reads the input files; throws CommandError (usage) or InputError.
Job prepare_job(const CommandArgs &args);

} // namespace kvat
