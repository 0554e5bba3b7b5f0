/*
 * Turns parsed command-line arguments into a Job, refusing bad ones with a usage error before any
 * device is involved. prepare_job picks a branch by the command string, and the helpers above it
 * check ranges, load images or fill in broadcast fields. Input files are read whole into the Job,
 * so later steps work from those bytes and need not read the file again. The file CRC and the
 * default timeout are settled last, after the branch has filled the fields they depend on.
 */
#include "job.hpp"

#include <cmath>
#include <filesystem>

#include "errors.hpp"

namespace kvat {

namespace {

constexpr double k_target_timeout_s = 10;
constexpr double k_offline_timeout_s = 600;
constexpr size_t k_project_name_max = 16;
// Also keeps the conversion in range: 604800 s is 604800000 ms, which fits in 32 bits.
constexpr double k_timeout_max_s = 86400.0 * 7;

// The test is written as !(value > 0) so that NaN, which compares false with everything, is
// refused too. Rounding up keeps a tiny timeout from becoming zero: 0.0001 s gives 1 ms.
uint32_t seconds_to_ms(std::optional<double> seconds, double fallback, const char *what) {
    const double value = seconds.value_or(fallback);
    if (!(value > 0) || value > k_timeout_max_s) {
        throw usage_error(std::string(what) +
                          ": expected seconds above 0, at most 604800 (a week)");
    }
    return static_cast<uint32_t>(std::ceil(value * 1000));
}

// Needs the address already parsed, as the limit applies to the sum.
uint32_t range_length(const CommandArgs &args, uint32_t address) {
    const auto length = static_cast<uint32_t>(parse_arg(args.length, "LENGTH"));
    if (length == 0) {
        throw usage_error("LENGTH: must be above 0");
    }
    // Added in 64 bits, since a 32-bit sum would wrap and pass. A range may end exactly at the
    // top: 0xFFFFFF00 + 0x100 is 2^32 and accepted, 0x101 is refused.
    if (uint64_t{address} + length > uint64_t{UINT32_MAX} + 1) {
        throw usage_error("ADDRESS + LENGTH: beyond the 32-bit address space");
    }
    return length;
}

// Checked before the port is opened, so that a read does not run only to find nowhere to keep its
// bytes. Whether the folder may be written is left to the write itself.
void check_output_file(const std::string &file) {
    const std::filesystem::path path(file);
    // A bare name such as out.bin has an empty parent path, so the current folder is checked
    // instead.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    // With an error code passed in, is_directory returns false on failure instead of throwing, so
    // a folder that cannot be examined is reported as missing.
    std::error_code ignored;
    if (!std::filesystem::is_directory(folder, ignored)) {
        throw usage_error(file + ": no folder " + folder.string() + " to write it in");
    }
    if (std::filesystem::is_directory(path, ignored)) {
        throw usage_error(file + ": is a folder");
    }
}

uint32_t crc_of(const void *bytes, size_t size) {
    return at_crc32(bytes, static_cast<int32_t>(size));
}

// The record's CRC-32 is taken from the very bytes the image is made of: a file replaced
// between two reads must not be logged with the new one's CRC.
Image load_image(const CommandArgs &args, uint32_t &file_crc) {
    // Stays empty when --address is not given, which keeps "no address" distinct from address 0.
    std::optional<uint32_t> address;
    if (!args.address.empty()) {
        address = static_cast<uint32_t>(parse_arg(args.address, "--address"));
    }
    Image image = read_image_file(args.file, address, [&](std::string_view bytes) {
        file_crc = crc_of(bytes.data(), bytes.size());
    });
    if (image.empty()) {
        throw usage_error(args.file + ": holds no data");
    }
    // Each segment is checked on its own, with its end computed in 64 bits; one that ends exactly
    // at 2^32 still fits.
    for (const Segment &segment : image) {
        if (uint64_t{segment.address} + segment.data.size() > uint64_t{UINT32_MAX} + 1) {
            throw usage_error(args.file + ": data beyond the 32-bit address space");
        }
    }
    return image;
}

// Takes the payload from TEXT or from --file and leaves it in job.bytes, whichever it was, so the
// size checks below cover both.
void prepare_broadcast(const CommandArgs &args, Job &job) {
    if (!args.file.empty() && !args.text.empty()) {
        throw usage_error("broadcast: give TEXT or --file, not both");
    }
    if (args.file.empty()) {
        job.bytes.assign(args.text.begin(), args.text.end());
    } else {
        job.bytes = read_file(args.file, {AT_DATA_MAX, "; at most 256 go in one broadcast"});
    }
    if (job.bytes.empty()) {
        throw usage_error("broadcast: nothing to send");
    }
    // TEXT reaches this point with no limit applied, so the size is checked here as well as in the
    // read above.
    if (job.bytes.size() > AT_DATA_MAX) {
        throw usage_error("broadcast: " + std::to_string(job.bytes.size()) +
                          " bytes; at most 256 go in one broadcast");
    }
    // An omitted --byte or --word leaves the Job's field at 0, the same as giving 0.
    if (!args.byte_param.empty()) {
        job.byte_param = static_cast<uint8_t>(parse_arg(args.byte_param, "--byte", 255));
    }
    if (!args.word_param.empty()) {
        job.word_param = static_cast<uint32_t>(parse_arg(args.word_param, "--word"));
    }
    // Only checked here: the value stays in job.args. Zero is accepted, unlike in seconds_to_ms.
    if (args.reply_timeout && (*args.reply_timeout < 0 || *args.reply_timeout > INT32_MAX)) {
        throw usage_error("--reply-timeout: expected milliseconds from 0 to 2147483647");
    }
}

} // namespace

// A command that no branch names gets its arguments copied and the default timeout, nothing more.
// A new command with inputs to check needs a branch here, spelled exactly as in args.command.
Job prepare_job(const CommandArgs &args) {
    Job job;
    job.args = args;
    const std::string &command = args.command;
    if (command == "read" || command == "erase") {
        job.address = static_cast<uint32_t>(parse_arg(args.address, "ADDRESS"));
        job.length = range_length(args, job.address);
        if (!args.output.empty()) {
            check_output_file(args.output);
        }
    } else if (command == "write" || command == "verify") {
        job.image = load_image(args, job.file_crc);
    } else if (command == "config set") {
        // Changes keep the order of the command line, and the first assignment that fails to parse
        // ends the preparation.
        for (const std::string &assignment : args.assignments) {
            job.changes.push_back(parse_field_change(assignment));
        }
    } else if (command == "target connect") {
        job.timeout_ms = seconds_to_ms(args.timeout, k_target_timeout_s, "--timeout");
    } else if (command == "offline start") {
        job.timeout_ms = seconds_to_ms(args.timeout, k_offline_timeout_s, "--timeout");
    } else if (command == "option-bytes write") {
        // Equal flags mean both or neither were given; either way it is unclear which bytes to
        // write.
        if (args.vendor == args.user) {
            throw usage_error("option-bytes write: give exactly one of --vendor and --user");
        }
    } else if (command == "project load") {
        // The writer is told the project's size in 32 bits.
        job.bytes = read_file(args.file, {UINT32_MAX, "; a project holds at most 4294967295"});
        // Either sign is enough: the file's name, or its content under another name.
        if (is_ihex_path(args.file) ||
            looks_like_ihex({reinterpret_cast<const char *>(job.bytes.data()), job.bytes.size()})) {
            // Its text would go to the writer as the project: it has no addresses to go by.
            throw usage_error(args.file +
                              ": is Intel HEX; project load sends a file as it is, so give it "
                              "the project image itself, not its HEX text");
        }
        // Without --name the file's name is used, less folder and last extension: build/app.bin
        // gives app. The limit counts bytes, so a name with multi-byte characters reaches it in
        // fewer than 16 characters.
        job.project_name =
            args.name.empty() ? std::filesystem::path(args.file).stem().string() : args.name;
        if (job.project_name.size() > k_project_name_max) {
            throw usage_error("project name '" + job.project_name + "' is longer than 16 bytes");
        }
    } else if (command == "broadcast") {
        prepare_broadcast(args, job);
    }
    // Write and verify got their CRC in load_image. A broadcast of TEXT has no input file, so its
    // file_crc stays 0.
    if (command == "project load" || (command == "broadcast" && !args.file.empty())) {
        job.file_crc = crc_of(job.bytes.data(), job.bytes.size());
    }
    // The two excluded commands have set their own timeout above, which this would overwrite. All
    // others get 10000 ms.
    if (command != "target connect" && command != "offline start") {
        job.timeout_ms = static_cast<uint32_t>(k_target_timeout_s * 1000);
    }
    return job;
}

} // namespace kvat
