// How a kvat command fails: an exit code for the shell, a stable name and the code the writer or
// the engine gave, for the error document.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "at_protocol.h"

namespace kvat {

enum ExitCode : int {
    kExitOk = 0,
    kExitRefused = 1,  // the writer refused or answered something else
    kExitUsage = 2,    // bad option, argument, field, value or input file
    kExitPort = 3,     // none, several, missing, permission, busy, unplugged
    kExitNoAnswer = 4, // time-out, no writer at any rate
    kExitCheck = 5,    // verify difference, project size or CRC mismatch
    kExitInterrupted = 130,
};

class CommandError : public std::runtime_error {
public:
    CommandError(int exit_code, std::string name, std::string message, uint32_t code = 0)
        : std::runtime_error(std::move(message)), exit_code_(exit_code), name_(std::move(name)),
          code_(code) {}

    int exit_code() const { return exit_code_; }
    const std::string &name() const { return name_; }
    uint32_t code() const { return code_; }

private:
    int exit_code_;
    std::string name_;
    uint32_t code_;
};

inline CommandError usage_error(const std::string &message) {
    return CommandError(kExitUsage, "usage", message);
}

// The failure of an operation, judged by the engine's last error: time-outs are "no answer",
// transport failures are port failures, anything else the writer's refusal.
CommandError engine_error(const std::string &what, uint32_t last_error);

// Payload bytes that the last reply frame really carried: the rest of rx_frame may still hold an
// earlier frame's bytes.
uint32_t reply_payload_size(const at_context *ctx);

} // namespace kvat
