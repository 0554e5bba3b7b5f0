// Fuzzes the benchmark sequence: run_benchmark against a writer whose every reply is drawn from
// the input (fake_writer.hpp), on a virtual clock. The console output is captured and read back
// line by line: every line must be one the sequence can print, and whatever a line shows of a
// reply (hex dumps, printed records, addresses, percentages) must be explained by a well-formed
// frame that the writer sent during that request's exchange, within the bytes that frame
// carried. Reply data is judged by the bytes on the link alone, never by the context's frame: an
// engine that copied the wrong bytes or kept an earlier frame's would agree with its own copy.
//
// Input: one flag byte (bit 0 encryption, bit 1 a clock near its 32-bit wrap), one clock byte,
// then one reply per request. KVAT_FUZZ_SHOW=1 in the environment prints each run's output.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "benchmark.h"
#include "fake_writer.hpp"
#include "fuzz_support.hpp"
#include "project_image.h"

using namespace kvat_fuzz;

namespace {

// A frame exactly as the writer sent it: magic, a length the engine can hold, a matching CRC.
struct SentFrame {
    Bytes bytes;

    uint32_t code() const { return at_get_u32(bytes.data() + 8); }
    size_t payload_size() const { return bytes.size() - 20; }
    const uint8_t *payload() const { return bytes.data() + 16; }
    bool carries(size_t n) const { return n <= payload_size(); }
    // A u32 of the payload, when the frame carried it.
    std::optional<uint32_t> word(size_t offset) const {
        if (!carries(offset + 4)) {
            return std::nullopt;
        }
        return at_get_u32(payload() + offset);
    }
};

// Every well-formed frame that starts anywhere in the bytes, overlapping ones included: whatever
// the parser does after a rejection or an accepted frame, it can only take one of these.
std::vector<SentFrame> frames_in(const Bytes &stream) {
    std::vector<SentFrame> frames;
    for (size_t at = 0; at + 20 <= stream.size(); ++at) {
        const uint8_t *p = stream.data() + at;
        if (std::memcmp(p, AT_MAGIC, 4) != 0) {
            continue;
        }
        const uint32_t length = at_get_u32(p + 4);
        if (length < 20 || length > AT_FRAME_MAX || length > stream.size() - at) {
            continue;
        }
        if (reference_crc32(p, length - 4) == at_get_u32(p + length - 4)) {
            frames.push_back({Bytes(p, p + length)});
        }
    }
    return frames;
}

// One request, the bytes delivered from it to the next request (late bytes of the one before
// included), and the frames among them.
struct Exchange {
    Request request;
    size_t output_at = 0; // console bytes written before the request went out
    Bytes delivered;
    std::vector<SentFrame> frames;

    // A frame of code for which pred holds.
    template <class Pred> const SentFrame *find(uint32_t code, Pred pred) const {
        for (const SentFrame &f : frames) {
            if (f.code() == code && pred(f)) {
                return &f;
            }
        }
        return nullptr;
    }
    bool sent(uint32_t code) const {
        return find(code, [](const SentFrame &) { return true; }) != nullptr;
    }
};

// Standard output into memory for the length of one run.
class Capture {
public:
    Capture() {
        std::fflush(stdout);
        saved_ = stdout;
        stream_ = open_memstream(&buffer_, &size_);
        FUZZ_CHECK(stream_ != nullptr);
        stdout = stream_;
    }
    ~Capture() {
        stdout = saved_;
        std::fclose(stream_);
        std::free(buffer_);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    size_t offset() {
        std::fflush(stream_);
        return size_;
    }
    std::string text() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    FILE *saved_ = nullptr;
    FILE *stream_ = nullptr;
    char *buffer_ = nullptr;
    size_t size_ = 0;
};

struct Run {
    std::unique_ptr<at_context> ctx = std::make_unique<at_context>();
    std::vector<Exchange> exchanges;
    Capture *capture = nullptr;
    size_t requests_after_input_end = 0;
    const FuzzInput *in = nullptr;
};

std::string printf_string(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) < sizeof line);
    return std::string(line, static_cast<size_t>(n));
}

std::string text_field(const uint8_t *field, size_t width) {
    const auto *chars = reinterpret_cast<const char *>(field);
    return std::string(chars, strnlen(chars, width));
}

const std::string debug = "[Debug]:";

std::string info_block(const uint8_t *p) {
    std::string s = debug + ">print info\r\n";
    s += debug + "\t<type>: " + text_field(p, 8) + "\r\n";
    s += debug + "\t<SN>: " + text_field(p + 8, 32) + "\r\n";
    s += debug + "\t<hardware version>: " + text_field(p + 40, 8) + "\r\n";
    s += debug + "\t<bootloader version>: " + text_field(p + 48, 8) + "\r\n";
    s += debug + "\t<interface version>: " + text_field(p + 56, 8) + "\r\n";
    return s;
}

std::string config_block(const uint8_t *p) {
    auto u16 = [p](size_t at) { return p[at] | p[at + 1] << 8; };
    auto number = [](const char *label, long value, const char *unit = "") {
        return debug + "\t<" + label + ">: " + std::to_string(value) + unit + "\r\n";
    };
    std::string s = debug + ">print config\r\n" + debug + "\tnames\r\n";
    s += debug + "\t<vendor>: " + text_field(p, 16) + "\r\n";
    s += debug + "\t<series>: " + text_field(p + 16, 16) + "\r\n";
    s += debug + "\t<model>: " + text_field(p + 32, 16) + "\r\n";
    s += debug + "\tbase config\r\n";
    s += number("erase", p[48]) + number("vext", p[49]) + number("clock", p[50]);
    s += number("buzzer", p[51]) + number("option byte type", p[52]);
    s += debug + "\toffline config\r\n";
    s += number("limit enable", p[53]);
    s += number("limit number", static_cast<int32_t>(at_get_u32(p + 54)));
    s += number("auto", p[58]) + number("in debounce", u16(59), " ms");
    s += number("out debounce", u16(61), " ms");
    s += debug + "\toutput config\r\n";
    s += number("disable power after programming", p[63]);
    s += number("run target after programming", p[64]);
    s += number("power on debounce", u16(65)) + number("power off debounce", u16(67));
    s += number("reset pin ctrl", p[69]);
    return s;
}

std::string project_block(const uint8_t *p) {
    std::string s = debug + "Project enabled: " + (p[0] != 0 ? "yes" : "no") + "\r\n";
    s += debug + printf_string("Project size: %" PRId32, static_cast<int32_t>(at_get_u32(p + 1)));
    s += "\r\n" + debug + printf_string("Project CRC32: 0x%08" PRIX32, at_get_u32(p + 5)) + "\r\n";
    return s;
}

const std::string_view fixed_lines[] = {
    "[Debug]:kelvrano AT Init passed ...",
    "[Debug]:kelvrano AT get writer information passed ...",
    "[Debug]:kelvrano load project ...",
    "[Debug]:kelvrano load project passed ...",
    "[Debug]:kelvrano AT get writer configuration passed ...",
    "[Debug]:kelvrano AT set writer configuration passed ...",
    "[Debug]:kelvrano AT set baudrate passed ...",
    "[Debug]:Note: you need to change the baud rate of the host UART port to the latest baud "
    "rate ...",
    "[Debug]:>>>Target online bechmark ...",
    "[Debug]:kelvrano initial connect target successfully ...",
    "[Debug]:kelvrano get target id successfully ...",
    "[Debug]:kelvrano read target memory starting ...",
    "[Debug]:kelvrano read target memory test passed ...",
    "[Debug]:kelvrano write target vendor's default option byte ...",
    "[Debug]:kelvrano write target vendor's default option byte passed ...",
    "[Debug]:kelvrano erase memory sector start(the hit sector will be erased)...",
    "[Debug]:kelvrano erase memory sector passed...",
    "[Debug]:kelvrano read target option byte ...",
    "[Debug]:kelvrano read target option byte passed ...",
    "[Debug]:kelvrano write target user's option byte ...",
    "[Debug]:kelvrano write target user's option byte passed ...",
    "[Debug]:kelvrano get project information ...",
    "[Debug]:kelvrano get project information passed ...",
    "[Debug]:kelvrano start offline program ...",
    "[Debug]:kelvrano start offline program passed ...",
    "[Debug]:query the offline programming status...",
    "[Debug]:offline programming done ...",
    "[Debug]:query the offline programming status finished ...",
    "[Debug]:kelvrano AT broadcast ...",
    "[Debug]:kelvrano AT broadcast passed ...",
    "[Debug]:run kelvrano factory sram firmware ...",
    "[Debug]:run kelvrano factory sram firmware passed ...",
};

const std::string_view failure_texts[] = {
    "kelvrano AT get writer information failure...",
    "kelvrano load project failure ...",
    "kelvrano AT get writer configuration failure...",
    "kelvrano AT set writer configuration failure...",
    "kelvrano AT set baudrate failure...",
    "kelvrano initial connect target failure ...",
    "kelvrano get target id failure ...",
    "kelvrano read target memory failure ...",
    "kelvrano write target vendor's default option byte failure ...",
    "kelvrano erase memory sector failure ...",
    "kelvrano read target option byte failure ...",
    "kelvrano write target user's option byte failure ...",
    "kelvrano get project information failure ...",
    "kelvrano start offline program failure ...",
    "query the offline programming status failure ...",
    "offline programming failure ...",
    "kelvrano AT broadcast failure ...",
    "run kelvrano factory sram firmware failure ...",
};
const std::string_view offline_failure = "offline programming failure ...";
const std::string_view final_success = "[Debug]:run kelvrano factory sram firmware passed ...";

bool take(std::string_view &s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) {
        return false;
    }
    s.remove_prefix(prefix.size());
    return true;
}

// A decimal as %d prints it; false unless the text is exactly one.
bool take_int(std::string_view &s, int64_t &value) {
    size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    const size_t digits_at = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 12) {
        ++i;
    }
    if (i == digits_at) {
        return false;
    }
    value = std::strtoll(std::string(s.substr(0, i)).c_str(), nullptr, 10);
    s.remove_prefix(i);
    return true;
}

bool take_hex8(std::string_view &s, uint32_t &value) {
    if (s.size() < 8) {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < 8; ++i) {
        const char c = s[i];
        const bool digit = c >= '0' && c <= '9';
        const bool upper = c >= 'A' && c <= 'F';
        if (!digit && !upper) {
            return false;
        }
        value = value << 4 | static_cast<uint32_t>(digit ? c - '0' : c - 'A' + 10);
    }
    s.remove_prefix(8);
    return true;
}

class OutputCheck {
public:
    OutputCheck(const Run &run, std::string text, bool result)
        : run_(run), text_(std::move(text)), result_(result) {}

    void check() {
        size_t pos = 0;
        std::string_view last_line;
        while (pos < text_.size()) {
            current_ = exchange_at(pos);
            const std::string_view rest = std::string_view(text_).substr(pos);
            // Printed records may hold any byte, line ends included: compare them whole.
            if (rest.substr(0, 20) == "[Debug]:>print info\r") {
                pos += record_block(rest, AT_CMD_GET_WRITER_INFO, AT_RSP_WRITER_INFO,
                                    sizeof(at_writer_info), info_block);
                continue;
            }
            if (rest.substr(0, 22) == "[Debug]:>print config\r") {
                pos += record_block(rest, AT_CMD_GET_WRITER_CONFIG, AT_RSP_WRITER_CONFIG,
                                    sizeof(at_writer_config), config_block);
                continue;
            }
            if (rest.substr(0, 25) == "[Debug]:Project enabled: ") {
                pos += record_block(rest, AT_CMD_GET_PROJECT_INFO, AT_RSP_PROJECT_INFO,
                                    sizeof(at_project_info), project_block);
                continue;
            }
            const size_t end = rest.find("\r\n");
            FUZZ_CHECK(end != std::string_view::npos); // every line is ended
            last_line = rest.substr(0, end);
            check_line(last_line);
            pos += end + 2;
        }
        check_last_line(last_line);
    }

private:
    // The length of the record printed at the start of rest, which a frame of the exchange
    // carrying the whole record must explain.
    size_t record_block(std::string_view rest, uint32_t request, uint32_t reply, size_t size,
                        std::string (*block)(const uint8_t *)) const {
        const Exchange *e = current_;
        FUZZ_CHECK(e != nullptr && e->request.code == request);
        size_t length = 0;
        const SentFrame *f = e->find(reply, [&](const SentFrame &frame) {
            if (!frame.carries(size)) {
                return false;
            }
            const std::string text = block(frame.payload());
            length = text.size();
            return rest.substr(0, length) == text;
        });
        FUZZ_CHECK(f != nullptr);
        return length;
    }

    const Exchange *exchange_at(size_t pos) const {
        const Exchange *found = nullptr;
        for (const Exchange &e : run_.exchanges) {
            if (e.output_at > pos) {
                break;
            }
            found = &e;
        }
        return found;
    }

    void check_line(std::string_view line) {
        if (std::find(std::begin(fixed_lines), std::end(fixed_lines), line) !=
            std::end(fixed_lines)) {
            return;
        }
        std::string_view s = line;
        uint32_t code = 0;
        if (take(s, "[Error]:[")) {
            FUZZ_CHECK(take_hex8(s, code) && take(s, "]:"));
            FUZZ_CHECK(std::find(std::begin(failure_texts), std::end(failure_texts), s) !=
                       std::end(failure_texts));
            if (s == offline_failure) {
                // Shows the refusal's own code; one too short to carry a code is a bad frame.
                FUZZ_CHECK(current_ != nullptr && current_->request.code == AT_CMD_QUERY_OFFLINE);
                FUZZ_CHECK(current_->find(AT_RSP_NACK, [code](const SentFrame &f) {
                    return f.carries(4) ? f.word(0) == code : code == AT_ERR_BAD_FRAME;
                }) != nullptr);
            }
            return;
        }
        FUZZ_CHECK(take(s, debug));
        if (take(s, "$")) {
            check_dump(s);
        } else if (take(s, "(")) {
            check_memory_line(s);
        } else if (take(s, "progress:")) {
            check_progress(s);
        } else {
            FUZZ_CHECK(take(s, "Target connecting >"));
            check_connecting(s);
        }
    }

    // The dumped bytes are a reply's, and never more than its frame carried.
    void check_dump(std::string_view s) {
        const Exchange *e = current_;
        FUZZ_CHECK(e != nullptr);
        uint32_t reply = 0;
        size_t skip = 0;
        // The count a frame's record claims: the chip id shows no more than its 16 bytes.
        std::optional<uint32_t> (*claimed)(const SentFrame &) = nullptr;
        if (take(s, "Target chip id[")) {
            FUZZ_CHECK(e->request.code == AT_CMD_GET_TARGET_ID);
            reply = AT_RSP_TARGET_ID;
            skip = 1;
            claimed = [](const SentFrame &f) -> std::optional<uint32_t> {
                if (!f.carries(1)) {
                    return std::nullopt;
                }
                return std::min<uint32_t>(f.payload()[0], 16);
            };
        } else if (take(s, "data block:[")) {
            FUZZ_CHECK(e->request.code == AT_CMD_READ_TARGET_MEMORY);
            reply = AT_RSP_TARGET_MEMORY;
            skip = 8;
            claimed = [](const SentFrame &f) { return f.word(4); };
        } else {
            FUZZ_CHECK(take(s, "Options byte raw["));
            FUZZ_CHECK(e->request.code == AT_CMD_READ_OPTION_BYTE);
            reply = AT_RSP_OPTION_BYTE;
            skip = 4;
            claimed = [](const SentFrame &f) { return f.word(0); };
        }
        int64_t count = 0;
        FUZZ_CHECK(take_int(s, count) && take(s, "]:{") && count >= 0);
        Bytes shown;
        while (take(s, "0x")) {
            FUZZ_CHECK(s.size() >= 3 && s[2] == ',');
            const std::string hex(s.substr(0, 2));
            FUZZ_CHECK(std::strspn(hex.c_str(), "0123456789ABCDEF") == 2);
            shown.push_back(static_cast<uint8_t>(std::strtoul(hex.c_str(), nullptr, 16)));
            s.remove_prefix(3);
        }
        FUZZ_CHECK(s == "}" && shown.size() == static_cast<size_t>(count));
        FUZZ_CHECK(e->find(reply, [&](const SentFrame &f) {
            return claimed(f) == shown.size() && f.carries(skip + shown.size()) &&
                   std::equal(shown.begin(), shown.end(), f.payload() + skip);
        }) != nullptr);
    }

    void check_memory_line(std::string_view s) {
        const Exchange *e = current_;
        FUZZ_CHECK(e != nullptr && e->request.code == AT_CMD_READ_TARGET_MEMORY);
        const uint32_t asked = e->request.word(0);
        const chip_memory_range *row = nullptr;
        for (const chip_memory_range &r : m_chip_memory) {
            if (asked >= r.start && asked < r.end) {
                row = &r;
            }
        }
        FUZZ_CHECK(row != nullptr);
        FUZZ_CHECK(take(s, row->label) && take(s, ")memmory addr: 0x"));
        uint32_t address = 0;
        int64_t size = 0;
        FUZZ_CHECK(take_hex8(s, address) && take(s, ", memory size: ") && take_int(s, size));
        FUZZ_CHECK(s.empty());
        FUZZ_CHECK(e->find(AT_RSP_TARGET_MEMORY, [&](const SentFrame &f) {
            return f.word(0) == address && f.word(4).has_value() &&
                   size == static_cast<int32_t>(*f.word(4));
        }) != nullptr);
    }

    // The percentage is the counters' (done x 100 / total, 32-bit), the bar one mark per tenth.
    void check_progress(std::string_view s) {
        const Exchange *e = current_;
        FUZZ_CHECK(e != nullptr);
        const size_t marks = s.find_first_not_of('>');
        FUZZ_CHECK(marks != std::string_view::npos);
        s.remove_prefix(marks);
        int64_t shown = 0;
        FUZZ_CHECK(take(s, ":") && take_int(s, shown) && s == "%");
        // A total of 0 keeps the last percentage, which never prints.
        auto explains = [&](uint32_t total, uint32_t done) {
            if (total == 0) {
                return false;
            }
            const auto percent = static_cast<int32_t>(done * 100u / total);
            const int64_t full = percent / 10 + 1;
            bool bar = false;
            if (full <= 0) {
                bar = marks == 0;
            } else if (full <= 16) {
                bar = static_cast<int64_t>(marks) == full;
            } else {
                // Past 150 % the bar's length is ours to bound; it must stay a console line.
                bar = marks >= 16 && static_cast<int64_t>(marks) <= std::min<int64_t>(full, 64);
            }
            return bar && shown == percent;
        };
        if (e->request.code == AT_CMD_LOAD_PROJECT_DATA) {
            // The download's counters are the request's own; the writer only acknowledged it.
            FUZZ_CHECK(e->sent(AT_RSP_ACK));
            FUZZ_CHECK(explains(project_image_size, e->request.word(0) + e->request.word(4)));
            return;
        }
        FUZZ_CHECK(e->request.code == AT_CMD_QUERY_OFFLINE);
        FUZZ_CHECK(e->find(AT_RSP_BUSY, [&](const SentFrame &f) {
            return f.carries(8) && explains(*f.word(0), *f.word(4));
        }) != nullptr);
    }

    // One ">>" per status poll that failed; "connected" only when the last one succeeded.
    void check_connecting(std::string_view s) {
        const Exchange *e = current_;
        // Its reply is not looked at: the 50 ms sleep before the first poll may deliver more.
        FUZZ_CHECK(e != nullptr && e->request.code == AT_CMD_TARGET_INIT);
        size_t failed = 0;
        while (take(s, ">>")) {
            ++failed;
        }
        const bool connected = take(s, "kelvrano target connected...");
        FUZZ_CHECK(s.empty());
        size_t polls = 0;
        for (const Exchange *next = e + 1; next < run_.exchanges.data() + run_.exchanges.size() &&
                                           next->request.code == AT_CMD_TARGET_STATUS;
             ++next) {
            ++polls;
        }
        FUZZ_CHECK(polls == failed + (connected ? 1 : 0));
    }

    // The run's result and its last line agree: success only after the last step passed, and a
    // failure line shows the error the run ended with.
    void check_last_line(std::string_view line) {
        if (result_) {
            FUZZ_CHECK(line == final_success);
            return;
        }
        std::string_view s = line;
        uint32_t code = 0;
        if (take(s, "[Error]:[")) {
            FUZZ_CHECK(take_hex8(s, code) && take(s, "]:") && s != offline_failure);
            FUZZ_CHECK(code == at_last_error(run_.ctx.get()));
            return;
        }
        FUZZ_CHECK(take(s, "[Debug]:Target connecting >"));
        FUZZ_CHECK(s.find("kelvrano target connected...") == std::string_view::npos);
    }

    const Run &run_;
    std::string text_;
    bool result_;
    const Exchange *current_ = nullptr;
};

// The requests follow the steps in order, and end where a step failed.
void check_request_order(const Run &run) {
    struct Group {
        uint32_t code;
        size_t min;
        size_t max;
    };
    const size_t chunks = (project_image_size + AT_DATA_MAX - 1) / AT_DATA_MAX;
    // The target check polls every 50 ms for 10 s at most.
    const Group poll = {AT_CMD_TARGET_STATUS, 1, 200};
    const Group steps[] = {
        {AT_CMD_GET_WRITER_INFO, 1, 1},
        {AT_CMD_LOAD_PROJECT, 1, 1},
        {AT_CMD_LOAD_PROJECT_DATA, chunks, chunks},
        {AT_CMD_GET_WRITER_CONFIG, 1, 1},
        {AT_CMD_SET_WRITER_CONFIG, 1, 1},
        {AT_CMD_GET_WRITER_CONFIG, 1, 1},
        {AT_CMD_SET_BAUDRATE, 1, 1},
        {AT_CMD_TARGET_INIT, 1, 1},
        poll,
        {AT_CMD_GET_TARGET_ID, 1, 1},
        {AT_CMD_READ_TARGET_MEMORY, 1, SIZE_MAX},
        {AT_CMD_WRITE_VENDOR_OPTION_BYTE, 1, 1},
        {AT_CMD_TARGET_INIT, 1, 1},
        poll,
        {AT_CMD_ERASE_TARGET_SECTOR, 1, 1},
        {AT_CMD_READ_OPTION_BYTE, 1, 1},
        {AT_CMD_WRITE_USER_OPTION_BYTE, 1, 1},
        {AT_CMD_GET_PROJECT_INFO, 1, 1},
        {AT_CMD_START_OFFLINE, 1, 1},
        {AT_CMD_QUERY_OFFLINE, 1, SIZE_MAX},
        {AT_CMD_BROADCAST, 1, 1},
        {AT_CMD_TARGET_INIT, 1, 1},
        poll,
        {AT_CMD_RUN_FACTORY_FIRMWARE, 1, 1},
    };
    const std::vector<Exchange> &ex = run.exchanges;
    size_t i = 0;
    for (const Group &g : steps) {
        size_t n = 0;
        while (i < ex.size() && n < g.max && ex[i].request.code == g.code) {
            ++i;
            ++n;
        }
        if (n < g.min) {
            FUZZ_CHECK(i == ex.size());
            break;
        }
    }
    FUZZ_CHECK(i == ex.size());
}

// The memory walk asks for 256 bytes at a time, each read where the last one's reported size
// ended, from the first row's start to the second row's end. The size is one that a memory reply
// of the previous read carried.
void check_memory_walk(const Run &run) {
    const Exchange *previous = nullptr;
    size_t row = 0;
    for (const Exchange &e : run.exchanges) {
        if (e.request.code != AT_CMD_READ_TARGET_MEMORY) {
            continue;
        }
        FUZZ_CHECK(e.request.word(4) == 256);
        const uint32_t asked = e.request.word(0);
        if (previous == nullptr) {
            FUZZ_CHECK(asked == m_chip_memory[0].start);
            previous = &e;
            continue;
        }
        const uint32_t from = previous->request.word(0);
        const bool next_row = row + 1 < 2 && asked == m_chip_memory[row + 1].start;
        FUZZ_CHECK(previous->find(AT_RSP_TARGET_MEMORY, [&](const SentFrame &f) {
            if (!f.word(4).has_value()) {
                return false;
            }
            const uint32_t next = from + *f.word(4);
            return next < m_chip_memory[row].end ? asked == next : next_row;
        }) != nullptr);
        if (!(asked >= m_chip_memory[row].start && asked < m_chip_memory[row].end)) {
            ++row;
        }
        FUZZ_CHECK(row < 2);
        previous = &e;
    }
}

Run *current = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t flags = in.u8();
    const uint8_t clock = in.u8();
    virtual_clock::reset((flags & 2) ? 0xFFFFFFFFu - clock * 64u : clock * 1000u);

    Run run;
    run.in = &in;
    current = &run;
    bool result = false;
    std::string output;
    {
        Capture capture;
        run.capture = &capture;
        FakeWriter writer(
            in,
            [](const Bytes &b) {
                Run &r = *current;
                // Every delivery follows a request: the writer speaks only when written to.
                FUZZ_CHECK(!r.exchanges.empty());
                Bytes &delivered = r.exchanges.back().delivered;
                delivered.insert(delivered.end(), b.begin(), b.end());
                at_input(r.ctx.get(), batch_data(b), static_cast<uint32_t>(b.size()));
            },
            [](const Request &request, const std::vector<Bytes> &, const Reply &) {
                Run &r = *current;
                r.exchanges.push_back({request, r.capture->offset(), {}, {}});
                // A silent writer must bring the sequence to its end within a few steps.
                if (r.in->empty()) {
                    FUZZ_CHECK(++r.requests_after_input_end <= 8);
                }
            });
        result = run_benchmark(run.ctx.get(), flags & 1, FakeWriter::write, nullptr);
        output = capture.text();
        run.capture = nullptr;
    }
    // KVAT_FUZZ_SHOW=1 shows what a run printed, for looking into a finding.
    static const bool show = std::getenv("KVAT_FUZZ_SHOW") != nullptr;
    if (show) {
        std::fprintf(stderr, "%s--- %zu requests, result %d\n", output.c_str(),
                     run.exchanges.size(), result);
    }
    for (Exchange &e : run.exchanges) {
        e.frames = frames_in(e.delivered);
    }
    check_request_order(run);
    check_memory_walk(run);
    OutputCheck(run, std::move(output), result).check();
    current = nullptr;
    return 0;
}
