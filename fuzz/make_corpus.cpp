// Writes the seed corpus of the harnesses: fuzz_make_corpus <folder> fills <folder>/receive,
// <folder>/operations, <folder>/benchmark, <folder>/ihex and <folder>/aes. Seeds follow each
// harness's input layout (see the comment at the top of each harness and fake_writer.hpp); files
// whose names start with "regression-" are kept by hand and never rewritten here.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "fake_writer.hpp"
#include "fuzz_support.hpp"

using namespace kvat_fuzz;

namespace {

struct Seed {
    Bytes b;

    Seed &u8(uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Seed &u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Seed &u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Seed &raw(const Bytes &bytes) {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // FuzzInput::length(): one byte below 0xF0, else 12 bits over two bytes.
    Seed &len(size_t n) {
        if (n < 0xF0) {
            return u8(static_cast<uint32_t>(n));
        }
        return u8(0xF0 | static_cast<uint32_t>(n >> 8)).u8(static_cast<uint32_t>(n & 0xFF));
    }
    Seed &bytes(const Bytes &bytes) { return len(bytes.size()).raw(bytes); }

    // Replies of fake_writer.hpp.
    Seed &silence() { return u8(kSilence); }
    Seed &ack() { return u8(kAck); }
    Seed &nack(uint32_t error) { return u8(kNack).u32(error); }
    Seed &busy(uint32_t total, uint32_t done) { return u8(kBusy).u32(total).u32(done); }
    Seed &answer(uint8_t p) { return u8(kAnswer).u8(p); }
    Seed &frame(uint32_t code, const Bytes &payload) {
        return u8(kFrame | 0).u8(kCodeArbitrary).u32(code).bytes(payload);
    }
};

Bytes fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i);
    }
    return b;
}

Bytes words(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) {
        append_u32(b, v);
    }
    return b;
}

void write(const std::filesystem::path &dir, const std::string &name, const Seed &seed) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(seed.b.data()),
               static_cast<std::streamsize>(seed.b.size()));
}

// Receive harness: step 3 is a well-formed frame, 0 a raw batch, 5 a reset, 7 a long batch.
void receive_seeds(const std::filesystem::path &dir) {
    auto frame_step = [](Seed &s, uint8_t shape, uint32_t code, const Bytes &payload) {
        s.u8(3).u8(shape | 1).u32(code).bytes(payload);
    };
    Seed whole;
    frame_step(whole.u8(0), 0, AT_RSP_ACK, words({0}));
    write(dir, "ack-whole", whole.u8(0));

    Seed split;
    frame_step(split.u8(2), 0, AT_RSP_TARGET_MEMORY, fill(264, 1));
    write(dir, "memory-reply-in-three-batches", split.u8(2).u16(3).u16(100));

    Seed longest;
    frame_step(longest.u8(0), 0, AT_RSP_BUSY, fill(1043, 7));
    write(dir, "longest-frame", longest.u8(0));

    Seed too_long;
    too_long.u8(0).u8(0).bytes(Bytes{'K', 'V', 'A', 'T', 0x28, 0x04, 0, 0});
    write(dir, "length-1064", too_long);

    Seed bad_crc;
    frame_step(bad_crc.u8(1), 2, AT_RSP_NACK, words({13}));
    write(dir, "bad-crc", bad_crc.u8(0xFF).u8(0x01).u8(0));

    Seed trailing;
    frame_step(trailing.u8(0), 8, AT_RSP_ACK, words({0}));
    trailing.bytes(Bytes{'K', 'V', 'A', 'T'}).u8(0);
    trailing.u8(0).bytes(Bytes{1, 2, 3}); // the same frame is accepted again
    write(dir, "frame-then-more-bytes", trailing);

    Seed garbage_first;
    garbage_first.u8(0).u8(0).bytes(Bytes{'X', 'V', 'A', 'T'});
    frame_step(garbage_first, 0, AT_RSP_ACK, words({0}));
    write(dir, "garbage-then-frame", garbage_first.u8(0));

    Seed reset;
    frame_step(reset.u8(2), 0, AT_RSP_ACK, words({0}));
    reset.u8(0).u8(5);
    frame_step(reset, 0, AT_RSP_WRITER_INFO, fill(64, 'a'));
    write(dir, "accept-reset-accept", reset.u8(0).u8(6).u16(5));

    Seed empty_batch;
    frame_step(empty_batch.u8(0), 0, AT_RSP_NACK, words({5}));
    write(dir, "frame-then-empty-batch", empty_batch.u8(0).u8(0).u8(0)); // accepted again

    Seed overflow;
    overflow.u8(0).u8(7).len(23).raw(make_frame(AT_RSP_ACK, words({0}))).u16(2000);
    write(dir, "overflow", overflow);

    Seed short_frame;
    frame_step(short_frame.u8(0), 4, AT_RSP_ACK, Bytes{});
    write(dir, "length-below-header", short_frame.u32(12).u8(0));

    // Flag bit 2: AT_OPT_RESYNC.
    Seed resync_garbage;
    resync_garbage.u8(4 | 2).u8(0).bytes(Bytes{'X', 'K', 'V', 'A'});
    frame_step(resync_garbage, 0, AT_RSP_ACK, words({0}));
    write(dir, "resync-garbage-then-frame", resync_garbage.u8(0));

    Bytes copies = make_frame(AT_RSP_WRITER_INFO, fill(64, 2));
    copies.back() ^= 0x40;
    const Bytes good = make_frame(AT_RSP_WRITER_INFO, fill(64, 2));
    copies.insert(copies.end(), good.begin(), good.end());
    Seed resync_copy;
    write(dir, "resync-bad-crc-copy-then-frame", resync_copy.u8(4).u8(0).bytes(copies));

    Seed resync_piece;
    resync_piece.u8(4).u8(0).bytes(Bytes{'z', 'z', 'K', 'V', 'A'});
    resync_piece.u8(0).bytes(Bytes(good.begin() + 3, good.end()));
    write(dir, "resync-magic-split-at-the-end", resync_piece);

    // Flag bit 3: AT_OPT_MATCH_REPLIES; the reset draws the request (2: a memory read), so the
    // acknowledgement in front of the block is dropped.
    Bytes stray_then_block = make_frame(AT_RSP_ACK, words({0}));
    const Bytes block = make_frame(AT_RSP_TARGET_MEMORY, fill(24, 5));
    stray_then_block.insert(stray_then_block.end(), block.begin(), block.end());
    Seed match;
    match.u8(8 | 4).u8(5).u8(2).u8(0).bytes(stray_then_block);
    write(dir, "match-stray-then-block", match);
}

// Operations harness: flags, clock, then selector, variant, operands and replies per operation.
void operation_seeds(const std::filesystem::path &dir) {
    auto start = [](uint8_t flags = 0) {
        Seed s;
        return s.u8(flags).u8(0);
    };
    write(dir, "writer-info", start().u8(0).u8(0).answer(3));
    write(dir, "writer-info-refused", start().u8(0).u8(0).nack(0x1234));
    write(dir, "writer-info-ack", start().u8(0).u8(0).ack());
    write(dir, "writer-config-short", start().u8(1).u8(0).frame(AT_RSP_WRITER_CONFIG, fill(9, 1)));
    write(dir, "set-config", start().u8(2).u8(0).raw(fill(70, 3)).ack());
    write(dir, "set-baudrate", start().u8(3).u8(0).u32(115200).ack());
    write(dir, "target-status-busy", start().u8(5).u8(0).busy(1, 2));
    write(dir, "target-id", start().u8(6).u8(0).answer(19));
    write(dir, "memory-read", start().u8(7).u8(0).u32(0x08000000).u8(4).answer(0));
    write(dir, "memory-read-257", start().u8(7).u8(0).u32(0x20000000).u8(5).answer(7));
    write(dir, "erase-timeout-0", start().u8(9).u8(0).u32(0x080015FF).u32(4098).u8(0).ack());
    write(dir, "write-memory-300", start().u8(11).u8(0).u32(0x20000000).u8(6).ack());
    write(dir, "option-bytes", start().u8(12).u8(0).answer(16));
    write(dir, "factory-firmware", start().u8(16).u8(0).u8(5).ack());
    write(dir, "project-info", start().u8(19).u8(0).answer(1));
    write(dir, "query-offline-busy", start().u8(22).u8(0).busy(100, 40));
    write(dir, "query-offline-refused", start().u8(22).u8(0).nack(7));
    write(dir, "query-offline-silent", start().u8(22).u8(0).silence());
    write(dir, "broadcast-wait-answer", start().u8(23).u8(0x18).u8(2).u32(9).u8(1).u8(3).answer(4));
    write(dir, "broadcast-silent", start().u8(24).u8(0).u8(2).u32(0).silence());
    write(dir, "broadcast-empty", start().u8(24).u8(0).u8(0).u32(0));
    write(dir, "raw-too-large", start().u8(25).u8(0x08).u8(0).u8(4).u32(2000));
    write(dir, "null-context", start().u8(27).u8(0));
    write(dir, "no-writer", start(0x0C).u8(0).u8(0).u8(7).u8(0).u32(1).u8(0));

    Seed project = start();
    project.u8(17).u8(3 << 3).u8(4).raw(Bytes{'d', 'e', 'm', 'o'}).u16(600).ack();
    for (int i = 0; i < 3; ++i) {
        project.ack();
    }
    write(dir, "load-project-600", project);
    Seed refused_chunk = start();
    refused_chunk.u8(17).u8(1 << 3).u8(0).ack().ack().ack().nack(99);
    write(dir, "load-project-chunk-refused", refused_chunk);
    write(dir, "load-project-name-17", start().u8(17).u8(0).u8(17).raw(fill(17, 'a')));

    // Late, split and delayed replies; the encrypted link; a clock about to wrap.
    write(dir, "reply-at-timeout", start().u8(4).u8(0).u8(kAck | kAtTimeout).u8(1));
    write(dir, "reply-after-timeout-then-next",
          start().u8(4).u8(0).u8(kAck | kAtTimeout).u8(2).u8(5).u8(0).ack());
    write(dir, "reply-bytewise", start().u8(0).u8(0).u8(kAnswer | kSplitBytes).u8(2));
    write(dir, "reply-garbage-then-ack",
          start()
              .u8(21)
              .u8(0)
              .u8(kSeveral | kSplitTwo)
              .u8(0)
              .u8(kGarbage)
              .bytes(fill(5, 0))
              .u8(kAck)
              .u16(5));
    write(dir, "encrypted", start(0x01).u8(1).u8(0).answer(9).u8(2).u8(0).raw(fill(70, 0)).ack());
    write(dir, "clock-wrap", start(0x10).u8(22).u8(0).u8(kBusy | kSoon).u32(5).u32(1).u8(3));
    write(dir, "late-bytes", start().u8(26).u8(0).ack().u8(0).u8(0).answer(1));

    // Flag bits 5 and 6: AT_OPT_RESYNC and the wait hook.
    write(dir, "resync-hooked-garbage-then-ack",
          start(0x60).u8(21).u8(0).u8(kSeveral).u8(0).u8(kGarbage).bytes(fill(5, 'J')).u8(kAck));
    write(dir, "hooked-reply-at-timeout", start(0x40).u8(4).u8(0).u8(kAck | kAtTimeout).u8(1));
}

// Benchmark harness: flags, clock, then one reply per request of the sequence.
Seed sound_run(uint8_t flags) {
    Seed s;
    s.u8(flags).u8(0);
    s.answer(3);                   // writer information
    for (int i = 0; i < 66; ++i) { // announcement and 65 chunks
        s.ack();
    }
    s.answer(5).ack().answer(6).ack(); // configuration read, write, read back; baud rate
    s.ack().nack(1).ack();             // target online on the second poll
    s.answer(19);                      // chip id
    for (int i = 0; i < 64 + 256; ++i) {
        s.answer(0); // memory: 256 bytes per read
    }
    s.ack().ack().ack();               // vendor option bytes; target online
    s.ack().answer(8).ack().answer(1); // erase, option bytes, user option bytes, project info
    s.ack();                           // start offline
    s.answer(10).answer(10).answer(55).answer(100).answer(0);
    s.silence();         // broadcast: silence passes
    s.ack().ack().ack(); // target online; factory firmware
    return s;
}

void benchmark_seeds(const std::filesystem::path &dir) {
    write(dir, "sound-run", sound_run(0));
    write(dir, "sound-run-encrypted-clock-wrap", sound_run(0x03));
    write(dir, "silent-writer", Seed{}.u8(0).u8(0));

    Seed refused_chunk;
    refused_chunk.u8(0).u8(0).answer(3);
    for (int i = 0; i < 11; ++i) {
        refused_chunk.ack();
    }
    write(dir, "chunk-refused", refused_chunk.nack(0x55));

    // Up to the memory walk, then a reply whose size claims more than it carries.
    Seed head;
    head.u8(0).u8(0).answer(3);
    for (int i = 0; i < 66; ++i) {
        head.ack();
    }
    head.answer(5).ack().answer(6).ack().ack().ack().answer(40);
    Seed oversize = head;
    oversize.answer(0).frame(AT_RSP_TARGET_MEMORY, words({0x20000100, 300, 0}));
    write(dir, "memory-size-past-frame", oversize);
    Seed zero = head;
    zero.frame(AT_RSP_TARGET_MEMORY, words({0x20000000, 0}));
    write(dir, "memory-size-0", zero);
    Seed small = head;
    small.answer(200).answer(1).frame(AT_RSP_TARGET_MEMORY, words({0, 4, 0xAABBCCDD}));
    write(dir, "memory-short-replies", small);

    Seed never_connects = head;
    never_connects.b.resize(never_connects.b.size() - 3); // drop the status ack and the id
    for (int i = 0; i < 200; ++i) {
        never_connects.nack(2);
    }
    write(dir, "target-never-connects", never_connects);

    // Records that carry fewer bytes than are printed or written back, each at its step.
    write(dir, "writer-info-short", Seed{}.u8(0).u8(0).frame(AT_RSP_WRITER_INFO, fill(63, 'A')));
    Seed config_short;
    config_short.u8(0).u8(0).answer(3);
    for (int i = 0; i < 66; ++i) {
        config_short.ack();
    }
    write(dir, "config-short", config_short.frame(AT_RSP_WRITER_CONFIG, fill(69, 'a')));
    Seed id_short = head;
    id_short.b.resize(id_short.b.size() - 2); // the chip id's answer
    Bytes id = fill(12, 0x30);
    id[0] = 12;
    write(dir, "chip-id-short", id_short.frame(AT_RSP_TARGET_ID, id));
    Seed project_short = sound_run(0);
    project_short.b.resize(project_short.b.size() - 17); // from the project information on
    write(dir, "project-info-short", project_short.frame(AT_RSP_PROJECT_INFO, fill(8, 1)));
    Seed busy_short = sound_run(0);
    busy_short.b.resize(busy_short.b.size() - 14); // from the first status query on
    write(dir, "offline-busy-short", busy_short.frame(AT_RSP_BUSY, words({8})).ack());

    // From the end of a sound run: offline programming refused, then a broadcast acknowledged.
    Seed tail = sound_run(0);
    tail.b.resize(tail.b.size() - 14);
    tail.busy(0, 5).busy(0xFFFFFFFF, 0xFFFFFFFF).busy(1, 2).nack(0xE1).ack();
    write(dir, "offline-refused-broadcast-acked", tail);
}

} // namespace

// Intel HEX harness: the input is the file's text.
void ihex_seeds(const std::filesystem::path &dir) {
    const std::pair<const char *, const char *> files[] = {
        {"linear-data-start-end",
         ":020000040800F2\r\n:10000000000102030405060708090A0B0C0D0E0F78\r\n:"
         "0800100010111213141516174C\r\n:0400000508000121CD\r\n:00000001FF\r\n"},
        {"segment-base",
         ":020000021234B6\n:040010006B76617436\n:0400000300001234B3\n:00000001FF\n"},
        {"unsorted-identical-overlap",
         ":03002000090909C2\n:0400000001020304F2\n:020002000304F5\n:0100040005F6\n:00000001FF\n"},
        {"conflicting-bytes", ":0400000001020304F2\n:020002000309F0\n:00000001FF\n"},
        {"crossing-64k", ":020000040001F9\n:10FFF800000102030405060708090A0B0C0D0E0F81\n:"
                         "020000040002F8\n:0100080007F0\n:00000001FF\n"},
        {"last-bytes-of-4gib", ":02000004FFFFFC\n:10FFF0005A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A61\n:"
                               "10FFF1005A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A60\n:00000001FF\n"},
        {"bad-checksum", ":0400000001020304F3\n:00000001FF\n"},
        {"record-after-end", ":00000001FF\n:0100000001FE\n"},
        {"no-end", ":020000000102FB\n"},
        {"lower-case-blank-lines", "\n  \n:02010000abcd85 \r\n\r\n:00000001ff"},
        {"wrong-sizes",
         ":0100000408F3\n:0100000100FE\n:00000006FA\n:0500000001020304F1\n:00000001FF\n"},
    };
    std::filesystem::create_directories(dir);
    for (const auto &[name, text] : files) {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
}

// AES harness: mode, key, IV or counter, piece count and lengths, then the message.
void aes_seeds(const std::filesystem::path &dir) {
    auto aes = [](uint8_t mode, uint8_t iv_fill, std::initializer_list<uint8_t> pieces,
                  size_t length) {
        Seed s;
        s.u8(mode)
            .raw(fill(16, 0x2B))
            .raw(Bytes(16, iv_fill))
            .u8(static_cast<uint32_t>(pieces.size()));
        for (uint8_t n : pieces) {
            s.u8(n);
        }
        return s.raw(fill(length, 0x6B));
    };
    write(dir, "ecb-one-block", aes(0, 0, {}, 16));
    write(dir, "ecb-part-block-dropped", aes(0, 0, {16}, 40));
    write(dir, "cbc-pieces", aes(1, 0x0F, {16, 32}, 96));
    write(dir, "cbc-empty", aes(1, 0x0F, {}, 0));
    write(dir, "ctr-odd-pieces", aes(2, 0xF0, {1, 17, 5, 0}, 71));
    // All ones: the counter wraps to zero after the first block.
    write(dir, "ctr-counter-wraps", aes(2, 0xFF, {3, 30}, 50));
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    receive_seeds(root / "receive");
    operation_seeds(root / "operations");
    benchmark_seeds(root / "benchmark");
    ihex_seeds(root / "ihex");
    aes_seeds(root / "aes");
    return 0;
}
