// util_pelar_encrypt_encode_file <-e | -d> <input_file> <output_file>
//
// With "-e" encrypts input_file into an encoded protected container written to output_file;
// with any other mode decodes and decrypts such a container back into the plain bytes.
// "--help" or "-h" alone prints the usage text, "--version" alone the tool's name and the
// library's version; both exit with status 1.
//
// The exit status is the operation's result: 1 for SUCCESS, 0 for any failure (the reverse of
// the usual convention). Everything printed goes to standard output (only a passphrase prompt
// goes to standard error), and a run that reaches the operation prints nothing.
//
// The passphrase comes from one source: ZRK_UTIL_PASSPHRASE_FILE names a file, or
// ZRK_UTIL_PASSPHRASE_FD an open descriptor, whose first line (without the line end) is the
// library passphrase for this run; a source that is a terminal prompts on standard error and
// reads with echo off. Without a source the built-in passphrase serves; a build without one
// refuses. The operation runs on the CPUs the process may use, or on ZRK_UTIL_THREADS threads
// when that variable holds a positive number. The output is a tagged container
// (ZRK_UTIL_CONTAINER_TAG=0: untagged); a tagged input opens only when its tag verifies, an
// untagged one unless ZRK_UTIL_REQUIRE_TAG=1. A refused decryption says why on one line: a wrong
// passphrase, a damaged file, or a missing tag.
//
// Order of the checks: arguments, input opens (and, for "-e", is a regular file of at most
// 4294967295 bytes), passphrase, input and output are not the same file, output can be written.
// The output check neither creates nor empties the output: a refusal, a failed operation or a
// killed run leaves an existing output as it was and creates none. No check waits: a FIFO
// without a writer (as input or passphrase file) reads as empty, and one without a reader as
// output is refused.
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

// Why a decryption was refused, when the container tells.
constexpr char kWrongPassphraseMessage[] =
    "The input file cannot be decrypted: the passphrase is wrong.\n";
constexpr char kDamagedMessage[] =
    "The input file is damaged: its authentication tag does not match.\n";
constexpr char kUntaggedMessage[] =
    "The input file cannot be decrypted: it has no authentication tag, and ZRK_UTIL_REQUIRE_TAG "
    "requires one.\n";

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
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, st) != 0 || S_ISDIR(st->st_mode) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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

// Sets the library passphrase from the first line read from `fd`, without its line end (LF or
// CR LF). A terminal is prompted on standard error and read with echo off. False when nothing
// can be read, or the first line is empty, longer than the library accepts or holds a NUL.
// Read one byte at a time with read(2): nothing after the line is taken from a pipe or a
// terminal, and no stdio buffer keeps a copy.
bool passphrase_from(int fd) {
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

bool passphrase_from_file(const char *path) {
  struct stat st;
  const int fd = open_to_read(path, &st);
  if (fd < 0) return false;
  const bool ok = passphrase_from(fd);
  close(fd);
  return ok;
}

// ZRK_UTIL_PASSPHRASE_FD: a decimal descriptor number, open for reading. It stays open.
bool passphrase_from_descriptor(const char *text) {
  char *end = nullptr;
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] < '0' || text[0] > '9' || fd > INT_MAX)
    return false;
  const int flags = fcntl(static_cast<int>(fd), F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return false;
  return passphrase_from(static_cast<int>(fd));
}

// Sets the passphrase for the run from its source. The message of a refusal, or null.
const char *load_passphrase() {
  const char *file = std::getenv(kPassphraseVariable);
  const char *fd = std::getenv(kPassphraseFdVariable);
  if (file != nullptr && fd != nullptr) return kPassphraseSourcesMessage;
  if (file != nullptr) return passphrase_from_file(file) ? nullptr : kPassphraseMessage;
  if (fd != nullptr) return passphrase_from_descriptor(fd) ? nullptr : kPassphraseFdMessage;
  // No source: the built-in passphrase, where the build has one.
  return ZRK_UTIL_library_passphrase_is_set() == 1 ? nullptr : kPassphraseMessage;
}

// Whether the environment variable `name` holds exactly `value`.
bool variable_is(const char *name, const char *value) {
  const char *text = std::getenv(name);
  return text != nullptr && std::strcmp(text, value) == 0;
}

// The line for a refused decryption, or null when the reason has none.
const char *refusal_message(int reason) {
  switch (reason) {
    case ZRK_UTIL_ERROR_WRONG_PASSPHRASE:
      return kWrongPassphraseMessage;
    case ZRK_UTIL_ERROR_DAMAGED:
      return kDamagedMessage;
    case ZRK_UTIL_ERROR_UNTAGGED:
      return kUntaggedMessage;
    default:
      return nullptr;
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
// anything: an existing file or device opens for writing (without truncation, and a FIFO only
// with a reader); and where the result will replace a regular file or create one, the
// directory that will hold it takes a new file (an unnamed one, created and dropped here).
bool output_can_be_written(const char *path) {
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
  if (const char *refusal = load_passphrase(); refusal != nullptr) {
    std::fputs(refusal, stdout);
    return 0;
  }
  // Reading one file while its own replacement is written would lose it.
  if (same_file(file_in, file_out)) {
    std::fputs(kSameFileMessage, stdout);
    return 0;
  }
  if (!output_can_be_written(file_out)) {
    std::fputs(kOutputMessage, stdout);
    return 0;
  }

  ZRK_UTIL_set_thread_count(thread_count());
  if (variable_is(kContainerTagVariable, "0")) ZRK_UTIL_set_container_tag(0);
  if (variable_is(kRequireTagVariable, "1")) ZRK_UTIL_set_require_tag(1);
  const int result = encrypt ? ZRK_UTIL_encrypt_encode_file(file_in, file_out)
                             : ZRK_UTIL_decode_decrypt_file(file_in, file_out);
  close(in_fd);
  if (result != 1 && !encrypt) {
    if (const char *message = refusal_message(ZRK_UTIL_last_error(nullptr)))
      std::fputs(message, stdout);
  }
  return result;
}
