/*
 * Turns the textual settings of the simulated writer into checked data and fills in its default
 * records. Options::parse_fault finds the name in kKnobs, checks the number of arguments and only
 * then lets a switch case read them. BoardPlan::parse reads when boards come and go, and parse_bad
 * adds the defect shares to an existing plan. Since parse returns a new plan with all shares at
 * zero, parse_bad has to be applied to that result, not before it. Refused input ends in
 * std::invalid_argument with the offending text in the message.
 */
#include "sim_options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Copies text into a fixed field; the field is zero-filled, a full-width text has no terminator.
template <size_t N> void set_text(char (&field)[N], const char *text) {
    std::memset(field, 0, N);
    // A text longer than the field is cut to N bytes. "KVW-200" in an 8-byte field leaves one zero
    // byte from the memset.
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

// Empty parts are kept, so the result has at least one element: "1::3" gives "1", "" and "3", and
// an empty text gives one empty part. The parts are views into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

[[noreturn]] void bad(std::string_view fault, const std::string &why) {
    throw std::invalid_argument("fault '" + std::string(fault) + "': " + why);
}

// Reads decimal, or hex after 0x. A bare "0x" is too short to count as a prefix, so it is read as
// decimal and refused at the 'x'.
uint32_t number(std::string_view fault, std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12x". ec catches values above 32 bits, and a minus sign is not accepted for an unsigned
    // type.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        bad(fault, "'" + std::string(text) + "' is not a 32-bit number");
    }
    return value;
}

// Junk is made in memory and sent whole; more than a few frames' worth shows nothing new.
constexpr uint32_t kJunkMax = 65536;

uint32_t junk_count(std::string_view fault, uint32_t count) {
    if (count > kJunkMax) {
        bad(fault, "COUNT " + std::to_string(count) + " is above " + std::to_string(kJunkMax));
    }
    return count;
}

// Reads CMD[@N] into f: "109@2" sets command 109 and nth 2. Without '@' nth keeps its 0, which
// Fault::selects takes as every occurrence, so an explicit @0 is refused rather than given that
// meaning.
void command(Fault &f, std::string_view fault, std::string_view text) {
    size_t at = text.find('@');
    std::string_view code = text.substr(0, at);
    f.command = code == "*" ? kAnyCommand : number(fault, code);
    if (at != std::string_view::npos) {
        f.nth = number(fault, text.substr(at + 1));
        if (f.nth == 0) {
            bad(fault, "occurrences count from 1");
        }
    }
}

// The limits count the parts between colons after '='. parse_fault relies on min_args when it
// reads args[0] unchecked: with a minimum of 0 for silent, a bare "silent" would index an empty
// vector.
struct Knob {
    const char *name;
    Fault::Kind kind;
    size_t min_args;
    size_t max_args;
};

constexpr Knob kKnobs[] = {
    {"refuse", Fault::Kind::Refuse, 2, 2},
    {"silent", Fault::Kind::Silent, 1, 1},
    {"hangup", Fault::Kind::HangUp, 1, 1},
    {"split", Fault::Kind::Split, 0, 2},
    {"badcrc", Fault::Kind::BadCrc, 0, 2},
    {"garbage", Fault::Kind::Garbage, 0, 3},
    {"short-read", Fault::Kind::ShortRead, 0, 1},
    {"empty-read", Fault::Kind::EmptyRead, 0, 0},
    {"overclaim", Fault::Kind::Overclaim, 0, 1},
    {"offline-fail", Fault::Kind::OfflineFail, 0, 2},
    {"broadcast-ack", Fault::Kind::BroadcastAck, 0, 0},
    {"switch-baud", Fault::Kind::SwitchBaud, 0, 0},
    {"noise", Fault::Kind::Noise, 0, 2},
    {"pace", Fault::Kind::Pace, 1, 1},
    {"short-record", Fault::Kind::ShortRecord, 1, 2},
};

// Fills in the command and the shortened size, and refuses a SIZE that would not shorten every
// record the fault can hit.
void short_record(Fault &f, std::string_view text, const std::vector<std::string_view> &args) {
    command(f, text, args[0]);
    // Doubles as the mark for "no record matched". It is larger than any record size, so the first
    // match replaces it.
    uint32_t smallest = kAnyCommand;
    for (uint32_t code :
         {kCmdGetWriterInfo, kCmdGetWriterConfig, kCmdGetTargetId, kCmdGetProjectInfo}) {
        // For '*' the sizes 64, 70, 17 and 9 are compared and 9 wins, so SIZE may be at most 8.
        // For command 1 alone it may go up to 63.
        if (f.command == kAnyCommand || f.command == code) {
            smallest = std::min(smallest, record_reply(code).size);
        }
    }
    if (smallest == kAnyCommand) {
        bad(text, "command " + std::to_string(f.command) + " answers with no fixed record");
    }
    // Without SIZE the marker is stored instead of a number, because under '*' one byte fewer is a
    // different size for each command.
    f.value = args.size() > 1 ? number(text, args[1]) : kOneShort;
    if (f.value != kOneShort && f.value >= smallest) {
        bad(text, "the record has " + std::to_string(smallest) + " bytes: SIZE must be fewer");
    }
}

} // namespace

// The loop in short_record names the same four commands. A command added only here would still be
// refused by short-record.
RecordReply record_reply(uint32_t command) {
    switch (command) {
    case kCmdGetWriterInfo:
        return {kRspWriterInfo, kWriterInfoSize};
    case kCmdGetWriterConfig:
        return {kRspWriterConfig, kWriterConfigSize};
    case kCmdGetTargetId:
        return {kRspTargetId, kTargetIdSize};
    case kCmdGetProjectInfo:
        return {kRspProjectInfo, kProjectInfoSize};
    default:
        return {};
    }
}

// Address 0x0000 gives 0x5A and 0x0100 gives 0x01 ^ 0x5A = 0x5B. Bits 16 and up are lost in the
// cast, so the pattern repeats every 64 KiB.
uint8_t default_memory(uint32_t address) {
    // Varies with every address bit that a 256-byte read moves over, so misplaced data shows.
    return static_cast<uint8_t>(address ^ (address >> 8) ^ 0x5A);
}

// The records of a writer that passes the whole demo sequence.
Options::Options() {
    set_text(writer_info.type, "KVW-200");
    set_text(writer_info.sn, "KV200-2406-000117");
    set_text(writer_info.hardware_version, "HW1.2");
    set_text(writer_info.bootloader_version, "BL1.0.3");
    set_text(writer_info.interface_version, "AT2.1");

    set_text(config.vendor, "Kelvrano");
    set_text(config.series, "KVW");
    set_text(config.model, "KVW-200");
    config.erase = 1;
    config.vext = 33;
    config.clock = 4;
    config.buzzer = 1;
    config.option_byte_type = 0;
    config.limit_enable = 0;
    config.limit_number = 5000;
    config.auto_flag = 0;
    config.in_debounce = 20;
    config.out_debounce = 30;
    config.disable_power_after_programming = 1;
    config.run_target_after_programming = 0;
    config.power_on_debounce = 10;
    config.power_off_debounce = 15;
    config.reset_pin_ctrl = 2;

    chip_id = {0x4B, 0x56, 0x10, 0x32, 0x00, 0x00, 0x5A, 0xA5, 0x13, 0x37, 0xC0, 0xDE};
    vendor_option_bytes = {0xAA, 0x55, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x7F, 0x80, 0xFF, 0x00};
    // This is a copy, so a later change to vendor_option_bytes does not alter what is read back at
    // the start.
    option_bytes = vendor_option_bytes;
    user_option_bytes = {0xAA, 0x55, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x3F, 0xC0, 0xFF, 0x00};
    initial_memory = default_memory;
}

// The returned Fault holds only numbers and flags, so text need not outlive the call. Fields that
// a kind does not use keep their defaults.
Fault Options::parse_fault(std::string_view text) {
    size_t eq = text.find('=');
    std::string_view name = text.substr(0, eq);
    std::vector<std::string_view> args;
    // A bare "split" has no arguments and takes the defaults, whereas "split=" has one empty
    // argument, which number refuses.
    if (eq != std::string_view::npos) {
        args = split(text.substr(eq + 1), ':');
    }
    const Knob *knob = nullptr;
    for (const Knob &k : kKnobs) {
        if (name == k.name) {
            knob = &k;
        }
    }
    if (knob == nullptr) {
        bad(text, "unknown fault '" + std::string(name) + "'");
    }
    if (args.size() < knob->min_args || args.size() > knob->max_args) {
        bad(text, "wrong number of arguments");
    }
    Fault f;
    f.kind = knob->kind;
    // The fallback covers only a missing argument. One that is present but empty, as in
    // "split=:5", still goes to number and throws.
    auto arg = [&](size_t i, uint32_t fallback) {
        return i < args.size() ? number(text, args[i]) : fallback;
    };
    switch (f.kind) {
    case Fault::Kind::Refuse:
        command(f, text, args[0]);
        f.value = arg(1, 0);
        break;
    case Fault::Kind::Silent:
    case Fault::Kind::HangUp:
        command(f, text, args[0]);
        break;
    case Fault::Kind::Split:
        f.value = arg(0, 1);
        f.delay_ms = arg(1, 1);
        if (f.value == 0) {
            bad(text, "pieces of 0 bytes");
        }
        break;
    case Fault::Kind::BadCrc:
        // With no arguments the command stays kAnyCommand, so the fault applies to every request
        // code.
        if (!args.empty()) {
            command(f, text, args[0]);
        }
        // The word is tested before arg is called, since number would throw on it.
        // "badcrc=3:glued" gives a delay of 0, "badcrc=3:50" one of 50 ms and "badcrc=3" one of 20
        // ms.
        f.glued = args.size() > 1 && args[1] == "glued";
        f.delay_ms = f.glued ? 0 : arg(1, 20);
        break;
    case Fault::Kind::Garbage:
        if (!args.empty()) {
            command(f, text, args[0]);
        }
        f.value = junk_count(text, arg(1, 8));
        f.glued = args.size() > 2 && args[2] == "glued";
        f.delay_ms = f.glued ? 0 : arg(2, 20);
        break;
    case Fault::Kind::ShortRead:
        f.value = arg(0, 100);
        if (f.value == 0) {
            bad(text, "use empty-read for replies of size 0");
        }
        break;
    case Fault::Kind::EmptyRead:
    case Fault::Kind::BroadcastAck:
    case Fault::Kind::SwitchBaud:
        break;
    case Fault::Kind::Overclaim:
        f.value = arg(0, 256);
        break;
    case Fault::Kind::OfflineFail:
        f.value = arg(0, 3);
        f.code = arg(1, kErrOfflineFailed);
        break;
    case Fault::Kind::Noise:
        f.value = junk_count(text, arg(0, 16));
        f.delay_ms = arg(1, 0);
        break;
    case Fault::Kind::ShortRecord:
        short_record(f, text, args);
        break;
    case Fault::Kind::Pace:
        // kKnobs demands one argument here, so the fallback is never used and the check below
        // concerns an explicit pace=0.
        f.value = arg(0, 0);
        if (f.value == 0) {
            bad(text, "a baud rate of 0");
        }
        break;
    }
    return f;
}

namespace {

[[noreturn]] void bad_boards(std::string_view option, std::string_view given,
                             const std::string &why) {
    throw std::invalid_argument(std::string(option) + " '" + std::string(given) + "': " + why);
}

// Takes decimal only, in 64 bits, unlike number. The whole option text is passed along as given
// just for the error message.
uint64_t milliseconds(std::string_view given, std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        bad_boards("--boards", given, "'" + std::string(text) + "' is not a number of ms");
    }
    return value;
}

// "1000-3000" is a closed window and "1000-" one that lasts for good. "-3000" is refused, because
// the empty start is not a number.
BoardPlan::Window window(std::string_view given, std::string_view text) {
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        bad_boards("--boards", given,
                   "a window is FROM-TO in ms, TO left out for a board that stays");
    }
    BoardPlan::Window w{milliseconds(given, text.substr(0, dash)), BoardPlan::kStays};
    if (dash + 1 < text.size()) {
        w.to_ms = milliseconds(given, text.substr(dash + 1));
    }
    // Equality is refused too, so "500-500" is not accepted as an empty window.
    if (w.to_ms <= w.from_ms) {
        bad_boards("--boards", given, "a window that ends before it starts");
    }
    return w;
}

} // namespace

// None is a valid answer here and distinct from nullopt, so callers that need a real defect must
// check for both, as parse_bad does.
std::optional<Defect> parse_defect(std::string_view name) {
    if (name == "verify") {
        return Defect::Verify;
    }
    if (name == "connect") {
        return Defect::Connect;
    }
    if (name == "refuse") {
        return Defect::Refuse;
    }
    if (name == "none") {
        return Defect::None;
    }
    return std::nullopt;
}

BoardPlan BoardPlan::parse(std::string_view given) {
    BoardPlan plan;
    if (given == "always") {
        return plan;
    }
    if (given == "none") {
        plan.mode = Mode::Manual;
        return plan;
    }
    if (given.starts_with("random=")) {
        std::vector<std::string_view> times = split(given.substr(7), ':');
        if (times.size() != 2) {
            bad_boards("--boards", given, "expected random=IN_MS:OUT_MS");
        }
        plan.mode = Mode::Random;
        // The time is capped before it is narrowed: 5000000000 becomes 4294967295, where a plain
        // cast would wrap it to 705032704.
        plan.present_ms =
            static_cast<uint32_t>(std::min<uint64_t>(milliseconds(given, times[0]), UINT32_MAX));
        plan.absent_ms =
            static_cast<uint32_t>(std::min<uint64_t>(milliseconds(given, times[1]), UINT32_MAX));
        if (plan.present_ms == 0 || plan.absent_ms == 0) {
            bad_boards("--boards", given, "boards and gaps of 0 ms");
        }
        return plan;
    }
    plan.mode = Mode::Schedule;
    for (std::string_view text : split(given, ',')) {
        Window w = window(given, text);
        // Windows may touch, as in "0-100,100-200", but not overlap or go back. An open-ended
        // window ends at kStays, the largest value, so nothing can follow it.
        if (!plan.windows.empty() && w.from_ms < plan.windows.back().to_ms) {
            bad_boards("--boards", given, "windows must follow each other in time");
        }
        plan.windows.push_back(w);
    }
    return plan;
}

// Writes straight into this plan. Kinds that are not listed keep their share, a repeated kind
// takes the last one, and items before a refused one have already been stored when the exception
// leaves.
void BoardPlan::parse_bad(std::string_view given) {
    for (std::string_view item : split(given, ',')) {
        size_t equals = item.find('=');
        std::optional<Defect> defect = parse_defect(item.substr(0, equals));
        // Without '=' the whole item was looked up as a name, so a bare "verify" gets this far and
        // is refused here. The test of defect has to come before it is dereferenced.
        if (equals == std::string_view::npos || !defect || *defect == Defect::None) {
            bad_boards("--bad-boards", given,
                       "expected verify=SHARE, connect=SHARE or refuse=SHARE");
        }
        // strtod needs a terminated string, which a view into the middle of the option is not.
        std::string share_text(item.substr(equals + 1));
        char *end = nullptr;
        double share = std::strtod(share_text.c_str(), &end);
        // Written as a negated range so that "nan", which strtod accepts, is refused too: every
        // comparison with it is false.
        if (share_text.empty() || *end != '\0' || !(share >= 0 && share <= 1)) {
            bad_boards("--bad-boards", given, "a share is a number from 0 to 1");
        }
        (*defect == Defect::Verify    ? verify_rate
         : *defect == Defect::Connect ? connect_rate
                                      : refuse_rate) = share;
    }
    // Counts the shares the plan held before as well as the new ones. "verify=0.5,connect=0.6"
    // adds up to 1.1 and is refused.
    if (verify_rate + connect_rate + refuse_rate > 1) {
        bad_boards("--bad-boards", given, "the shares add up to more than 1");
    }
}

// The defaults and limits are typed out by hand, so a change to a fallback in parse_fault, to
// kJunkMax or to kErrOfflineFailed has to be repeated in this text.
const char *Options::fault_help() {
    return "  CMD is a command code or '*' for any, optionally CMD@N for its N-th occurrence;\n"
           "  numbers are decimal or 0x hex; defaults in parentheses.\n"
           "  refuse=CMD:CODE           refuse CMD with the 32-bit CODE, leaving the writer's\n"
           "                            state as it was (memory, configuration, rate, ...)\n"
           "  silent=CMD                never answer CMD, nor carry it out\n"
           "  hangup=CMD                close the line at CMD, as an unplugged adapter\n"
           "  split[=SIZE[:MS]]         send replies in pieces of SIZE (1) bytes, MS (1) apart\n"
           "  badcrc[=CMD[:MS]]         send a copy with a bad CRC MS (20) before the reply;\n"
           "                            MS 'glued': in the same write as the reply\n"
           "  garbage[=CMD[:COUNT[:MS]]] send COUNT (8, at most 65536) junk bytes MS (20)\n"
           "                            before the reply, or glued to it as for badcrc\n"
           "  short-read[=SIZE]         memory replies carry at most SIZE (100) bytes\n"
           "  empty-read                memory replies of size 0\n"
           "  overclaim[=EXTRA]         memory replies claim EXTRA (256) bytes more than sent\n"
           "  offline-fail[=AFTER[:CODE]] refuse the offline query after AFTER (3) busy\n"
           "                            replies, with CODE (0x10C)\n"
           "  broadcast-ack             acknowledge broadcasts instead of answering them\n"
           "  switch-baud               after acknowledging set-baudrate, ignore everything\n"
           "  noise[=COUNT[:MS]]        COUNT (16, at most 65536) junk bytes MS (0) after each\n"
           "                            open of the line\n"
           "  pace=BAUD                 time both directions as a UART of BAUD (10 bits a byte)\n"
           "  short-record=CMD[:SIZE]   the record reply of CMD (1, 3, 102, 200 or '*' for each)\n"
           "                            carries SIZE bytes (one fewer than the record)\n";
}

} // namespace sim
