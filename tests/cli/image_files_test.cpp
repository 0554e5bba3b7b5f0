/*
 * Exercises the step between files on disk and kvat::Image: telling Intel HEX from raw binary by
 * extension and by contents, loading either kind, and replacing an output file in one go. Tests
 * work in a temporary folder of their own, and error_of turns an expected exception into its
 * message so that the wording can be compared. The write tests look at the folder's list of names
 * as well as at the contents, because a leftover temporary file would show up there and nowhere
 * else.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kvat::InputError;
using testing::ElementsAre;
using testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// Binary mode keeps line ends and 0x1A as they are on disk. A file that cannot be opened also
// gives an empty string, so an expected "" does not by itself prove that the file exists.
std::string contents(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Whether this process can create files in a folder it made read-only (root can).
bool read_only_holds(const fs::path &folder) {
    // True means that the probe could not be created, so the folder's read-only mode really binds
    // this user. Otherwise the probe is removed again and the caller skips its test.
    std::ofstream probe(folder / "probe");
    if (!probe) {
        return true;
    }
    probe.close();
    fs::remove(folder / "probe");
    return false;
}

// Catches Error and types derived from it; any other exception passes through and fails the test
// in gtest. When f returns normally the result is "no error", which then appears in the failed
// comparison in place of the expected message.
template <typename Error, typename F> std::string error_of(F &&f) {
    try {
        f();
    } catch (const Error &error) {
        return error.what();
    }
    return "no error";
}

TEST(IsIhexPath, ByExtensionInAnyCase) {
    // ".hex" must count although std::filesystem gives a name with just a leading dot an empty
    // extension, so extension() alone would not accept it.
    for (const char *path :
         {"a.hex", "A.HEX", "dir/fw.Hex", "fw.ihex", "fw.IHEX", ".hex", "fw.ihx", "FW.IHX"}) {
        EXPECT_TRUE(kvat::is_ihex_path(path)) << path;
    }
    // In "a.hex.bin" the last extension decides, and "hex" or "a_hex" without a dot has none.
    for (const char *path : {"a.bin", "hex", "a.hex.bin", "a.hexx", "a.ihe", "a_hex", ""}) {
        EXPECT_FALSE(kvat::is_ihex_path(path)) << path;
    }
}

TEST(ReadFile, GivesTheBytesUnchanged) {
    kvat_test::TempFolder folder;
    // The length is given because the first byte is zero, which would end a plain C string at
    // once: five special bytes and the five of " tail" make 10. CR LF and 0x1A are bytes that a
    // text-mode read can change on Windows.
    const std::string bytes("\x00\r\n\x1a\xff tail", 10);
    folder.write("data.bin", bytes);
    const Bytes read = kvat::read_file(folder.file("data.bin"));
    EXPECT_EQ(std::string(read.begin(), read.end()), bytes);
}

TEST(ReadFile, SaysWhatIsWrong) {
    kvat_test::TempFolder folder;
    const std::string missing = folder.file("missing.bin");
    EXPECT_EQ(error_of<InputError>([&] { kvat::read_file(missing); }), missing + ": no such file");
    // On Linux a folder can be opened for reading and fails later, when it is read, so a failed
    // open is not enough to tell this case.
    EXPECT_EQ(error_of<InputError>([&] { kvat::read_file(folder.path().string()); }),
              folder.path().string() + ": is a folder, not a file");
}

#ifndef _WIN32
TEST(ReadFile, SaysWhenItMayNotRead) {
    kvat_test::TempFolder folder;
    folder.write("secret.bin", "x");
    fs::permissions(folder.file("secret.bin"), fs::perms::none);
    // Tries the read itself instead of asking for the user id, since root and some privileged
    // processes ignore the mode bits.
    if (std::ifstream(folder.file("secret.bin"))) {
        GTEST_SKIP() << "this user reads files without read permission";
    }
    EXPECT_EQ(error_of<InputError>([&] { kvat::read_file(folder.file("secret.bin")); }),
              folder.file("secret.bin") + ": cannot open: Permission denied");
}
#endif

TEST(ReadImageFile, PlacesARawBinaryAtTheAddress) {
    kvat_test::TempFolder folder;
    folder.write("fw.bin", std::string("\x01\x02\x03", 3));
    const kvat::Image image = kvat::read_image_file(folder.file("fw.bin"), 0x08000000);
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].address, 0x08000000u);
    EXPECT_THAT(image[0].data, ElementsAre(1, 2, 3));

    folder.write("empty.bin", "");
    // An empty file gives no segment at all, not one segment of length zero.
    EXPECT_TRUE(kvat::read_image_file(folder.file("empty.bin"), 0).empty());
    // Ends exactly at 4 GiB.
    EXPECT_EQ(kvat::read_image_file(folder.file("fw.bin"), 0xFFFFFFFD).size(), 1u);
}

TEST(ReadImageFile, ReadsIntelHexByItsName) {
    kvat_test::TempFolder folder;
    folder.write("fw.HEX", ":020000040800F2\r\n:0400000001020304F2\r\n:00000001FF\r\n");
    const kvat::Image image = kvat::read_image_file(folder.file("fw.HEX"), std::nullopt);
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].address, 0x08000000u);
    EXPECT_THAT(image[0].data, ElementsAre(1, 2, 3, 4));
}

// This is a looser test than parsing: ":not hex" passes, and so does a blank before the colon,
// which parse_ihex rejects. Such text then gets the parser's precise message instead of being
// taken for raw bytes. Text without any record line, a line that starts otherwise, a Ctrl-Z before
// further records, and zero or non-ASCII bytes all make it false.
TEST(LooksLikeIhex, TextWhoseLinesStartWithAColon) {
    for (const std::string text : {":00000001FF", ":0400000001020304F2\r\n\r\n:00000001FF\r\n\x1A",
                                   "\n :00000001FF\n", ":not hex, still its lines\n"}) {
        EXPECT_TRUE(kvat::looks_like_ihex(text)) << text;
    }
    // The case with the embedded zero needs its length: a colon, ten digits, the zero, 'x' and the
    // newline make 14. Without it the string would end at the zero and the test would lose its
    // point.
    for (const std::string &text : std::vector<std::string>{
             "", "\x1A", "\r\n", "x:00000001FF", ":00000001FF\nrest", ":00\x1A\n:00000001FF",
             std::string(":0400000001\0x\n", 14), ":\xC3\xA4\n"}) {
        EXPECT_FALSE(kvat::looks_like_ihex(text)) << text;
    }
}

TEST(ReadImageFile, ReadsIntelHexByItsContentsWhateverItsName) {
    kvat_test::TempFolder folder;
    folder.write("fw.bin", ":020000040800F2\n:0400000001020304F2\n:00000001FF\n");
    const std::string bin = folder.file("fw.bin");
    EXPECT_EQ(kvat::read_image_file(bin, std::nullopt), (kvat::Image{{0x08000000, {1, 2, 3, 4}}}));
    // The same file with an address is refused, because placing the text itself at 0x08000000
    // would put the characters of the records into the image instead of the data they describe.
    EXPECT_THAT(error_of<InputError>([&] { kvat::read_image_file(bin, 0x08000000); }),
                testing::StartsWith(bin + ": holds Intel HEX text (its lines start with ':')"));
}

TEST(ReadImageFile, RefusesWhatDoesNotFit) {
    kvat_test::TempFolder folder;
    folder.write("fw.hex", ":0400000001020304F2\n");
    folder.write("fw.bin", "abc");
    const std::string hex = folder.file("fw.hex");
    const std::string bin = folder.file("fw.bin");
    EXPECT_EQ(error_of<InputError>([&] { kvat::read_image_file(hex, std::nullopt); }),
              hex + ": line 2: no end-of-file record");
    // Address 0 still counts as given, since the optional holds a value; a test for nonzero would
    // miss it.
    EXPECT_THAT(error_of<InputError>([&] { kvat::read_image_file(hex, 0); }),
                testing::StartsWith(hex + ": an Intel HEX file carries its own addresses"));
    EXPECT_THAT(error_of<InputError>([&] { kvat::read_image_file(bin, std::nullopt); }),
                testing::StartsWith(bin + ": a raw binary file needs the address"));
    // 0xFFFFFFFE + 3 is 0x100000001, one past the end that a three-byte file at 0xFFFFFFFD just
    // reaches.
    EXPECT_EQ(error_of<InputError>([&] { kvat::read_image_file(bin, 0xFFFFFFFE); }),
              bin + ": 3 bytes at this address run past the 4 GiB address space");
    EXPECT_EQ(error_of<InputError>([&] { kvat::read_image_file(folder.file("no.hex"), {}); }),
              folder.file("no.hex") + ": no such file");
}

TEST(WriteFileAtomic, CreatesAndReplacesLeavingNothingElse) {
    kvat_test::TempFolder folder;
    const std::string path = folder.file("out.hex");
    kvat::write_file_atomic(path, "first");
    EXPECT_EQ(contents(path), "first");
    // Seven bytes: six letters and a zero that must reach the file. The next write is shorter, so
    // old bytes left behind would show.
    kvat::write_file_atomic(path, std::string("second\0", 7));
    EXPECT_EQ(contents(path), std::string("second\0", 7));
    kvat::write_file_atomic(path, "");
    EXPECT_EQ(contents(path), "");
    // Also proves that the file still exists, as contents() gives "" for a missing one too.
    EXPECT_EQ(folder.names(), std::set<std::string>{"out.hex"});
}

#ifndef _WIN32
TEST(WriteFileAtomic, KeepsThePermissionsOfTheFileItReplaces) {
    kvat_test::TempFolder folder;
    const std::string path = folder.file("private.bin");
    folder.write("private.bin", "old");
    // A rename brings along the mode of the new file, so without copying the old mode a private
    // file could become readable to others after a write.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    kvat::write_file_atomic(path, "new");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}
#endif

#ifndef _WIN32
// The user's link stays and leads to the new contents, as a shell's redirection would leave it.
TEST(WriteFileAtomic, ReplacesTheFileALinkLeadsToAndKeepsTheLink) {
    kvat_test::TempFolder folder;
    folder.write("release.bin", "old");
    // The link's target is relative, so it has to be resolved from the link's folder and not from
    // the current directory. A rename onto current.bin itself would replace the link and leave
    // release.bin old.
    fs::create_symlink("release.bin", folder.path() / "current.bin");
    kvat::write_file_atomic(folder.file("current.bin"), "new");
    EXPECT_TRUE(fs::is_symlink(folder.path() / "current.bin"));
    EXPECT_EQ(contents(folder.file("release.bin")), "new");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"current.bin", "release.bin"}));
}

// `kvat read -o /dev/stdout >> keep.bin`: the shell's descriptor appends, where following the
// name to keep.bin and replacing that would lose what it held.
TEST(WriteFileAtomic, WritesThroughANamedDescriptorWithoutFollowingIt) {
    kvat_test::TempFolder folder;
    folder.write("keep.bin", "kept");
    const int fd = open(folder.file("keep.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(fd);
    // The three spellings add " dev", " pro" and " pro", characters 1 to 3 of their paths. On
    // Linux, opening such a name afresh gives a regular file a new offset of 0 and no O_APPEND,
    // which would overwrite "kept"; the appended result shows that the existing descriptor was
    // used.
    for (const std::string &path :
         {"/dev/fd/" + n, "/proc/self/fd/" + n, "/proc/" + std::to_string(getpid()) + "/fd/" + n}) {
        kvat::write_file_atomic(path, " " + path.substr(1, 3));
    }
    close(fd);
    EXPECT_EQ(contents(folder.file("keep.bin")), "kept dev pro pro");
    EXPECT_EQ(folder.names(), std::set<std::string>{"keep.bin"});
    // With the descriptor closed the name leads nowhere, and the write must report that.
    EXPECT_THROW(kvat::write_file_atomic("/dev/fd/" + n, "x"), std::runtime_error) << "closed";
}

// A pipe (or a device such as /dev/stdout) cannot be replaced: its reader would get nothing.
TEST(WriteFileAtomic, WritesIntoAPipeInPlace) {
    kvat_test::TempFolder folder;
    const std::string path = folder.file("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opened for reading first, so that the write neither waits for a reader nor blocks.
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    kvat::write_file_atomic(path, "bytes");
    char got[16] = {};
    const ssize_t count = read(reader, got, sizeof got);
    close(reader);
    // read() gives -1 on failure, which as a size_t would be a huge length; the clamp turns it
    // into an empty string and an ordinary failed comparison.
    EXPECT_EQ(std::string(got, static_cast<size_t>(std::max<ssize_t>(count, 0))), "bytes");
    EXPECT_TRUE(fs::is_fifo(path));
    EXPECT_EQ(folder.names(), std::set<std::string>{"pipe"});
}
#endif

TEST(WriteFileAtomic, FailsCleanlyInAMissingFolder) {
    kvat_test::TempFolder folder;
    const std::string path = folder.file("missing/out.bin");
    EXPECT_THAT(error_of<std::runtime_error>([&] { kvat::write_file_atomic(path, "x"); }),
                testing::StartsWith(path + ": "));
    EXPECT_TRUE(folder.names().empty());
}

// The rename fails after the whole temporary file was written: it must go.
TEST(WriteFileAtomic, RemovesItsFileWhenTheRenameFails) {
    kvat_test::TempFolder folder;
    // A file cannot be renamed over a folder, which makes the last step fail while the earlier
    // ones succeed.
    fs::create_directory(folder.path() / "taken");
    folder.write("taken/inside", "kept");
    const std::string path = folder.file("taken");
    EXPECT_THAT(error_of<std::runtime_error>([&] { kvat::write_file_atomic(path, "x"); }),
                testing::StartsWith(path + ": cannot write: "));
    EXPECT_EQ(folder.names(), std::set<std::string>{"taken"});
    EXPECT_EQ(contents(folder.file("taken/inside")), "kept");
}

TEST(WriteFileAtomic, FailsCleanlyInAReadOnlyFolder) {
    kvat_test::TempFolder folder;
    const std::string path = folder.file("out.bin");
    folder.write("out.bin", "old");
    // Without write permission on the folder no file can be created or renamed in it, yet out.bin
    // itself stays writable. Falling back to overwriting it in place would therefore succeed, and
    // the checks below would see "new".
    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
    if (!read_only_holds(folder.path())) {
        GTEST_SKIP() << "this user writes into read-only folders";
    }
    EXPECT_THAT(error_of<std::runtime_error>([&] { kvat::write_file_atomic(path, "new"); }),
                HasSubstr("Permission denied"));
    EXPECT_EQ(contents(path), "old");
    EXPECT_EQ(folder.names(), std::set<std::string>{"out.bin"});
}

} // namespace
