// Tests of the file helpers: open checks, sizes, whole-file reads and writes, replacement with a
// backup, removal, stream printing, blank-line removal and directory checks.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "util_misc_internal.h"
#include "zrk_util.h"

namespace {

using zrk_test::FileSizeLimit;

namespace fs = std::filesystem;
using zrk_test::read_file;
using zrk_test::TempDir;
using zrk_test::write_file;

// Gives a writable view of the string's own storage without a copy, so a helper that encrypts in
// place changes the string itself. The pointer holds until the string is resized or destroyed. For
// an empty string it still points at the terminator, so a length of 0 goes out with a non-null
// pointer.
unsigned char *u(std::string &s) { return reinterpret_cast<unsigned char *>(s.data()); }

// Byte i is the low eight bits of i * 131 + 7: 7, 138, then 269 - 256 = 13. As 131 is odd, 256
// bytes in a row hold each value once, including NUL, line feed and 0xFF, so a helper that stops
// at a NUL or translates text would not give the same bytes back.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

// Lists one directory level. The iterator's order is unspecified, so the names are sorted to let
// tests compare the result with a fixed list.
std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileOpenChecks, ReadAndWriteChecks) {
  TempDir dir;
  const std::string existing = dir.file("existing");
  write_file(existing, "content");
  EXPECT_EQ(ZRK_UTIL_file_is_exists(existing.c_str()), 1);
  EXPECT_EQ(ZRK_UTIL_file_is_exists(dir.file("missing").c_str()), 0);
  EXPECT_EQ(ZRK_UTIL_file_is_exists(nullptr), 0);
  // The existence check on this name ran just above; a check that opened the file for writing
  // would have created it.
  EXPECT_FALSE(fs::exists(dir.file("missing")));

  // The write check opens with "wb": it empties an existing file and creates a missing one.
  EXPECT_EQ(ZRK_UTIL_file_can_write(existing.c_str()), 1);
  EXPECT_EQ(read_file(existing), "");
  EXPECT_EQ(ZRK_UTIL_file_can_write(dir.file("new").c_str()), 1);
  EXPECT_TRUE(fs::exists(dir.file("new")));
  // Opening for writing creates the last path component only, so a path below a missing directory
  // cannot be opened.
  EXPECT_EQ(ZRK_UTIL_file_can_write(dir.file("no/such/dir").c_str()), 0);
  EXPECT_EQ(ZRK_UTIL_file_can_write(nullptr), 0);
}

// A missing file and an empty one both report 0, so a caller that must tell them apart needs the
// existence check as well.
TEST(FileGetSize, SizesAndMissingFiles) {
  TempDir dir;
  write_file(dir.file("empty"), "");
  write_file(dir.file("five"), "12345");
  write_file(dir.file("big"), pattern(100000));
  EXPECT_EQ(ZRK_UTIL_file_get_size(dir.file("missing").c_str()), 0);
  EXPECT_EQ(ZRK_UTIL_file_get_size(dir.file("empty").c_str()), 0);
  EXPECT_EQ(ZRK_UTIL_file_get_size(dir.file("five").c_str()), 5);
  EXPECT_EQ(ZRK_UTIL_file_get_size(dir.file("big").c_str()), 100000);
}

TEST(FileGetSize, SizeBeyondAnIntIsRefused) {
  TempDir dir;
  const std::string sparse = dir.file("sparse");
  write_file(sparse, "");
  // 3 << 30 is 3221225472, above the largest int, 2147483647; cut to 32 bits it would come out as
  // -1073741824. The ULL suffix keeps the shift itself from overflowing. Growing the file this way
  // writes no data.
  fs::resize_file(sparse, 3ULL << 30);
  EXPECT_EQ(ZRK_UTIL_file_get_size(sparse.c_str()), 0);
}

TEST(FileWrites, BothWritersOnDataEmptyBuffersAndUnopenableFiles) {
  TempDir dir;
  std::string data = pattern(1000);
  // The two writers take their arguments in different orders: the first has the buffer, the length
  // and then the path, the second starts with the path.
  const std::string a = dir.file("a"), b = dir.file("b");

  EXPECT_EQ(ZRK_UTIL_file_from_buffer_to_file(u(data), 1000, a.c_str()), 1);
  EXPECT_EQ(read_file(a), data);
  EXPECT_EQ(ZRK_UTIL_buffer_to_file(b.c_str(), u(data), 1000), 1);
  EXPECT_EQ(read_file(b), data);

  // Empty buffers: both leave an empty file; only their results differ.
  EXPECT_EQ(ZRK_UTIL_file_from_buffer_to_file(u(data), 0, a.c_str()), 0);
  EXPECT_EQ(ZRK_UTIL_buffer_to_file(b.c_str(), u(data), 0), 1);
  EXPECT_TRUE(fs::exists(a));
  // Both files held 1000 bytes a moment ago, so size 0 shows that a write of length 0 still
  // truncates the target.
  EXPECT_EQ(fs::file_size(a), 0u);
  EXPECT_EQ(fs::file_size(b), 0u);

  const std::string unopenable = dir.file("missing/x");
  EXPECT_EQ(ZRK_UTIL_file_from_buffer_to_file(u(data), 1000, unopenable.c_str()), 0);
  EXPECT_EQ(ZRK_UTIL_buffer_to_file(unopenable.c_str(), u(data), 1000), 0);
  EXPECT_EQ(ZRK_UTIL_encoded_buffer_to_file(unopenable.c_str(), u(data), 1000), 0);
  // The container writer reports an unopenable file with 1, where the other writers give 0. Its
  // successes are character counts of 53 or more, so callers have to test for a result above 1 and
  // not merely for non-zero.
  EXPECT_EQ(ZRK_UTIL_PELAR_set_buffer_to_file_base64(unopenable.c_str(), u(data), 1000), 1);
}

TEST(FileWrites, FailedWritesReportFailureAndLeaveAnEmptyFile) {
  TempDir dir;
  // 20000 bytes exceed the 4096-byte limit set below, and their Base64 text is longer still, so
  // all three writers run into the limit.
  std::string data = pattern(20000);
  // A full device: the bytes are refused when the stream is flushed at the close.
  EXPECT_EQ(ZRK_UTIL_file_from_buffer_to_file(u(data), 10, "/dev/full"), 0);
  EXPECT_EQ(ZRK_UTIL_buffer_to_file("/dev/full", u(data), 10), 0);
  EXPECT_EQ(ZRK_UTIL_encoded_buffer_to_file("/dev/full", u(data), 10), 0);

  // A file that can take only part of the bytes is emptied again, never left truncated.
  const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  {
    // The limit is confined to this block, so that the checks after it, and any failure output,
    // run without it.
    FileSizeLimit limit(4096);
    EXPECT_EQ(ZRK_UTIL_file_from_buffer_to_file(u(data), 20000, a.c_str()), 0);
    EXPECT_EQ(ZRK_UTIL_buffer_to_file(b.c_str(), u(data), 20000), 0);
    EXPECT_EQ(ZRK_UTIL_encoded_buffer_to_file(c.c_str(), u(data), 20000), 0);
  }
  for (const auto &path : {a, b, c}) {
    // The assertion stops the test here because file_size throws for a path that does not exist.
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(fs::file_size(path), 0u) << path;
  }
}

TEST(FileToBuffer, ReadsWholeFilesAndLeavesTheBufferAloneOnFailure) {
  TempDir dir;
  const std::string data = pattern(5000);
  write_file(dir.file("data"), data);
  // One byte more than the file holds: the last 0xEE must survive, which shows that the reader
  // adds no terminator and that a buffer of exactly the file's size is enough.
  std::vector<unsigned char> buffer(5001, 0xEE);
  EXPECT_EQ(ZRK_UTIL_file_to_buffer(dir.file("data").c_str(), buffer.data()), 5000);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5000), data);
  EXPECT_EQ(buffer[5000], 0xEE);

  std::vector<unsigned char> untouched(16, 0xEE);
  EXPECT_EQ(ZRK_UTIL_file_to_buffer(dir.file("missing").c_str(), untouched.data()), 0);
  EXPECT_EQ(untouched, std::vector<unsigned char>(16, 0xEE));
}

TEST(EncodedFiles, Base64WritesAndReadsRoundTrip) {
  TempDir dir;
  const std::string path = dir.file("b64");
  std::string one = "A";
  // The result counts the characters written, not the input bytes: one byte becomes four
  // characters, padding included, and the line feed makes five.
  EXPECT_EQ(ZRK_UTIL_encoded_buffer_to_file(path.c_str(), u(one), 1), 5);
  EXPECT_EQ(read_file(path), "QQ==\n");

  // The sizes cover both kinds of padding (1 and 4 bytes end in two '=', 2 bytes in one), a text
  // of exactly 64 characters (48 bytes), one that goes just past it (49) and a text of many lines
  // (3000).
  for (size_t n : {1u, 2u, 4u, 48u, 49u, 3000u}) {
    std::string data = pattern(n);
    const int written = ZRK_UTIL_encoded_buffer_to_file(path.c_str(), u(data), static_cast<int>(n));
    EXPECT_EQ(written, static_cast<int>(fs::file_size(path))) << n;
    // Four characters decode to three bytes, so a decoder can write up to two bytes past n before
    // it takes the padding off. The eight spare bytes leave room for that.
    std::vector<unsigned char> back(n + 8, 0);
    EXPECT_EQ(ZRK_UTIL_encoded_file_to_buffer(path.c_str(), back.data()), static_cast<int>(n));
    EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<long>(n)), data) << n;
  }

  write_file(path, "*** not base64 ***\n");
  std::vector<unsigned char> back(64, 0xEE);
  // Text that does not decode and a missing file both give 0, and neither call may touch the
  // buffer, which is compared once after both.
  EXPECT_EQ(ZRK_UTIL_encoded_file_to_buffer(path.c_str(), back.data()), 0);
  EXPECT_EQ(ZRK_UTIL_encoded_file_to_buffer(dir.file("missing").c_str(), back.data()), 0);
  EXPECT_EQ(back, std::vector<unsigned char>(64, 0xEE));
}

TEST(EncodedContainerFiles, WriteThenReadGivesTheBytesBack) {
  TempDir dir;
  const std::string path = dir.file("container.b64");
  for (size_t n : {1u, 47u, 1000u}) {
    const std::string data = pattern(n);
    // The writer encrypts its input in place, so it gets a copy and data stays as the reference
    // for the comparisons below.
    std::string in = data;
    const int written =
        ZRK_UTIL_PELAR_set_buffer_to_file_base64(path.c_str(), u(in), static_cast<int>(n));
    EXPECT_EQ(written, static_cast<int>(fs::file_size(path))) << n;
    // The least a success can return: 1 byte plus the 36-byte header is 37 bytes, which is 13
    // Base64 groups or 52 characters, and a line feed.
    EXPECT_GE(written, 53);
    // The caller's buffer holds the ciphertext (a single byte may match by chance).
    if (n > 8) {
      EXPECT_NE(in, data);
    }
    // The buffer has the size of the text file. Base64 text is longer than what it decodes to, so
    // the whole container fits, not just the plaintext.
    std::vector<unsigned char> back(fs::file_size(path), 0);
    EXPECT_EQ(ZRK_UTIL_PELAR_set_file_base64_to_buffer(path.c_str(), back.data()),
              static_cast<int>(n));
    EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<long>(n)), data);
  }
  std::string one = "x";
  EXPECT_EQ(ZRK_UTIL_PELAR_set_buffer_to_file_base64(path.c_str(), u(one), 1), 53);
}

TEST(EncodedContainerFiles, FailuresGiveZeroOrOne) {
  TempDir dir;
  std::string empty;
  // An empty input is turned away with 0 before a file is created, whereas a failed write gives 1.
  // Both lie below the 53 of the shortest success.
  EXPECT_EQ(ZRK_UTIL_PELAR_set_buffer_to_file_base64(dir.file("none").c_str(), u(empty), 0), 0);
  EXPECT_FALSE(fs::exists(dir.file("none")));
  std::string data = pattern(100);
  EXPECT_EQ(ZRK_UTIL_PELAR_set_buffer_to_file_base64("/dev/full", u(data), 100), 1);

  std::vector<unsigned char> back(256, 0xEE);
  write_file(dir.file("text"), "not a container at all\n");
  EXPECT_EQ(ZRK_UTIL_PELAR_set_file_base64_to_buffer(dir.file("text").c_str(), back.data()), 0);
  // Decodes, but to fewer bytes than a container header.
  write_file(dir.file("short"), "QUJDRA==\n");
  // The text decodes to the four bytes "ABCD", against a header of 36.
  EXPECT_EQ(ZRK_UTIL_PELAR_set_file_base64_to_buffer(dir.file("short").c_str(), back.data()), 0);
  EXPECT_EQ(ZRK_UTIL_PELAR_set_file_base64_to_buffer(dir.file("missing").c_str(), back.data()), 0);
  EXPECT_EQ(back, std::vector<unsigned char>(256, 0xEE));
}

// The backup names that replacing `name` in `dir` left.
std::vector<std::string> backups_of(const fs::path &dir, const std::string &name) {
  // Searching backwards from position 0 makes rfind a "starts with" test. The dot in the prefix
  // leaves out the file itself, and the ".tmp" name is skipped because the tests use it for the
  // replacement. Backups with a further ".1" still count.
  std::vector<std::string> found;
  for (const auto &n : names_in(dir))
    if (n.rfind(name + ".", 0) == 0 && n != name + ".tmp") found.push_back(n);
  return found;
}

TEST(FileReplaceWithBackup, KeepsTheOldFileUnderATimestampedName) {
  TempDir dir;
  const std::string file1 = dir.file("config.xml"), file2 = dir.file("config.xml.tmp");
  write_file(file1, "old");
  write_file(file2, "new");
  EXPECT_EQ(ZRK_UTIL_file_replace_with_backup(file1.c_str(), file2.c_str()), 0);
  EXPECT_EQ(read_file(file1), "new");
  EXPECT_FALSE(fs::exists(file2));
  const auto backups = backups_of(dir.path(), "config.xml");
  // Has to stop the test on a mismatch, since the next checks index backups[0].
  ASSERT_EQ(backups.size(), 1u);
  // The expression must match the whole name, so this also shows that a first backup gets no
  // numeric suffix.
  EXPECT_THAT(backups[0],
              testing::MatchesRegex(
                  R"(config\.xml\.[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2})"));
  EXPECT_EQ(read_file(dir.file(backups[0])), "old");
}

TEST(FileReplaceWithBackup, NeverOverwritesAnEarlierBackup) {
  TempDir dir;
  const std::string file1 = dir.file("f"), file2 = dir.file("f.tmp");
  // Backups of the current and the next second exist already: the new one takes a suffix.
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> taken;
  // The clock may tick between this line and the replacement, so the names of both seconds are
  // occupied; whichever one the call picks is then already taken.
  for (std::time_t t : {now, now + 1}) {
    // The format begins with a dot, so the result can be appended directly to the file name. The
    // returned string belongs to the caller and is released with free.
    char *ext = zrk_util_format_local_time(t, ".%Y-%m-%d-%H-%M-%S");
    taken.push_back(dir.file(std::string("f") + ext));
    std::free(ext);
    write_file(taken.back(), "earlier backup");
  }
  write_file(file1, "v1");
  write_file(file2, "v2");
  ASSERT_EQ(ZRK_UTIL_file_replace_with_backup(file1.c_str(), file2.c_str()), 0);
  for (const auto &t : taken) EXPECT_EQ(read_file(t), "earlier backup");
  // The suffix goes on the name of whichever second the call ran in, so either one is accepted.
  EXPECT_TRUE(fs::exists(taken[0] + ".1") || fs::exists(taken[1] + ".1"));

  // Replacements in a row keep every old version.
  for (const char *next : {"v3", "v4", "v5"}) {
    // These calls follow each other so quickly that several can fall into one second. Each must
    // then find a further free name instead of replacing the backup made just before.
    write_file(file2, next);
    ASSERT_EQ(ZRK_UTIL_file_replace_with_backup(file1.c_str(), file2.c_str()), 0);
  }
  EXPECT_EQ(read_file(file1), "v5");
  std::vector<std::string> contents;
  for (const auto &b : backups_of(dir.path(), "f")) contents.push_back(read_file(dir.file(b)));
  // Six backups: the two planted ones and v1 to v4. Each call saves the version it replaces, so v5
  // is still the live file. Contents are compared without order because the names depend on the
  // clock.
  EXPECT_THAT(contents, testing::UnorderedElementsAre("earlier backup", "earlier backup", "v1",
                                                      "v2", "v3", "v4"));
}

TEST(FileReplaceWithBackup, MissingFilesOnEitherSide) {
  TempDir dir;
  const std::string file1 = dir.file("f"), file2 = dir.file("g");
  // No old file1: file2 still moves, and no backup appears.
  write_file(file2, "new");
  EXPECT_EQ(ZRK_UTIL_file_replace_with_backup(file1.c_str(), file2.c_str()), 0);
  EXPECT_EQ(read_file(file1), "new");
  // The directory listing proves two things at once: file2 was moved, not copied, and no backup
  // name was made for a file that never existed.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});

  // No file2: the rename fails and file1 goes back under its own name.
  EXPECT_EQ(ZRK_UTIL_file_replace_with_backup(file1.c_str(), file2.c_str()), -1);
  EXPECT_EQ(read_file(file1), "new");
  // Only "f" is left, so the backup name that file1 had for a moment is gone too.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

TEST(FileRemoveAndReplace, Results) {
  TempDir dir;
  write_file(dir.file("a"), "a");
  EXPECT_EQ(ZRK_UTIL_file_remove(dir.file("a").c_str()), 0);
  EXPECT_FALSE(fs::exists(dir.file("a")));
  EXPECT_EQ(ZRK_UTIL_file_remove(dir.file("a").c_str()), -1);
  fs::create_directory(dir.file("empty_dir"));
  // Removal also works on an empty directory; one that has entries is refused with -1, as there is
  // no recursive delete.
  EXPECT_EQ(ZRK_UTIL_file_remove(dir.file("empty_dir").c_str()), 0);
  fs::create_directories(dir.file("full_dir/x"));
  EXPECT_EQ(ZRK_UTIL_file_remove(dir.file("full_dir").c_str()), -1);

  write_file(dir.file("old"), "old");
  write_file(dir.file("new"), "new");
  // The first argument is the name that stays and the second the file that takes it over. Swapped
  // arguments would keep the old content.
  EXPECT_EQ(ZRK_UTIL_file_replace(dir.file("old").c_str(), dir.file("new").c_str()), 0);
  EXPECT_EQ(read_file(dir.file("old")), "new");
  EXPECT_FALSE(fs::exists(dir.file("new")));
  // Without file1 nothing is renamed.
  write_file(dir.file("other"), "other");
  EXPECT_EQ(ZRK_UTIL_file_replace(dir.file("gone").c_str(), dir.file("other").c_str()), -1);
  EXPECT_EQ(read_file(dir.file("other")), "other");
}

TEST(FilePrint, CopiesEveryByteFromTheCurrentPosition) {
  TempDir dir;
  // 0xFF stored in a signed char equals EOF, so a copy loop that narrows too early would stop
  // after the first byte. The explicit length 3 fixes the size of the expected string.
  write_file(dir.file("bytes"), std::string("\x41\xFF\x42", 3));
  std::FILE *f = std::fopen(dir.file("bytes").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  testing::internal::CaptureStdout();
  ZRK_UTIL_file_print(f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("\x41\xFF\x42", 3));
  // The first print ran to the end of the file. fseek clears the end-of-file mark and goes to the
  // second byte, so the next print must begin there and not rewind by itself.
  std::fseek(f, 1, SEEK_SET);
  testing::internal::CaptureStdout();
  ZRK_UTIL_file_print(f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("\xFF\x42", 2));
  std::fclose(f);
}

TEST(FileRemoveBlankLine, DropsLinesOfOnlyWhiteSpace) {
  // With its terminating NUL this line takes 40960 bytes. The last two cases below use it to split
  // a line between two reads.
  const std::string long_line(40959, 'x');
  // In the last case the second piece is "  \n", which looks like a blank line by itself. It has
  // to be kept because it is the tail of a line with text, so the helper must remember whether the
  // previous piece ended in a line feed.
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\n\n  \nb\n", "a\nb\n"},
      {"a\r\n\r\n\t \r\nb\r\n", "a\r\nb\r\n"},
      {"\n\nfirst\n", "first\n"},
      {"last line without line feed\n   ", "last line without line feed\n"},
      {"  indented\n\t\n", "  indented\n"},
      {"", ""},
      // The line fills the read buffer, so its line feed arrives as a piece of its own: it is
      // kept, and the next line does not run into this one.
      {long_line + "\n\ny\n", long_line + "\ny\n"},
      {long_line + "  \n", long_line + "  \n"},
  };
  TempDir dir;
  const std::string path = dir.file("config.xml");
  for (const auto &c : cases) {
    write_file(path, c.in);
    EXPECT_EQ(ZRK_UTIL_file_remove_blank_line(path.c_str()), 0);
    // The message shows at most 40 characters, as the long cases would otherwise print over 40000.
    EXPECT_EQ(read_file(path), c.out) << c.in.substr(0, 40);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST(FileRemoveBlankLine, KeepsPermissionsAndFailsWithoutChangingTheFile) {
  TempDir dir;
  const std::string path = dir.file("secret.xml");
  write_file(path, "a\n\nb\n");
  // The cleaned copy takes the place of the original, so it has to receive the original's mode;
  // otherwise an owner-only file could become readable by others.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ZRK_UTIL_file_remove_blank_line(path.c_str()), 0);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(ZRK_UTIL_file_remove_blank_line(dir.file("missing").c_str()), 1);
  EXPECT_FALSE(fs::exists(dir.file("missing.tmp")));
  // The temporary name is taken by a directory: the copy cannot be opened (also for root).
  write_file(path, "a\n\nb\n");
  fs::create_directory(path + ".tmp");
  EXPECT_EQ(ZRK_UTIL_file_remove_blank_line(path.c_str()), 1);
  // When the copy cannot be made the original must keep its blank lines: it is replaced as a whole
  // or not at all.
  EXPECT_EQ(read_file(path), "a\n\nb\n");
}

TEST(FileRemoveBlankLine, DoesNotFollowALinkPlantedAsTheTemporaryCopy) {
  TempDir dir;
  const std::string path = dir.file("config.xml");
  const std::string victim = dir.file("victim");
  write_file(path, "a\n\nb\n");
  write_file(victim, "keep me\n");
  // Opening the temporary name through this link would truncate the file it points to. The call
  // has to fail instead, leaving both the link's target and the input as they were.
  fs::create_symlink(victim, path + ".tmp");
  EXPECT_EQ(ZRK_UTIL_file_remove_blank_line(path.c_str()), 1);
  EXPECT_EQ(read_file(victim), "keep me\n");
  EXPECT_EQ(read_file(path), "a\n\nb\n");
}

TEST(Directories, ExistenceAndCreation) {
  TempDir dir;
  write_file(dir.file("regular"), "x");
  // Three results to tell apart: 1 for a directory, -1 for nothing there and -2 for something that
  // is not a directory.
  EXPECT_EQ(ZRK_UTIL_dir_is_exists(dir.path().c_str()), 1);
  EXPECT_EQ(ZRK_UTIL_dir_is_exists(dir.file("missing").c_str()), -1);
  EXPECT_EQ(ZRK_UTIL_dir_is_exists(dir.file("regular").c_str()), -2);

  const std::string created = dir.file("created");
  EXPECT_EQ(ZRK_UTIL_dir_create(created.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(created.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask takes in the set-id and sticky bits besides the nine permission bits, so the
  // directory must be open to its owner and to nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // An existing directory gives 1, which is not an error, while an existing file gives -2. A
  // missing parent gives -1 and is not created.
  EXPECT_EQ(ZRK_UTIL_dir_create(created.c_str()), 1);
  EXPECT_EQ(ZRK_UTIL_dir_create(dir.file("regular").c_str()), -2);
  EXPECT_EQ(ZRK_UTIL_dir_create(dir.file("no/parent").c_str()), -1);
  EXPECT_FALSE(fs::exists(dir.file("no")));
}

// The paths that name a descriptor of this process, also through links, and those that do not.
TEST(FileDescriptorOf, PathsThatNameAnOpenDescriptor) {
  TempDir dir;
  write_file(dir.file("plain"), "data");
  // This descriptor stays open until the close near the end; the expected numbers in the table
  // hold only while it is.
  const int fd = open(dir.file("plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string n = std::to_string(fd);
  const std::string pid = std::to_string(getpid());
  const std::string tid = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  fs::create_symlink("/dev/fd/" + n, dir.file("link"));
  // The target "link" is meant relative to the directory that holds the link. Resolved against the
  // working directory it would not be found.
  fs::create_symlink("link", dir.file("link_to_link"));  // relative
  // Links to the directory of descriptors, so the link sits in the middle of the path and not at
  // its end.
  fs::create_symlink("/proc/self/fd", dir.file("fds"));
  fs::create_symlink("/dev/stdout", dir.file("out_link"));
  // Expected results: the descriptor's number, -2 if the path names a descriptor that is not open,
  // and -1 if it names none. The standard streams are probed with fcntl because the tests may be
  // started with one of them closed. "/dev/fd/1234567890" gives -1 although the number fits an
  // int, while the shorter 999999 is taken as a number and gives -2.
  const struct {
    std::string path;
    int fd;
  } cases[] = {
      {"/dev/stdin", fcntl(0, F_GETFD) != -1 ? 0 : -2},
      {"/dev/stdout", fcntl(1, F_GETFD) != -1 ? 1 : -2},
      {"/dev/stderr", fcntl(2, F_GETFD) != -1 ? 2 : -2},
      {"/dev/fd/" + n, fd},
      {"/proc/self/fd/" + n, fd},
      {"/proc/thread-self/fd/" + n, fd},
      {"/proc/" + pid + "/fd/" + n, fd},
      {"/proc/" + pid + "/task/" + tid + "/fd/" + n, fd},
      {dir.file("link"), fd},
      {dir.file("link_to_link"), fd},
      {dir.file("fds") + "/" + n, fd},
      {dir.file("out_link"), fcntl(1, F_GETFD) != -1 ? 1 : -2},
      // The file itself, and paths that name no descriptor.
      {dir.file("plain"), -1},
      {"/dev/null", -1},
      {"/dev/fd/", -1},
      {"/dev/fd/x", -1},
      {"/dev/fd/-1", -1},
      {"/dev/fd/1234567890", -1},
      {"/dev/fd/999999", -2},  // not open
      {"/proc/self/fdinfo/" + n, -1},
      {dir.file("missing"), -1},
      {"", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ZRK_UTIL_file_descriptor_of(c.path.c_str()), c.fd) << c.path;
  EXPECT_EQ(ZRK_UTIL_file_descriptor_of(nullptr), -1);
  // Another process's descriptors are not this one's.
  if (getpid() != 1) {
    // Run as process 1, as can happen in a container, this path would name the test's own
    // descriptor 0, hence the condition around it.
    EXPECT_EQ(ZRK_UTIL_file_descriptor_of("/proc/1/fd/0"), -1);
  }
  // A loop of links ends.
  fs::create_symlink("loop_b", dir.file("loop_a"));
  // The two links point at each other, so resolving them never reaches a file and the helper has
  // to give up by itself.
  fs::create_symlink("loop_a", dir.file("loop_b"));
  EXPECT_EQ(ZRK_UTIL_file_descriptor_of(dir.file("loop_a").c_str()), -1);
  close(fd);
  // The same paths now give -2: the answer follows the state at the time of the call, and a link
  // to a closed descriptor is still recognised as naming one.
  EXPECT_EQ(ZRK_UTIL_file_descriptor_of(("/dev/fd/" + n).c_str()), -2);
  EXPECT_EQ(ZRK_UTIL_file_descriptor_of(dir.file("link").c_str()), -2);
}

}  // namespace
