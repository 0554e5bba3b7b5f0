// The writer itself: what each command does to its state and what it answers. No I/O and no
// threads; sim::WriterSim feeds it the requests that passed framing and sends what it returns.
#pragma once

#include <cstdint>
#include <optional>

#include "sim_options.hpp"
#include "wire.hpp"

namespace sim {

constexpr uint32_t kSramBase = 0x20000000u;
constexpr uint32_t kSramSize = 16u * 1024;
constexpr uint32_t kFlashBase = 0x08000000u;
constexpr uint32_t kFlashSize = 64u * 1024;

class WriterModel {
public:
    explicit WriterModel(const Options &options);

    // The reply frame to one request, or nothing when the writer answers nothing (a broadcast
    // by default). now_ms is a steady clock in milliseconds, used by timed offline programming.
    std::optional<Bytes> handle(const Frame &request, uint64_t now_ms);

    // Contents of [address, address + size) if the range lies inside one memory region.
    std::optional<Bytes> memory(uint32_t address, uint32_t size) const;
    const Bytes &project() const { return project_; }
    const Bytes &option_bytes() const { return option_bytes_; }
    const WriterConfig &config() const { return config_; }
    uint32_t baudrate() const { return baudrate_; }
    bool target_connected() const { return target_ == Target::Online; }
    bool offline_running() const { return offline_running_; }

    // The board on the target socket; each new one starts with the memory and option bytes the
    // writer started with, and drops the target connection. Boards also come and go by
    // Options::boards as handle() sees the time pass.
    struct Board {
        Bytes chip_id;
        Defect defect = Defect::None;
        uint32_t number = 0; // 0 for the bench board of BoardPlan::Mode::Always
    };
    const std::optional<Board> &board() const { return board_; }
    // Inserts a board (replacing the one there), with chip_id or the next generated one; its
    // defect is drawn by the plan's shares.
    const Board &insert_board(std::optional<Bytes> chip_id = std::nullopt);
    void remove_board();
    // False when there is no board to make bad.
    bool set_defect(Defect defect);
    // Applies the plan's changes due by now_ms; handle() does it first.
    void advance(uint64_t now_ms);

private:
    enum class Target { Off, Connecting, Online };
    struct Region {
        uint32_t base;
        Bytes bytes;
        bool flash;
    };

    Bytes answer(const Frame &request, uint64_t now_ms, bool &silent);
    void reset_target_memory();
    Bytes next_chip_id();
    Defect draw_defect();
    double draw();
    uint64_t draw_duration(uint32_t mean_ms);
    std::optional<size_t> window_at(uint64_t now_ms) const;
    Region *region(uint32_t address, uint64_t size);
    const Region *region(uint32_t address, uint64_t size) const;
    const Fault *fault(Fault::Kind kind) const;

    Bytes read_memory(const Bytes &payload);
    Bytes write_memory(const Bytes &payload);
    Bytes erase_sectors(const Bytes &payload);
    Bytes load_project(const Bytes &payload);
    Bytes load_chunk(const Bytes &payload);
    bool repeats_last_chunk(const Bytes &payload) const;
    Bytes take_chunk(const Bytes &payload);
    Bytes query_offline(uint64_t now_ms);
    Bytes broadcast(const Bytes &payload, bool &silent);

    Options options_;
    WriterConfig config_;
    uint32_t baudrate_;
    Target target_ = Target::Off;
    uint32_t refusals_left_ = 0;
    Region sram_;
    Region flash_;
    Bytes option_bytes_;

    Bytes project_;
    uint32_t project_crc_ = 0;
    bool download_ = false;
    Bytes download_image_;
    uint32_t download_size_ = 0;
    uint32_t download_crc_ = 0;
    uint32_t download_received_ = 0;
    // The chunk taken last and the answer it got; an announcement forgets it.
    struct TakenChunk {
        uint32_t offset;
        Bytes data;
        Bytes reply;
    };
    std::optional<TakenChunk> last_chunk_;

    std::optional<Board> board_;
    uint32_t boards_made_ = 0;
    std::optional<size_t> window_;  // the schedule's window the board came with
    bool random_present_ = false;   // where the random plan stands
    uint64_t random_change_ms_ = 0; // when it changes next
    uint64_t rng_state_;

    bool offline_running_ = false;
    uint64_t offline_start_ms_ = 0;
    uint32_t offline_busy_ = 0; // busy replies since the start
};

} // namespace sim
