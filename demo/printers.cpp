#include "printers.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "log.h"

namespace {

// A done above total draws more than the full bar; only an unsound writer's counters get there,
// and they could ask for millions of marks. Twice the full bar still shows 150 % as 16 marks.
constexpr int32_t k_max_progress_marks = 21;

// Never reset: a later download or offline run continues from where the last one left the meter.
int32_t current_percent = 0;
int32_t last_percent = 0;
int32_t last_tenth = 0;

} // namespace

void print_writer_info(const at_writer_info *info) {
    if (info == nullptr) {
        return;
    }
    const char *tag = log_tags[LOG_DEBUG];
    // Every text may fill its field with no terminator, so each is bounded by its width.
    log_printf("%s>print info\r\n", tag);
    log_printf("%s\t<type>: %.8s\r\n", tag, info->type);
    log_printf("%s\t<SN>: %.32s\r\n", tag, info->sn);
    log_printf("%s\t<hardware version>: %.8s\r\n", tag, info->hardware_version);
    log_printf("%s\t<bootloader version>: %.8s\r\n", tag, info->bootloader_version);
    log_printf("%s\t<interface version>: %.8s\r\n", tag, info->interface_version);
}

void print_writer_config(const at_writer_config *config) {
    if (config == nullptr) {
        return;
    }
    const char *tag = log_tags[LOG_DEBUG];
    // Packed fields are read by value: several sit at odd offsets.
    const int32_t limit_number = config->limit_number;
    const int in_debounce = config->in_debounce;
    const int out_debounce = config->out_debounce;
    const int power_on_debounce = config->power_on_debounce;
    const int power_off_debounce = config->power_off_debounce;

    log_printf("%s>print config\r\n", tag);
    log_printf("%s\tnames\r\n", tag);
    log_printf("%s\t<vendor>: %.16s\r\n", tag, config->vendor);
    log_printf("%s\t<series>: %.16s\r\n", tag, config->series);
    log_printf("%s\t<model>: %.16s\r\n", tag, config->model);
    log_printf("%s\tbase config\r\n", tag);
    log_printf("%s\t<erase>: %d\r\n", tag, config->erase);
    log_printf("%s\t<vext>: %d\r\n", tag, config->vext);
    log_printf("%s\t<clock>: %d\r\n", tag, config->clock);
    log_printf("%s\t<buzzer>: %d\r\n", tag, config->buzzer);
    log_printf("%s\t<option byte type>: %d\r\n", tag, config->option_byte_type);
    log_printf("%s\toffline config\r\n", tag);
    log_printf("%s\t<limit enable>: %d\r\n", tag, config->limit_enable);
    log_printf("%s\t<limit number>: %d\r\n", tag, limit_number);
    log_printf("%s\t<auto>: %d\r\n", tag, config->auto_flag);
    log_printf("%s\t<in debounce>: %d ms\r\n", tag, in_debounce);
    log_printf("%s\t<out debounce>: %d ms\r\n", tag, out_debounce);
    log_printf("%s\toutput config\r\n", tag);
    log_printf("%s\t<disable power after programming>: %d\r\n", tag,
               config->disable_power_after_programming);
    log_printf("%s\t<run target after programming>: %d\r\n", tag,
               config->run_target_after_programming);
    log_printf("%s\t<power on debounce>: %d\r\n", tag, power_on_debounce);
    log_printf("%s\t<power off debounce>: %d\r\n", tag, power_off_debounce);
    log_printf("%s\t<reset pin ctrl>: %d\r\n", tag, config->reset_pin_ctrl);
}

bool print_project_info(const at_project_info *info) {
    if (info == nullptr) {
        return false;
    }
    const char *tag = log_tags[LOG_DEBUG];
    const uint32_t size = info->size;
    const uint32_t crc32 = info->crc32;
    log_printf("%sProject enabled: %s\r\n", tag, info->enabled != 0 ? "yes" : "no");
    log_printf("%sProject size: %d\r\n", tag, static_cast<int32_t>(size));
    log_printf("%sProject CRC32: 0x%08X\r\n", tag, crc32);
    return true;
}

void print_hex(const void *data, int32_t count, const char *title) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    log_printf("%s$%s[%d]:{", log_tags[LOG_DEBUG], title, count);
    // The bytes go out as one piece of the line: one flushed write per byte would cost a
    // system call each, 320 dumps a run.
    std::string body;
    body.reserve(static_cast<size_t>(count > 0 ? count : 0) * 5);
    char item[8];
    for (int32_t i = 0; i < count; ++i) {
        std::snprintf(item, sizeof item, "0x%02X,", bytes[i]);
        body += item;
    }
    log_printf("%s%s}\r\n", log_tags[LOG_NONE], body.c_str());
}

void print_progress(const at_progress *progress) {
    if (progress == nullptr) {
        return;
    }
    if (progress->total != 0) {
        // Unsigned 32-bit arithmetic: the product wraps for counters above 2^32 / 100.
        current_percent = static_cast<int32_t>(progress->done * 100u / progress->total);
    }
    if (current_percent == last_percent) {
        return;
    }
    last_percent = current_percent;
    const int32_t tenth = current_percent / 10;
    if (tenth == last_tenth) {
        return;
    }
    last_tenth = tenth;
    log_printf("%sprogress:", log_tags[LOG_DEBUG]);
    const int32_t marks = std::clamp(tenth + 1, 0, k_max_progress_marks);
    for (int32_t i = 0; i < marks; ++i) {
        log_printf("%s>", log_tags[LOG_NONE]);
    }
    log_printf("%s:%d%%\r\n", log_tags[LOG_NONE], current_percent);
}
