/*
 * Runs the commands that talk to a writer, found by name in one table. Each takes a session and a
 * parsed job, makes its requests to the C engine through that session, and returns a JSON document
 * that begins with the port and baud; text for the user goes to the reporter. Memory reads, writes
 * and project loads share one loop that cuts them into pieces, keeps the progress row and adds the
 * distance covered to a failure. Verifying is a read through the same path followed by a
 * comparison. Commands marked in the table as needing a target rely on it being connected before
 * they run.
 */
#include "commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "at_bytes.h"
#include "at_engine.h"
#include "image.hpp"
#include "records.hpp"
#include "serial_port.hpp"
#include "user_text.hpp"

namespace kvat {

namespace {

using namespace std::chrono_literals;

// Goes to the engine with one erase request for a whole segment, and is not scaled with the
// segment's length.
constexpr uint32_t k_erase_timeout_ms = 10000;
constexpr uint32_t k_option_byte_timeout_ms = 5000;
constexpr uint32_t k_firmware_timeout_ms = 10000;
// Both polling loops pause before they ask for the first time, so even an immediate success costs
// one interval.
constexpr auto k_target_poll = 50ms;
constexpr auto k_offline_poll = 200ms;
// A long read grows its buffer as the bytes come instead of asking for all of it up front.
constexpr size_t k_reserve_max = size_t{1} << 24;

std::string hex32(uint32_t value) {
    return hex_number(value, 8);
}

// Adds how far a long transfer got to the failure that stopped it, and for target memory from
// base on, the address it stopped at.
CommandError stopped_after(const CommandError &error, uint64_t done, uint64_t total,
                           std::optional<uint32_t> base) {
    // With 512 of 1000 bytes done, the text gains " (stopped after 512 of 1000 bytes)". Only
    // finished pieces are counted.
    CommandError stopped =
        error.retold(std::string(error.what()) + " (stopped after " + std::to_string(done) +
                     " of " + std::to_string(total) + " bytes)");
    // An address that the error already carries is kept. Otherwise it is the start of the piece
    // that failed: base 0x08000000 with 512 bytes done gives 0x08000200.
    if (base && !error.address()) {
        stopped.at_address(*base + static_cast<uint32_t>(done));
    }
    return stopped;
}

// A long transfer of total bytes with one progress row; step does a piece and returns its size.
template <typename Step>
void transfer(Session &session, const std::string &label, uint64_t total, Step step,
              std::optional<uint32_t> base = std::nullopt) {
    // step gets the number of bytes done so far and must return more than zero, or the loop would
    // never end. A total of zero opens and closes the row without calling step.
    Reporter &reporter = session.reporter();
    const int row = reporter.start_progress(label, total);
    uint64_t done = 0;
    try {
        while (done < total) {
            // done moves on only once step has returned, so a piece that throws is not counted as
            // transferred.
            done += step(done);
            reporter.update_progress(row, done);
        }
    } catch (const CommandError &error) {
        // The row is closed as failed before the error leaves, because no caller knows its number.
        reporter.finish_progress(row, false);
        throw stopped_after(error, done, total, base);
    }
    reporter.finish_progress(row, true);
}

// The common head of the result documents. ordered_json keeps the order of insertion, so these two
// keys stay in front of whatever a command adds.
Document link_document(Session &session) {
    Document doc;
    doc["port"] = session.port();
    doc["baud"] = session.baud();
    return doc;
}

Document cmd_info(Session &session, const Job &) {
    // Read before anything is printed, so a failure here leaves no half of a result behind.
    const at_writer_config config = read_writer_config(session);
    const at_writer_info &info = session.writer();
    session.reporter().text(
        "port: " + session.port() + "\nbaud: " + std::to_string(session.baud()) + "\n" +
        record_text(&info, writer_info_fields()) + record_text(&config, writer_config_fields()));
    // Text and JSON are made from the same field tables, so a field added to a table shows up in
    // both.
    Document doc = link_document(session);
    doc["writer"] = record_json(&info, writer_info_fields());
    doc["config"] = record_json(&config, writer_config_fields());
    return doc;
}

// Shared by get and set, which therefore report a configuration in the same shape.
Document config_document(Session &session, const at_writer_config &config) {
    session.reporter().text(record_text(&config, writer_config_fields()));
    Document doc = link_document(session);
    doc["config"] = record_json(&config, writer_config_fields());
    return doc;
}

Document cmd_config_get(Session &session, const Job &) {
    return config_document(session, read_writer_config(session));
}

Document cmd_config_set(Session &session, const Job &job) {
    // The engine takes a whole configuration, not single fields. The current one is read first and
    // the changes are laid over it, so that fields the job does not name go back as they were.
    at_writer_config config = read_writer_config(session);
    for (const FieldChange &change : job.changes) {
        apply_change(config, change);
    }
    session.run("writing the configuration", false,
                [&] { return at_set_writer_config(session.ctx(), &config); });
    // Read again instead of reporting the local copy, so that the result shows what the writer now
    // holds.
    return config_document(session, read_writer_config(session));
}

// Nothing is left to do but report: the table marks this command as needing the target, so the
// connection is made before it is called.
Document cmd_target_connect(Session &session, const Job &) {
    session.reporter().text("target connected\n");
    Document doc = link_document(session);
    doc["connected"] = true;
    return doc;
}

Document cmd_target_id(Session &session, const Job &) {
    const std::string hex = read_chip_id(session);
    session.reporter().text(hex + "\n");
    Document doc = link_document(session);
    doc["id"] = hex;
    return doc;
}

// Target memory [address, address + length), in requests of at most AT_DATA_MAX bytes.
std::vector<uint8_t> read_memory(Session &session, uint32_t address, uint32_t length,
                                 const std::string &label) {
    std::vector<uint8_t> data;
    data.reserve(std::min<size_t>(length, k_reserve_max));
    transfer(
        session, label, length,
        [&](uint64_t done) -> uint64_t {
            // The offset restarts from what has really arrived, so a reply shorter than the
            // request only makes the next request begin earlier.
            const uint32_t at = address + static_cast<uint32_t>(done);
            const uint32_t want =
                std::min<uint32_t>(AT_DATA_MAX, length - static_cast<uint32_t>(done));
            const std::string what = "reading memory at " + hex32(at);
            // What a reply whose header did not arrive is taken to say: only its shortness counts.
            at_memory_block block;
            // Filled with the request's own values, so that a reply cut off before its header
            // passes the comparison below and is reported as short, not as an answer for a wrong
            // address.
            block.address = at;
            block.size = want;
            // Kept outside the lambda because run sees only success or failure, while the
            // three-way result is needed afterwards.
            at_check check = AT_CHECK_FAILED;
            session.run(what, true, [&] {
                check = at_checked_read_memory(session.ctx(), at, want, &block);
                // A short reply counts as success for run and is sorted out below, once the header
                // has been looked at.
                return check != AT_CHECK_FAILED;
            });
            const uint32_t size = block.size;
            // Fewer bytes than asked for are fine, but none at all would keep the transfer loop
            // turning forever, and more than asked for would put bytes from outside the range into
            // the result.
            if (block.address != at || size == 0 || size > want) {
                throw CommandError(kExitRefused, "unexpected_reply",
                                   what + ": the writer answered " + std::to_string(size) +
                                       " bytes at " + hex32(block.address));
            }
            // Tested after the header, so a header that did arrive and is wrong is reported as
            // such even when the data behind it is short.
            if (check == AT_CHECK_SHORT) {
                throw session.short_reply(what);
            }
            // Appended only after all checks, which keeps data.size() equal to the loop's count of
            // bytes done.
            data.insert(data.end(), block.data, block.data + size);
            return size;
        },
        address);
    // Exactly length bytes, since anything less has thrown. verify_image depends on this.
    return data;
}

Document cmd_read(Session &session, const Job &job) {
    const std::vector<uint8_t> data = read_memory(session, job.address, job.length, "read");
    Document doc = link_document(session);
    doc["address"] = job.address;
    doc["length"] = data.size();
    doc["crc32"] = at_crc32(data.data(), static_cast<int32_t>(data.size()));
    const std::string &file = job.args.output;
    // Without a file the bytes themselves go into the text and the document; with one, the
    // document names the file instead.
    if (file.empty()) {
        session.reporter().text(format_hex_dump(job.address, data));
        doc["data"] = hex_string(data.data(), data.size());
        return doc;
    }
    std::string bytes;
    // Intel HEX keeps the start address, so the data is wrapped as an image of one segment. The
    // raw form holds the bytes alone, and the address survives only in the messages and the
    // document.
    if (is_ihex_path(file)) {
        bytes = format_ihex(Image{Segment{job.address, data}});
    } else {
        bytes.assign(data.begin(), data.end());
    }
    try {
        write_file_atomic(file, bytes);
    } catch (const std::exception &e) {
        // A FIFO that nobody reads gives up when told to stop.
        session.check_interrupted();
        // Reached only if no stop was asked for: the check above throws first, so that an
        // interrupted write is not reported as a bad output file.
        throw CommandError(kExitUsage, "output_error", e.what());
    }
    session.reporter().message("read " + std::to_string(data.size()) + " bytes from " +
                               hex32(job.address) + " to " + file);
    doc["file"] = file;
    return doc;
}

// Summed in 64 bits, because segments that each fit in 32 bits can together exceed them.
uint64_t image_size(const Image &image) {
    uint64_t total = 0;
    for (const Segment &segment : image) {
        total += segment.data.size();
    }
    return total;
}

void erase_range(Session &session, uint32_t address, uint32_t length) {
    try {
        session.run(
            "erasing " + std::to_string(length) + " bytes at " + hex32(address), false, [&] {
                return at_erase_target_sector(session.ctx(), address, length, k_erase_timeout_ms);
            });
    } catch (CommandError &error) {
        // Marks the failure with the start of the range. The error is caught by non-const
        // reference because the address is added to it in place.
        throw error.at_address(address);
    }
}

void write_image(Session &session, const Image &image) {
    for (const Segment &segment : image) {
        const auto length = static_cast<uint32_t>(segment.data.size());
        // One transfer and one row per segment, so the byte counts in a failure are those of the
        // segment and not of the whole image.
        transfer(
            session, "write", length,
            [&](uint64_t done) -> uint64_t {
                const uint32_t at = segment.address + static_cast<uint32_t>(done);
                const uint32_t size =
                    std::min<uint32_t>(AT_DATA_MAX, length - static_cast<uint32_t>(done));
                session.run("writing memory at " + hex32(at), true, [&] {
                    return at_write_target_memory(session.ctx(), at, segment.data.data() + done,
                                                  size);
                });
                // Reached only when the writer accepted the piece; a refused one throws out of run
                // and stays uncounted.
                return size;
            },
            segment.address);
    }
}

void verify_image(Session &session, const Image &image) {
    for (const Segment &segment : image) {
        const auto length = static_cast<uint32_t>(segment.data.size());
        // The whole segment is read before any of it is compared, so a difference in its first
        // byte is found only after the full read.
        const std::vector<uint8_t> data = read_memory(session, segment.address, length, "verify");
        // This form of mismatch has no end for the second range and needs it to be at least as
        // long as the first, which read_memory guarantees.
        const auto [mine, theirs] =
            std::mismatch(segment.data.begin(), segment.data.end(), data.begin());
        if (mine != segment.data.end()) {
            // Address of the first difference only. If the third byte of a segment at 0x08000000
            // differs, this is 0x08000002.
            const auto at = segment.address + static_cast<uint32_t>(mine - segment.data.begin());
            throw CommandError(kExitCheck, "verify_failed",
                               "verify failed at " + hex32(at) + " (expected " +
                                   hex_number(*mine, 2) + ", read " + hex_number(*theirs, 2) + ")")
                .with_mismatch({at, *mine, *theirs});
        }
    }
}

Document image_document(Session &session, const Image &image) {
    Document doc = link_document(session);
    // Made an array explicitly, so that an image without segments gives [] and not null.
    Document segments = Document::array();
    for (const Segment &segment : image) {
        segments.push_back({{"address", segment.address}, {"length", segment.data.size()}});
    }
    doc["segments"] = segments;
    doc["bytes"] = image_size(image);
    return doc;
}

// Erases what each segment touches. Where the writer refuses the erase (RAM data in the file),
// the segment is written without one, but only when the verify will check it.
void erase_image(Session &session, const Image &image, bool verified) {
    for (const Segment &segment : image) {
        try {
            erase_range(session, segment.address, static_cast<uint32_t>(segment.data.size()));
        } catch (const CommandError &error) {
            // Only a refusal is forgiven, and it is told by the error's name; a timeout or a lost
            // link still ends the command. Without a verify nothing would show that data had been
            // written over unerased memory, so the refusal is then final.
            if (!verified || error.name() != "writer_refused") {
                throw;
            }
            // The loop goes on to the next segment, so each refused segment gets its own warning.
            session.reporter().warning(std::string(error.what()) +
                                       "; written there without an erase (RAM?), then verified");
        }
    }
}

Document cmd_write(Session &session, const Job &job) {
    if (!job.args.no_erase) {
        // Every segment is erased before the first is written. Erases work on whole sectors, so if
        // two segments share one, erasing for the second after writing the first would wipe data
        // just written.
        erase_image(session, job.image, !job.args.no_verify);
    }
    write_image(session, job.image);
    if (!job.args.no_verify) {
        verify_image(session, job.image);
    }
    // Comes after the verify, so that the word "verified" is printed only when the comparison has
    // passed.
    session.reporter().message("wrote " + std::to_string(image_size(job.image)) + " bytes" +
                               (job.args.no_verify ? "" : ", verified"));
    Document doc = image_document(session, job.image);
    doc["erased"] = !job.args.no_erase;
    doc["verified"] = !job.args.no_verify;
    return doc;
}

Document cmd_verify(Session &session, const Job &job) {
    verify_image(session, job.image);
    session.reporter().message("verified " + std::to_string(image_size(job.image)) + " bytes");
    Document doc = image_document(session, job.image);
    // Can only be true here, as a difference has already thrown.
    doc["verified"] = true;
    return doc;
}

Document cmd_erase(Session &session, const Job &job) {
    erase_range(session, job.address, job.length);
    // The range is shown with its last address included: 0x400 bytes at 0x08000000 print as
    // 0x08000000..0x080003FF. This needs a length of at least one.
    session.reporter().message("erased every sector of " + hex32(job.address) + ".." +
                               hex32(job.address + job.length - 1));
    Document doc = link_document(session);
    doc["address"] = job.address;
    doc["length"] = job.length;
    return doc;
}

Document cmd_option_bytes_read(Session &session, const Job &) {
    at_option_byte option;
    session.run_checked("reading the option bytes", true,
                        [&] { return at_checked_read_option_byte(session.ctx(), &option); });
    const uint32_t length = option.length;
    const std::string hex = hex_string(option.data, length);
    session.reporter().text(hex + "\n");
    Document doc = link_document(session);
    doc["length"] = length;
    doc["data"] = hex;
    return doc;
}

Document cmd_option_bytes_write(Session &session, const Job &job) {
    // The job supplies no bytes for this command. The flag only picks which of two engine calls is
    // made, and both get the same timeout.
    const bool vendor = job.args.vendor;
    session.run(
        vendor ? "writing the vendor option bytes" : "writing the user option bytes", false, [&] {
            return vendor ? at_write_vendor_option_byte(session.ctx(), k_option_byte_timeout_ms)
                          : at_write_user_option_byte(session.ctx(), k_option_byte_timeout_ms);
        });
    Document doc = link_document(session);
    doc["written"] = vendor ? "vendor" : "user";
    return doc;
}

at_project_info read_project_info(Session &session) {
    at_project_info info{};
    session.run_checked("reading the project information", true,
                        [&] { return at_checked_project_info(session.ctx(), &info); });
    return info;
}

Document project_document(Session &session, const at_project_info &info) {
    Document doc = link_document(session);
    doc["enabled"] = info.enabled != 0;
    // The casts hand the JSON plain 32-bit values instead of references into the engine's struct.
    doc["size"] = static_cast<uint32_t>(info.size);
    doc["crc32"] = static_cast<uint32_t>(info.crc32);
    return doc;
}

void announce_project(Session &session, const Job &job, uint32_t crc) {
    // Size and CRC go out ahead of the data, so both must be known for the whole file before the
    // first piece is sent.
    session.run("announcing the project", false, [&] {
        return at_announce_project(session.ctx(), job.project_name.c_str(),
                                   static_cast<uint32_t>(job.bytes.size()), crc);
    });
}

Document cmd_project_load(Session &session, const Job &job) {
    const auto size = static_cast<uint32_t>(job.bytes.size());
    const uint32_t crc = at_crc32(job.bytes.data(), static_cast<int32_t>(size));
    announce_project(session, job, crc);
    // No base address is passed: offsets count from the start of the project and not in target
    // memory, so a failure must not be given an address made from them.
    transfer(session, "project load", size, [&](uint64_t done) -> uint64_t {
        const auto offset = static_cast<uint32_t>(done);
        const uint32_t chunk = std::min<uint32_t>(AT_DATA_MAX, size - offset);
        session.run("sending the project at offset " + std::to_string(offset), true, [&] {
            return at_load_project_data(session.ctx(), job.bytes.data() + offset, chunk, offset);
        });
        return chunk;
    });
    // Asked of the writer once the last piece is in, so that the result rests on what it holds and
    // not on each piece having been accepted.
    const at_project_info info = read_project_info(session);
    Document doc = project_document(session, info);
    doc["name"] = job.project_name;
    // Either difference fails the load, and the document built so far is dropped with the throw.
    if (info.size != size || info.crc32 != crc) {
        throw CommandError(kExitCheck, "project_mismatch",
                           "the writer holds " + std::to_string(info.size) + " bytes with CRC-32 " +
                               hex32(info.crc32) + "; the file has " + std::to_string(size) +
                               " bytes with CRC-32 " + hex32(crc));
    }
    // The name goes through printable for the message, while the document carries it as given.
    session.reporter().message("project '" + serial::printable(job.project_name) + "' loaded: " +
                               std::to_string(size) + " bytes, CRC-32 " + hex32(crc));
    return doc;
}

Document cmd_project_info(Session &session, const Job &) {
    const at_project_info info = read_project_info(session);
    // The longest text is 48 characters (13 for the first line, 17 for a ten-digit size, 18 for
    // the CRC) and a terminator, so it fits with room to spare.
    char text[96];
    std::snprintf(text, sizeof text, "enabled: %s\nsize: %u\ncrc32: 0x%08X\n",
                  info.enabled != 0 ? "yes" : "no", static_cast<unsigned>(info.size),
                  static_cast<unsigned>(info.crc32));
    session.reporter().text(text);
    return project_document(session, info);
}

at_offline_status query_offline(Session &session) {
    at_offline_status status{};
    session.run_checked("querying offline programming", true,
                        [&] { return at_checked_query_offline(session.ctx(), &status); });
    return status;
}

Document offline_document(Session &session, const at_offline_status &status) {
    Document doc = link_document(session);
    switch (status.state) {
    case AT_OFFLINE_RUNNING:
        doc["state"] = "running";
        doc["total"] = status.progress.total;
        doc["done"] = status.progress.done;
        break;
    case AT_OFFLINE_FAILED:
        doc["state"] = "failed";
        // The status itself carries no code here, so it is taken from the engine's context before
        // another request can go out.
        doc["code"] = code_text(at_last_error(session.ctx()));
        break;
    // Any state other than running or failed is reported as done.
    default:
        doc["state"] = "done";
        break;
    }
    return doc;
}

void wait_offline(Session &session, uint32_t limit_ms) {
    Reporter &reporter = session.reporter();
    // A steady clock, so that setting the system time neither shortens nor stretches the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // No row exists until the first answer that says running, since the total is known only then.
    // The reporter ignores a negative row, so a job that is over by the first query shows no bar.
    int row = -1;
    for (;;) {
        pause(session, k_offline_poll);
        const at_offline_status status = query_offline(session);
        if (status.state == AT_OFFLINE_DONE) {
            reporter.finish_progress(row, true);
            return;
        }
        if (status.state == AT_OFFLINE_FAILED) {
            reporter.finish_progress(row, false);
            throw refusal_error("offline programming failed", at_last_error(session.ctx()));
        }
        if (row < 0) {
            // The writer's counters count targets, not bytes.
            row = reporter.start_progress("offline", status.progress.total,
                                          ProgressBoard::Unit::count);
        }
        // Capped so that a counter beyond the total cannot push the bar past its end.
        reporter.update_progress(row, std::min(status.progress.done, status.progress.total));
        // Tested after the answer has been handled, so at least one query is made even with a
        // limit of zero.
        if (std::chrono::steady_clock::now() >= end) {
            reporter.finish_progress(row, false);
            // Whole seconds, rounded down: a limit of 90500 ms is told as 90 s.
            throw CommandError(kExitNoAnswer, "timeout",
                               "offline programming still busy after " +
                                   std::to_string(limit_ms / 1000) + " s",
                               AT_ERR_TIMEOUT);
        }
    }
}

Document cmd_offline_start(Session &session, const Job &job) {
    session.run("starting offline programming", false,
                [&] { return at_start_offline(session.ctx()); });
    Document doc = link_document(session);
    if (!job.args.wait) {
        session.reporter().message("offline programming started");
        // Stated from the accepted start alone; no status query is made without the wait.
        doc["state"] = "running";
        return doc;
    }
    // Returns only when the writer reports done; failure and timeout throw, so the state below
    // needs no test.
    wait_offline(session, job.timeout_ms);
    session.reporter().message("offline programming done");
    doc["state"] = "done";
    return doc;
}

Document cmd_offline_status(Session &session, const Job &) {
    const at_offline_status status = query_offline(session);
    Document doc = offline_document(session, status);
    // The word is taken from the document, so text and JSON cannot disagree about the state.
    std::string text = "state: " + doc["state"].get<std::string>() + "\n";
    if (status.state == AT_OFFLINE_RUNNING) {
        text += "done: " + std::to_string(status.progress.done) + " of " +
                std::to_string(status.progress.total) + "\n";
    } else if (status.state == AT_OFFLINE_FAILED) {
        // No request has gone out since the query, so this is the same code that the document
        // holds.
        text += "code: " + code_text(at_last_error(session.ctx())) + "\n";
    }
    session.reporter().text(text);
    return doc;
}

Document cmd_broadcast(Session &session, const Job &job) {
    // An empty optional means that no answer is expected, which is not the same as a timeout of
    // zero.
    const std::optional<int64_t> &reply_timeout = job.args.reply_timeout;
    at_broadcast_msg answer{};
    const auto length = static_cast<uint32_t>(job.bytes.size());
    session.run_checked("broadcasting", false, [&] {
        // has_value tells the engine whether to wait for an answer. The 0 from value_or only fills
        // the timeout argument when it does not.
        return at_checked_broadcast(session.ctx(), job.bytes.data(), length, job.word_param,
                                    job.byte_param, reply_timeout.has_value(), &answer,
                                    static_cast<int32_t>(reply_timeout.value_or(0)));
    });
    Document doc = link_document(session);
    doc["sent"] = length;
    // Nothing was asked for, so the zeroed answer is not reported as if it had been received.
    if (!reply_timeout) {
        session.reporter().message("broadcast sent");
        return doc;
    }
    const uint32_t claimed = answer.length; // packed: read by value
    // The length is the writer's own claim. It is capped before it decides how many bytes are read
    // from the answer, and the capped value is the one reported.
    const uint32_t answer_length = std::min<uint32_t>(claimed, AT_DATA_MAX);
    const std::string hex = hex_string(answer.data, answer_length);
    session.reporter().text("byte: " + std::to_string(answer.byte_param) + "\nword: " +
                            std::to_string(answer.word_param) + "\ndata: " + hex + "\n");
    doc["answer"] = {{"byte", answer.byte_param},
                     {"word", static_cast<uint32_t>(answer.word_param)},
                     {"length", answer_length},
                     {"data", hex}};
    return doc;
}

Document cmd_firmware_run(Session &session, const Job &) {
    session.run("starting the factory firmware", false,
                [&] { return at_run_factory_firmware(session.ctx(), k_firmware_timeout_ms); });
    session.reporter().message("factory firmware started");
    Document doc = link_document(session);
    doc["started"] = true;
    return doc;
}

// A command can be found only if it is listed here. Two-word names are compared as one string,
// with a single space between the words. The last column is true for the commands that work on the
// target itself; the others deal with the writer alone and run without a connected target.
const CommandEntry k_commands[] = {
    {"info", cmd_info, false},
    {"config get", cmd_config_get, false},
    {"config set", cmd_config_set, false},
    {"target connect", cmd_target_connect, true},
    {"target id", cmd_target_id, true},
    {"read", cmd_read, true},
    {"write", cmd_write, true},
    {"verify", cmd_verify, true},
    {"erase", cmd_erase, true},
    {"option-bytes read", cmd_option_bytes_read, true},
    {"option-bytes write", cmd_option_bytes_write, true},
    {"project load", cmd_project_load, false},
    {"project info", cmd_project_info, false},
    {"offline start", cmd_offline_start, false},
    {"offline status", cmd_offline_status, false},
    {"broadcast", cmd_broadcast, false},
    {"firmware run", cmd_firmware_run, false},
};

} // namespace

// The interruption is looked for before each slice of sleep, so it is noticed within about 10 ms.
// A duration of zero or less returns without looking.
void pause(Session &session, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        session.check_interrupted();
        // The last slice is cut to the time left: 25 ms are slept as 10, 10 and about 5. If the
        // end passes between the loop's test and this line, the rest is negative and sleep_for
        // returns at once.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            10ms, end - std::chrono::steady_clock::now()));
    }
}

at_writer_config read_writer_config(Session &session) {
    at_writer_config config{};
    session.run_checked("reading the configuration", true,
                        [&] { return at_checked_writer_config(session.ctx(), &config); });
    return config;
}

std::string read_chip_id(Session &session) {
    at_target_id id{};
    session.run_checked("reading the chip id", true,
                        [&] { return at_checked_target_id(session.ctx(), &id); });
    // The length comes from the writer, so it is limited to the size of the array that it counts.
    const size_t size = std::min<size_t>(id.id_length, sizeof id.id);
    return hex_string(id.id, size);
}

// The match is exact, case included. The pointer leads into a static table, so it stays valid and
// must not be freed.
const CommandEntry *find_command(const std::string &name) {
    for (const CommandEntry &entry : k_commands) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

void connect_target(Session &session, uint32_t limit_ms) {
    // Success here only means that the init was accepted. Whether the target is connected is
    // decided by the status polls that follow.
    session.run("connecting the target", false, [&] { return at_target_init(session.ctx()); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    uint32_t refusal = 0;
    bool refused = false;
    for (;;) {
        pause(session, k_target_poll);
        // A failed poll is expected while the target is still coming up, so it comes back as false
        // and does not end the wait.
        if (session.attempt([&] { return at_target_status(session.ctx()); })) {
            return;
        }
        session.check_port("polling the target");
        const uint32_t error = at_last_error(session.ctx());
        // A timeout or a damaged frame counts as no answer, anything else as a refusal. The latest
        // refusal is kept and later silence does not clear it: one refused poll followed only by
        // timeouts still ends as target_not_connected.
        if (at_refused(session.ctx()) || (error != AT_ERR_TIMEOUT && error != AT_ERR_BAD_FRAME)) {
            refused = true;
            refusal = error;
        }
        // Tested after the poll, so there is at least one even with a limit of zero, and the last
        // may fall past the limit: with 120 ms and instant answers, polls come at about 50, 100
        // and 150 ms.
        if (std::chrono::steady_clock::now() >= end) {
            break;
        }
    }
    const std::string limit = std::to_string(limit_ms) + " ms";
    // Tells a writer that answered without a connected target from one that did not answer at all;
    // the two end with different exit codes.
    if (refused) {
        throw CommandError(
            kExitRefused, "target_not_connected",
            "the target did not connect within " + limit + " [" + hex32(refusal) + "]", refusal);
    }
    throw CommandError(kExitNoAnswer, "timeout",
                       "the target did not connect within " + limit + ": no answer",
                       AT_ERR_TIMEOUT);
}

} // namespace kvat
