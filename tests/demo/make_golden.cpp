// Writes golden/full_run.txt: the console transcript of a full passing run against SoundWriter, in
// a process whose progress meter has not moved yet. It is written from the console formats and the
// records in sound_writer.hpp and calls nothing of the demo, so the test that compares the program
// with the golden checks the program against an independent account of its output.
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "project_image.h"
#include "sound_writer.hpp"

namespace {

const std::string debug = "[Debug]:";
const std::string eol = "\r\n";

// The whole transcript gathers here, and main writes it in one go at the end, so the order of the
// calls in main is the order of the lines in the golden.
std::string out;

void line(const std::string &text) {
    out += debug + text + eol;
}

// Upper case and padded with zeros to eight digits: 256 becomes 00000100.
std::string hex8(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", value);
    return buffer;
}

// Stops at the first NUL or at width, whichever comes first, because a text that fills its field
// has no terminator. The width passed in must not exceed the size of the field.
std::string text_field(const char *field, size_t width) {
    size_t n = 0;
    while (n < width && field[n] != '\0') {
        ++n;
    }
    return std::string(field, n);
}

// Every byte is followed by a comma, the last one too, so 01 AB gives {0x01,0xAB,} and a count of
// 0 gives {}. A colon inside the title is kept: "data block:" starts the line with "$data
// block:[256]:{".
void dump(const std::string &title, const uint8_t *bytes, size_t count) {
    std::string text = "$" + title + "[" + std::to_string(count) + "]:{";
    for (size_t i = 0; i < count; ++i) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "0x%02X,", bytes[i]);
        text += buffer;
    }
    line(text + "}");
}

// Marks and percentage are both taken as given and not checked against each other. In the tables
// below marks is percent / 10 + 1, so 0 % still shows one mark and 100 % shows eleven.
void meter(int marks, int percent) {
    line("progress:" + std::string(static_cast<size_t>(marks), '>') + ":" +
         std::to_string(percent) + "%");
}

// The transcript holds this group three times: before the chip id, after the default option byte
// is written, and after the broadcast.
void target_online() {
    line(">>>Target online bechmark ...");
    line("kelvrano initial connect target successfully ...");
    // The sound writer reports the target connected at the first poll.
    line("Target connecting >kelvrano target connected...");
}

// end is exclusive and the span should be a multiple of 256, since each step dumps a full block.
// From 0x20000000 to 0x20004000 that makes 64 blocks, each an address line followed by a dump
// line.
void memory_row(const std::string &label, uint32_t start, uint32_t end) {
    for (uint32_t address = start; address < end; address += 256) {
        line("(" + label + ")memmory addr: 0x" + hex8(address) + ", memory size: 256");
        uint8_t block[256];
        for (uint32_t i = 0; i < 256; ++i) {
            // The byte is asked for by its absolute address, not by its offset in the block, so
            // the contents do not depend on how the range is cut into blocks.
            block[i] = kvat_test::SoundRecords::memory_byte(address + i);
        }
        dump("data block:", block, sizeof block);
    }
}

} // namespace

int main() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY); // "\r\n" must not become "\r\r\n"
#endif
    using kvat_test::SoundRecords;
    const at_writer_info info = SoundRecords::info();
    const at_writer_config cfg = SoundRecords::config();

    line("kelvrano AT Init passed ...");
    line("kelvrano AT get writer information passed ...");
    line(">print info");
    line("\t<type>: " + text_field(info.type, 8));
    line("\t<SN>: " + text_field(info.sn, 32));
    line("\t<hardware version>: " + text_field(info.hardware_version, 8));
    line("\t<bootloader version>: " + text_field(info.bootloader_version, 8));
    line("\t<interface version>: " + text_field(info.interface_version, 8));

    line("kelvrano load project ...");
    // A fresh meter over 65 chunks of a 16,516-byte image: a line whenever the tenth moves.
    const int download[][2] = {{2, 10}, {3, 20}, {4, 31}, {5, 40},  {6, 51},
                               {7, 60}, {8, 71}, {9, 80}, {10, 91}, {11, 100}};
    // Chunks are 256 bytes and percentages round down. Chunk 6 gives 1536 * 100 / 16516 = 9 and
    // prints nothing, chunk 7 gives 10 and prints two marks. Chunk 19 gives 29 and chunk 20 gives
    // 31, which is why the table has 31 and not 30. A different image size needs a new table.
    for (const auto &step : download) {
        meter(step[0], step[1]);
    }
    line("kelvrano load project passed ...");

    line("kelvrano AT get writer configuration passed ...");
    line(">print config");
    line("\tnames");
    line("\t<vendor>: " + text_field(cfg.vendor, 16));
    line("\t<series>: " + text_field(cfg.series, 16));
    line("\t<model>: " + text_field(cfg.model, 16));
    line("\tbase config");
    // std::to_string has no character overload, so even a field one byte wide comes out as a
    // number.
    line("\t<erase>: " + std::to_string(cfg.erase));
    line("\t<vext>: " + std::to_string(cfg.vext));
    line("\t<clock>: " + std::to_string(cfg.clock));
    line("\t<buzzer>: " + std::to_string(cfg.buzzer));
    line("\t<option byte type>: " + std::to_string(cfg.option_byte_type));
    line("\toffline config");
    line("\t<limit enable>: " + std::to_string(cfg.limit_enable));
    // The limit number is printed as signed. The braces, here and around the 16-bit fields below,
    // make the compiler reject a field whose type does not fit the one named.
    line("\t<limit number>: " + std::to_string(int32_t{cfg.limit_number}));
    line("\t<auto>: " + std::to_string(cfg.auto_flag));
    line("\t<in debounce>: " + std::to_string(uint16_t{cfg.in_debounce}) + " ms");
    line("\t<out debounce>: " + std::to_string(uint16_t{cfg.out_debounce}) + " ms");
    line("\toutput config");
    line("\t<disable power after programming>: " +
         std::to_string(cfg.disable_power_after_programming));
    line("\t<run target after programming>: " + std::to_string(cfg.run_target_after_programming));
    line("\t<power on debounce>: " + std::to_string(uint16_t{cfg.power_on_debounce}));
    line("\t<power off debounce>: " + std::to_string(uint16_t{cfg.power_off_debounce}));
    line("\t<reset pin ctrl>: " + std::to_string(cfg.reset_pin_ctrl));

    line("kelvrano AT set writer configuration passed ...");
    line("kelvrano AT set baudrate passed ...");
    line(
        "Note: you need to change the baud rate of the host UART port to the latest baud rate ...");
    target_online();

    // The length comes from its own constant, not from the size of the array holding the id.
    dump("Target chip id", SoundRecords::target_id.data(), SoundRecords::target_id_length);
    line("kelvrano get target id successfully ...");

    line("kelvrano read target memory starting ...");
    memory_row("16K SRAM", 0x20000000u, 0x20004000u);
    memory_row("128K Flash", 0x08000000u, 0x08010000u);
    line("kelvrano read target memory test passed ...");

    line("kelvrano write target vendor's default option byte ...");
    line("kelvrano write target vendor's default option byte passed ...");
    target_online();

    line("kelvrano erase memory sector start(the hit sector will be erased)...");
    line("kelvrano erase memory sector passed...");
    line("kelvrano read target option byte ...");
    dump("Options byte raw", SoundRecords::option_bytes.data(), SoundRecords::option_bytes.size());
    line("kelvrano read target option byte passed ...");
    line("kelvrano write target user's option byte ...");
    line("kelvrano write target user's option byte passed ...");

    line("kelvrano get project information ...");
    line("Project enabled: yes");
    line("Project size: " + std::to_string(project_image_size));
    // The sound writer reports the CRC-32 of the image it received, worked out here on its own.
    uint32_t crc = 0xFFFFFFFFu;
    // The bits are taken lowest first: each byte is folded into the low end of the register, which
    // then shifts right eight times. Starting from all ones and inverting at the end, the nine
    // characters 123456789 would give CBF43926.
    for (uint32_t i = 0; i < project_image_size; ++i) {
        crc ^= project_image[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
        }
    }
    // The final inversion belongs to the checksum; without it every digit would differ.
    line("Project CRC32: 0x" + hex8(~crc));
    line("kelvrano get project information passed ...");

    line("kelvrano start offline program ...");
    line("kelvrano start offline program passed ...");
    line("query the offline programming status...");
    // Busy with done 0..8 of 8, each twice, from a meter left at 100 % by the download.
    const int offline[][2] = {{1, 0},  {2, 12}, {3, 25}, {4, 37},  {6, 50},
                              {7, 62}, {8, 75}, {9, 87}, {11, 100}};
    // The first row prints although it is 0 %, because the tenth falls from 10 to 0. Each later
    // row is done * 100 / 8 rounded down: 1 gives 12, 3 gives 37, 4 gives 50. No step lands in the
    // forties or nineties, so five and ten marks do not occur. The second report of each value
    // leaves the tenth alone and adds no line.
    for (const auto &step : offline) {
        meter(step[0], step[1]);
    }
    line("offline programming done ...");
    line("query the offline programming status finished ...");

    line("kelvrano AT broadcast ...");
    line("kelvrano AT broadcast passed ...");
    target_online();
    line("run kelvrano factory sram firmware ...");
    line("run kelvrano factory sram firmware passed ...");

    // With an element size of 1 the result is a byte count, so a short write gives exit status 1.
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
