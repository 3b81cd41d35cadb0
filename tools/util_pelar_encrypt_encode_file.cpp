// util_pelar_encrypt_encode_file <-e | -d> <input_file> <output_file>
//
// With "-e" encrypts input_file into an encoded protected container written to output_file;
// with any other mode decodes and decrypts such a container back into the plain bytes.
// "--help" or "-h" alone prints the usage text, "--version" alone the tool's name and the
// library's version; both exit with status 1. An input_file of "-" is standard input, an
// output_file of "-" standard output; the library reads and writes a path that names a
// descriptor (/dev/stdout, /dev/fd/N, ...) as the descriptor stands.
//
// The exit status is the operation's result: 1 for SUCCESS, 0 for any failure (the reverse of
// the usual convention). A successful run prints nothing; every failure prints one line that
// says what failed (and the system's reason where a call failed and the line is not one of the
// original three). Messages go to standard output, or to standard error when the data goes to
// standard output; a passphrase prompt always goes to standard error.
//
// The passphrase comes from one source: ZRK_UTIL_PASSPHRASE_FILE names a file, or
// ZRK_UTIL_PASSPHRASE_FD an open descriptor, whose first line (without the line end) is the
// library passphrase for this run; a source that is a terminal prompts on standard error and
// reads with echo off. Without a source the built-in passphrase serves; a build without one
// refuses. The operation runs on the CPUs the process may use, or on ZRK_UTIL_THREADS threads
// when that variable holds a positive number. The output is a tagged container
// (ZRK_UTIL_CONTAINER_TAG=0: untagged); a tagged input opens only when its tag verifies, an
// untagged one unless ZRK_UTIL_REQUIRE_TAG=1.
//
// Order of the checks: arguments, input opens (and, for "-e", is not a regular file of more than
// 4294967295 bytes), passphrase, input and output are not the same regular file, output can be
// written. The output check neither creates nor empties the output: a refusal, a failed
// operation or a killed run leaves an existing output as it was and creates none. No check
// waits: a FIFO without a writer (as input or passphrase file) reads as empty, and one without a
// reader as output is refused.
//
// While it works the process cannot be dumped: a crash writes no core file that could hold
// keys or plaintext.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "zrk_util.h"

namespace {

constexpr char kUsageError[] = "ERROR: Not enough parameters.\n";
constexpr char kUsage[] =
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

constexpr char kPassphraseFdMessage[] =
    "The passphrase descriptor cannot be read, please check ZRK_UTIL_PASSPHRASE_FD.\n";
constexpr char kPassphraseSourcesMessage[] =
    "Only one of ZRK_UTIL_PASSPHRASE_FILE and ZRK_UTIL_PASSPHRASE_FD may be set.\n";
constexpr char kPrompt[] = "Passphrase: ";

// Why an operation failed, from the library's reason (ZRK_UTIL_last_error). A decryption refused
// by the container:
constexpr char kWrongPassphraseMessage[] =
    "The input file cannot be decrypted: the passphrase is wrong.\n";
constexpr char kDamagedMessage[] =
    "The input file is damaged: its authentication tag does not match.\n";
constexpr char kUntaggedMessage[] =
    "The input file cannot be decrypted: it has no authentication tag, and ZRK_UTIL_REQUIRE_TAG "
    "requires one.\n";
// The rest: the input or output failed while the operation ran, or the input is no container.
constexpr char kReadMessage[] = "The input file cannot be read.\n";
constexpr char kWriteMessage[] = "The output file cannot be written.\n";
constexpr char kEmptyMessage[] = "The input file is empty: there is nothing to encrypt.\n";
constexpr char kNotContainerMessage[] = "The input file is not an encoded container.\n";
constexpr char kTruncatedMessage[] =
    "The input file is truncated: it ends before the length in its header.\n";
constexpr char kMemoryMessage[] = "The operation ran out of memory.\n";
constexpr char kFailedMessage[] = "The operation failed.\n";

constexpr char kPassphraseVariable[] = "ZRK_UTIL_PASSPHRASE_FILE";
// ZRK_UTIL_CONTAINER_TAG=0 writes untagged containers; ZRK_UTIL_REQUIRE_TAG=1 refuses every
// container whose tag does not verify.
constexpr char kContainerTagVariable[] = "ZRK_UTIL_CONTAINER_TAG";
constexpr char kRequireTagVariable[] = "ZRK_UTIL_REQUIRE_TAG";
constexpr char kPassphraseFdVariable[] = "ZRK_UTIL_PASSPHRASE_FD";
constexpr char kThreadsVariable[] = "ZRK_UTIL_THREADS";
// The container's 32-bit length field.
constexpr std::uint64_t kMaxPlaintext = 0xFFFFFFFFu;
// The library takes passphrases of 1 to 1023 characters.
constexpr std::size_t kMaxPassphrase = 1023;

// Opens `path` to read without waiting for a FIFO's writer, with blocking reads afterwards;
// directories are refused. A terminal does not become the controlling one. The descriptor, or
// -1.
int open_to_read(const char *path, struct stat *st) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int error = 0;
  if (fstat(fd, st) != 0)
    error = errno;
  else if (S_ISDIR(st->st_mode))
    error = EISDIR;
  else if (const int flags = fcntl(fd, F_GETFL);
           flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    error = errno;
  if (error == 0) return fd;
  close(fd);
  errno = error;
  return -1;
}

// ---- The passphrase prompt ----

// The terminal whose echo is off while the prompt waits, and its settings before: a signal
// that ends the process meanwhile restores them first.
volatile std::sig_atomic_t prompt_terminal = -1;
struct termios prompt_saved;
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_end(int signal_number) {
  const int fd = prompt_terminal;
  if (fd >= 0) {
    tcsetattr(fd, TCSANOW, &prompt_saved);
    const ssize_t ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
  }
  // The signal's own effect, now that the handler is gone: it is blocked until this returns.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Echo off on a terminal for as long as the object lives (with canonical input, so that the
// line can be edited), and the settings restored on every way out: the destructor, or a
// handler for the signals that end a process from the keyboard or from outside. Signals that
// the process ignores stay ignored.
class EchoOff {
 public:
  explicit EchoOff(int fd) noexcept {
    if (fd < 0 || tcgetattr(fd, &prompt_saved) != 0) return;
    struct termios quiet = prompt_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    prompt_terminal = fd;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      sigaction(kPromptSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) sigaction(kPromptSignals[i], &action, nullptr);
    }
    // Type-ahead is dropped: it was typed before echo went off.
    active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    fd_ = fd;
  }
  ~EchoOff() {
    if (fd_ < 0) return;
    // Whatever is still unread (the rest of a line too long to take) is dropped, so that it
    // never reaches the next program that reads the terminal.
    tcsetattr(fd_, TCSAFLUSH, &prompt_saved);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
      sigaction(kPromptSignals[i], &previous_[i], nullptr);
    prompt_terminal = -1;
    explicit_bzero(&prompt_saved, sizeof prompt_saved);
  }
  EchoOff(const EchoOff &) = delete;
  EchoOff &operator=(const EchoOff &) = delete;
  bool active() const noexcept { return active_; }

 private:
  int fd_ = -1;
  bool active_ = false;
  struct sigaction previous_[std::size(kPromptSignals)]{};
};

void write_to_stderr(const char *text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// ---- Passphrase sources ----

// `line` (a sentence and a line feed) with the system's reason for `system_errno` before its
// final period, when there is one: "..., please check X: No such file or directory.".
std::string with_reason(const char *line, int system_errno) {
  std::string text = line;
  if (system_errno == 0 || text.size() < 2) return text;
  text.resize(text.size() - 2);
  return text + ": " + std::strerror(system_errno) + ".\n";
}

// Sets the library passphrase from the first line read from `fd`, without its line end (LF or
// CR LF). A terminal is prompted on standard error and read with echo off. False when nothing
// can be read (*system_errno then holds the read's errno), or the first line is empty, longer
// than the library accepts or holds a NUL. Read one byte at a time with read(2): nothing after
// the line is taken from a pipe or a terminal, and no stdio buffer keeps a copy.
bool passphrase_from(int fd, int *system_errno) {
  char line[kMaxPassphrase + 2];
  std::size_t length = 0;
  bool ok = false;
  {
    const bool terminal = isatty(fd) == 1;
    const EchoOff echo_off(terminal ? fd : -1);
    if (terminal && !echo_off.active()) return false;  // never read a passphrase with echo on
    if (terminal) write_to_stderr(kPrompt);
    bool line_end = false, read_error = false;
    while (length < sizeof line) {
      char c;
      const ssize_t got = read(fd, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        read_error = got < 0;
        if (read_error) *system_errno = errno;
        break;
      }
      if (c == '\n') {
        line_end = true;
        break;
      }
      line[length++] = c;
    }
    // The line feed the user typed was not echoed.
    if (terminal) write_to_stderr("\n");
    if (length > 0 && line[length - 1] == '\r') --length;
    ok = !read_error && (line_end || length < sizeof line) && length > 0 &&
         length <= kMaxPassphrase && std::memchr(line, '\0', length) == nullptr;
  }
  if (ok) {
    line[length] = '\0';
    ok = ZRK_UTIL_set_library_passphrase(line) == 1;
  }
  explicit_bzero(line, sizeof line);
  return ok;
}

bool passphrase_from_file(const char *path, int *system_errno) {
  struct stat st;
  const int fd = open_to_read(path, &st);
  if (fd < 0) {
    *system_errno = errno;
    return false;
  }
  const bool ok = passphrase_from(fd, system_errno);
  close(fd);
  return ok;
}

// ZRK_UTIL_PASSPHRASE_FD: a decimal descriptor number, open for reading. It stays open.
bool passphrase_from_descriptor(const char *text, int *system_errno) {
  char *end = nullptr;
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] < '0' || text[0] > '9' || fd > INT_MAX)
    return false;
  const int flags = fcntl(static_cast<int>(fd), F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) {
    *system_errno = flags < 0 ? errno : EBADF;  // what a read of it would give
    return false;
  }
  return passphrase_from(static_cast<int>(fd), system_errno);
}

// Sets the passphrase for the run from its source. The message of a refusal (with the system's
// reason where there is one), or "".
std::string load_passphrase() {
  const char *file = std::getenv(kPassphraseVariable);
  const char *fd = std::getenv(kPassphraseFdVariable);
  int system_errno = 0;
  if (file != nullptr && fd != nullptr) return kPassphraseSourcesMessage;
  if (file != nullptr)
    return passphrase_from_file(file, &system_errno)
               ? ""
               : with_reason(kPassphraseMessage, system_errno);
  if (fd != nullptr)
    return passphrase_from_descriptor(fd, &system_errno)
               ? ""
               : with_reason(kPassphraseFdMessage, system_errno);
  // No source: the built-in passphrase, where the build has one.
  return ZRK_UTIL_library_passphrase_is_set() == 1 ? "" : kPassphraseMessage;
}

// Whether the environment variable `name` holds exactly `value`.
bool variable_is(const char *name, const char *value) {
  const char *text = std::getenv(name);
  return text != nullptr && std::strcmp(text, value) == 0;
}

// The line for the operation's failure: what failed, and the system's reason where there is
// one.
std::string failure_message(int reason, int system_errno) {
  switch (reason) {
    case ZRK_UTIL_ERROR_INPUT:
      return with_reason(kReadMessage, system_errno);
    case ZRK_UTIL_ERROR_EMPTY_INPUT:
      return kEmptyMessage;
    case ZRK_UTIL_ERROR_TOO_LARGE:
      return kTooLargeMessage;
    case ZRK_UTIL_ERROR_OUTPUT:
      return with_reason(kWriteMessage, system_errno);
    case ZRK_UTIL_ERROR_NOT_CONTAINER:
      return kNotContainerMessage;
    case ZRK_UTIL_ERROR_TRUNCATED:
      return kTruncatedMessage;
    case ZRK_UTIL_ERROR_PASSPHRASE:
      return kPassphraseMessage;
    case ZRK_UTIL_ERROR_WRONG_PASSPHRASE:
      return kWrongPassphraseMessage;
    case ZRK_UTIL_ERROR_DAMAGED:
      return kDamagedMessage;
    case ZRK_UTIL_ERROR_UNTAGGED:
      return kUntaggedMessage;
    case ZRK_UTIL_ERROR_SAME_FILE:
      return kSameFileMessage;
    case ZRK_UTIL_ERROR_MEMORY:
      return kMemoryMessage;
    default:
      return with_reason(kFailedMessage, system_errno);
  }
}

// The thread setting: ZRK_UTIL_THREADS when it is a positive decimal number, otherwise 0 (the
// CPUs the process may use).
int thread_count() {
  const char *text = std::getenv(kThreadsVariable);
  if (text == nullptr) return 0;
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 1024) return 0;
  return static_cast<int>(value);
}

// The directory that holds `path` (the path up to its last slash).
std::string directory_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True when the library can write its result to `path`, tested without creating or emptying
// anything: a descriptor the path names is open for writing; an existing file or device opens
// for writing (without truncation, and a FIFO only with a reader); and where the result will
// replace a regular file or create one, the directory that will hold it takes a new file (an
// unnamed one, created and dropped here).
bool output_can_be_written(const char *path) {
  const int named = ZRK_UTIL_file_descriptor_of(path);
  if (named == -2) return false;  // a descriptor that is not open
  if (named >= 0) {
    const int flags = fcntl(named, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  }
  std::string target = path;
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    if (close(fd) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;  // written as it stands
    // The new file takes the name of the file the path leads to, beside it.
    char *resolved = realpath(path, nullptr);
    if (resolved == nullptr) return false;
    target = resolved;
    std::free(resolved);
  } else if (errno != ENOENT) {
    return false;
  }
  const std::string directory = directory_of(target);
  const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) return close(fd) == 0;
  // A file system without unnamed files: the library creates a named one there.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  return access(directory.c_str(), W_OK | X_OK) == 0;
}

// True when both paths name one regular file (same device and inode), also through hard or
// symbolic links or descriptors. An output that does not exist yet is a different file, and so
// is anything but a regular file (one terminal may well be standard input and output).
bool same_file(const char *input, const char *output) {
  struct stat in_stat, out_stat;
  return stat(input, &in_stat) == 0 && stat(output, &out_stat) == 0 && S_ISREG(in_stat.st_mode) &&
         in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino;
}

// The input as the checks found it. A path that names a descriptor is that descriptor; any
// other is opened here and held for the run, so that a FIFO's writer, woken by this open,
// never meets a FIFO without a reader before the operation opens it again.
class CheckedInput {
 public:
  CheckedInput() = default;
  CheckedInput(const CheckedInput &) = delete;
  CheckedInput &operator=(const CheckedInput &) = delete;
  ~CheckedInput() {
    if (held_ >= 0) close(held_);
  }

  // False when the input cannot be read, or is a directory.
  bool check(const char *path) {
    const int named = ZRK_UTIL_file_descriptor_of(path);
    if (named == -2) return false;  // a descriptor that is not open
    if (named < 0) {
      held_ = open_to_read(path, &st_);
      return held_ >= 0;
    }
    const int flags = fcntl(named, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY || fstat(named, &st_) != 0 ||
        S_ISDIR(st_.st_mode))
      return false;
    // A regular file is read from where the descriptor stands.
    const off_t at = lseek(named, 0, SEEK_CUR);
    if (at > 0) offset_ = at;
    return true;
  }
  // The bytes left to read in a regular file; -1 for any other input, whose length shows only
  // at its end.
  long long length() const {
    return S_ISREG(st_.st_mode) ? static_cast<long long>(st_.st_size) - offset_ : -1;
  }

 private:
  int held_ = -1;
  struct stat st_ {};
  long long offset_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  // A standard descriptor the caller closed would go to the first file this process opens, and
  // "-" or /dev/stdout would then name that file: each one is noted and held on /dev/null.
  bool closed[3];
  for (int fd = 0; fd < 3; ++fd) {
    closed[fd] = fcntl(fd, F_GETFD) == -1;
    if (closed[fd] && open("/dev/null", O_RDWR) != fd) return 0;
  }
  // Keys and plaintext must not reach a core file.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("util_pelar_encrypt_encode_file (zrk_util) %s\n", ZRK_UTIL_version());
    return 1;
  }
  if (argc != 4) {
    std::fputs(kUsageError, stdout);
    std::fputs(kUsage, stdout);
    return 0;
  }
  const char *mode = argv[1];
  // "-" is standard input as the input and standard output as the output; the library reads
  // and writes a descriptor that a path names as it stands.
  const char *file_in = std::strcmp(argv[2], "-") == 0 ? "/dev/stdin" : argv[2];
  const char *file_out = std::strcmp(argv[3], "-") == 0 ? "/dev/stdout" : argv[3];
  const bool encrypt = std::strcmp(mode, "-e") == 0;
  // The standard descriptor a path names, if it was closed: nothing to read or write.
  const auto names_closed = [&closed](const char *path) {
    const int fd = ZRK_UTIL_file_descriptor_of(path);
    return fd >= 0 && fd < 3 && closed[fd];
  };
  // With the data on standard output (or no standard output at all), every message goes to
  // standard error.
  std::FILE *messages =
      ZRK_UTIL_file_descriptor_of(file_out) == STDOUT_FILENO || closed[STDOUT_FILENO] ? stderr
                                                                                      : stdout;

  CheckedInput input;
  if (names_closed(file_in) || !input.check(file_in)) {
    std::fputs(kInputMessage, messages);
    return 0;
  }
  // The length of any other input shows only at its end, where the operation refuses it.
  if (encrypt && input.length() > static_cast<long long>(kMaxPlaintext)) {
    std::fputs(kTooLargeMessage, messages);
    return 0;
  }
  if (const std::string refusal = load_passphrase(); !refusal.empty()) {
    std::fputs(refusal.c_str(), messages);
    return 0;
  }
  // Reading one file while its own replacement is written would lose it.
  if (same_file(file_in, file_out)) {
    std::fputs(kSameFileMessage, messages);
    return 0;
  }
  if (names_closed(file_out) || !output_can_be_written(file_out)) {
    std::fputs(kOutputMessage, messages);
    return 0;
  }

  ZRK_UTIL_set_thread_count(thread_count());
  if (variable_is(kContainerTagVariable, "0")) ZRK_UTIL_set_container_tag(0);
  if (variable_is(kRequireTagVariable, "1")) ZRK_UTIL_set_require_tag(1);
  const int result = encrypt ? ZRK_UTIL_encrypt_encode_file(file_in, file_out)
                             : ZRK_UTIL_decode_decrypt_file(file_in, file_out);
  if (result != 1) {
    int system_errno = 0;
    const int reason = ZRK_UTIL_last_error(&system_errno);
    std::fputs(failure_message(reason, system_errno).c_str(), messages);
  }
  return result;
}
