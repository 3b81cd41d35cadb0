// Tests of the streamed whole-file operations against the buffer operations: with a fixed salt
// (through the salt seam) the files they write hold byte for byte what the buffer operations
// produce, at every chunk and line boundary and for every thread count, and the streamed
// decoder gives the buffer decoder's verdict and bytes on any text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util_container_internal.h"
#include "util_cpus_internal.h"
#include "util_general_internal.h"
#include "util_base64_internal.h"
#include "util_stream_internal.h"
#include "zrk_util.h"
#include "zrk_util_hdrbg.h"
#include "zrk_util_pbkdf2.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using zrk_test::read_file;
using zrk_test::TempDir;
using zrk_test::write_file;

constexpr std::size_t kChunk = zrk_util_stream_chunk_size;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) ^ (i >> 9));
  return s;
}

int fixed_salt(int, int count, unsigned char *out) {
  for (int i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(0xA5 ^ (i * 29));
  return count;
}

struct Opened {
  int result;
  std::string bytes;
  bool operator==(const Opened &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Opened &o) {
  return os << "{result " << o.result << ", " << o.bytes.size() << " bytes}";
}

// The buffer operations, the reference for the streamed ones.
std::string buffer_encrypt(std::string plain, bool encode) {
  std::string out(2 * plain.size() + 100, '\0');
  int out_length = 0;
  auto *in = reinterpret_cast<unsigned char *>(plain.data());
  auto *dst = reinterpret_cast<unsigned char *>(out.data());
  const int n = static_cast<int>(plain.size());
  const int result = encode ? ZRK_UTIL_encrypt_encode_buffer(in, n, dst, &out_length)
                            : ZRK_UTIL_encrypt_buffer(in, n, dst, &out_length);
  if (result != 1) return "refused";
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

Opened buffer_open(std::string input, bool encoded) {
  std::string out(input.size() + 1, '\0');
  int out_length = 0;
  auto *in = reinterpret_cast<unsigned char *>(input.data());
  auto *dst = reinterpret_cast<unsigned char *>(out.data());
  const int n = static_cast<int>(input.size());
  const int result = encoded ? ZRK_UTIL_decode_decrypt_buffer(in, n, dst, &out_length)
                             : ZRK_UTIL_decrypt_buffer(in, n, dst, &out_length);
  if (result != 1) return {result, ""};
  out.resize(static_cast<std::size_t>(out_length));
  return {result, out};
}

// The untagged layout unless a test asks for tags: the streams write it byte for byte as the
// buffer operations do.
class Streamed : public testing::Test {
 protected:
  void SetUp() override {
    zrk_util_container_salt_source = fixed_salt;
    ZRK_UTIL_set_container_tag(0);
  }
  void TearDown() override {
    zrk_util_container_salt_source = ZRK_UTIL_HDRBG_gen_bytes;
    ZRK_UTIL_set_thread_count(1);
    ZRK_UTIL_set_container_tag(1);
    ZRK_UTIL_set_require_tag(0);
  }

  std::string file(const std::string &name) const { return dir_.file(name); }

  // The streamed encryption of `plain`; "refused" when it returns 0.
  std::string file_encrypt(const std::string &plain, bool encode) {
    write_file(file("plain"), plain);
    const auto op = encode ? ZRK_UTIL_encrypt_encode_file : ZRK_UTIL_encrypt_file;
    if (op(file("plain").c_str(), file("prot").c_str()) != 1) return "refused";
    return read_file(file("prot"));
  }

  // The streamed opening of `input` into a destination that holds "previous": on failure the
  // destination must still hold it, and nothing else may be left in the directory.
  Opened file_open(const std::string &input, bool encoded) {
    write_file(file("input"), input);
    write_file(file("opened"), "previous");
    const std::size_t before = entries();
    const auto op = encoded ? ZRK_UTIL_decode_decrypt_file : ZRK_UTIL_decrypt_file;
    const int result = op(file("input").c_str(), file("opened").c_str());
    const std::string bytes = read_file(file("opened"));
    if (result != 1) {
      EXPECT_EQ(bytes, "previous");
    }
    EXPECT_EQ(entries(), before) << "a temporary file was left behind";
    return {result, result == 1 ? bytes : ""};
  }

  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_.path())) ++n;
    return n;
  }

  TempDir dir_;
};

// Sizes around every line boundary (one chunk) and around the chunk boundaries: the container
// of n bytes is n + 36 bytes long, and its chunks break at multiples of the chunk size.
std::vector<std::size_t> line_sizes() {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 300; ++n) sizes.push_back(n);
  return sizes;
}
std::vector<std::size_t> chunk_sizes() {
  std::vector<std::size_t> sizes;
  for (std::size_t chunks : {1u, 2u})
    for (std::size_t d = 1; d <= 48; ++d) {
      sizes.push_back(chunks * kChunk - 36 - d);
      sizes.push_back(chunks * kChunk - 36 + d);
    }
  sizes.push_back(kChunk - 36);
  sizes.push_back(5 * kChunk + 1);
  return sizes;
}

// With the salt fixed every container has the same key and counter blocks, so the buffer
// operation's container of the longest plaintext, cut to n bytes behind a header of length n,
// is its container of the first n bytes; its text is the buffer encoder's.
class Reference {
 public:
  explicit Reference(std::size_t longest) : raw_(buffer_encrypt(pattern(longest), false)) {}
  std::string raw(std::size_t n) const {
    std::string c = raw_.substr(0, 36 + n);
    ZRK_UTIL_putu32_le(reinterpret_cast<unsigned char *>(c.data()), static_cast<uint32_t>(n));
    return c;
  }
  std::string text(std::size_t n) const {
    const std::string c = raw(n);
    std::string out(2 * c.size() + 100, '\0');
    out.resize(static_cast<std::size_t>(ZRK_UTIL_BASE64_encode_buffer(
        reinterpret_cast<const unsigned char *>(c.data()),
        reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(c.size()))));
    return out;
  }

 private:
  std::string raw_;
};

// The sizes of one table: "lines" or "chunks".
class StreamedSizes : public Streamed, public testing::WithParamInterface<std::string> {};

TEST_P(StreamedSizes, EncodedEncryptionWritesTheBufferOperationsText) {
  const std::vector<std::size_t> sizes = GetParam() == "lines" ? line_sizes() : chunk_sizes();
  const Reference reference(sizes.back());
  for (std::size_t n : {sizes.front(), sizes[sizes.size() / 2], sizes.back()})
    ASSERT_EQ(reference.text(n), buffer_encrypt(pattern(n), true)) << n;
  for (std::size_t n : sizes) ASSERT_EQ(file_encrypt(pattern(n), true), reference.text(n)) << n;
}
INSTANTIATE_TEST_SUITE_P(Boundaries, StreamedSizes, testing::Values("lines", "chunks"),
                         [](const testing::TestParamInfo<std::string> &table) {
                           return table.param;
                         });

TEST_F(Streamed, RawEncryptionAndBothDecryptionsMatchTheBufferOperations) {
  for (std::size_t n : {std::size_t{1}, std::size_t{12}, std::size_t{13}, kChunk - 37, kChunk - 36,
                        kChunk - 35, 2 * kChunk - 35, 3 * kChunk + 1}) {
    const std::string plain = pattern(n);
    const std::string raw = buffer_encrypt(plain, false);
    ASSERT_EQ(file_encrypt(plain, false), raw) << n;
    EXPECT_EQ(file_open(raw, false), (Opened{1, plain})) << n;
    EXPECT_EQ(file_open(buffer_encrypt(plain, true), true), (Opened{1, plain})) << n;
  }
}

TEST_F(Streamed, EveryThreadCountWritesTheSameBytes) {
  const std::string plain = pattern(7 * kChunk + 1);
  const std::string text = buffer_encrypt(plain, true);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (int threads : {1, 2, 3, 8}) {
    ASSERT_EQ(ZRK_UTIL_set_thread_count(threads), 1);
    EXPECT_EQ(file_encrypt(plain, true), text) << threads;
    EXPECT_EQ(file_encrypt(plain, false), buffer_encrypt(plain, false)) << threads;
    EXPECT_EQ(file_open(text, true), (Opened{1, plain})) << threads;
    EXPECT_EQ(file_open(crlf, true), (Opened{1, plain})) << threads;
  }
}

// Texts the canonical-line path does not take whole: the general rules decide, over the
// whole text, as the buffer decoder does.
TEST_F(Streamed, DecoderVerdictsAndBytesAreTheBufferDecoders) {
  struct Variant {
    const char *what;
    std::string (*make)(const std::string &text);
  };
  const Variant variants[] = {
      {"as written", [](const std::string &t) { return t; }},
      {"CR LF",
       [](const std::string &t) {
         std::string s;
         for (char c : t) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }},
      {"no line feeds",
       [](const std::string &t) {
         std::string s;
         for (char c : t)
           if (c != '\n') s += c;
         return s;
       }},
      {"white space and stray bytes",
       [](const std::string &t) {
         std::string s;
         for (std::size_t i = 0; i < t.size(); ++i) {
           s += t[i];
           if (i % 1000 == 999) s += " \t*\x01\xff";
         }
         return s;
       }},
      {"one stray byte deep inside",
       [](const std::string &t) {
         return t.substr(0, t.size() / 2) + "#" + t.substr(t.size() / 2);
       }},
      {"lines of 76 characters",
       [](const std::string &t) {
         std::string s, bare;
         for (char c : t)
           if (c != '\n') bare += c;
         for (std::size_t i = 0; i < bare.size(); i += 76) s += bare.substr(i, 76) + "\n";
         return s;
       }},
      {"last character missing",
       [](const std::string &t) { return t.substr(0, t.size() - 2) + "\n"; }},
      {"truncated at a line",
       [](const std::string &t) { return t.substr(0, t.size() / 130 * 65); }},
      {"truncated inside the header", [](const std::string &t) { return t.substr(0, 20); }},
      {"padding in the middle",
       [](const std::string &t) {
         std::string s = t;
         s.replace(s.size() / 2 / 65 * 65 + 8, 4, "QQ==");
         return s;
       }},
      {"padding in the middle, count not a multiple of four",
       [](const std::string &t) {
         std::string s = t;
         s.insert(s.size() / 2 / 65 * 65 + 8, "A=");
         return s;
       }},
      {"three = in the first padded group",
       [](const std::string &t) {
         std::string s = t;
         s.replace(s.size() / 3 / 65 * 65, 4, "Q===");
         return s;
       }},
      {"too many = at the end",
       [](const std::string &t) {
         std::string s = t;
         s.insert(s.size() - 1, "====");
         return s;
       }},
      {"text after the padded end", [](const std::string &t) { return t + "QUJDRA==\n"; }},
      {"not a container", [](const std::string &) { return std::string("hello world!!\n"); }},
      {"no alphabet character", [](const std::string &) { return std::string("*** --- ***\n"); }},
  };
  for (std::size_t n : {std::size_t{40}, std::size_t{1000}, 2 * kChunk + 5}) {
    const std::string text = buffer_encrypt(pattern(n), true);
    for (int threads : {1, 3}) {
      ASSERT_EQ(ZRK_UTIL_set_thread_count(threads), 1);
      for (const Variant &v : variants) {
        const std::string variant = v.make(text);
        EXPECT_EQ(file_open(variant, true), buffer_open(variant, true))
            << v.what << ", " << n << " bytes, " << threads << " threads";
      }
    }
  }
}

// Lines [first, last) of `text` and the line after them as one line: their line ends dropped.
std::string join_lines(const std::string &text, std::size_t first, std::size_t last) {
  std::string out;
  std::size_t line = 0;
  for (const char ch : text) {
    if (ch == '\n' && line >= first && line < last) {
      ++line;
      continue;
    }
    out += ch;
    if (ch == '\n') ++line;
  }
  return out;
}

// Lines [first, last) of `text` given the other line end: CR LF for LF and LF for CR LF.
std::string switch_line_ends(const std::string &text, std::size_t first, std::size_t last) {
  std::string out;
  out.reserve(text.size() + text.size() / 64);
  std::size_t at = 0;
  for (std::size_t line = 0; at < text.size(); ++line) {
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) break;
    const bool crlf = lf > at && text[lf - 1] == '\r';
    out.append(text, at, lf - at - (crlf ? 1 : 0));
    out += (crlf != (line >= first && line < last)) ? "\r\n" : "\n";
    at = lf + 1;
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Lines that mix the two line ends: a block of the size that the first line's end sets holds
// another number of lines than a chunk, so the container bytes after it belong elsewhere than
// at the next chunk's offset.
TEST_F(Streamed, MixedLineEndsDecodeToTheBufferDecodersBytes) {
  constexpr std::size_t kLines = kChunk / 48;  // lines of a chunk's text
  const struct {
    const char *what;
    std::size_t first, last;
    bool crlf;  // the text before switching: CR LF lines instead of LF ones
  } cases[] = {
      {"one CR LF line first", 0, 1, false},
      {"a run of CR LF lines near the start", 1, 66, false},
      {"one CR LF line in the middle", kLines / 2, kLines / 2 + 1, false},
      {"CR LF lines across a block boundary", kLines - 3, kLines + 3, false},
      {"CR LF lines to the end of the first block", 1, kLines, false},
      {"one LF line first", 0, 1, true},
      {"LF lines across a block boundary", kLines - 2, kLines + 2, true},
      {"LF lines in the last block", kLines + 1, 2 * kLines, true},
  };
  // 199,644 plaintext bytes fill 4160 lines, one more than a block of CR LF lines holds when
  // the first line alone ends in CR LF.
  for (std::size_t n : {std::size_t{199644}, 3 * (std::size_t{1} << 20) + 17}) {
    const std::string plain = pattern(n);
    const std::string lf = buffer_encrypt(plain, true);
    const std::string crlf = switch_line_ends(lf, 0, SIZE_MAX);
    for (const auto &c : cases) {
      const std::string &base = c.crlf ? crlf : lf;
      const std::string mixed = switch_line_ends(base, c.first, c.last);
      ASSERT_NE(mixed, base) << c.what;
      const Opened expected = buffer_open(mixed, true);
      ASSERT_EQ(expected, (Opened{1, plain})) << c.what << ", " << n << " bytes";
      for (int threads : {1, 2, 3, 8}) {
        ASSERT_EQ(ZRK_UTIL_set_thread_count(threads), 1);
        EXPECT_EQ(file_open(mixed, true), expected)
            << c.what << ", " << n << " bytes, " << threads << " threads";
      }
    }
  }
}

TEST_F(Streamed, DamagedContainersLeaveTheDestinationAsItWas) {
  const std::string plain = pattern(3000);
  const std::string raw = buffer_encrypt(plain, false);
  std::string longer = raw;
  ZRK_UTIL_putu32_le(reinterpret_cast<unsigned char *>(longer.data()), 3001);
  // The encoded forms of raw containers damaged in the header and in the length field.
  auto encode = [](const std::string &container) {
    std::string out(2 * container.size() + 100, '\0');
    const int n = ZRK_UTIL_BASE64_encode_buffer(
        reinterpret_cast<const unsigned char *>(container.data()),
        reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(container.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  const struct {
    const char *what;
    std::string input;
    bool encoded;
  } cases[] = {
      {"raw: shorter than the header", raw.substr(0, 35), false},
      {"raw: length field beyond the bytes", longer, false},
      {"raw: one byte missing", raw.substr(0, raw.size() - 1), false},
      {"encoded: shorter than the header", encode(raw.substr(0, 30)), true},
      {"encoded: length field beyond the bytes", encode(longer), true},
      {"encoded: last line damaged", encode(raw).substr(0, encode(raw).size() - 3) + "\n", true},
      {"empty", "", true},
  };
  EXPECT_EQ(file_encrypt("", true), "refused");
  EXPECT_EQ(file_encrypt("", false), "refused");
  for (const auto &c : cases) {
    EXPECT_EQ(file_open(c.input, c.encoded).result, 0) << c.what;
    EXPECT_EQ(buffer_open(c.input, c.encoded).result, 0) << c.what;
  }
}

TEST_F(Streamed, UnwritableDestinations) {
  write_file(file("plain"), pattern(5000));
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(file("plain").c_str(), "/dev/full"), 0);
  // /dev/null takes the bytes directly and stays the device it is.
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(file("plain").c_str(), "/dev/null"), 1);
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A directory in which no file can be made: immutable for root, read-only otherwise.
  fs::create_directory(file("locked"));
  const std::string out = file("locked/out");
  write_file(out, "previous");
  const int dir_fd = open(file("locked").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  int flags = 0;
  bool immutable = false;
  if (geteuid() == 0) {
    if (ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) == 0) {
      int locked = flags | FS_IMMUTABLE_FL;
      immutable = ioctl(dir_fd, FS_IOC_SETFLAGS, &locked) == 0;
    }
    if (!immutable) {
      close(dir_fd);
      GTEST_SKIP() << "root on a file system without immutable directories";
    }
  } else {
    fs::permissions(file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(file("plain").c_str(), out.c_str()), 0);
  EXPECT_EQ(read_file(out), "previous");
  if (immutable) ioctl(dir_fd, FS_IOC_SETFLAGS, &flags);
  close(dir_fd);
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(file("locked"))) ++n;
  EXPECT_EQ(n, 1u);
}

// A small file system that fills up during the write: the destination keeps its old content
// and the space of the partial output is given back.
TEST_F(Streamed, AFileSystemThatFillsUpLeavesTheDestinationAsItWas) {
  fs::create_directory(file("small"));
  if (mount("zrk_util_test", file("small").c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  const std::string out = file("small/out");
  write_file(out, "previous");
  write_file(file("plain"), pattern(300000));
  const int encoded = ZRK_UTIL_encrypt_encode_file(file("plain").c_str(), out.c_str());
  const int raw = ZRK_UTIL_encrypt_file(file("plain").c_str(), out.c_str());
  const std::string content = read_file(out);
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(file("small"))) ++n;
  struct statvfs space;
  const bool measured = statvfs(file("small").c_str(), &space) == 0;
  umount(file("small").c_str());
  EXPECT_EQ(encoded, 0);
  EXPECT_EQ(raw, 0);
  EXPECT_EQ(content, "previous");
  EXPECT_EQ(n, 1u);
  ASSERT_TRUE(measured);
  EXPECT_GE(space.f_bfree * space.f_bsize, 200000u);
}

TEST_F(Streamed, ExistingDestinationsKeepTheirPermissionsNewOnesArePrivate) {
  write_file(file("plain"), pattern(100));
  write_file(file("shared"), "old");
  fs::permissions(file("shared"), fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(ZRK_UTIL_encrypt_encode_file(file("plain").c_str(), file("shared").c_str()), 1);
  EXPECT_EQ(fs::status(file("shared")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(file("shared").c_str(), file("new").c_str()), 1);
  EXPECT_EQ(fs::status(file("new")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Through a symbolic link the file it names is replaced; the link stays a link.
  fs::create_symlink(file("shared"), file("link"));
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(file("shared").c_str(), file("link").c_str()), 1);
  EXPECT_TRUE(fs::is_symlink(file("link")));
  EXPECT_EQ(read_file(file("shared")), pattern(100));
}

// ---- What a killed run leaves behind ----

// The stage at which the commit hook kills the process (in a forked child), and what an
// observing hook saw.
zrk_util_stream_stage kill_at = zrk_util_stream_stage::written;
void kill_hook(zrk_util_stream_stage stage) noexcept {
  if (stage == kill_at) raise(SIGKILL);
}

// True for the temporary names beside `base`: "." base "." and six letters or digits.
bool is_temporary_of(const std::string &name, const std::string &base) {
  if (name.size() != base.size() + 8 || name.compare(0, base.size() + 2, "." + base + ".") != 0)
    return false;
  return std::all_of(name.end() - 6, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

class KilledRuns : public Streamed {
 protected:
  void SetUp() override {
    Streamed::SetUp();
    const int fd = open(dir_.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) GTEST_SKIP() << "no unnamed files in " << dir_.path() << ": the output is named";
    close(fd);
  }

  enum class Outcome { killed, succeeded, failed };

  // Runs `op` in a child process that kills itself when the commit reaches `stage`.
  template <typename Op>
  Outcome run_killed_at(zrk_util_stream_stage stage, Op op) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      kill_at = stage;
      zrk_util_stream_test_hook = kill_hook;
      _exit(op() == 1 ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Outcome::killed;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::succeeded : Outcome::failed;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto &e : fs::directory_iterator(dir_.path()))
      all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
  }
};

// A kill at each point of the commit: the destination holds its old or its new content, and
// the only other file a kill can leave is the temporary name of the instant between naming the
// output and the rename over an existing destination; it is private, and the next run on the
// destination removes it.
TEST_F(KilledRuns, LeaveTheDestinationOldOrNewAndNothingElse) {
  const std::string plain = pattern(kChunk + 5000);
  const std::string text = buffer_encrypt(plain, true);
  write_file(file("plain"), plain);
  write_file(file("text"), text);
  const struct Op {
    const char *what;
    const char *input;
    int (*run)(const char *, const char *) noexcept;
    const std::string &result;
  } ops[] = {
      {"decode_decrypt", "text", ZRK_UTIL_decode_decrypt_file, plain},
      {"encrypt_encode", "plain", ZRK_UTIL_encrypt_encode_file, text},
  };
  const struct {
    const char *what;
    zrk_util_stream_stage stage;
  } stages[] = {
      {"written", zrk_util_stream_stage::written},
      {"named", zrk_util_stream_stage::named},
      {"placed", zrk_util_stream_stage::placed},
  };
  for (int threads : {1, 3}) {
    ASSERT_EQ(ZRK_UTIL_set_thread_count(threads), 1);
    for (const Op &op : ops) {
      for (bool existing : {false, true}) {
        for (const auto &st : stages) {
          const std::string where = std::string(op.what) + (existing ? ", existing" : ", absent") +
                                    " destination, killed " + st.what + ", " +
                                    std::to_string(threads) + " threads";
          fs::remove(file("out"));
          if (existing) write_file(file("out"), "previous");
          const std::string in = file(op.input), out = file("out");
          const Outcome outcome =
              run_killed_at(st.stage, [&] { return op.run(in.c_str(), out.c_str()); });
          std::vector<std::string> expected = {"out", "plain", "text"};
          const bool before_rename = st.stage != zrk_util_stream_stage::placed;
          if (!existing && st.stage == zrk_util_stream_stage::named) {
            // An absent destination gets the output's name at once: there is no such point.
            EXPECT_EQ(outcome, Outcome::succeeded) << where;
            EXPECT_TRUE(read_file(out) == op.result) << where;
            EXPECT_EQ(names(), expected) << where;
            continue;
          }
          EXPECT_EQ(outcome, Outcome::killed) << where;
          if (before_rename) {
            EXPECT_EQ(fs::exists(out) ? read_file(out) : "(absent)",
                      existing ? "previous" : "(absent)")
                << where;
            if (!existing) expected.erase(expected.begin());
          } else {
            EXPECT_TRUE(read_file(out) == op.result) << where;
          }
          std::vector<std::string> left = names();
          if (st.stage == zrk_util_stream_stage::named) {
            // The one window: the output under a temporary name, private.
            std::vector<std::string> temporary;
            for (const std::string &name : left)
              if (is_temporary_of(name, "out")) temporary.push_back(name);
            ASSERT_EQ(temporary.size(), 1u) << where;
            struct stat tst;
            ASSERT_EQ(lstat(file(temporary[0]).c_str(), &tst), 0);
            EXPECT_EQ(tst.st_mode & 07777, 0600u) << where;
            EXPECT_TRUE(read_file(file(temporary[0])) == op.result) << where;
            left.erase(std::find(left.begin(), left.end(), temporary[0]));
          }
          EXPECT_EQ(left, expected) << where;
          // The next run on the destination clears what the killed one left.
          ASSERT_EQ(op.run(in.c_str(), out.c_str()), 1) << where;
          EXPECT_EQ(names(), (std::vector<std::string>{"out", "plain", "text"})) << where;
        }
      }
    }
  }
}

// Moving a file into its encoded copy, killed at each point: the original stays until the copy
// is in place; then both are there.
TEST_F(KilledRuns, KeepTheOriginalUntilItsCopyIsInPlace) {
  const std::string plain = pattern(3000);
  const std::string text = buffer_encrypt(plain, true);
  const std::string in = file("plain"), out = file("out");
  const struct {
    const char *what;
    zrk_util_stream_stage stage;
    bool copied;
  } stages[] = {
      {"written", zrk_util_stream_stage::written, false},
      {"named", zrk_util_stream_stage::named, false},
      {"placed", zrk_util_stream_stage::placed, true},
      {"copied", zrk_util_stream_stage::copied, true},
  };
  for (const auto &st : stages) {
    write_file(in, plain);
    write_file(out, "previous");
    const Outcome outcome = run_killed_at(st.stage, [&] {
      return ZRK_UTIL_encrypt_encode_file_and_remove_original_file(in.c_str(), out.c_str());
    });
    EXPECT_EQ(outcome, Outcome::killed) << st.what;
    EXPECT_TRUE(read_file(in) == plain) << st.what;
    EXPECT_TRUE(read_file(out) == (st.copied ? text : "previous")) << st.what;
    const auto listed = names();
    const auto temporary = static_cast<std::size_t>(
        std::count_if(listed.begin(), listed.end(),
                      [](const std::string &n) { return is_temporary_of(n, "out"); }));
    EXPECT_EQ(temporary, st.stage == zrk_util_stream_stage::named ? 1u : 0u) << st.what;
    ASSERT_EQ(ZRK_UTIL_encrypt_encode_file_and_remove_original_file(in.c_str(), out.c_str()), 1)
        << st.what;
    EXPECT_EQ(names(), std::vector<std::string>{"out"}) << st.what;
  }
}

// What a commit shows at each point, seen from inside the process.
std::vector<std::string> seen;
std::string seen_dir;
void observe_hook(zrk_util_stream_stage stage) noexcept {
  static const char *const kNames[] = {"written", "named", "placed", "copied"};
  std::string entry = kNames[static_cast<int>(stage)];
  std::vector<std::string> listed;
  for (const auto &e : fs::directory_iterator(seen_dir)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string name = e.path().filename().string();
    if (name == "out" || is_temporary_of(name, "out"))
      listed.push_back((name == "out" ? "out " : "temporary ") + std::string(mode));
  }
  std::sort(listed.begin(), listed.end());
  for (const std::string &l : listed) entry += ", " + l;
  seen.push_back(entry);
}

// The temporary file is private (0600) for as long as it has a name of its own; an existing
// destination's permissions come back once it has the destination's name. An absent
// destination's name is given at once, with no temporary name.
TEST_F(KilledRuns, TheTemporaryFileIsPrivateAndNamedOnlyForTheRename) {
  write_file(file("plain"), pattern(2000));
  const std::string in = file("plain"), out = file("out");
  seen_dir = dir_.path().string();
  zrk_util_stream_test_hook = observe_hook;
  seen.clear();
  ASSERT_EQ(ZRK_UTIL_encrypt_encode_file(in.c_str(), out.c_str()), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"written", "placed, out 0600"}));
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  seen.clear();
  ASSERT_EQ(ZRK_UTIL_encrypt_encode_file(in.c_str(), out.c_str()), 1);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "written, out 0644");
  EXPECT_EQ(seen[1], "named, out 0644, temporary 0600");
  EXPECT_EQ(seen[2], "placed, out 0600");
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  seen.clear();
  ASSERT_EQ(ZRK_UTIL_encrypt_encode_file_and_remove_original_file(in.c_str(), out.c_str()), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"written, out 0644", "named, out 0644, temporary 0600",
                                            "placed, out 0600", "copied, out 0644"}));
  // 0600 whatever the umask takes away, so that a leftover is recognised as one.
  write_file(in, pattern(2000));
  fs::remove(out);
  const mode_t umask_before = umask(0377);
  seen.clear();
  const int result = ZRK_UTIL_encrypt_encode_file(in.c_str(), out.c_str());
  umask(umask_before);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"written", "placed, out 0600"}));
  zrk_util_stream_test_hook = nullptr;
}

// ---- Outputs reserved before they are written, or mapped ----

// How an output that takes the destination's name is written: its whole size reserved first
// where the file system does that cheaply, or mapped and written by the threads in parallel on
// tmpfs; the tests force each way, on any file system: the same bytes, and after a full disk, a
// read-only file system or a kill, the destination's old content and nothing else.
struct OutputWay {
  const char *name;
  zrk_util_stream_reservation reservation;
  zrk_util_stream_mapping mapping;
};

class Reservations : public KilledRuns, public testing::WithParamInterface<OutputWay> {
 protected:
  void SetUp() override {
    KilledRuns::SetUp();
    zrk_util_stream_test_reservation = GetParam().reservation;
    zrk_util_stream_test_mapping = GetParam().mapping;
  }
  void TearDown() override {
    zrk_util_stream_test_reservation = zrk_util_stream_reservation::automatic;
    zrk_util_stream_test_mapping = zrk_util_stream_mapping::automatic;
    KilledRuns::TearDown();
  }

  // The four file operations, each from the input it takes (prepared by prepare()).
  struct Op {
    const char *what;
    const char *input;
    int (*run)(const char *, const char *) noexcept;
  };
  static constexpr Op kOps[] = {
      {"encrypt_encode", "plain", ZRK_UTIL_encrypt_encode_file},
      {"encrypt", "plain", ZRK_UTIL_encrypt_file},
      {"decode_decrypt", "text", ZRK_UTIL_decode_decrypt_file},
      {"decrypt", "raw", ZRK_UTIL_decrypt_file},
  };
  // A tagged text and a raw container of `plain`, beside it.
  void prepare(const std::string &plain) {
    ZRK_UTIL_set_container_tag(1);
    write_file(file("plain"), plain);
    ASSERT_EQ(ZRK_UTIL_encrypt_encode_file(file("plain").c_str(), file("text").c_str()), 1);
    ASSERT_EQ(ZRK_UTIL_encrypt_file(file("plain").c_str(), file("raw").c_str()), 1);
  }
};

// kChunk - 46: a tagged text's last line and trailer run past the end of the chunk's text into
// the next chunk's place; kPart - 46 from one mapped part into the next, kPart - 35 the last
// chunk's plaintext too.
TEST_P(Reservations, WriteTheBufferOperationsBytes) {
  constexpr std::size_t kPart = zrk_util_stream_part_chunks * kChunk;
  const std::vector<std::size_t> sizes = {
      1, kChunk - 46, kChunk - 36, kChunk - 35, 2 * kChunk + 5, kPart - 46, kPart - 35, kPart + 5};
  const Reference reference(sizes.back());
  for (int threads : {1, 3, 8}) {
    ASSERT_EQ(ZRK_UTIL_set_thread_count(threads), 1);
    for (std::size_t n : sizes) {
      const std::string where =
          std::to_string(n) + " bytes, " + std::to_string(threads) + " threads";
      const Opened plain{1, pattern(n)};
      // Untagged: the buffer operations' bytes, byte for byte and no byte more.
      ZRK_UTIL_set_container_tag(0);
      EXPECT_TRUE(file_encrypt(pattern(n), true) == reference.text(n)) << where;
      EXPECT_TRUE(file_encrypt(pattern(n), false) == reference.raw(n)) << where;
      EXPECT_EQ(file_open(reference.text(n), true), plain) << where;
      EXPECT_EQ(file_open(reference.raw(n), false), plain) << where;
      // Tagged: a container opens only at exactly its own length.
      ZRK_UTIL_set_container_tag(1);
      const std::string text = file_encrypt(pattern(n), true),
                        raw = file_encrypt(pattern(n), false);
      EXPECT_EQ(raw.size(), n + 84) << where;
      EXPECT_EQ(file_open(text, true), plain) << where;
      EXPECT_EQ(file_open(raw, false), plain) << where;
    }
  }
}

// A tagged text is decrypted by the workers, which place their chunks' plaintext where it
// belongs in a mapped output; where the line ends change, the guess is given up and the rest is
// written in order: the bytes are the buffer decoder's either way, at any thread count.
TEST_P(Reservations, ATaggedTextWithMixedLineEndsOpensToTheBufferDecodersBytes) {
  constexpr std::size_t kLines = kChunk / 48;
  const struct {
    const char *what;
    std::size_t first, last;
    bool joined;  // lines [first, last) joined into one instead of ending in CR LF
  } cases[] = {
      {"no CR LF line", 0, 0, false},
      {"one CR LF line in the middle of the first block", kLines / 2, kLines / 2 + 1, false},
      {"CR LF lines across a block boundary", kLines - 3, kLines + 3, false},
      {"CR LF lines in the last block", 15 * kLines + 1, 15 * kLines + 9, false},
      // A block of one long line holds more bytes than a chunk: the bytes in order run ahead
      // of the places the workers guessed for the blocks after it.
      {"the lines of blocks 2 to 4 joined", 2 * kLines, 5 * kLines, true},
  };
  ZRK_UTIL_set_container_tag(1);
  const std::string plain = pattern(3 * (std::size_t{1} << 20) + 17);
  const std::string lf = file_encrypt(plain, true);  // the file operations write tags
  ASSERT_EQ(lf.size(), zrk_util_base64_text_length(plain.size() + 84))
      << "not the text of a tagged container";
  for (const auto &c : cases) {
    const std::string mixed =
        c.joined ? join_lines(lf, c.first, c.last) : switch_line_ends(lf, c.first, c.last);
    const Opened expected = buffer_open(mixed, true);
    ASSERT_EQ(expected, (Opened{1, plain})) << c.what;
    for (int threads : {1, 3, 8}) {
      ASSERT_EQ(ZRK_UTIL_set_thread_count(threads), 1);
      EXPECT_EQ(file_open(mixed, true), expected) << c.what << ", " << threads << " threads";
    }
  }
}

// A worker that places its chunk late, after the guess was given up, must not overwrite the
// bytes written in order meanwhile. The text keeps the canonical size and the canonical lines
// where its ends are judged (the first lines, 257 sample lines spread over the text, the last
// ones), so that the key comes before the pass and the workers place their chunks; between two
// sample lines, 65 line ends before the start of block 5 are dropped and 65 lines after it end in
// CR LF instead. Block 5 then begins with canonical lines whose bytes belong one line (48 bytes)
// further than its worker guesses, and the bytes written in order for block 4 run into that
// guess.
TEST_F(KilledRuns, ALatePlacementNeverOverwritesTheBytesWrittenInOrder) {
  constexpr std::size_t kLines = kChunk / 48;
  ZRK_UTIL_set_container_tag(1);
  const std::string plain = pattern(3 * (std::size_t{1} << 20) + 17);
  const std::string text = file_encrypt(plain, true);
  const std::size_t full = (plain.size() + 84) / 48, block5 = 5 * kLines;
  ASSERT_EQ(80 * full / 257, block5 - 80);  // the sample lines around block 5's start
  ASSERT_EQ(81 * full / 257, block5 + 175);
  std::string edited;
  std::size_t line = 0;
  for (const char ch : text) {
    if (ch == '\n') {
      if (line >= block5 - 65 && line < block5) {
        ++line;  // joined with the next line
        continue;
      }
      if (line >= block5 + 10 && line < block5 + 75) edited += '\r';
      ++line;
    }
    edited += ch;
  }
  ASSERT_EQ(edited.size(), text.size());
  ASSERT_EQ(ZRK_UTIL_set_thread_count(8), 1);
  zrk_util_stream_test_mapping = zrk_util_stream_mapping::always;
  // Block 4 is placed only once block 5's worker has come to place its chunk (at most 30 s later),
  // so that it does before the guess is given up (at block 4) however slowly the threads run (a
  // sanitizer on a loaded machine); the other threads go on meanwhile. Block 5 is placed 600 ms
  // after that: by then the bytes in order have passed its guess.
  static std::atomic<int> late{0};
  late = 0;
  zrk_util_stream_test_place_hook = [](std::uint64_t index) noexcept {
    if (index == 4) {
      for (int waited = 0; late.load() == 0 && waited < 30000; ++waited) usleep(1000);
      return;
    }
    if (index != 5) return;
    ++late;
    usleep(600000);
  };
  const Opened opened = file_open(edited, true);
  zrk_util_stream_test_place_hook = nullptr;
  zrk_util_stream_test_mapping = zrk_util_stream_mapping::automatic;
  EXPECT_EQ(late.load(), 1) << "block 5 was not placed: the case tests nothing";
  EXPECT_EQ(opened, (Opened{1, plain}));
}

// The file pages this process maps (resident), in KiB: RssFile and RssShmem of /proc/self/status.
long mapped_file_kib() noexcept {
  FILE *status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  long total = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    long kib = 0;
    if (std::sscanf(line, "RssFile: %ld", &kib) == 1 ||
        std::sscanf(line, "RssShmem: %ld", &kib) == 1)
      total += kib;
  }
  std::fclose(status);
  return total;
}

// A part of a mapped output leaves the mapping once all its bytes are written, so that the
// process holds the parts being written and no more, whatever the output's size.
TEST_F(KilledRuns, AMappedOutputHoldsOnlyThePartsBeingWritten) {
  ZRK_UTIL_set_container_tag(1);
  const std::string plain = pattern(24 * (std::size_t{1} << 20));
  const std::string text = file_encrypt(plain, true);
  ASSERT_EQ(ZRK_UTIL_set_thread_count(8), 1);
  zrk_util_stream_test_mapping = zrk_util_stream_mapping::always;
  // What the process maps when the worker of chunk 100 (of 129) places it, over what it mapped
  // before the run: 18 MiB of the output are written by then.
  static std::atomic<long> at_chunk_100{-1};
  at_chunk_100 = -1;
  zrk_util_stream_test_place_hook = [](std::uint64_t index) noexcept {
    if (index == 100) at_chunk_100 = mapped_file_kib();
  };
  const long before = mapped_file_kib();
  const Opened opened = file_open(text, true);
  zrk_util_stream_test_place_hook = nullptr;
  zrk_util_stream_test_mapping = zrk_util_stream_mapping::automatic;
  EXPECT_EQ(opened, (Opened{1, plain}));
  ASSERT_GE(before, 0);
  ASSERT_GE(at_chunk_100.load(), 0) << "chunk 100 was not placed: the case tests nothing";
  // At most 16 chunks are in flight (two slots for each of 8 threads): at most 6 parts, 4.5 MiB.
  EXPECT_LT(at_chunk_100.load() - before, 8 * 1024);
}

TEST_P(Reservations, AFullOrReadOnlyFileSystemLeavesOnlyTheOldDestination) {
  prepare(pattern(300000));
  fs::create_directory(file("small"));
  if (mount("zrk_util_test", file("small").c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  const std::string out = file("small/out");
  write_file(out, "previous");
  struct Seen {
    int result, error, system_errno;
    std::string content;
    std::size_t entries;
  };
  auto attempt = [&](const Op &op) {
    Seen after{};
    after.result = op.run(file(op.input).c_str(), out.c_str());
    after.error = ZRK_UTIL_last_error(&after.system_errno);
    after.content = read_file(out);
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(file("small"))) ++after.entries;
    return after;
  };
  std::vector<Seen> full, read_only;
  for (const Op &op : kOps) full.push_back(attempt(op));
  struct statvfs space;
  const bool measured = statvfs(file("small").c_str(), &space) == 0;
  const bool remounted =
      mount("zrk_util_test", file("small").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  if (remounted)
    for (const Op &op : kOps) read_only.push_back(attempt(op));
  umount(file("small").c_str());
  for (std::size_t i = 0; i < full.size(); ++i) {
    EXPECT_EQ(full[i].result, 0) << kOps[i].what;
    EXPECT_EQ(full[i].error, ZRK_UTIL_ERROR_OUTPUT) << kOps[i].what;
    EXPECT_EQ(full[i].system_errno, ENOSPC) << kOps[i].what;
    EXPECT_EQ(full[i].content, "previous") << kOps[i].what;
    EXPECT_EQ(full[i].entries, 1u) << kOps[i].what;
  }
  // The space of the outputs that did not fit is given back.
  ASSERT_TRUE(measured);
  EXPECT_GE(space.f_bfree * space.f_bsize, 200000u);
  ASSERT_TRUE(remounted) << std::strerror(errno);
  for (std::size_t i = 0; i < read_only.size(); ++i) {
    EXPECT_EQ(read_only[i].result, 0) << kOps[i].what;
    EXPECT_EQ(read_only[i].error, ZRK_UTIL_ERROR_OUTPUT) << kOps[i].what;
    EXPECT_EQ(read_only[i].content, "previous") << kOps[i].what;
    EXPECT_EQ(read_only[i].entries, 1u) << kOps[i].what;
  }
}

TEST_P(Reservations, AKilledRunLeavesTheOldDestinationAndNothingElse) {
  prepare(pattern(kChunk + 5000));
  ASSERT_EQ(ZRK_UTIL_set_thread_count(3), 1);
  for (const Op &op : kOps) {
    write_file(file("out"), "previous");
    const std::string in = file(op.input), out = file("out");
    EXPECT_EQ(run_killed_at(zrk_util_stream_stage::written,
                            [&] { return op.run(in.c_str(), out.c_str()); }),
              Outcome::killed)
        << op.what;
    EXPECT_EQ(read_file(out), "previous") << op.what;
    EXPECT_EQ(names(), (std::vector<std::string>{"out", "plain", "raw", "text"})) << op.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Reservations,
    testing::Values(
        OutputWay{"Reserved", zrk_util_stream_reservation::always, zrk_util_stream_mapping::never},
        OutputWay{"NotReserved", zrk_util_stream_reservation::never,
                  zrk_util_stream_mapping::never},
        OutputWay{"Mapped", zrk_util_stream_reservation::never, zrk_util_stream_mapping::always}),
    [](const testing::TestParamInfo<OutputWay> &way) { return std::string(way.param.name); });

// The cleanup removes only what can be nothing but a temporary file that a killed run on the
// same destination left: its exact name pattern, a regular file of ours, private, with no other
// name and no live operation holding it.
TEST_F(Streamed, ARunRemovesOnlyTheStaleTemporaryFilesOfItsDestination) {
  const std::string plain = pattern(500);
  write_file(file("text"), buffer_encrypt(plain, true));
  write_file(file("out"), "previous");
  const struct {
    const char *name;
    bool removed;
    void (*make)(const std::string &path);
  } cases[] = {
      {".out.Ab12Cd", true, [](const std::string &p) { write_file(p, "stale"); }},
      {".out.zz9zz9", true, [](const std::string &p) { write_file(p, "stale"); }},
      {".out.Ab12C", false, [](const std::string &p) { write_file(p, "five"); }},
      {".out.Ab12Cde", false, [](const std::string &p) { write_file(p, "seven"); }},
      {".out.Ab-2Cd", false, [](const std::string &p) { write_file(p, "dash"); }},
      {".other.Ab12Cd", false, [](const std::string &p) { write_file(p, "another name"); }},
      {"out.Ab12Cd", false, [](const std::string &p) { write_file(p, "not hidden"); }},
      {".out.Mode44", false,
       [](const std::string &p) {
         write_file(p, "readable");
         chmod(p.c_str(), 0644);
       }},
      {".out.Linked", false,
       [](const std::string &p) {
         write_file(p, "two names");
         fs::create_hard_link(p, p + "-link");
       }},
      {".out.Symlnk", false,
       [](const std::string &p) {
         write_file(p + "-target", "named by a link");
         chmod((p + "-target").c_str(), 0600);
         fs::create_symlink(p + "-target", p);
       }},
      {".out.Direct", false,
       [](const std::string &p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0600);
       }},
      {".out.Fifo00", false, [](const std::string &p) { mkfifo(p.c_str(), 0600); }},
      {".out.Others", false,
       [](const std::string &p) {
         write_file(p, "someone else's");
         if (geteuid() == 0) (void)!chown(p.c_str(), 65534, 65534);
       }},
      {".out.Locked", false, [](const std::string &p) { write_file(p, "held by a live run"); }},
  };
  for (const auto &c : cases) {
    c.make(file(c.name));
    if (!fs::is_symlink(file(c.name)) && !fs::is_directory(file(c.name)) &&
        std::string(c.name) != ".out.Mode44")
      chmod(file(c.name).c_str(), 0600);
  }
  // A live operation holds its temporary file locked.
  const int held = open(file(".out.Locked").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const bool others_owned = geteuid() == 0;

  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(file("text").c_str(), file("out").c_str()), 1);
  close(held);
  EXPECT_EQ(read_file(file("out")), plain);
  for (const auto &c : cases) {
    const bool removed = c.removed || (std::string(c.name) == ".out.Others" && !others_owned);
    EXPECT_EQ(!fs::exists(fs::symlink_status(file(c.name))), removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(file(".out.Linked-link")));
  EXPECT_TRUE(fs::exists(file(".out.Symlnk-target")));
}

// Runs `op` on a FIFO as input while a thread of its own writes `bytes` into it. Read and write
// end are opened at once: a writer is present before the operation opens the FIFO, and the bytes
// never meet a FIFO without a reader.
int through_fifo(const std::string &fifo, const std::string &bytes,
                 int (*op)(const char *, const char *) noexcept, const std::string &out) {
  const int writer_fd = open(fifo.c_str(), O_RDWR);
  if (writer_fd < 0) return -1;
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t put =
          write(writer_fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 100000));
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    close(writer_fd);
  });
  const int result = op(fifo.c_str(), out.c_str());
  writer.join();
  return result;
}

TEST_F(Streamed, NonRegularInputs) {
  const std::string plain = pattern(3 * kChunk);
  const std::string text = buffer_encrypt(plain, true);
  fs::create_directory(file("dir"));
  EXPECT_EQ(ZRK_UTIL_decode_decrypt_file(file("dir").c_str(), file("out").c_str()), 0);
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(file("dir").c_str(), file("out").c_str()), 0);
  EXPECT_EQ(ZRK_UTIL_decode_decrypt_file("/dev/null", file("out").c_str()), 0);
  EXPECT_FALSE(fs::exists(file("out")));

  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  // Without a writer a FIFO reads as empty: refused at once, never waited for.
  EXPECT_EQ(ZRK_UTIL_decode_decrypt_file(file("fifo").c_str(), file("out").c_str()), 0);
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(file("fifo").c_str(), file("out").c_str()), 0);
  EXPECT_FALSE(fs::exists(file("out")));

  // With a writer the text is read as a stream to its end, on any thread count.
  for (int threads : {1, 4}) {
    ASSERT_EQ(ZRK_UTIL_set_thread_count(threads), 1);
    const int result = through_fifo(file("fifo"), text, ZRK_UTIL_decode_decrypt_file, file("out"));
    EXPECT_EQ(result, 1) << threads;
    EXPECT_EQ(read_file(file("out")), plain) << threads;
  }
}

TEST_F(Streamed, ThreadCountSetting) {
  EXPECT_EQ(ZRK_UTIL_set_thread_count(-1), 0);
  EXPECT_EQ(zrk_util_stream_threads(), 1);  // the default stays
  EXPECT_EQ(ZRK_UTIL_set_thread_count(3), 1);
  EXPECT_EQ(zrk_util_stream_threads(), 3);
  EXPECT_EQ(ZRK_UTIL_set_thread_count(1000), 1);
  EXPECT_EQ(zrk_util_stream_threads(), zrk_util_stream_max_threads);
  // 0: the CPUs the process may use, no more than the cap.
  EXPECT_EQ(ZRK_UTIL_set_thread_count(0), 1);
  EXPECT_EQ(zrk_util_stream_threads(),
            std::min(zrk_util_cpus_available(), zrk_util_stream_max_threads));
}

TEST_F(Streamed, GatedOperationsReportTheRefusalWhereTheBufferOperationsDo) {
  const std::string passphrase = zrk_util_library_passphrase();
  write_file(file("good"), passphrase + "\n");
  write_file(file("bad"), "wrong\n");
  std::string good = file("good"), bad = file("bad");
  const std::string plain = pattern(2 * kChunk);
  write_file(file("plain"), plain);
  ASSERT_EQ(ZRK_UTIL_encrypt_encode_file_with_passphrase(file("plain").c_str(), file("b64").c_str(),
                                                         good.data()),
            1);
  ASSERT_EQ(read_file(file("b64")), buffer_encrypt(plain, true));
  ASSERT_EQ(ZRK_UTIL_encrypt_file_with_passphrase(file("plain").c_str(), file("raw").c_str(),
                                                  good.data()),
            1);
  write_file(file("junk"), "!!!\n");
  write_file(file("short"), read_file(file("raw")).substr(0, 100));
  using Gated = int (*)(const char *, const char *, const char *) noexcept;
  const struct {
    Gated op;
    const char *input;
    bool message;
  } cases[] = {
      {ZRK_UTIL_decode_decrypt_file_with_passphrase, "b64", true},
      {ZRK_UTIL_decode_decrypt_file_with_passphrase, "junk", false},
      {ZRK_UTIL_decrypt_file_with_passphrase, "raw", true},
      {ZRK_UTIL_decrypt_file_with_passphrase, "short", false},
      {ZRK_UTIL_encrypt_encode_file_with_passphrase, "plain", true},
      {ZRK_UTIL_encrypt_file_with_passphrase, "missing", false},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.op(file(c.input).c_str(), file("out").c_str(), bad.data()), 0) << c.input;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message ? "\nInvalid passphrase!!!\n" : "")
        << c.input;
    EXPECT_FALSE(fs::exists(file("out")));
  }
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file_with_passphrase(file("b64").c_str(), file("out").c_str(),
                                                         good.data()),
            1);
  EXPECT_EQ(read_file(file("out")), plain);
}

// ---- Tagged containers ----

int other_salt(int, int count, unsigned char *out) {
  for (int i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(0x3C + 7 * i);
  return count;
}

std::string encode(const std::string &raw) {
  std::string out(2 * raw.size() + 100, '\0');
  out.resize(static_cast<std::size_t>(ZRK_UTIL_BASE64_encode_buffer(
      reinterpret_cast<const unsigned char *>(raw.data()),
      reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(raw.size()))));
  return out;
}

// The trailer keys of containers under the library passphrase and `salt`, as the container
// module derives them: the streams' trailers, made chunk by chunk on several threads, are
// checked against its trailer of the whole container in one piece.
class OneShotTrailer {
 public:
  explicit OneShotTrailer(int (*salt_source)(int, int, unsigned char *)) {
    unsigned char salt[32], key_material[64];
    salt_source(1, 32, salt);
    const std::string passphrase = zrk_util_library_passphrase();
    ZRK_UTIL_PBKDF2_kdf(reinterpret_cast<unsigned char *>(const_cast<char *>(passphrase.data())),
                        static_cast<int>(passphrase.size()), salt, 32, 10000, 64, key_material);
    key_.emplace(key_material, salt);
  }
  // The untagged container c followed by its trailer.
  std::string tagged(const std::string &c) const {
    unsigned char t[zrk_util_container_trailer_size];
    key_->trailer(reinterpret_cast<const unsigned char *>(c.data()), c.size(), t);
    return c + std::string(reinterpret_cast<char *>(t), sizeof t);
  }

 private:
  std::optional<zrk_util::TrailerKey> key_;
};

class Tagged : public Streamed {
 protected:
  void SetUp() override {
    Streamed::SetUp();
    ZRK_UTIL_set_container_tag(1);
  }
  // The streamed opening, which must fail for the reason given and leave the destination.
  void expect_refused(const std::string &input, bool encoded, int reason, const std::string &what) {
    EXPECT_EQ(file_open(input, encoded), (Opened{0, ""})) << what;
    EXPECT_EQ(ZRK_UTIL_last_error(nullptr), reason) << what;
    EXPECT_EQ(buffer_open(input, encoded).result, 0) << what;
  }
};

class TaggedSizes : public Tagged, public testing::WithParamInterface<std::string> {};

TEST_P(TaggedSizes, TaggedContainerIsTheUntaggedOneAndItsTrailer) {
  // The first n + 36 bytes are the untagged container under the same salt, at every line and
  // chunk boundary; the text is the encoder's text of the whole tagged container.
  const std::vector<std::size_t> sizes = GetParam() == "lines" ? line_sizes() : chunk_sizes();
  const Reference reference(sizes.back());
  const OneShotTrailer trailer(fixed_salt);
  for (std::size_t n : sizes) {
    const std::string tagged = trailer.tagged(reference.raw(n));
    ASSERT_EQ(file_encrypt(pattern(n), false), tagged) << n;
    ASSERT_EQ(file_encrypt(pattern(n), true), encode(tagged)) << n;
  }
  for (std::size_t n : {sizes.front(), sizes.back()}) {
    const std::string tagged = trailer.tagged(reference.raw(n));
    EXPECT_EQ(file_open(tagged, false), (Opened{1, pattern(n)})) << n;
    EXPECT_EQ(file_open(encode(tagged), true), (Opened{1, pattern(n)})) << n;
    EXPECT_EQ(buffer_open(encode(tagged), true), (Opened{1, pattern(n)})) << n;
  }
}
INSTANTIATE_TEST_SUITE_P(Boundaries, TaggedSizes, testing::Values("lines", "chunks"),
                         [](const testing::TestParamInfo<std::string> &table) {
                           return table.param;
                         });

TEST_F(Tagged, EveryThreadCountWritesAndOpensTheSameBytes) {
  const std::string plain = pattern(7 * kChunk + 1);
  const std::string raw = OneShotTrailer(fixed_salt).tagged(buffer_encrypt(plain, false));
  const std::string text = encode(raw);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (int threads : {1, 2, 3, 8}) {
    ASSERT_EQ(ZRK_UTIL_set_thread_count(threads), 1);
    EXPECT_EQ(file_encrypt(plain, true), text) << threads;
    EXPECT_EQ(file_encrypt(plain, false), raw) << threads;
    EXPECT_EQ(file_open(text, true), (Opened{1, plain})) << threads;
    EXPECT_EQ(file_open(crlf, true), (Opened{1, plain})) << threads;
    EXPECT_EQ(file_open(raw, false), (Opened{1, plain})) << threads;
    EXPECT_EQ(ZRK_UTIL_last_error(nullptr), ZRK_UTIL_ERROR_NONE);
  }
}

TEST_F(Tagged, EverySingleByteChangeIsRefused) {
  // Header, ciphertext, check value and tag, each byte; raw and as text. A changed salt or
  // check value leaves no check value of the key where it belongs; anything else fails the tag.
  const std::string raw = OneShotTrailer(fixed_salt).tagged(buffer_encrypt(pattern(30), false));
  ASSERT_EQ(raw.size(), 30u + 84u);
  ASSERT_EQ(file_open(raw, false), (Opened{1, pattern(30)}));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string changed = raw;
    changed[i] = static_cast<char>(changed[i] ^ (i % 2 == 0 ? 0x01 : 0x80));
    const bool key_or_check = (i >= 4 && i < 36) || (i >= 66 && i < 82);
    const int reason = key_or_check ? ZRK_UTIL_ERROR_WRONG_PASSPHRASE : ZRK_UTIL_ERROR_DAMAGED;
    expect_refused(changed, false, reason, "raw byte " + std::to_string(i));
    expect_refused(encode(changed), true, reason, "text byte " + std::to_string(i));
  }
}

TEST_F(Tagged, CutSwappedAndExtendedContainersAreRefused) {
  const std::string plain = pattern(2 * kChunk + 500);
  const std::string raw = OneShotTrailer(fixed_salt).tagged(buffer_encrypt(plain, false));
  const std::string text = encode(raw);
  // Cut after every line of a text, and by up to 48 bytes of a raw container: refused while a
  // check value of the key stands at 36 + n (the length is then wrong) or the ciphertext is
  // cut; with fewer than 16 trailer bytes left the container is untagged and opens, unless tags
  // are required.
  const std::size_t n = 200;
  const std::string small = OneShotTrailer(fixed_salt).tagged(buffer_encrypt(pattern(n), false));
  const std::string small_text = encode(small);
  for (bool required : {false, true}) {
    ASSERT_EQ(ZRK_UTIL_set_require_tag(required ? 1 : 0), 1);
    for (std::size_t lines = 1; 48 * lines < small.size(); ++lines) {
      const std::size_t kept = 48 * lines;
      const bool opens = !required && kept >= 36 + n && kept < 36 + n + 16;
      EXPECT_EQ(file_open(small_text.substr(0, 65 * lines), true).result, opens ? 1 : 0)
          << lines << " lines, required " << required;
    }
    for (std::size_t cut = 1; cut <= 48; ++cut) {
      const bool opens = !required && cut > 32;
      const Opened expected = opens ? Opened{1, pattern(n)} : Opened{0, ""};
      EXPECT_EQ(file_open(small.substr(0, small.size() - cut), false), expected)
          << "cut " << cut << ", required " << required;
    }
  }
  ASSERT_EQ(ZRK_UTIL_set_require_tag(0), 1);
  // Bytes appended.
  for (const std::string &extra :
       {std::string(1, '\0'), std::string(48, 'x'), raw.substr(raw.size() - 48)})
    expect_refused(raw + extra, false, ZRK_UTIL_ERROR_DAMAGED,
                   "appended " + std::to_string(extra.size()));
  expect_refused(encode(raw + "x"), true, ZRK_UTIL_ERROR_DAMAGED, "appended to the text");
  // A trailer from another container of the same plaintext under another salt.
  zrk_util_container_salt_source = other_salt;
  const std::string other = OneShotTrailer(other_salt).tagged(buffer_encrypt(plain, false));
  zrk_util_container_salt_source = fixed_salt;
  ASSERT_EQ(file_open(other, false), (Opened{1, plain}));
  const std::string swapped = raw.substr(0, raw.size() - 48) + other.substr(other.size() - 48);
  expect_refused(swapped, false, ZRK_UTIL_ERROR_WRONG_PASSPHRASE, "trailer swapped");
  expect_refused(encode(swapped), true, ZRK_UTIL_ERROR_WRONG_PASSPHRASE, "trailer swapped, text");
  // Two chunks of ciphertext swapped.
  std::string reordered = raw;
  std::swap_ranges(reordered.begin() + 36, reordered.begin() + 36 + 4096,
                   reordered.begin() + 36 + kChunk);
  expect_refused(reordered, false, ZRK_UTIL_ERROR_DAMAGED, "reordered");
  EXPECT_EQ(text.size(), encode(raw).size());
}

TEST_F(Tagged, AWrongPassphraseIsRefusedByTheCheckValue) {
  write_file(file("plain"), pattern(3 * kChunk));
  ASSERT_EQ(ZRK_UTIL_encrypt_encode_file(file("plain").c_str(), file("text").c_str()), 1);
  ASSERT_EQ(ZRK_UTIL_encrypt_file(file("plain").c_str(), file("raw").c_str()), 1);
  const std::string text = read_file(file("text")), raw = read_file(file("raw"));
  const std::string passphrase = zrk_util_library_passphrase();
  ASSERT_EQ(ZRK_UTIL_set_library_passphrase("another passphrase"), 1);
  expect_refused(text, true, ZRK_UTIL_ERROR_WRONG_PASSPHRASE, "text");
  expect_refused(raw, false, ZRK_UTIL_ERROR_WRONG_PASSPHRASE, "raw");
  ASSERT_EQ(ZRK_UTIL_set_library_passphrase(passphrase.c_str()), 1);
  EXPECT_EQ(file_open(text, true), (Opened{1, pattern(3 * kChunk)}));
}

TEST_F(Tagged, UntaggedContainersOpenUnlessTagsAreRequired) {
  const std::string plain = pattern(1000);
  const std::string untagged = buffer_encrypt(plain, false);
  const std::string tagged = OneShotTrailer(fixed_salt).tagged(untagged);
  EXPECT_EQ(file_open(untagged, false), (Opened{1, plain}));
  EXPECT_EQ(file_open(encode(untagged), true), (Opened{1, plain}));
  EXPECT_EQ(ZRK_UTIL_set_require_tag(2), 0);
  ASSERT_EQ(ZRK_UTIL_set_require_tag(1), 1);
  expect_refused(untagged, false, ZRK_UTIL_ERROR_UNTAGGED, "raw");
  expect_refused(encode(untagged), true, ZRK_UTIL_ERROR_UNTAGGED, "text");
  // A tagged container whose trailer was stripped is untagged.
  expect_refused(tagged.substr(0, untagged.size()), false, ZRK_UTIL_ERROR_UNTAGGED, "stripped");
  EXPECT_EQ(file_open(tagged, false), (Opened{1, plain}));
  EXPECT_EQ(file_open(encode(tagged), true), (Opened{1, plain}));
  EXPECT_EQ(ZRK_UTIL_set_container_tag(-1), 0);
}

TEST_F(Tagged, FailureReasons) {
  write_file(file("empty"), "");
  write_file(file("junk"), "!!!\n");
  std::string truncated = buffer_encrypt(pattern(100), false);
  truncated.resize(100);
  write_file(file("truncated"), truncated);
  const struct {
    int (*op)(const char *, const char *) noexcept;
    const char *input;
    int reason;
    int system_errno;
  } cases[] = {
      {ZRK_UTIL_encrypt_encode_file, "missing", ZRK_UTIL_ERROR_INPUT, ENOENT},
      {ZRK_UTIL_encrypt_encode_file, "empty", ZRK_UTIL_ERROR_EMPTY_INPUT, 0},
      {ZRK_UTIL_decode_decrypt_file, "junk", ZRK_UTIL_ERROR_NOT_CONTAINER, 0},
      {ZRK_UTIL_decrypt_file, "truncated", ZRK_UTIL_ERROR_TRUNCATED, 0},
      {ZRK_UTIL_decrypt_file, "empty", ZRK_UTIL_ERROR_NOT_CONTAINER, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.op(file(c.input).c_str(), file("out").c_str()), 0) << c.input;
    int system_errno = -1;
    EXPECT_EQ(ZRK_UTIL_last_error(&system_errno), c.reason) << c.input;
    EXPECT_EQ(system_errno, c.system_errno) << c.input;
    EXPECT_FALSE(fs::exists(file("out")));
  }
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(file("junk").c_str(), file("/no/such/dir/out").c_str()),
            0);
  EXPECT_EQ(ZRK_UTIL_last_error(nullptr), ZRK_UTIL_ERROR_OUTPUT);
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(file("junk").c_str(), file("out").c_str()), 1);
  EXPECT_EQ(ZRK_UTIL_last_error(nullptr), ZRK_UTIL_ERROR_NONE);
}

TEST_F(Tagged, StreamInputsAndDeviceOutputs) {
  const std::string plain = pattern(3 * kChunk + 7);
  const std::string raw = OneShotTrailer(fixed_salt).tagged(buffer_encrypt(plain, false));
  std::string damaged = raw;
  damaged[kChunk] ^= 4;
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  // A stream input: the verdict at its end, before the regular output takes its name.
  for (const std::string *input : {&raw, static_cast<const std::string *>(&damaged)}) {
    for (bool encoded : {false, true}) {
      const std::string bytes = encoded ? encode(*input) : *input;
      write_file(file("out"), "previous");
      const int result =
          through_fifo(file("fifo"), bytes,
                       encoded ? ZRK_UTIL_decode_decrypt_file : ZRK_UTIL_decrypt_file, file("out"));
      EXPECT_EQ(result, input == &raw ? 1 : 0) << encoded;
      EXPECT_EQ(read_file(file("out")), input == &raw ? plain : "previous") << encoded;
    }
  }
}

TEST_F(Tagged, ARegularInputIsVerifiedBeforeADeviceOutputGetsPlaintext) {
  // /dev/full refuses every write: an operation that writes before it verified fails with
  // OUTPUT, one that verified first fails with DAMAGED before it writes anything.
  const std::string plain = pattern(2 * kChunk + 3);
  std::string raw = OneShotTrailer(fixed_salt).tagged(buffer_encrypt(plain, false));
  raw[raw.size() - 1] ^= 1;
  for (bool encoded : {false, true}) {
    write_file(file("input"), encoded ? encode(raw) : raw);
    const auto op = encoded ? ZRK_UTIL_decode_decrypt_file : ZRK_UTIL_decrypt_file;
    EXPECT_EQ(op(file("input").c_str(), "/dev/full"), 0);
    EXPECT_EQ(ZRK_UTIL_last_error(nullptr), ZRK_UTIL_ERROR_DAMAGED) << encoded;
  }
  raw[raw.size() - 1] ^= 1;
  for (bool encoded : {false, true}) {
    write_file(file("input"), encoded ? encode(raw) : raw);
    const auto op = encoded ? ZRK_UTIL_decode_decrypt_file : ZRK_UTIL_decrypt_file;
    EXPECT_EQ(op(file("input").c_str(), "/dev/full"), 0);
    EXPECT_EQ(ZRK_UTIL_last_error(nullptr), ZRK_UTIL_ERROR_OUTPUT) << encoded;
    EXPECT_EQ(op(file("input").c_str(), "/dev/null"), 1) << encoded;
  }
}

// ---- Streams and descriptors ----

// Runs `op` from a pipe that a thread fills with `input`, named as /dev/fd/N, into `out` or,
// without it, into a pipe that a thread empties, named the same way. The operation's result and
// what came out (the file `out` holds afterwards).
Opened from_pipe(int (*op)(const char *, const char *) noexcept, const std::string &input,
                 const std::optional<std::string> &out = std::nullopt) {
  int in[2], to[2];
  if (pipe(in) != 0 || pipe(to) != 0) return {-1, ""};
  std::string got;
  std::thread feeder([&] {
    for (std::size_t at = 0; at < input.size();) {
      const ssize_t put = write(in[1], input.data() + at, input.size() - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    close(in[1]);
  });
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(to[0], buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
  });
  const int result = op(("/dev/fd/" + std::to_string(in[0])).c_str(),
                        out ? out->c_str() : ("/dev/fd/" + std::to_string(to[1])).c_str());
  close(in[0]);  // a feeder still writing ends
  close(to[1]);
  feeder.join();
  reader.join();
  close(to[0]);
  return {result, out ? read_file(*out) : got};
}

// Encrypting a stream, whose length shows only at its end, writes the bytes of the same
// encryption from a regular file (same salt): into a regular file, where the first bytes are
// written again at the end, and into a pipe, which gets the container from a spool when it is
// whole. Raw and encoded, tagged and untagged, on three threads (and the tool's form on one).
TEST_F(Streamed, EncryptingAStreamWritesTheBytesOfTheFileEncryption) {
  // Text at the ends of lines, of the first chunk's ciphertext before a tag (84 = header and
  // trailer) and of chunks; raw at fewer sizes (its chunking is the text's).
  const std::vector<std::size_t> text_sizes = {1,      48,         kChunk - 84,   kChunk - 36,
                                               kChunk, kChunk + 1, 3 * kChunk + 5};
  const std::vector<std::size_t> raw_sizes = {1, kChunk - 35, 2 * kChunk};
  for (const int tag : {0, 1}) {
    ASSERT_EQ(ZRK_UTIL_set_container_tag(tag), 1);
    for (const bool encode : {false, true}) {
      const auto op = encode ? ZRK_UTIL_encrypt_encode_file : ZRK_UTIL_encrypt_file;
      for (const std::size_t n : encode ? text_sizes : raw_sizes) {
        const std::string plain = pattern(n);
        ASSERT_EQ(ZRK_UTIL_set_thread_count(3), 1);
        const std::string expected = file_encrypt(plain, encode);
        const std::string what = std::to_string(n) + " bytes, tag " + std::to_string(tag) +
                                 (encode ? ", text" : ", raw");
        ASSERT_NE(expected, "refused") << what;
        EXPECT_EQ(from_pipe(op, plain, file("streamed")), (Opened{1, expected})) << what;
        EXPECT_EQ(from_pipe(op, plain), (Opened{1, expected})) << what << ", to a pipe";
        // One thread, in the tool's form, beyond a chunk.
        if (tag == 1 && encode && n > kChunk) {
          ASSERT_EQ(ZRK_UTIL_set_thread_count(1), 1);
          EXPECT_EQ(from_pipe(op, plain), (Opened{1, expected})) << what << ", one thread";
        }
      }
    }
  }
}

// A stream longer than the length field can say is refused when the byte beyond the limit
// arrives: nothing is left behind, an existing output stays as it was, a pipe gets nothing.
// The limit is lowered for the test.
TEST_F(Streamed, AStreamBeyondTheLengthFieldIsRefusedAndLeavesNothing) {
  zrk_util_stream_test_stream_limit = 2 * kChunk + 100;
  const std::string too_long = pattern(2 * kChunk + 101);
  for (const bool encode : {false, true}) {
    const auto op = encode ? ZRK_UTIL_encrypt_encode_file : ZRK_UTIL_encrypt_file;
    EXPECT_EQ(from_pipe(op, too_long, file("new")), (Opened{0, ""})) << encode;
    EXPECT_EQ(ZRK_UTIL_last_error(nullptr), ZRK_UTIL_ERROR_TOO_LARGE) << encode;
    write_file(file("existing"), "previous");
    EXPECT_EQ(from_pipe(op, too_long, file("existing")), (Opened{0, "previous"})) << encode;
    EXPECT_EQ(from_pipe(op, too_long), (Opened{0, ""})) << encode;
    // One byte less is the largest container.
    EXPECT_EQ(from_pipe(op, too_long.substr(1), file("new")).result, 1) << encode;
    fs::remove(file("new"));
  }
  zrk_util_stream_test_stream_limit = zrk_util_stream_max_plaintext;
  EXPECT_EQ(entries(), 1u);  // existing
}

// A path that names a descriptor of this process is that descriptor: read from where it stands,
// written at its offset or, opened to append, at its end; the file behind it is never replaced.
TEST_F(Streamed, PathsThatNameDescriptorsAreTheDescriptors) {
  const std::string plain = pattern(kChunk + 500);
  const std::string text = buffer_encrypt(plain, true);
  write_file(file("text"), "ignored line\n" + text);
  const int in = open(file("text").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_EQ(lseek(in, 13, SEEK_SET), 13);  // past the first line
  write_file(file("log"), "earlier\n");
  fs::create_hard_link(file("log"), file("log.link"));
  const int log = open(file("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  for (const std::string &dir : {std::string("/dev/fd/"), std::string("/proc/self/fd/")}) {
    ASSERT_EQ(lseek(in, 13, SEEK_SET), 13);
    EXPECT_EQ(ZRK_UTIL_decode_decrypt_file((dir + std::to_string(in)).c_str(),
                                           (dir + std::to_string(log)).c_str()),
              1)
        << dir;
  }
  close(in);
  close(log);
  EXPECT_EQ(read_file(file("log")), "earlier\n" + plain + plain);
  EXPECT_EQ(fs::hard_link_count(file("log")), 2u);
  // A plaintext read through a descriptor from its middle is encrypted from there.
  write_file(file("plain"), "skip" + plain);
  const int from = open(file("plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(lseek(from, 4, SEEK_SET), 4);
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(("/dev/fd/" + std::to_string(from)).c_str(),
                                         file("prot").c_str()),
            1);
  close(from);
  EXPECT_EQ(read_file(file("prot")), text);
  // The path of a descriptor that is not open names nothing to read or to replace.
  int closed = 900;
  while (fcntl(closed, F_GETFD) != -1) ++closed;
  const std::string closed_path = "/dev/fd/" + std::to_string(closed);
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(file("plain").c_str(), closed_path.c_str()), 0);
  EXPECT_EQ(ZRK_UTIL_last_error(nullptr), ZRK_UTIL_ERROR_OUTPUT);
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(closed_path.c_str(), file("prot2").c_str()), 0);
  EXPECT_EQ(ZRK_UTIL_last_error(nullptr), ZRK_UTIL_ERROR_INPUT);
  EXPECT_FALSE(fs::exists(file("prot2")));
  // Removing the original needs a regular copy under a name: a descriptor is refused.
  const int out = open(file("copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file_and_remove_original_file(
                file("plain").c_str(), ("/dev/fd/" + std::to_string(out)).c_str()),
            0);
  close(out);
  EXPECT_TRUE(fs::exists(file("plain")));
  EXPECT_EQ(fs::file_size(file("copy")), 0u);
}

}  // namespace
