// util_pelar_encrypt_encode_file <-e | -d> <input_file> <output_file>
//
// With "-e" encrypts input_file into an encoded protected container written to output_file;
// with any other mode decodes and decrypts such a container back into the plain bytes.
//
// The exit status is the operation's result: 1 for SUCCESS, 0 for any failure (the reverse of
// the usual convention). Everything printed goes to standard output, and a run that reaches the
// operation prints nothing.
//
// When ZRK_UTIL_PASSPHRASE_FILE names a file, its first line (without the line end) is the
// library passphrase for this run; otherwise the built-in one serves. The operation runs on all
// online CPUs, or on ZRK_UTIL_THREADS of them when that variable holds a positive number.
//
// Order of the checks: arguments, input opens (and, for "-e", is a regular file of at most
// 4294967295 bytes), passphrase file, input and output are not the same file, output opens
// (which creates or empties it). Every refusal before the last leaves the output untouched.
// No check waits: a FIFO without a writer (as input or passphrase file) reads as empty, and
// one without a reader as output is refused.
//
// While it works the process cannot be dumped: a crash writes no core file that could hold
// keys or plaintext.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrk_util.h"

namespace {

constexpr char kUsage[] =
    "ERROR: Not enough parameters.\n"
    "Usage: util_pelar_encrypt_encode_file <-e | -d> <input_file> <output_file>"
    "\nWhere:\n"
    "\t-e:\t\t\tEncrypt and encode a file\n"
    "\t-d:\t\t\tDecode and decrypt a file\n"
    "\tinput_file:\t\tInput file that you want to encrypt/decrypt and encode/decode\n"
    "\toutput_file:\t\tOutput encrypted/decrypted and encode/decode file\n\n"
    "\tExample:\t\t./util_pelar_encrypt_encode_file -e test.txt test.txt.pelar.b64\n"
    "\t\t\t\t./util_pelar_encrypt_encode_file -d test.txt.pelar.b64 test.txt.pelar.b64.dec\n\n";
constexpr char kInputMessage[] =
    "The input file cannot be opened, please check the file path to make sure it is correct.\n";
constexpr char kOutputMessage[] =
    "The output file cannot be opened, please check the file path to make sure it is correct.\n";
constexpr char kPassphraseMessage[] =
    "The passphrase file cannot be read, please check ZRK_UTIL_PASSPHRASE_FILE.\n";
constexpr char kSameFileMessage[] = "The input and output files must be different.\n";
constexpr char kTooLargeMessage[] =
    "The input file is too large: at most 4294967295 bytes can be encrypted.\n";

constexpr char kPassphraseVariable[] = "ZRK_UTIL_PASSPHRASE_FILE";
constexpr char kThreadsVariable[] = "ZRK_UTIL_THREADS";
// The container's 32-bit length field.
constexpr std::uint64_t kMaxPlaintext = 0xFFFFFFFFu;
// The library takes passphrases of 1 to 1023 characters.
constexpr std::size_t kMaxPassphrase = 1023;

// Opens `path` to read without waiting for a FIFO's writer, with blocking reads afterwards;
// directories are refused. The descriptor, or -1.
int open_to_read(const char *path, struct stat *st) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, st) != 0 || S_ISDIR(st->st_mode) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sets the library passphrase from the first line of `path`, without its line end (LF or
// CR LF). False when the file cannot be read, or its first line is empty, longer than the
// library accepts or holds a NUL. Read with read(2), so that no stdio buffer keeps a copy.
bool load_passphrase(const char *path) {
  struct stat st;
  const int fd = open_to_read(path, &st);
  if (fd < 0) return false;
  char line[kMaxPassphrase + 2];
  std::size_t length = 0;
  bool read_error = false, line_end = false;
  while (length < sizeof line && !line_end) {
    const ssize_t got = read(fd, line + length, sizeof line - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      read_error = got < 0;
      break;
    }
    const void *lf = std::memchr(line + length, '\n', static_cast<std::size_t>(got));
    if (lf != nullptr) {
      length = static_cast<std::size_t>(static_cast<const char *>(lf) - line);
      line_end = true;
    } else {
      length += static_cast<std::size_t>(got);
    }
  }
  close(fd);
  if (length > 0 && line[length - 1] == '\r') --length;
  bool ok = !read_error && length > 0 && length <= kMaxPassphrase &&
            std::memchr(line, '\0', length) == nullptr;
  if (ok) {
    line[length] = '\0';
    ok = ZRK_UTIL_set_library_passphrase(line) == 1;
  }
  explicit_bzero(line, sizeof line);
  return ok;
}

// The thread setting: ZRK_UTIL_THREADS when it is a positive decimal number, otherwise 0 (all
// online CPUs).
int thread_count() {
  const char *text = std::getenv(kThreadsVariable);
  if (text == nullptr) return 0;
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 1024) return 0;
  return static_cast<int>(value);
}

// Opens the output to write, creating or emptying it, without waiting for a FIFO's reader.
bool output_opens(const char *path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  return close(fd) == 0;
}

// True when both paths name one file (same device and inode), also through hard or symbolic
// links. An output that does not exist yet is a different file.
bool same_file(const char *input, const char *output) {
  struct stat in_stat, out_stat;
  return stat(input, &in_stat) == 0 && stat(output, &out_stat) == 0 &&
         in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino;
}

}  // namespace

int main(int argc, char **argv) {
  // Keys and plaintext must not reach a core file.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

  if (argc != 4) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const char *mode = argv[1];
  const char *file_in = argv[2];
  const char *file_out = argv[3];
  const bool encrypt = std::strcmp(mode, "-e") == 0;

  struct stat in_stat;
  const int in_fd = open_to_read(file_in, &in_stat);
  if (in_fd < 0 || (encrypt && !S_ISREG(in_stat.st_mode))) {
    // A directory, and for encryption anything but a regular file, whose length the header
    // needs first.
    if (in_fd >= 0) close(in_fd);
    std::fputs(kInputMessage, stdout);
    return 0;
  }
  // The descriptor stays open for the run: a FIFO's writer, woken by this open, then never
  // meets a FIFO without a reader before the operation opens it again.
  if (encrypt && static_cast<std::uint64_t>(in_stat.st_size) > kMaxPlaintext) {
    std::fputs(kTooLargeMessage, stdout);
    return 0;
  }
  if (const char *passphrase_file = std::getenv(kPassphraseVariable);
      passphrase_file != nullptr && !load_passphrase(passphrase_file)) {
    std::fputs(kPassphraseMessage, stdout);
    return 0;
  }
  // The output check empties the output: with the input as output its content would be lost.
  if (same_file(file_in, file_out)) {
    std::fputs(kSameFileMessage, stdout);
    return 0;
  }
  if (!output_opens(file_out)) {
    std::fputs(kOutputMessage, stdout);
    return 0;
  }

  ZRK_UTIL_set_thread_count(thread_count());
  const int result = encrypt ? ZRK_UTIL_encrypt_encode_file(file_in, file_out)
                             : ZRK_UTIL_decode_decrypt_file(file_in, file_out);
  close(in_fd);
  return result;
}
