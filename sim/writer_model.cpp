/*
 * Simulates a writer together with the board in its socket. handle() first brings the board plan
 * up to the request's time, then answer() passes the request through a row of checks and on to a
 * handler that changes the state and builds the reply. The handlers share the two memory regions,
 * the option bytes, the connection state, the stored project with its download, and the offline
 * run. A host connects with init and status before it uses the memory if the options demand it,
 * and announces a project before sending its chunks. Time moves only with the now_ms of each call.
 */
#include "writer_model.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

namespace {

Bytes data_frame(uint32_t code, const Bytes &payload) {
    return make_frame(code, payload);
}

bool target_command(uint32_t code) {
    // A range test, so it depends on how the codes are numbered: a new target command must lie
    // between these two to be subject to the board, connection and offline checks.
    return code >= kCmdTargetInit && code <= kCmdWriteUserOptionByte;
}

} // namespace

WriterModel::WriterModel(const Options &options)
    : options_(options), config_(options.config), baudrate_(options.start_baud),
      sram_{kSramBase, Bytes(kSramSize), false}, flash_{kFlashBase, Bytes(kFlashSize), true},
      option_bytes_(options.option_bytes), project_(options.initial_project),
      rng_state_(options.boards.seed ^ (uint64_t{options.boards.writer_index} << 32)) {
    reset_target_memory();
    project_crc_ = crc32(project_.data(), project_.size());
    const BoardPlan &plan = options_.boards;
    if (plan.mode == BoardPlan::Mode::Always) {
        // The fixed board keeps the chip ID from the options unchanged and gets number 0, without
        // counting in boards_made_.
        board_ = Board{options_.chip_id, draw_defect(), 0};
    } else if (plan.mode == BoardPlan::Mode::Random) {
        // The first change is due after an absent period counted from time 0. A schedule needs no
        // preparation, as advance() looks its windows up.
        random_change_ms_ = draw_duration(plan.absent_ms);
    }
}

void WriterModel::reset_target_memory() {
    for (Region *r : {&sram_, &flash_}) {
        for (uint32_t i = 0; i < r->bytes.size(); ++i) {
            // The callback gets the absolute address, not the offset. Without one the flash starts
            // as zeros, not as erased 0xFF, so it needs an erase before a write can set any bit.
            r->bytes[i] = options_.initial_memory ? options_.initial_memory(r->base + i) : 0;
        }
    }
    option_bytes_ = options_.option_bytes;
}

// splitmix64: the same boards for the same seed on every platform and library.
double WriterModel::draw() {
    uint64_t z = (rng_state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits, scaled by 2^-53, give a value from 0 up to but not including 1. Each call
    // moves the state on, so adding or reordering draws changes all later ones.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

uint64_t WriterModel::draw_duration(uint32_t mean_ms) {
    // Never 0: the plan must move on.
    return std::max<uint64_t>(1, static_cast<uint64_t>(mean_ms * (0.5 + draw())));
}

Defect WriterModel::draw_defect() {
    const BoardPlan &plan = options_.boards;
    // Without any rates no number is drawn, so the random sequence is left for the durations.
    if (plan.verify_rate + plan.connect_rate + plan.refuse_rate <= 0) {
        return Defect::None;
    }
    // One draw is placed in adjoining bands. With rates of 0.1, 0.05 and 0.05, 0.03 means Verify,
    // 0.12 Connect, 0.17 Refuse, and 0.2 or more None.
    double u = draw();
    if (u < plan.verify_rate) {
        return Defect::Verify;
    }
    if (u < plan.verify_rate + plan.connect_rate) {
        return Defect::Connect;
    }
    return u < plan.verify_rate + plan.connect_rate + plan.refuse_rate ? Defect::Refuse
                                                                       : Defect::None;
}

Bytes WriterModel::next_chip_id() {
    Bytes id = options_.chip_id;
    // The last four bytes are overwritten below, so a shorter ID is first extended to make room.
    id.resize(std::max<size_t>(id.size(), 4));
    const uint32_t number = boards_made_;
    const size_t at = id.size() - 4;
    // Writer 2 and board 258 end in 02 00 01 02: the low byte of the index, then 24 bits of the
    // board number, highest byte first.
    id[at] = static_cast<uint8_t>(options_.boards.writer_index);
    id[at + 1] = static_cast<uint8_t>(number >> 16);
    id[at + 2] = static_cast<uint8_t>(number >> 8);
    id[at + 3] = static_cast<uint8_t>(number);
    return id;
}

const WriterModel::Board &WriterModel::insert_board(std::optional<Bytes> chip_id) {
    // Counting comes first because next_chip_id() and the board's own number both read the new
    // count.
    ++boards_made_;
    Bytes id = chip_id ? std::move(*chip_id) : next_chip_id();
    id.resize(std::min<size_t>(id.size(), 16));
    board_ = Board{std::move(id), draw_defect(), boards_made_};
    // A new board brings fresh memory and option bytes, and no connection, so the host has to send
    // init again. The returned reference ends with this board.
    reset_target_memory();
    target_ = Target::Off;
    return *board_;
}

void WriterModel::remove_board() {
    // Memory is left as it was until the next insertion refills it, and an offline run goes on,
    // since nothing in it depends on the board.
    board_.reset();
    target_ = Target::Off;
}

bool WriterModel::set_defect(Defect defect) {
    if (!board_) {
        return false;
    }
    board_->defect = defect;
    // The status command looks at this defect only while connecting. Without the step back, a
    // board that is already online would stay online in spite of it.
    if (defect == Defect::Connect && target_ == Target::Online) {
        target_ = Target::Connecting;
    }
    return true;
}

std::optional<size_t> WriterModel::window_at(uint64_t now_ms) const {
    const auto &windows = options_.boards.windows;
    for (size_t i = 0; i < windows.size(); ++i) {
        // The end is exclusive: with windows 0 to 100 and 100 to 200, time 100 belongs to the
        // second. Where windows overlap, the earlier entry wins.
        if (now_ms >= windows[i].from_ms && now_ms < windows[i].to_ms) {
            return i;
        }
    }
    return std::nullopt;
}

void WriterModel::advance(uint64_t now_ms) {
    const BoardPlan &plan = options_.boards;
    if (plan.mode == BoardPlan::Mode::Schedule) {
        std::optional<size_t> now = window_at(now_ms);
        // Comparing window indexes rather than presence means that going straight from one window
        // into the next swaps the board.
        if (now != window_) {
            window_ = now;
            now ? (void)insert_board() : remove_board();
        }
    } else if (plan.mode == BoardPlan::Mode::Random) {
        // Boards that came and went between two requests still take their numbers.
        uint32_t came = 0;
        bool changed = false;
        // Every change due since the last call is replayed, each with its own duration, so the
        // loop may run many times after a long pause.
        while (now_ms >= random_change_ms_) {
            random_present_ = !random_present_;
            came += random_present_ ? 1 : 0;
            random_change_ms_ += draw_duration(random_present_ ? plan.present_ms : plan.absent_ms);
            changed = true;
        }
        if (changed && random_present_) {
            // insert_board() counts the last arrival itself. If an empty socket saw present,
            // absent, present, came is 2: one is added here and one there. Ending on present means
            // came is at least 1, so the subtraction cannot wrap.
            boards_made_ += came - 1;
            insert_board();
        } else if (changed) {
            boards_made_ += came;
            remove_board();
        }
    }
}

const Fault *WriterModel::fault(Fault::Kind kind) const {
    for (const Fault &f : options_.faults) {
        if (f.kind == kind) {
            return &f;
        }
    }
    return nullptr;
}

const WriterModel::Region *WriterModel::region(uint32_t address, uint64_t size) const {
    for (const Region *r : {&sram_, &flash_}) {
        uint64_t end = uint64_t{r->base} + r->bytes.size();
        // The sums are made in 64 bits, so an address near the top of the range cannot wrap into a
        // region. The whole span must lie in one region; a size of 0 fits at any address inside
        // it, but not at its end.
        if (address >= r->base && address < end && address + size <= end) {
            return r;
        }
    }
    return nullptr;
}

WriterModel::Region *WriterModel::region(uint32_t address, uint64_t size) {
    // The cast only takes off the const that as_const added, so both overloads share one search.
    return const_cast<Region *>(std::as_const(*this).region(address, size));
}

// Gives a copy, and works without a board or a connection. The result is empty unless the whole
// span lies in one region.
std::optional<Bytes> WriterModel::memory(uint32_t address, uint32_t size) const {
    const Region *r = region(address, size);
    if (r == nullptr) {
        return std::nullopt;
    }
    auto from = r->bytes.begin() + (address - r->base);
    return Bytes(from, from + size);
}

std::optional<Bytes> WriterModel::handle(const Frame &request, uint64_t now_ms) {
    // The socket must be up to date before the checks in answer() look at it. An empty result
    // means that no reply is sent.
    advance(now_ms);
    bool silent = false;
    Bytes reply = answer(request, now_ms, silent);
    if (silent) {
        return std::nullopt;
    }
    return reply;
}

// The order of the checks decides which error a host sees when several apply. Handlers count on
// them: the size check ensures that the fields and data they read are present, and the board check
// allows target handlers other than init to use board_ directly.
Bytes WriterModel::answer(const Frame &request, uint64_t now_ms, bool &silent) {
    const uint32_t code = request.code;
    if (!is_command(code)) {
        return nack_frame(kErrUnknownCommand);
    }
    if (!payload_size_ok(request)) {
        return nack_frame(kErrBadPayload);
    }
    const Bytes &p = request.payload;
    // While the offline run lasts, the writer still answers queries about itself, its
    // configuration, the stored project and the run.
    if (offline_running_ && (target_command(code) || code == kCmdLoadProject ||
                             code == kCmdLoadProjectData || code == kCmdStartOffline)) {
        return nack_frame(kErrOfflineBusy);
    }
    // The writer starts connecting whatever sits on the socket; nothing answers without a board.
    if (!board_ && target_command(code) && code != kCmdTargetInit) {
        return nack_frame(kErrNoBoard);
    }
    // Init and status are exempt because they are the way to get online. If the option is off, the
    // connection state does not hold back memory and option byte commands.
    if (options_.target_required && target_command(code) && code != kCmdTargetInit &&
        code != kCmdTargetStatus && target_ != Target::Online) {
        return nack_frame(kErrTargetOffline);
    }

    switch (code) {
    case kCmdGetWriterInfo:
        return data_frame(kRspWriterInfo, encode(options_.writer_info));
    case kCmdGetWriterConfig:
        return data_frame(kRspWriterConfig, encode(config_));
    case kCmdSetWriterConfig:
        config_ = decode_config(p.data());
        return ack_frame();
    case kCmdSetBaudrate:
        if (at_get_u32(p.data()) == 0) {
            return nack_frame(kErrBadPayload);
        }
        baudrate_ = at_get_u32(p.data());
        return ack_frame();

    case kCmdTargetInit:
        target_ = Target::Connecting;
        // Each init refills the count, even on a connected target. With 2 refusals, two status
        // requests are refused and the third goes online.
        refusals_left_ = options_.status_refusals;
        return ack_frame();
    case kCmdTargetStatus:
        if (target_ == Target::Off) {
            return nack_frame(kErrTargetOffline);
        }
        // Tested ahead of the refusal count, so a board with this defect stays in the connecting
        // state however often the host asks.
        if (target_ == Target::Connecting && board_->defect == Defect::Connect) {
            return nack_frame(kErrTargetConnecting);
        }
        if (target_ == Target::Connecting && refusals_left_ > 0) {
            --refusals_left_;
            return nack_frame(kErrTargetConnecting);
        }
        target_ = Target::Online;
        return ack_frame();
    case kCmdGetTargetId: {
        Bytes id(kTargetIdSize, 0);
        const Bytes &chip_id = board_->chip_id;
        // The reply has a fixed size: a length byte, then up to 16 ID bytes, then zeros. A 12-byte
        // ID gives 12 in byte 0 and the ID in bytes 1 to 12. kTargetIdSize must be at least 17.
        id[0] = static_cast<uint8_t>(std::min<size_t>(16, chip_id.size()));
        std::copy_n(chip_id.begin(), std::min<size_t>(16, chip_id.size()), id.begin() + 1);
        return data_frame(kRspTargetId, id);
    }
    case kCmdReadMemory:
        return read_memory(p);
    case kCmdEraseSector:
        return erase_sectors(p);
    case kCmdWriteMemory:
        return write_memory(p);
    case kCmdReadOptionByte: {
        Bytes reply;
        append_u32(reply, static_cast<uint32_t>(option_bytes_.size()));
        reply.insert(reply.end(), option_bytes_.begin(), option_bytes_.end());
        return data_frame(kRspOptionByte, reply);
    }
    case kCmdWriteVendorOptionByte:
    case kCmdWriteUserOptionByte:
        // What gets stored comes from the options; the request's payload is not used.
        option_bytes_ = code == kCmdWriteVendorOptionByte ? options_.vendor_option_bytes
                                                          : options_.user_option_bytes;
        // New option bytes take effect through a reset of the chip, which drops the connection.
        target_ = Target::Off;
        return ack_frame();
    case kCmdTarget106:
    case kCmdTarget108:
        return ack_frame();

    case kCmdGetProjectInfo: {
        Bytes info;
        info.push_back(project_.empty() ? 0 : 1);
        append_u32(info, static_cast<uint32_t>(project_.size()));
        append_u32(info, project_crc_);
        return data_frame(kRspProjectInfo, info);
    }
    case kCmdLoadProject:
        return load_project(p);
    case kCmdLoadProjectData:
        return load_chunk(p);
    case kCmdProject204:
        return ack_frame();
    case kCmdStartOffline:
        if (project_.empty()) {
            return nack_frame(kErrNoProject);
        }
        offline_running_ = true;
        // query_offline() measures progress by time or by replies given, depending on the options,
        // so both starting points are set here.
        offline_start_ms_ = now_ms;
        offline_busy_ = 0;
        // The writer drives the target itself from now on.
        target_ = Target::Off;
        return ack_frame();
    case kCmdQueryOffline:
        return query_offline(now_ms);

    case kCmdWriter300:
    case kCmdRunFactoryFirmware:
        return ack_frame();
    case kCmdBroadcast:
        return broadcast(p, silent);
    default:
        return nack_frame(kErrUnknownCommand);
    }
}

Bytes WriterModel::read_memory(const Bytes &p) {
    uint32_t address = at_get_u32(p.data());
    uint32_t size = at_get_u32(p.data() + 4);
    if (size > kDataMax) {
        return nack_frame(kErrBadPayload);
    }
    // A read that runs past the end of a region returns what the region holds, as a writer
    // reading a chip's memory map would; a start outside every region is refused.
    const Region *r = region(address, 1);
    if (r == nullptr) {
        return nack_frame(kErrBadAddress);
    }
    size = std::min<uint32_t>(size, static_cast<uint32_t>(r->base + r->bytes.size() - address));
    std::optional<Bytes> data = memory(address, size);
    if (!data) {
        return nack_frame(kErrBadAddress);
    }
    // The size field is kept apart from the data so that faults can make them disagree. They apply
    // in this order and add up: an empty read with an overclaim of 8 sends no data but claims 8
    // bytes.
    uint32_t claimed = size;
    if (const Fault *f = fault(Fault::Kind::ShortRead)) {
        data->resize(std::min<size_t>(data->size(), f->value));
        claimed = static_cast<uint32_t>(data->size());
    }
    if (fault(Fault::Kind::EmptyRead) != nullptr) {
        data->clear();
        claimed = 0;
    }
    if (const Fault *f = fault(Fault::Kind::Overclaim)) {
        claimed = static_cast<uint32_t>(data->size()) + f->value;
    }
    Bytes reply;
    append_u32(reply, address);
    append_u32(reply, claimed);
    reply.insert(reply.end(), data->begin(), data->end());
    return data_frame(kRspMemory, reply);
}

Bytes WriterModel::write_memory(const Bytes &p) {
    uint32_t address = at_get_u32(p.data());
    uint32_t size = at_get_u32(p.data() + 4);
    if (size > kDataMax) {
        return nack_frame(kErrBadPayload);
    }
    Region *r = region(address, size);
    if (r == nullptr) {
        return nack_frame(kErrBadAddress);
    }
    if (board_->defect == Defect::Refuse) {
        return nack_frame(kErrWriteFailed);
    }
    auto to = r->bytes.begin() + (address - r->base);
    auto data = p.begin() + 8;
    // RAM takes the bytes as they are; the erase rule and the verify defect below concern flash
    // only.
    if (!r->flash) {
        std::copy_n(data, size, to);
        return ack_frame();
    }
    // The whole span is checked before any byte changes, so a refused write leaves the flash
    // untouched.
    if (options_.refuse_unerased_writes &&
        std::any_of(to, to + size, [](uint8_t b) { return b != 0xFF; })) {
        return nack_frame(kErrNotErased);
    }
    // Programming only clears bits: a write without its erase leaves old and new ANDed.
    std::transform(to, to + size, data, to, [](uint8_t old, uint8_t b) { return old & b; });
    // A write of size 0 has no byte of its own, and without the size test it would alter one that
    // was not addressed.
    if (board_->defect == Defect::Verify && size > 0) {
        *to ^= 0x01; // a weak cell: what is read back is not what was written
    }
    return ack_frame();
}

Bytes WriterModel::erase_sectors(const Bytes &p) {
    uint32_t address = at_get_u32(p.data());
    uint32_t size = at_get_u32(p.data() + 4);
    Region *r = region(address, size);
    if (r == nullptr || !r->flash) {
        return nack_frame(kErrBadAddress);
    }
    // Must come before the rounding, where size - 1 would reach back one byte and erase a sector,
    // or wrap at offset 0.
    if (size == 0) {
        return ack_frame();
    }
    const uint32_t sector = options_.sector_size;
    // The span is widened to whole sectors. With 1024-byte sectors, offset 1500 and size 600 erase
    // 1024 to 3071. The - 1 below keeps a span that ends on a boundary from taking in the next
    // sector. The sector size must not be 0.
    uint32_t first = (address - r->base) / sector * sector;
    uint64_t last = (uint64_t{address} - r->base + size - 1) / sector * sector + sector;
    // The last sector may be cut short by the end of the flash.
    last = std::min<uint64_t>(last, r->bytes.size());
    std::fill(r->bytes.begin() + first, r->bytes.begin() + static_cast<std::ptrdiff_t>(last), 0xFF);
    return ack_frame();
}

Bytes WriterModel::load_project(const Bytes &p) {
    uint32_t size = at_get_u32(p.data() + 16);
    uint32_t crc = at_get_u32(p.data() + 20);
    // Any new announcement ends a download in progress, even if it is then refused. The stored
    // project stays until a new image is complete, or until size 0 with CRC 0 deletes it.
    download_ = false;
    last_chunk_.reset();
    if (size > options_.project_capacity) {
        return nack_frame(kErrProjectTooLarge);
    }
    if (size == 0) {
        if (crc != 0) {
            return nack_frame(kErrProjectCrc);
        }
        project_.clear();
        project_crc_ = 0;
        return ack_frame();
    }
    download_ = true;
    download_size_ = size;
    download_crc_ = crc;
    download_received_ = 0;
    download_image_.assign(size, 0);
    return ack_frame();
}

// A host whose acknowledgement was lost sends the chunk again; it gets the same answer, and the
// chunk is not taken twice. That holds for the last chunk too, after the download ended.
bool WriterModel::repeats_last_chunk(const Bytes &p) const {
    if (!last_chunk_ || at_get_u32(p.data()) != last_chunk_->offset ||
        at_get_u32(p.data() + 4) != last_chunk_->data.size() ||
        p.size() < 8 + last_chunk_->data.size()) {
        return false;
    }
    // The contents are compared too: other data at the same offset is not a repeat and goes
    // through the normal checks in take_chunk().
    return std::equal(last_chunk_->data.begin(), last_chunk_->data.end(), p.begin() + 8);
}

Bytes WriterModel::load_chunk(const Bytes &p) {
    if (repeats_last_chunk(p)) {
        return last_chunk_->reply;
    }
    const uint32_t received = download_received_;
    Bytes reply = take_chunk(p);
    // Progress, not the reply, shows that a chunk was taken. The last chunk can be taken and still
    // be refused for a wrong project CRC, and a repeat must then get that same refusal.
    if (download_received_ != received) {
        const uint32_t offset = at_get_u32(p.data());
        const uint32_t length = at_get_u32(p.data() + 4);
        last_chunk_ = TakenChunk{offset, Bytes(p.begin() + 8, p.begin() + 8 + length), reply};
    }
    return reply;
}

Bytes WriterModel::take_chunk(const Bytes &p) {
    uint32_t offset = at_get_u32(p.data());
    uint32_t length = at_get_u32(p.data() + 4);
    if (!download_) {
        return nack_frame(kErrNoDownload);
    }
    if (length == 0 || length > kDataMax) {
        return nack_frame(kErrBadPayload);
    }
    // Chunks must follow each other without gaps: a project of 250 bytes may come as 100 at offset
    // 0, 100 at 100 and 50 at 200. The sum is made in 64 bits so that it cannot wrap.
    if (offset != download_received_ || uint64_t{offset} + length > download_size_) {
        return nack_frame(kErrChunkOrder);
    }
    std::copy_n(p.begin() + 8, length, download_image_.begin() + offset);
    download_received_ += length;
    if (download_received_ < download_size_) {
        return ack_frame();
    }
    // The download is over whatever the CRC says, so after a mismatch the host has to announce the
    // project again.
    download_ = false;
    uint32_t crc = crc32(download_image_.data(), download_size_);
    if (crc != download_crc_) {
        // The project held before stays in place.
        return nack_frame(kErrProjectCrc);
    }
    project_ = std::move(download_image_);
    project_crc_ = crc;
    download_image_.clear();
    return ack_frame();
}

Bytes WriterModel::query_offline(uint64_t now_ms) {
    // The end of a run is reported with the same acknowledgement, so asking again after it gives
    // the same answer.
    if (!offline_running_) {
        return ack_frame();
    }
    const uint32_t total = options_.offline_total;
    const uint32_t busy = options_.offline_busy_queries;
    uint64_t done = 0;
    bool finished = false;
    if (options_.offline_ms > 0) {
        uint64_t elapsed = now_ms - offline_start_ms_;
        finished = elapsed >= options_.offline_ms;
        // With a total of 10 and a run of 1000 ms, 300 ms gives 3. Once the full time has passed,
        // finished is set and this value is not sent.
        done = uint64_t{total} * elapsed / options_.offline_ms;
    } else {
        finished = offline_busy_ >= busy;
        // With 5 busy replies and a total of 100 the counter shows 0, 25, 50, 75, 100, and the
        // sixth query gets the acknowledgement. A single busy reply shows the total at once, which
        // also avoids dividing by 0.
        done = busy > 1 ? uint64_t{total} * offline_busy_ / (busy - 1) : total;
    }
    // The fault's value is the number of busy replies before the failure, 0 meaning the first
    // query. Tested before the normal end, it wins when both fall on the same query.
    if (const Fault *f = fault(Fault::Kind::OfflineFail); f && offline_busy_ >= f->value) {
        offline_running_ = false;
        return nack_frame(f->code);
    }
    if (finished) {
        offline_running_ = false;
        return ack_frame();
    }
    ++offline_busy_;
    Bytes counters;
    append_u32(counters, total);
    append_u32(counters, static_cast<uint32_t>(done));
    return data_frame(kRspBusy, counters);
}

Bytes WriterModel::broadcast(const Bytes &p, bool &silent) {
    uint32_t length = at_get_u32(p.data() + 5);
    if (length == 0 || length > kDataMax) {
        return nack_frame(kErrBadPayload);
    }
    // This fault is tested first, so it brings an acknowledgement even from a writer set not to
    // answer broadcasts.
    if (fault(Fault::Kind::BroadcastAck) != nullptr) {
        return ack_frame();
    }
    if (!options_.broadcast_answer) {
        silent = true;
        return {};
    }
    // The echo holds the fields and the data only: a padded request carries fill behind them.
    Bytes record(kBroadcastRecordSize, 0);
    // Nine bytes of fields, the length included, come before the data; the rest of the record
    // stays zero. kBroadcastRecordSize must hold at least 9 + kDataMax bytes.
    std::copy_n(p.begin(), 9 + length, record.begin());
    return data_frame(kRspBroadcast, record);
}

} // namespace sim
