// What the simulated writer reports and how it misbehaves: the knobs of sim::WriterSim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"
#include "wire.hpp"

namespace sim {

// The writer's own refusal codes, sent as the first payload word of a NACK. They stay clear of
// the engine's error numbers so that a test can tell who failed.
enum Error : uint32_t {
    kErrUnknownCommand = 0x100,   // not a command this writer knows (reply codes included)
    kErrBadPayload = 0x101,       // payload size or a length inside it does not fit the command
    kErrBadAddress = 0x102,       // range outside the memory model, or erase outside flash
    kErrTargetOffline = 0x103,    // target command before the target is connected
    kErrTargetConnecting = 0x104, // status poll while the connection is still being made
    kErrNotErased = 0x105,        // flash write over bytes not erased (refuse_unerased_writes)
    kErrNoDownload = 0x106,       // project chunk without an announcement
    kErrChunkOrder = 0x107,       // chunk neither next nor the last again, or past the size
    kErrProjectCrc = 0x108,       // the received image does not match the announced CRC-32
    kErrProjectTooLarge = 0x109,  // announced size above the project store
    kErrNoProject = 0x10A,        // offline programming without a project
    kErrOfflineBusy = 0x10B,      // target or project command while offline programming runs
    kErrOfflineFailed = 0x10C,    // default code of the offline-fail fault
    kErrNoBoard = 0x10D,          // target command while no board sits on the target socket
    kErrWriteFailed = 0x10E,      // a bad board did not take the write
};

constexpr uint32_t kAnyCommand = 0xFFFFFFFFu;
constexpr uint32_t kOneShort = 0xFFFFFFFFu;

// The record a command answers with and its size; size 0 for commands without a fixed record.
struct RecordReply {
    uint32_t code = 0;
    uint32_t size = 0;
};
RecordReply record_reply(uint32_t command);

// One misbehaviour. Selected by name from the command line (--fault NAME[=ARGS]) and from tests
// through Options::parse_fault; several combine. CMD is a command code, '*' for any, with an
// optional "@N" that picks only its N-th occurrence (counted over valid requests of that code).
struct Fault {
    enum class Kind {
        Refuse,       // refuse=CMD[@N]:CODE       NACK with CODE; the command has no effect
        Silent,       // silent=CMD[@N]            no reply; the command has no effect
        HangUp,       // hangup=CMD[@N]            close the line instead of answering
        Split,        // split[=SIZE[:MS]]         replies in pieces of SIZE bytes, MS apart (1:1)
        BadCrc,       // badcrc[=CMD[@N][:MS]]     a bad-CRC copy of the reply, MS (20) before it;
                      //                           MS "glued": in the reply's own write
        Garbage,      // garbage[=CMD[@N][:COUNT[:MS]]] COUNT (8) junk bytes, MS (20) before it
                      //                           or glued to it, as for badcrc
        ShortRead,    // short-read[=SIZE]         memory replies carry at most SIZE (100) bytes
        EmptyRead,    // empty-read                memory replies of size 0
        Overclaim,    // overclaim[=EXTRA]         memory size field EXTRA (256) above the data
        OfflineFail,  // offline-fail[=AFTER[:CODE]] refuse the query after AFTER (3) busy replies
        BroadcastAck, // broadcast-ack             acknowledge broadcasts instead of answering
        SwitchBaud,   // switch-baud               after acknowledging 6, ignore everything
        Noise,        // noise[=COUNT[:MS]]        COUNT (16) junk bytes MS (0) after each open of
                      //                           the pty (on another line: at the start)
        Pace,         // pace=BAUD                 UART timing, 10 bits a byte, both directions
        ShortRecord, // short-record=CMD[@N][:SIZE] the record reply of 1, 3, 102 or 200 ('*': each)
                     //                           carries SIZE bytes, one fewer than the record
                     //                           by default
    };

    Kind kind = Kind::Refuse;
    uint32_t command = kAnyCommand;
    uint32_t nth = 0;   // 0: every occurrence
    uint32_t value = 0; // CODE, SIZE, COUNT, EXTRA, AFTER or BAUD, as the kind says
                        // (ShortRecord without SIZE: kOneShort)
    uint32_t code = 0;  // refusal code of OfflineFail
    uint32_t delay_ms = 0;
    // Sent in one write with the reply, as a USB adapter batches bytes (BadCrc, Garbage).
    bool glued = false;

    bool selects(uint32_t request_code, uint32_t occurrence) const {
        return (command == kAnyCommand || command == request_code) &&
               (nth == 0 || nth == occurrence);
    }
};

// What is wrong with a bad board: what it reads back differs from what was written, it never
// connects, or the writer refuses to write it.
enum class Defect { None, Verify, Connect, Refuse };

// Boards coming and going on the writer's target socket. Without a plan (Always) one board sits
// there for good with Options::chip_id, as on a bench. Every other board gets a chip id of its
// own: Options::chip_id with its last 4 bytes the writer's index and the board's number (from 1).
struct BoardPlan {
    enum class Mode {
        Always,   // always           one board, never removed
        Manual,   // none             no board until one is inserted through the writer
        Schedule, // FROM-TO,...      a board from each window's start to its end (ms since the
                  //                  writer started; TO left out: it stays)
        Random,   // random=IN:OUT    boards stay IN ms and gaps last OUT ms, each between half
                  //                  and one and a half times that
    };
    struct Window {
        uint64_t from_ms;
        uint64_t to_ms;
    };
    static constexpr uint64_t kStays = UINT64_MAX;

    Mode mode = Mode::Always;
    std::vector<Window> windows;
    uint32_t present_ms = 0;
    uint32_t absent_ms = 0;
    // The share of new boards with each defect, drawn when a board comes (also the first one).
    double verify_rate = 0;
    double connect_rate = 0;
    double refuse_rate = 0;
    uint64_t seed = 1;
    uint32_t writer_index = 0; // keeps the chip ids of one simulator's writers apart

    // --boards PLAN and --bad-boards KIND=SHARE[,...]; throw std::invalid_argument.
    static BoardPlan parse(std::string_view given);
    void parse_bad(std::string_view given);
};

// verify, connect, refuse or none; nullopt for anything else.
std::optional<Defect> parse_defect(std::string_view name);

struct Options {
    // The records this writer reports; defaults are those of a full passing demo run.
    Options();

    WriterInfo writer_info{};
    WriterConfig config{};     // replaced by every accepted set-writer-config
    Bytes chip_id;             // at most 16 bytes
    Bytes option_bytes;        // what read-option-byte returns until an option write
    Bytes vendor_option_bytes; // what write-vendor-option-byte puts in place
    Bytes user_option_bytes;   // what write-user-option-byte puts in place

    // Initial memory contents; flash erases to 0xFF. Called once per byte at start.
    std::function<uint8_t(uint32_t address)> initial_memory;
    uint32_t sector_size = 2048;

    // Project the writer holds before any download (empty: none).
    Bytes initial_project;
    uint32_t project_capacity = 1u << 20;

    // Refused status polls after each target-init before the target counts as connected.
    uint32_t status_refusals = 0;
    // Target commands are refused until the target is connected; option byte writes and offline
    // programming disconnect it, as the chip is reset.
    bool target_required = true;

    // Offline programming: the first offline_busy_queries queries after the start are answered
    // busy, the k-th (from 0) with done = offline_total * k / (offline_busy_queries - 1), so the
    // counters run from 0 to the total; the next query is acknowledged. 0 busy queries: the first
    // query is acknowledged. With offline_ms set the counters follow the time since the start
    // instead and the first query after offline_ms is acknowledged.
    uint32_t offline_total = 8;
    uint32_t offline_busy_queries = 9;
    uint32_t offline_ms = 0;

    // Answer broadcasts with a 400 record (an echo of the request) instead of staying silent.
    bool broadcast_answer = false;

    // How long a started request frame may wait for its next byte before it is given up.
    uint32_t incomplete_frame_ms = 200;

    // The rate the writer's UART starts at. With follow_baud it switches to the rate of every
    // acknowledged set-baudrate and hears only a host whose side of the pty is set to its rate
    // (pacing follows it too); without, any rate is heard and set-baudrate is only recorded.
    uint32_t start_baud = 9600;
    bool follow_baud = false;

    // With pace=, each paced byte leaves within microseconds of its time: naps sleep to a little
    // before their end and spin the rest, as a timer wakes an idle CPU tens of microseconds late.
    // It keeps a CPU busy for that margin of every paced write, so only benchmarks turn it on.
    bool exact_pacing = false;

    // Flash is NOR: a write clears bits and only an erase sets them. With this set a write over
    // bytes that are not erased is refused instead (kErrNotErased).
    bool refuse_unerased_writes = false;

    // How many of the latest requests WriterSim::requests() keeps; 0 keeps none.
    size_t request_log_limit = 1024;

    std::vector<Fault> faults;

    BoardPlan boards;

    // Called on the serving thread with one line per decoded frame or dropped bytes.
    std::function<void(const std::string &line)> trace;
    // Called on the serving thread when the host's side of the pty is not raw 8N1 at the
    // writer's rate, with what is wrong.
    std::function<void(const std::string &message)> warn;

    // Parses NAME[=ARGS] as listed in Fault::Kind; throws std::invalid_argument with a message
    // that names the problem.
    static Fault parse_fault(std::string_view text);
    void add_fault(std::string_view text) { faults.push_back(parse_fault(text)); }
    // The fault list for --help.
    static const char *fault_help();
};

// The default contents of the memory model.
uint8_t default_memory(uint32_t address);

} // namespace sim
