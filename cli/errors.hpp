// How a kvat command fails: an exit code for the shell, a stable name and the code the writer or
// the engine gave, for the error document.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "at_protocol.h"

namespace kvat {

enum ExitCode : int {
    kExitOk = 0,
    kExitRefused = 1,  // the writer refused or answered something else
    kExitUsage = 2,    // bad option, argument, field, value or input file
    kExitPort = 3,     // none, several, missing, permission, busy, unplugged
    kExitNoAnswer = 4, // time-out, no writer at any rate
    kExitCheck = 5,    // verify difference, project size or CRC mismatch
    kExitRecord = 6,   // the --record line could not be stored
    kExitInterrupted = 130,
};

// The first byte where the target's memory differs from the file.
struct Mismatch {
    uint32_t address = 0;
    uint8_t expected = 0;
    uint8_t read = 0;
};

class CommandError : public std::runtime_error {
public:
    // code is the writer's or the engine's error code; a failure of kvat's own (usage, port,
    // verify) has none, since code 0 would mean "acknowledged".
    CommandError(int exit_code, std::string name, std::string message,
                 std::optional<uint32_t> code = std::nullopt)
        : std::runtime_error(std::move(message)), exit_code_(exit_code), name_(std::move(name)),
          code_(code) {}

    int exit_code() const { return exit_code_; }
    const std::string &name() const { return name_; }
    std::optional<uint32_t> code() const { return code_; }
    // The step that failed ("writing memory at 0x08000100"), where one was under way.
    const std::string &step() const { return step_; }
    // The target address the failure is at, where it has one.
    std::optional<uint32_t> address() const { return address_; }
    const std::optional<Mismatch> &mismatch() const { return mismatch_; }

    CommandError &with_step(const std::string &step) {
        step_ = step;
        return *this;
    }
    CommandError &at_address(uint32_t address) {
        address_ = address;
        return *this;
    }
    CommandError &with_mismatch(const Mismatch &mismatch) {
        mismatch_ = mismatch;
        address_ = mismatch.address;
        return *this;
    }
    // The same failure told with another message.
    CommandError retold(std::string message) const {
        CommandError copy(exit_code_, name_, std::move(message), code_);
        copy.step_ = step_;
        copy.address_ = address_;
        copy.mismatch_ = mismatch_;
        return copy;
    }

private:
    int exit_code_;
    std::string name_;
    std::optional<uint32_t> code_;
    std::string step_;
    std::optional<uint32_t> address_;
    std::optional<Mismatch> mismatch_;
};

inline CommandError usage_error(const std::string &message) {
    return CommandError(kExitUsage, "usage", message);
}

// The failure of an operation, judged by the engine's last error: time-outs are "no answer",
// transport failures are port failures, anything else the writer's refusal.
CommandError engine_error(const std::string &what, uint32_t last_error);

// An error code as kvat shows it everywhere, on screen, in JSON and in the record: "0x0000000D".
std::string code_text(uint32_t code);

// {"error": {"code": "0x...", "name": ..., "message": ...}}: "code" only where the writer or the
// engine gave one; "step" and "address" where known, and the expected and read bytes of a verify
// difference.
nlohmann::ordered_json error_document(const CommandError &error);

// The writer's refusal with its code, whatever the code's value.
CommandError refusal_error(const std::string &what, uint32_t code);

} // namespace kvat
