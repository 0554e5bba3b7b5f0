/*
 * Runs a fixed sequence of writer and target operations over one link and prints the outcome of
 * each. run_benchmark drives it: it initialises the context, sets up the writer, then works on the
 * target and follows an offline programming run. The steps share the context, and their order
 * matters because later ones use the project, the configuration or the connection that earlier
 * ones set up. A failed call ends the run at once, and nothing already written is undone.
 */
#include "benchmark.h"

#include <algorithm>
#include <cstring>

#include "at_checked.h"
#include "log.h"
#include "printers.h"
#include "project_image.h"

// The end is exclusive: with full replies of 256 bytes the first range takes 64 reads and the
// second 256.
const chip_memory_range m_chip_memory[2] = {
    {0x20000000u, 0x20004000u, "16K SRAM"},
    // 64 KiB are walked under this label; range and label both stand as fixed.
    {0x08000000u, 0x08010000u, "128K Flash"},
};

namespace {

constexpr uint32_t k_writer_baudrate = 115200;
constexpr uint32_t k_memory_read_size = 256;
// Deliberately not sector-aligned: every sector that the range touches is erased.
constexpr uint32_t k_erase_address = 0x080015FFu;
// Together with the address this covers 0x080015FF up to and including 0x08002600, so neither end
// lies on a round boundary.
constexpr uint32_t k_erase_size = 4098;
constexpr uint32_t k_erase_timeout_ms = 10000;
constexpr uint32_t k_option_byte_timeout_ms = 5000;
constexpr uint32_t k_factory_firmware_timeout_ms = 10000;
constexpr uint32_t k_target_poll_ms = 50;
// Measured against at_port_clock from the end of a successful init, not from the start of the
// check.
constexpr uint32_t k_target_connect_limit_ms = 10000;
// The array includes the terminating zero, which the broadcast leaves out by sending one byte less
// than its size.
constexpr char k_broadcast_text[] = "Hello kelvrano AT\r\n";

// id_length is the writer's word; id itself holds no more than its 16 bytes.
size_t target_id_shown(const at_target_id &id) {
    return std::min<size_t>(id.id_length, sizeof id.id);
}

// Reads and prints the ranges one after the other and stops at the first failed or empty reply. It
// prints its own error line, so the caller just passes the failure on.
bool read_memory_test(at_context *ctx) {
    for (const chip_memory_range &row : m_chip_memory) {
        uint32_t address = row.start;
        while (address < row.end) {
            // Left uninitialised; it is read after the checked call has reported success, as the
            // || below guarantees.
            at_memory_block block;
            const at_memory_block *mem = &block;
            // A size of 0 would never advance the walk.
            if (at_checked_read_memory(ctx, address, k_memory_read_size, &block) != AT_CHECK_OK ||
                block.size == 0) {
                log_printf("%s[%08X]:kelvrano read target memory failure ...\r\n",
                           log_tags[LOG_ERROR], at_last_error(ctx));
                return false;
            }
            const uint32_t size = mem->size;
            const uint32_t shown_address = mem->address;
            log_printf("%s(%s)memmory addr: 0x%08X, memory size: %d\r\n", log_tags[LOG_DEBUG],
                       row.label, shown_address, static_cast<int32_t>(size));
            print_hex(mem->data, static_cast<int32_t>(size), "data block:");
            // The walk follows what was asked plus what came back, not the reply's own address.
            address += size;
        }
    }
    return true;
}

// Polls the writer until it stops saying busy; a refused query is reported but ends nothing.
bool follow_offline_programming(at_context *ctx) {
    at_offline_status status{};
    bool querying = true;
    log_printf("%squery the offline programming status...\r\n", log_tags[LOG_DEBUG]);
    // The loop adds no delay and no time limit of its own; it ends with a failed query or a state
    // other than running.
    while (querying) {
        // A busy reply too short for its counters would show an earlier frame's bytes as progress.
        if (at_checked_query_offline(ctx, &status) != AT_CHECK_OK) {
            log_printf("%s[%08X]:query the offline programming status failure ...\r\n",
                       log_tags[LOG_ERROR], at_last_error(ctx));
            return false;
        }
        switch (status.state) {
        case AT_OFFLINE_RUNNING:
            print_progress(&status.progress);
            break;
        case AT_OFFLINE_FAILED:
            querying = false;
            log_printf("%s[%08X]:offline programming failure ...\r\n", log_tags[LOG_ERROR],
                       at_last_error(ctx));
            break;
        // A state that is neither running nor failed ends the loop as done, so an unknown value
        // cannot keep it polling.
        case AT_OFFLINE_DONE:
        default:
            querying = false;
            log_printf("%soffline programming done ...\r\n", log_tags[LOG_DEBUG]);
            break;
        }
    }
    log_printf("%squery the offline programming status finished ...\r\n", log_tags[LOG_DEBUG]);
    return true;
}

} // namespace

// Initialises once, then polls until the target answers or the limit is reached. run_benchmark
// calls it three times: before the first target access, after the vendor option bytes are written
// and before the factory firmware is run.
bool check_target_online(at_context *ctx) {
    log_printf("%s>>>Target online bechmark ...\r\n", log_tags[LOG_DEBUG]);
    if (!at_target_init(ctx)) {
        log_printf("%s[%08X]:kelvrano initial connect target failure ...\r\n", log_tags[LOG_ERROR],
                   at_last_error(ctx));
        return false;
    }
    log_printf("%skelvrano initial connect target successfully ...\r\n", log_tags[LOG_DEBUG]);

    const uint32_t start = at_port_clock();
    log_printf("%sTarget connecting >", log_tags[LOG_DEBUG]);
    bool connected = false;
    for (;;) {
        // Sleeping first gives the target 50 ms after init before the first poll and spaces the
        // later ones.
        at_port_sleep(k_target_poll_ms);
        if (at_target_status(ctx)) {
            log_printf("%skelvrano target connected...", log_tags[LOG_NONE]);
            connected = true;
            break;
        }
        // Any failed poll, refusal or time-out alike, only means "not yet".
        log_printf("%s>>", log_tags[LOG_NONE]);
        // Tested after a failed poll, so at least one poll is made, and a slow last poll can carry
        // the wait past the limit.
        if (at_port_clock() - start >= k_target_connect_limit_ms) {
            break;
        }
    }
    // Ends the console line that the connecting marks were written on, for success and time-out
    // alike.
    log_printf("%s\r\n", log_tags[LOG_NONE]);
    return connected;
}

// Each step prints its own line before returning false, so the caller learns from the result just
// that the run stopped, not where.
bool run_benchmark(at_context *ctx, bool encrypt, at_write_fn write_fn, at_event_fn event_fn) {
    const char *debug = log_tags[LOG_DEBUG];
    const char *error = log_tags[LOG_ERROR];

    // Has to come first, since every later call works through the context it fills in.
    if (!at_init(ctx, encrypt ? 1 : 0, write_fn, event_fn)) {
        log_printf("%skelvrano AT Init failure...\r\n", error);
        return false;
    }
    log_printf("%skelvrano AT Init passed ...\r\n", debug);

    at_writer_info info{};
    if (at_checked_writer_info(ctx, &info) != AT_CHECK_OK) {
        log_printf("%s[%08X]:kelvrano AT get writer information failure...\r\n", error,
                   at_last_error(ctx));
        return false;
    }
    log_printf("%skelvrano AT get writer information passed ...\r\n", debug);
    print_writer_info(&info);

    log_printf("%skelvrano load project ...\r\n", debug);
    // The project is sent before the project query and the offline start further down, which name
    // no project themselves. print_progress is handed over as the progress callback.
    if (!at_load_project(ctx, "", project_image, project_image_size, print_progress)) {
        log_printf("%s[%08X]:kelvrano load project failure ...\r\n", error, at_last_error(ctx));
        return false;
    }
    log_printf("%skelvrano load project passed ...\r\n", debug);

    // The configuration is sent back as a whole record, so the current one is read first and the
    // fields not changed below keep their values.
    at_writer_config cfg{};
    // A short record would be printed and written back with an earlier frame's bytes in it.
    if (at_checked_writer_config(ctx, &cfg) != AT_CHECK_OK) {
        log_printf("%s[%08X]:kelvrano AT get writer configuration failure...\r\n", error,
                   at_last_error(ctx));
        return false;
    }
    log_printf("%skelvrano AT get writer configuration passed ...\r\n", debug);
    print_writer_config(&cfg);

    // Only the start of each name field is replaced; the bytes behind the terminator stay as read.
    std::memcpy(cfg.vendor, "vendor", sizeof "vendor");
    // sizeof counts the terminator, so 7 bytes are copied here and the name ends after its six
    // letters.
    std::memcpy(cfg.series, "Series", sizeof "Series");
    std::memcpy(cfg.model, "model", sizeof "model");
    cfg.limit_enable = 1;
    cfg.limit_number = 100;
    cfg.auto_flag = 1;
    if (!at_set_writer_config(ctx, &cfg)) {
        log_printf("%s[%08X]:kelvrano AT set writer configuration failure...\r\n", error,
                   at_last_error(ctx));
        return false;
    }
    log_printf("%skelvrano AT set writer configuration passed ...\r\n", debug);

    // The read-back only shows the writer the request; its outcome does not matter to the run.
    (void)at_checked_writer_config(ctx, &cfg);

    // This sets the rate on the writer's side; the host's own port is not touched here, which is
    // what the printed note tells the user.
    if (!at_set_baudrate(ctx, k_writer_baudrate)) {
        log_printf("%s[%08X]:kelvrano AT set baudrate failure...\r\n", error, at_last_error(ctx));
        return false;
    }
    log_printf("%skelvrano AT set baudrate passed ...\r\n", debug);
    log_printf("%sNote: you need to change the baud rate of the host UART port to the latest baud "
               "rate ...\r\n",
               debug);

    // The id and memory reads below need a connected target. A failure in init has printed an
    // error line by then, while a time-out shows just the marks.
    if (!check_target_online(ctx)) {
        return false;
    }

    at_target_id m_target_id{};
    if (at_checked_target_id(ctx, &m_target_id) != AT_CHECK_OK) {
        log_printf("%s[%08X]:kelvrano get target id failure ...\r\n", error, at_last_error(ctx));
        return false;
    }
    // The length in the reply is limited to the array before printing: a claimed length of 20
    // would still print 16 bytes.
    const size_t id_count = target_id_shown(m_target_id);
    print_hex(m_target_id.id, static_cast<int32_t>(id_count), "Target chip id");
    log_printf("%skelvrano get target id successfully ...\r\n", debug);

    log_printf("%skelvrano read target memory starting ...\r\n", debug);
    if (!read_memory_test(ctx)) {
        return false;
    }
    log_printf("%skelvrano read target memory test passed ...\r\n", debug);

    log_printf("%skelvrano write target vendor's default option byte ...\r\n", debug);
    if (!at_write_vendor_option_byte(ctx, k_option_byte_timeout_ms)) {
        log_printf("%s[%08X]:kelvrano write target vendor's default option byte failure ...\r\n",
                   error, at_last_error(ctx));
        return false;
    }
    log_printf("%skelvrano write target vendor's default option byte passed ...\r\n", debug);

    // Connects afresh after the vendor option bytes are written, before the erase works on the
    // target.
    if (!check_target_online(ctx)) {
        return false;
    }

    log_printf("%skelvrano erase memory sector start(the hit sector will be erased)...\r\n", debug);
    if (!at_erase_target_sector(ctx, k_erase_address, k_erase_size, k_erase_timeout_ms)) {
        log_printf("%s[%08X]:kelvrano erase memory sector failure ...\r\n", error,
                   at_last_error(ctx));
        return false;
    }
    log_printf("%skelvrano erase memory sector passed...\r\n", debug);

    log_printf("%skelvrano read target option byte ...\r\n", debug);
    // Read between the two option byte writes, so the dump shows the state after the vendor
    // defaults and before the user's bytes.
    at_option_byte option_bytes;
    const at_option_byte *ppob = &option_bytes;
    if (at_checked_read_option_byte(ctx, &option_bytes) != AT_CHECK_OK) {
        log_printf("%s[%08X]:kelvrano read target option byte failure ...\r\n", error,
                   at_last_error(ctx));
        return false;
    }
    const uint32_t option_length = ppob->length;
    print_hex(ppob->data, static_cast<int32_t>(option_length), "Options byte raw");
    log_printf("%skelvrano read target option byte passed ...\r\n", debug);

    log_printf("%skelvrano write target user's option byte ...\r\n", debug);
    // The call carries no option bytes, just the context and a time limit; the bytes read above
    // are not passed to it.
    if (!at_write_user_option_byte(ctx, k_option_byte_timeout_ms)) {
        log_printf("%s[%08X]:kelvrano write target user's option byte failure ...\r\n", error,
                   at_last_error(ctx));
        return false;
    }
    log_printf("%skelvrano write target user's option byte passed ...\r\n", debug);

    log_printf("%skelvrano get project information ...\r\n", debug);
    at_project_info project{};
    const at_project_info *pproject = &project;
    if (at_checked_project_info(ctx, &project) != AT_CHECK_OK) {
        log_printf("%s[%08X]:kelvrano get project information failure ...\r\n", error,
                   at_last_error(ctx));
        return false;
    }
    (void)print_project_info(pproject);
    log_printf("%skelvrano get project information passed ...\r\n", debug);

    log_printf("%skelvrano start offline program ...\r\n", debug);
    // Success here means the run was started; how it goes is learned from the status queries that
    // follow.
    if (!at_start_offline(ctx)) {
        log_printf("%s[%08X]:kelvrano start offline program failure ...\r\n", error,
                   at_last_error(ctx));
        return false;
    }
    log_printf("%skelvrano start offline program passed ...\r\n", debug);

    // False means the status could not be read, not that programming failed.
    if (!follow_offline_programming(ctx)) {
        return false;
    }

    // The text goes out as 19 bytes, the array's 20 less the terminating zero.
    log_printf("%skelvrano AT broadcast ...\r\n", debug);
    // The short form: a writer that does not answer still counts as reached.
    if (!at_broadcast(ctx, k_broadcast_text, sizeof k_broadcast_text - 1, 0)) {
        log_printf("%s[%08X]:kelvrano AT broadcast failure ...\r\n", error, at_last_error(ctx));
        return false;
    }
    log_printf("%skelvrano AT broadcast passed ...\r\n", debug);

    if (!check_target_online(ctx)) {
        return false;
    }

    log_printf("%srun kelvrano factory sram firmware ...\r\n", debug);
    if (!at_run_factory_firmware(ctx, k_factory_firmware_timeout_ms)) {
        log_printf("%s[%08X]:run kelvrano factory sram firmware failure ...\r\n", error,
                   at_last_error(ctx));
        return false;
    }
    log_printf("%srun kelvrano factory sram firmware passed ...\r\n", debug);
    // Reached when every checked call succeeded. The outcomes of the configuration read-back and
    // of the offline programming itself are not part of this result.
    return true;
}
