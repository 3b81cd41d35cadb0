// Tests of the command-line tool as a user runs it: the built binary is spawned, and its standard
// output, exit status and the files it leaves are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "polyval_test_support.h"
#include "test_support.h"
#include "util_cpus_internal.h"
#include "zrk_util.h"
#include "zrk_util_config.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using zrk_test::read_file;
using zrk_test::TempDir;
using zrk_test::write_file;

constexpr char kUsageError[] = "ERROR: Not enough parameters.\n";
constexpr char kUsage[] =
    "Usage: util_pelar_encrypt_encode_file <-e | -d> <input_file> <output_file>\n"
    "Where:\n"
    "\t-e:\t\t\tEncrypt and encode a file\n"
    "\t-d:\t\t\tDecode and decrypt a file\n"
    "\tinput_file:\t\tInput file that you want to encrypt/decrypt and encode/decode\n"
    "\toutput_file:\t\tOutput encrypted/decrypted and encode/decode file\n"
    "\n"
    "\tExample:\t\t./util_pelar_encrypt_encode_file -e test.txt test.txt.pelar.b64\n"
    "\t\t\t\t./util_pelar_encrypt_encode_file -d test.txt.pelar.b64 test.txt.pelar.b64.dec\n"
    "\n";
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
constexpr char kEmptyMessage[] = "The input file is empty: there is nothing to encrypt.\n";
constexpr char kNotContainerMessage[] = "The input file is not an encoded container.\n";
constexpr char kTruncatedMessage[] =
    "The input file is truncated: it ends before the length in its header.\n";
constexpr char kFullDiskMessage[] = "The output file cannot be written: No space left on device.\n";
constexpr char kWrongPassphraseMessage[] =
    "The input file cannot be decrypted: the passphrase is wrong.\n";
constexpr char kDamagedMessage[] =
    "The input file is damaged: its authentication tag does not match.\n";
constexpr char kUntaggedMessage[] =
    "The input file cannot be decrypted: it has no authentication tag, and ZRK_UTIL_REQUIRE_TAG "
    "requires one.\n";

// A message line with the system's reason before its final period, as the tool appends it.
std::string with_reason(const std::string &line, const std::string &reason) {
  return line.substr(0, line.size() - 2) + ": " + reason + ".\n";
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// The tool's environment: this process's, without the tool's variables, plus `extra`
// ("NAME=value" entries).
std::vector<std::string> tool_environment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "ZRK_UTIL_PASSPHRASE_FILE=", 25) != 0 &&
        std::strncmp(*e, "ZRK_UTIL_PASSPHRASE_FD=", 23) != 0 &&
        std::strncmp(*e, "ZRK_UTIL_THREADS=", 17) != 0 &&
        std::strncmp(*e, "ZRK_UTIL_CONTAINER_TAG=", 23) != 0 &&
        std::strncmp(*e, "ZRK_UTIL_REQUIRE_TAG=", 21) != 0)
      env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `program` (the tool, unless another build of it is named) with `args` and the
// environment `env`, its standard output and error on the descriptors given (standard input on
// `in_fd` when it is not -1, else this process's), the descriptors `close_fds` closed, and the
// signals that end a process at their default action. The process id, or -1.
pid_t start_tool(const std::vector<std::string> &args, std::vector<std::string> env, int out_fd,
                 int err_fd, const std::vector<int> &close_fds,
                 std::string program = ZRK_UTIL_TOOL_PATH, int in_fd = -1) {
  std::vector<char *> envp, argv;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto &a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  for (int fd : close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
    sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Runs the tool with `args` and the variables `extra`. With `input`, its standard input is a
// pipe that a thread fills with those bytes and then closes (without, it is this process's);
// standard output and error are pipes read as they fill, so that the tool may write any amount
// to either. `child_closes` are descriptors of this process that the tool does not inherit;
// `program` is the build of the tool to run.
ToolRun run_with_input(const std::vector<std::string> &args,
                       const std::optional<std::string> &input,
                       const std::vector<std::string> &extra = {},
                       std::vector<int> child_closes = {},
                       const std::string &program = ZRK_UTIL_TOOL_PATH) {
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  if ((input && pipe(in_pipe) != 0) || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  child_closes.insert(child_closes.end(), {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]});
  if (input) child_closes.insert(child_closes.end(), {in_pipe[0], in_pipe[1]});
  const pid_t pid = start_tool(args, tool_environment(extra), out_pipe[1], err_pipe[1],
                               child_closes, program, in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (input) close(in_pipe[0]);
  std::thread feeder;
  if (input) {
    // A tool that stops reading makes the write fail (EPIPE) instead of ending this process.
    signal(SIGPIPE, SIG_IGN);
    feeder = std::thread([fd = in_pipe[1], &input] {
      for (std::size_t at = 0; at < input->size();) {
        const ssize_t put = write(fd, input->data() + at, input->size() - at);
        if (put <= 0) break;
        at += static_cast<std::size_t>(put);
      }
      close(fd);
    });
  }
  ToolRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *texts[2] = {&run.out, &run.err};
  for (int open_pipes = 2; open_pipes > 0;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --open_pipes;
    }
  }
  for (const pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
  if (feeder.joinable()) feeder.join();
  if (pid <= 0) return run;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

// Runs the tool with `args`; ZRK_UTIL_PASSPHRASE_FILE is set to `passphrase_file` when given and
// removed from the environment otherwise; `extra` adds variables; `child_closes` and `program`
// as for run_with_input.
ToolRun run_tool(const std::vector<std::string> &args,
                 const std::optional<std::string> &passphrase_file = std::nullopt,
                 std::vector<std::string> extra = {}, std::vector<int> child_closes = {},
                 const std::string &program = ZRK_UTIL_TOOL_PATH) {
  if (passphrase_file) extra.push_back("ZRK_UTIL_PASSPHRASE_FILE=" + *passphrase_file);
  return run_with_input(args, std::nullopt, extra, std::move(child_closes), program);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 197 + 5);
  return s;
}

class Tool : public testing::Test {
 protected:
  std::string file(const std::string &name) const { return dir_.file(name); }
  TempDir dir_;
};

TEST_F(Tool, WrongArgumentCountsPrintTheUsageAndTouchNothing) {
  write_file(file("in"), "data");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-e", file("in")},
      {"-e", file("in"), file("out"), file("extra")},
      {"--help", file("out")},
      {"--version", "-h"},
      {"-H"},
      {"help"}};
  for (const auto &args : cases) {
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.out, std::string(kUsageError) + kUsage) << args.size();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(file("out")));
    EXPECT_FALSE(fs::exists(file("extra")));
  }
}

// Alone, --help and -h print the usage text without the error line, --version the tool's name
// and the library's version; all three succeed.
TEST_F(Tool, HelpAndVersion) {
  const std::string version =
      std::string("util_pelar_encrypt_encode_file (zrk_util) ") + ZRK_UTIL_version() + "\n";
  const struct {
    const char *argument;
    std::string out;
  } cases[] = {{"--help", kUsage}, {"-h", kUsage}, {"--version", version}};
  for (const auto &c : cases) {
    const ToolRun run = run_tool({c.argument});
    EXPECT_EQ(run.out, c.out) << c.argument;
    EXPECT_EQ(run.err, "") << c.argument;
    EXPECT_EQ(run.status, 1) << c.argument;
  }
  EXPECT_EQ(std::string(ZRK_UTIL_version()), ZRK_UTIL_PROJECT_VERSION);
}

TEST_F(Tool, InputAndOutputChecks) {
  ToolRun run = run_tool({"-e", file("missing"), file("out")});
  EXPECT_EQ(run.out, kInputMessage);
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(fs::exists(file("out")));

  write_file(file("in"), "data");
  run = run_tool({"-e", file("in"), file("no/such/dir/out")});
  EXPECT_EQ(run.out, kOutputMessage);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

// The names in the test's directory, sorted.
std::vector<std::string> names_in(const fs::path &directory) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A failed operation neither empties nor replaces an existing output (nor the file a hard link
// shares with it), and creates no output that did not exist.
TEST_F(Tool, FailedOperationsLeaveTheOutputAsItWas) {
  write_file(file("empty"), "");
  write_file(file("symbols"), "!!! ??? *** ---\n");
  // Decodes, but to six bytes: fewer than a container header.
  write_file(file("short"), "abcdefgh\n");
  const struct {
    const char *mode, *input, *message;
  } cases[] = {{"-e", "empty", kEmptyMessage},
               {"-d", "empty", kNotContainerMessage},
               {"-d", "symbols", kNotContainerMessage},
               {"-d", "short", kNotContainerMessage}};
  for (const auto &c : cases) {
    write_file(file("out"), "previous content");
    fs::create_hard_link(file("out"), file("link"));
    const fs::perms permissions = fs::status(file("out")).permissions();
    ToolRun run = run_tool({c.mode, file(c.input), file("out")});
    EXPECT_EQ(run.out, c.message) << c.mode << " " << c.input;
    EXPECT_EQ(run.status, 0) << c.mode << " " << c.input;
    EXPECT_EQ(read_file(file("out")), "previous content") << c.mode << " " << c.input;
    EXPECT_EQ(fs::hard_link_count(file("out")), 2u) << c.mode << " " << c.input;
    EXPECT_EQ(fs::status(file("out")).permissions(), permissions);
    fs::remove(file("out"));
    fs::remove(file("link"));

    run = run_tool({c.mode, file(c.input), file("out")});
    EXPECT_EQ(run.status, 0) << c.mode << " " << c.input;
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"empty", "short", "symbols"}))
        << c.mode << " " << c.input;
  }
}

// The output is the library's private file: a new one is 0600 whatever the umask, an existing
// one keeps its permissions.
TEST_F(Tool, NewOutputsArePrivate) {
  write_file(file("plain"), pattern(1000));
  const mode_t saved = umask(022);
  const ToolRun encrypted = run_tool({"-e", file("plain"), file("prot")});
  const ToolRun decrypted = run_tool({"-d", file("prot"), file("back")});
  umask(saved);
  ASSERT_EQ(encrypted.status, 1);
  ASSERT_EQ(decrypted.status, 1);
  for (const char *name : {"prot", "back"})
    EXPECT_EQ(fs::status(file(name)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  fs::permissions(file("back"), fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(run_tool({"-d", file("prot"), file("back")}).status, 1);
  EXPECT_EQ(fs::status(file("back")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(read_file(file("back")), pattern(1000));
}

// The output check tests what the library will do, creating nothing: an output it cannot write
// is refused with the output message before any work, and leaves no file behind.
TEST_F(Tool, TheOutputCheckCreatesAndEmptiesNothing) {
  write_file(file("plain"), "data");
  fs::create_directory(file("dir"));
  ToolRun run = run_tool({"-e", file("plain"), file("dir")});
  EXPECT_EQ(run.out, kOutputMessage);
  EXPECT_EQ(run.status, 0);
  // A device is written as it stands.
  run = run_tool({"-e", file("plain"), "/dev/null"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  if (geteuid() != 0) {  // root writes anywhere
    write_file(file("dir/existing"), "previous content");
    fs::permissions(file("dir"), fs::perms::owner_read | fs::perms::owner_exec);
    for (const char *output : {"dir/existing", "dir/new"}) {
      run = run_tool({"-e", file("plain"), file(output)});
      EXPECT_EQ(run.out, kOutputMessage) << output;
      EXPECT_EQ(run.status, 0) << output;
    }
    fs::permissions(file("dir"), fs::perms::owner_all);
    EXPECT_EQ(read_file(file("dir/existing")), "previous content");
    EXPECT_FALSE(fs::exists(file("dir/new")));
  }
}

TEST_F(Tool, EncryptThenDecryptGivesTheSameBytes) {
  // With three arguments --help and -h are modes like any other.
  const char *decrypt_modes[] = {"-d", "-E", "--e", "x", "--help", "-h"};
  size_t k = 0;
  for (size_t n : {1u, 12u, 47u, 48u, 49u, 1000u, 1u << 20}) {
    const std::string data = pattern(n);
    write_file(file("plain"), data);
    ToolRun run = run_tool({"-e", file("plain"), file("plain.b64")});
    EXPECT_EQ(run.status, 1) << n;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const std::string text = read_file(file("plain.b64"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n"),
              std::string::npos);

    // Every mode other than exactly "-e" decodes and decrypts.
    const char *mode = decrypt_modes[k++ % std::size(decrypt_modes)];
    run = run_tool({mode, file("plain.b64"), file("plain.dec")});
    EXPECT_EQ(run.status, 1) << n << " " << mode;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(file("plain.dec")), data) << n << " " << mode;
  }
}

TEST_F(Tool, TheSameFileAsInputAndOutputIsRefusedUntouched) {
  const std::string data = "precious content\n";
  write_file(file("data"), data);
  fs::create_hard_link(file("data"), file("hard"));
  fs::create_symlink(file("data"), file("soft"));
  for (const char *mode : {"-e", "-d"}) {
    for (const char *output : {"data", "hard", "soft"}) {
      const ToolRun run = run_tool({mode, file("data"), file(output)});
      EXPECT_EQ(run.out, kSameFileMessage) << mode << " " << output;
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(read_file(file("data")), data) << mode << " " << output;
    }
  }
  // Through the link as input, too.
  const ToolRun run = run_tool({"-e", file("soft"), file("hard")});
  EXPECT_EQ(run.out, kSameFileMessage);
  EXPECT_EQ(read_file(file("data")), data);
}

TEST_F(Tool, FullDiskFailsTheRun) {
  write_file(file("plain"), pattern(10000));
  const ToolRun run = run_tool({"-e", file("plain"), "/dev/full"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kFullDiskMessage);
}

TEST_F(Tool, PassphraseFileSetsThePassphraseForTheRun) {
  const std::string data = pattern(3000);
  write_file(file("plain"), data);
  write_file(file("alpha"), "alpha passphrase\nsecond line is ignored\n");
  write_file(file("alpha_crlf"), "alpha passphrase\r\n");
  write_file(file("beta"), "beta passphrase");

  ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}, file("alpha")).status, 1);
  // The same first line, with a CR LF end, opens it.
  ToolRun run = run_tool({"-d", file("prot"), file("back")}, file("alpha_crlf"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(read_file(file("back")), data);

  // The library sees the first line, without its line end, as the passphrase.
  ASSERT_EQ(ZRK_UTIL_set_library_passphrase("alpha passphrase"), 1);
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(file("prot").c_str(), file("lib").c_str()), 1);
  EXPECT_EQ(read_file(file("lib")), data);
  ASSERT_EQ(ZRK_UTIL_set_library_passphrase(ZRK_UTIL_LIBRARY_PASSPHRASE_DEFAULT), 1);

  // Under another passphrase, or the built-in one, the check value refuses the file: one line
  // says why, and no plaintext is written.
  for (const std::optional<std::string> &other :
       {std::optional<std::string>(file("beta")), std::optional<std::string>()}) {
    run = run_tool({"-d", file("prot"), file("wrong")}, other);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kWrongPassphraseMessage);
    EXPECT_EQ(read_file(file("wrong")), "");
  }
  // An untagged file (ZRK_UTIL_CONTAINER_TAG=0) is not authenticated: under another passphrase
  // its bytes come out wrong with status 1.
  ASSERT_EQ(
      run_tool({"-e", file("plain"), file("untagged")}, file("alpha"), {"ZRK_UTIL_CONTAINER_TAG=0"})
          .status,
      1);
  run = run_tool({"-d", file("untagged"), file("wrong")}, file("beta"));
  EXPECT_EQ(run.status, 1);
  const std::string wrong = read_file(file("wrong"));
  EXPECT_EQ(wrong.size(), data.size());
  EXPECT_NE(wrong, data);
}

TEST_F(Tool, RefusedDecryptionsSayWhyAndLeaveTheOutput) {
  const std::string data = pattern(1000);
  write_file(file("plain"), data);
  ASSERT_EQ(run_tool({"-e", file("plain"), file("tagged")}).status, 1);
  ASSERT_EQ(
      run_tool({"-e", file("plain"), file("untagged")}, std::nullopt, {"ZRK_UTIL_CONTAINER_TAG=0"})
          .status,
      1);
  std::string text = read_file(file("tagged"));
  ASSERT_EQ(text.size(), read_file(file("untagged")).size() + 65);
  std::string damaged = text;
  damaged[200] = damaged[200] == 'A' ? 'B' : 'A';
  write_file(file("damaged"), damaged);
  write_file(file("wrongpass"), "wrongpass\n");
  write_file(file("junk"), "not a container\n");
  const struct {
    const char *input;
    std::optional<std::string> passphrase;
    std::vector<std::string> extra;
    const char *out;
  } cases[] = {
      {"tagged", file("wrongpass"), {}, kWrongPassphraseMessage},
      {"damaged", std::nullopt, {}, kDamagedMessage},
      {"untagged", std::nullopt, {"ZRK_UTIL_REQUIRE_TAG=1"}, kUntaggedMessage},
      {"junk", std::nullopt, {}, kNotContainerMessage},
  };
  for (const auto &c : cases) {
    write_file(file("out"), "keep");
    const ToolRun run = run_tool({"-d", file(c.input), file("out")}, c.passphrase, c.extra);
    EXPECT_EQ(run.out, c.out) << c.input;
    EXPECT_EQ(run.status, 0) << c.input;
  }
  // Tags required, a tagged file opens; other values of the variables change nothing.
  ToolRun run =
      run_tool({"-d", file("tagged"), file("back")}, std::nullopt, {"ZRK_UTIL_REQUIRE_TAG=1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(file("back")), data);
  run =
      run_tool({"-d", file("untagged"), file("back")}, std::nullopt, {"ZRK_UTIL_REQUIRE_TAG=yes"});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(
      run_tool({"-e", file("plain"), file("again")}, std::nullopt, {"ZRK_UTIL_CONTAINER_TAG=no"})
          .status,
      1);
  EXPECT_EQ(read_file(file("again")).size(), text.size());
}

TEST_F(Tool, WithoutThePassphraseVariableTheBuiltInPassphraseServes) {
  const std::string data = pattern(100);
  write_file(file("plain"), data);
  ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}).status, 1);
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(file("prot").c_str(), file("back").c_str()), 1);
  EXPECT_EQ(read_file(file("back")), data);
}

TEST_F(Tool, UnreadablePassphraseFilesStopTheRunBeforeTheOutputCheck) {
  write_file(file("plain"), "data");
  write_file(file("empty"), "");
  write_file(file("blank_first_line"), "\nsecret on the second line\n");
  write_file(file("too_long"), std::string(1024, 'p') + "\n");
  fs::create_directory(file("a_directory"));
  // The system's reason, where a call failed, stands before the message's period.
  const std::string missing = with_reason(kPassphraseMessage, "No such file or directory");
  const struct {
    const char *name;
    std::string message;
  } cases[] = {{"missing", missing},
               {"empty", kPassphraseMessage},
               {"blank_first_line", kPassphraseMessage},
               {"too_long", kPassphraseMessage},
               {"a_directory", with_reason(kPassphraseMessage, "Is a directory")}};
  for (const auto &c : cases) {
    write_file(file("out"), "previous content");
    ToolRun run = run_tool({"-e", file("plain"), file("out")}, file(c.name));
    EXPECT_EQ(run.out, c.message) << c.name;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(file("out")), "previous content") << c.name;
  }
  // Set but empty names no file.
  ToolRun run = run_tool({"-e", file("plain"), file("out")}, std::string());
  EXPECT_EQ(run.out, missing);
  // The passphrase is checked before the output, after the input.
  run = run_tool({"-e", file("plain"), file("no/dir/out")}, file("missing"));
  EXPECT_EQ(run.out, missing);
  run = run_tool({"-e", file("no_input"), file("out")}, file("missing"));
  EXPECT_EQ(run.out, kInputMessage);
}

// The container layout checked from the outside: decode the tool's output, derive the key
// material from the header's salt, run the block cipher on the counter blocks by hand.
TEST_F(Tool, OutputIsTheDocumentedContainerLayout) {
  const std::string passphrase = "layout check passphrase";
  write_file(file("passphrase"), passphrase + "\n");
  const std::string data = pattern(100);
  write_file(file("plain"), data);
  ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}, file("passphrase")).status, 1);

  const std::string text = read_file(file("prot"));
  // Lines of 64 characters, the last one shorter, each ending in a line feed.
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end + 1 < text.size()) {
      EXPECT_EQ(end - start, 64u);
    }
  }
  EXPECT_EQ(start, text.size());

  std::vector<unsigned char> container(text.size());
  const int length =
      ZRK_UTIL_BASE64_decode_buffer(reinterpret_cast<const unsigned char *>(text.data()),
                                    container.data(), static_cast<int>(text.size()));
  ASSERT_EQ(length, 184);  // 36 + 100 + the 48-byte trailer
  container.resize(184);
  // Offset 0: the plaintext length, little-endian.
  EXPECT_EQ(container[0] | container[1] << 8 | container[2] << 16 | container[3] << 24, 100);

  // Offset 4: the salt. PBKDF2-HMAC-SHA-512, 10000 iterations, 64 bytes.
  std::vector<unsigned char> password(passphrase.begin(), passphrase.end());
  unsigned char key_material[64];
  ZRK_UTIL_PBKDF2_kdf(password.data(), static_cast<int>(password.size()), container.data() + 4, 32,
                      10000, 64, key_material);
  ZRK_UTIL_PELAR_KEY key;
  ASSERT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(key_material, &key), 1);  // key: bytes 0..31
  unsigned char counter[16];
  std::memcpy(counter, key_material, 16);  // initial counter block: bytes 0..15

  // Offset 36: the ciphertext, XORed with PELAR(counter + i), the counter big-endian.
  std::string plain;
  for (size_t pos = 36; pos < 136; pos += 16) {
    unsigned char keystream[16];
    ASSERT_EQ(ZRK_UTIL_PELAR_encrypt(counter, keystream, &key), 1);
    for (size_t i = 0; i < 16 && pos + i < 136; ++i)
      plain.push_back(static_cast<char>(container[pos + i] ^ keystream[i]));
    for (int b = 15; b >= 0 && ++counter[b] == 0; --b) {
    }
  }
  EXPECT_EQ(plain, data);

  // Offset 136: the trailer, keyed from K_t = key material bytes 32..63, written out here from
  // its definition (HMAC-SHA-256, and POLYVAL bit by bit).
  auto hmac = [&](const std::string &label, const unsigned char *tail, size_t tail_len) {
    std::vector<unsigned char> m(label.begin(), label.end());
    m.insert(m.end(), tail, tail + tail_len);
    std::vector<unsigned char> mac(32);
    ZRK_UTIL_HMAC_SHA256_get_hmac(key_material + 32, 32, m.data(), static_cast<unsigned>(m.size()),
                                  mac.data(), 32);
    return mac;
  };
  const auto check = hmac("zrk_util container check value", container.data() + 4, 32);
  const auto h = hmac("zrk_util container polyval key", nullptr, 0);
  const auto s = polyval_test::polyval(h.data(), container.data(), 136);
  unsigned char length_and_s[24] = {136};
  std::memcpy(length_and_s + 8, s.data(), 16);
  const auto tag = hmac("zrk_util container tag", length_and_s, sizeof length_and_s);
  EXPECT_EQ(std::vector<unsigned char>(container.begin() + 136, container.begin() + 152),
            std::vector<unsigned char>(check.begin(), check.begin() + 16));
  EXPECT_EQ(std::vector<unsigned char>(container.begin() + 152, container.end()), tag);

  // Untagged with ZRK_UTIL_CONTAINER_TAG=0: the same layout without the trailer.
  ASSERT_EQ(run_tool({"-e", file("plain"), file("untagged")}, file("passphrase"),
                     {"ZRK_UTIL_CONTAINER_TAG=0"})
                .status,
            1);
  const std::string untagged = read_file(file("untagged"));
  EXPECT_EQ(ZRK_UTIL_BASE64_decode_buffer(reinterpret_cast<const unsigned char *>(untagged.data()),
                                          container.data(), static_cast<int>(untagged.size())),
            136);
}

TEST_F(Tool, InputsBeyondTheLengthFieldAreRefusedBeforeTheOutputIsTouched) {
  write_file(file("big"), "");
  fs::resize_file(file("big"), 4294967296);  // sparse: one byte more than the field can say
  const ToolRun run = run_tool({"-e", file("big"), file("out")});
  EXPECT_EQ(run.out, kTooLargeMessage);
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(fs::exists(file("out")));
}

TEST_F(Tool, InputsThatAreNotRegularFiles) {
  fs::create_directory(file("dir"));
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  // A directory is refused with the input message before the output is touched.
  for (const char *mode : {"-e", "-d"}) {
    const ToolRun run = run_tool({mode, file("dir"), file("out")});
    EXPECT_EQ(run.out, kInputMessage) << mode;
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(file("out")));
  }
  // Both modes read a stream to its end; a FIFO without a writer, or a device with nothing in
  // it, ends at once: nothing to encrypt, and no container.
  for (const std::string &input : {file("fifo"), std::string("/dev/null")}) {
    for (const auto &[mode, message] :
         {std::pair{"-e", kEmptyMessage}, std::pair{"-d", kNotContainerMessage}}) {
      const ToolRun run = run_tool({mode, input, file("out")});
      EXPECT_EQ(run.out, message) << mode << " " << input;
      EXPECT_EQ(run.status, 0) << input;
      EXPECT_FALSE(fs::exists(file("out"))) << input;
    }
  }
  // An output FIFO without a reader is refused instead of waited for.
  write_file(file("plain"), "data");
  const ToolRun run = run_tool({"-e", file("plain"), file("fifo")});
  EXPECT_EQ(run.out, kOutputMessage);
  // So is a passphrase file that is a FIFO without a writer: it reads as empty.
  EXPECT_EQ(run_tool({"-e", file("plain"), file("out")}, file("fifo")).out, kPassphraseMessage);
}

// The common shell use, `cat text > fifo &` before the run: the writer waits in its open until
// the tool's input check opens the FIFO, and must never find it without a reader afterwards.
// Waits up to five seconds until the thread `tid` of this process (once known) sleeps in the
// system call `number`, as /proc/self/task/<tid>/syscall shows it.
bool in_system_call(const std::atomic<pid_t> &tid, long number) {
  for (int i = 0; i < 5000; ++i) {
    if (const pid_t t = tid.load(); t != 0) {
      const std::string text = read_file("/proc/self/task/" + std::to_string(t) + "/syscall");
      if (!text.empty() && std::strtol(text.c_str(), nullptr, 10) == number) return true;
    }
    usleep(1000);
  }
  return false;
}

TEST_F(Tool, AWriterWaitingOnAFifoIsReadToItsEnd) {
  const std::string data = pattern(1u << 20);
  write_file(file("plain"), data);
  ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}).status, 1);
  const std::string text = read_file(file("prot"));
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  const auto saved = std::signal(SIGPIPE, SIG_IGN);
  bool written = false;
  std::atomic<pid_t> writer_tid{0};
  std::thread writer([&] {
    writer_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    const int fd = open(file("fifo").c_str(), O_WRONLY);  // waits for the tool
    std::size_t at = 0;
    while (fd >= 0 && at < text.size()) {
      const ssize_t put = write(fd, text.data() + at, text.size() - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    written = at == text.size();
    if (fd >= 0) close(fd);
  });
  // The tool must meet a writer that waits in open(), not one that has not reached it yet
  // (that FIFO would have no writer and read as empty): wait until the thread is in the call.
  ASSERT_TRUE(in_system_call(writer_tid, SYS_openat));
  const ToolRun run = run_tool({"-d", file("fifo"), file("out")});
  writer.join();
  std::signal(SIGPIPE, saved);
  EXPECT_TRUE(written);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(file("out")), data);
}

TEST_F(Tool, ThreadCountsRoundTrip) {
  const std::string data = pattern(3u << 20);
  write_file(file("plain"), data);
  for (const char *threads : {"1", "3", "0", "many"}) {
    const std::vector<std::string> env = {std::string("ZRK_UTIL_THREADS=") + threads};
    ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}, std::nullopt, env).status, 1);
    ASSERT_EQ(run_tool({"-d", file("prot"), file("back")}, std::nullopt, env).status, 1);
    EXPECT_EQ(read_file(file("back")), data) << threads;
  }
}

// A run killed while it writes leaves no part of its result under the output's name, an
// existing output as it was, and no temporary file; the process cannot dump core meanwhile.
// The text arrives through a FIFO, so the run is certainly under way when it is killed.
TEST_F(Tool, AnInterruptedRunLeavesNoPartialOutput) {
  const std::string data = pattern(4u << 20);
  write_file(file("plain"), data);
  ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}).status, 1);
  const std::string text = read_file(file("prot"));
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  for (const bool existing : {false, true}) {
    if (existing) write_file(file("out"), "previous content");
    const int fifo = open(file("fifo").c_str(), O_RDWR);  // a writer before the tool opens it
    ASSERT_GE(fifo, 0);
    const int null_fd = open("/dev/null", O_WRONLY);
    const pid_t pid = start_tool({"-d", file("fifo"), file("out")},
                                 tool_environment({"ZRK_UTIL_THREADS=2"}), null_fd, null_fd, {});
    ASSERT_GT(pid, 0);
    // Half of the text: when the write returns, the tool has read nearly all of it.
    const std::size_t half = text.size() / 2;
    ASSERT_EQ(write(fifo, text.data(), half), static_cast<ssize_t>(half));
    // Its /proc entries belong to root once it is not dumpable: only root reads them.
    if (geteuid() == 0) {
      const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
      EXPECT_NE(limits.find("Max core file size        0                    0 "), std::string::npos)
          << limits;
    }
    kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(fifo);
    close(null_fd);
    EXPECT_TRUE(WIFSIGNALED(wstatus));
    // Nothing was created, emptied or renamed over the output.
    if (existing) {
      EXPECT_EQ(read_file(file("out")), "previous content");
      EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"fifo", "out", "plain", "prot"}));
    } else {
      EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"fifo", "plain", "prot"}));
    }
  }
  // A later run completes.
  ASSERT_EQ(run_tool({"-d", file("prot"), file("out")}).status, 1);
  EXPECT_EQ(read_file(file("out")), data);
}

// ZRK_UTIL_PASSPHRASE_FD: the first line read from an open descriptor, nothing after it.
TEST_F(Tool, PassphraseFromADescriptor) {
  const std::string data = pattern(3000);
  write_file(file("plain"), data);
  write_file(file("passphrase"), "descriptor passphrase\n");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string sent = "descriptor passphrase\r\nwhat follows stays in the pipe";
  ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  const std::string variable = "ZRK_UTIL_PASSPHRASE_FD=" + std::to_string(fds[0]);
  ToolRun run = run_tool({"-e", file("plain"), file("prot")}, std::nullopt, {variable}, {fds[1]});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  close(fds[1]);
  char rest[100];
  const ssize_t got = read(fds[0], rest, sizeof rest);
  EXPECT_EQ(std::string(rest, static_cast<std::size_t>(std::max<ssize_t>(got, 0))),
            "what follows stays in the pipe");
  close(fds[0]);
  // The same passphrase from a file opens it.
  run = run_tool({"-d", file("prot"), file("back")}, file("passphrase"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(file("back")), data);
}

TEST_F(Tool, UnusableDescriptorsAndTwoSourcesAreRefused) {
  write_file(file("plain"), "data");
  write_file(file("passphrase"), "a passphrase\n");
  int empty_line[2], no_line[2], write_only[2];
  ASSERT_EQ(pipe(empty_line), 0);
  ASSERT_EQ(pipe(no_line), 0);
  ASSERT_EQ(pipe(write_only), 0);
  ASSERT_EQ(write(empty_line[1], "\nsecond line\n", 13), 13);
  close(no_line[1]);  // ends at once
  int closed = 900;   // a number far above what this process has open
  while (fcntl(closed, F_GETFD) != -1) ++closed;
  const std::string bad = with_reason(kPassphraseFdMessage, "Bad file descriptor");
  const struct {
    std::string value;
    std::vector<int> child_closes;
    const char *what;
    std::string message;
  } cases[] = {
      {std::to_string(closed), {}, "a closed descriptor", bad},
      {std::to_string(empty_line[0]), {empty_line[1]}, "an empty first line", kPassphraseFdMessage},
      {std::to_string(no_line[0]), {}, "nothing to read", kPassphraseFdMessage},
      {std::to_string(write_only[1]), {write_only[0]}, "a descriptor open to write only", bad},
      {"", {}, "no number", kPassphraseFdMessage},
      {"-1", {}, "a negative number", kPassphraseFdMessage},
      {"+0", {}, "a sign", kPassphraseFdMessage},
      {"0x3", {}, "not decimal", kPassphraseFdMessage},
      {"99999999999", {}, "beyond an int", kPassphraseFdMessage},
  };
  for (const auto &c : cases) {
    write_file(file("out"), "previous content");
    const ToolRun run = run_tool({"-e", file("plain"), file("out")}, std::nullopt,
                                 {"ZRK_UTIL_PASSPHRASE_FD=" + c.value}, c.child_closes);
    EXPECT_EQ(run.out, c.message) << c.what;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(read_file(file("out")), "previous content") << c.what;
  }
  const ToolRun run = run_tool({"-e", file("plain"), file("out")}, file("passphrase"),
                               {"ZRK_UTIL_PASSPHRASE_FD=0"});
  EXPECT_EQ(run.out, kPassphraseSourcesMessage);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(file("out")), "previous content");
  for (int fd : {empty_line[0], empty_line[1], no_line[0], write_only[0], write_only[1]}) close(fd);
}

// Waits until `fd` has something to read or `ms` milliseconds have passed. True when it has.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Reads what `fd` has until `expected` arrived (or no more comes within ten seconds).
std::string read_until(int fd, const std::string &expected) {
  std::string text;
  while (text.find(expected) == std::string::npos && readable_within(fd, 10000)) {
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// A pseudo-terminal as the passphrase file: its settings are checked through a descriptor of
// the terminal side kept by the test, what the user types goes in at the controlling side.
class TerminalPrompt : public Tool {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    terminal_ = ptsname(master_);
    terminal_fd_ = open(terminal_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal_fd_, 0);
    ASSERT_EQ(tcgetattr(terminal_fd_, &before_), 0);
    ASSERT_NE(before_.c_lflag & ECHO, 0u);  // a new terminal echoes
    write_file(file("plain"), pattern(5000));
  }
  void TearDown() override {
    if (terminal_fd_ >= 0) close(terminal_fd_);
    if (master_ >= 0) close(master_);
  }

  // Starts `-e plain prot` with the terminal as the passphrase file and waits for the prompt on
  // standard error. Its standard output and error are pipes read by finish().
  void start() {
    ASSERT_EQ(pipe(out_), 0);
    ASSERT_EQ(pipe(err_), 0);
    pid_ = start_tool({"-e", file("plain"), file("prot")},
                      tool_environment({"ZRK_UTIL_PASSPHRASE_FILE=" + terminal_}), out_[1], err_[1],
                      {out_[0], out_[1], err_[0], err_[1]});
    close(out_[1]);
    close(err_[1]);
    ASSERT_GT(pid_, 0);
    err_text_ = read_until(err_[0], kPrompt);
    ASSERT_EQ(err_text_, kPrompt);
  }

  // Waits for the tool; its wait status.
  int finish() {
    for (auto [fd, text] : {std::pair{out_[0], &out_text_}, std::pair{err_[0], &err_text_}}) {
      char buffer[4096];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text->append(buffer, static_cast<size_t>(n));
      close(fd);
    }
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    return wstatus;
  }

  bool echo_off_now() const {
    termios now{};
    return tcgetattr(terminal_fd_, &now) == 0 && (now.c_lflag & ECHO) == 0 &&
           (now.c_lflag & ICANON) != 0;
  }
  void expect_restored() const {
    termios after{};
    ASSERT_EQ(tcgetattr(terminal_fd_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_oflag, before_.c_oflag);
  }
  void type(const std::string &keys) const {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // What the terminal showed (its output, echo included) so far.
  std::string shown() const {
    std::string text;
    while (readable_within(master_, 100)) {
      char buffer[256];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

  int master_ = -1, terminal_fd_ = -1;
  std::string terminal_;
  termios before_{};
  int out_[2] = {-1, -1}, err_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::string out_text_, err_text_;
};

TEST_F(TerminalPrompt, ReadsThePassphraseWithEchoOff) {
  start();
  EXPECT_TRUE(echo_off_now());
  type("typed passphrase\n");
  const int wstatus = finish();
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_EQ(out_text_, "");
  EXPECT_EQ(err_text_, std::string(kPrompt) + "\n");
  EXPECT_EQ(shown().find("typed passphrase"), std::string::npos);
  expect_restored();
  // The typed line is the passphrase.
  write_file(file("passphrase"), "typed passphrase\n");
  ASSERT_EQ(run_tool({"-d", file("prot"), file("back")}, file("passphrase")).status, 1);
  EXPECT_EQ(read_file(file("back")), pattern(5000));
}

TEST_F(TerminalPrompt, ARefusedLineRestoresTheTerminal) {
  for (const std::string &line : {std::string("\n"), std::string(1100, 'p') + "\n"}) {
    out_text_.clear();
    start();
    EXPECT_TRUE(echo_off_now());
    type(line);
    const int wstatus = finish();
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << line.size();
    EXPECT_EQ(out_text_, kPassphraseMessage) << line.size();
    expect_restored();
    EXPECT_FALSE(fs::exists(file("prot")));
  }
}

TEST_F(TerminalPrompt, ASignalDuringThePromptRestoresTheTerminal) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    start();
    EXPECT_TRUE(echo_off_now());
    kill(pid_, signal_number);
    const int wstatus = finish();
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << signal_number;
    EXPECT_EQ(WTERMSIG(wstatus), signal_number);
    expect_restored();
    EXPECT_FALSE(fs::exists(file("prot")));
  }
}

// The number of threads of process `pid`.
int thread_count_of(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != fs::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

// Started on two CPUs (as under `taskset -c a,b`), the tool works on at most two threads, and
// ZRK_UTIL_THREADS still sets another count. The threads are counted in /proc while the run
// waits for the rest of its input.
TEST_F(Tool, TheDefaultThreadCountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "needs two CPUs";
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  const std::string data = pattern(8u << 20);
  write_file(file("plain"), data);
  ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}).status, 1);
  const std::string text = read_file(file("prot"));
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  // A CPU quota of this machine's cgroup may cap the default further.
  const int quota = zrk_util_cpus_cgroup_limit("");
  const struct {
    std::vector<std::string> env;
    int threads;
  } cases[] = {{{}, quota > 0 ? std::min(quota, 2) : 2}, {{"ZRK_UTIL_THREADS=4"}, 4}};
  for (const auto &c : cases) {
    const int fifo = open(file("fifo").c_str(), O_RDWR);
    ASSERT_GE(fifo, 0);
    const int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);  // inherited by the tool
    // The tool holds no writer of its own: it sees the end when this one closes.
    const pid_t pid = start_tool({"-d", file("fifo"), file("out")}, tool_environment(c.env),
                                 null_fd, null_fd, {fifo});
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    ASSERT_GT(pid, 0);
    // Helpers start as chunks are read while more remain: the text goes in pieces, the count
    // watched after each, until it is reached or three quarters of the text are in.
    const std::size_t piece = 64 * 1024, most_sent = text.size() / 4 * 3;
    std::size_t sent = 0;
    int most = 0;
    while (sent < most_sent && most < c.threads) {
      const std::size_t len = std::min(piece, most_sent - sent);
      ASSERT_EQ(write(fifo, text.data() + sent, len), static_cast<ssize_t>(len));
      sent += len;
      for (int i = 0; i < 5 && most < c.threads; ++i, usleep(2000))
        most = std::max(most, thread_count_of(pid));
    }
    for (int i = 0; i < 20; ++i, usleep(10000)) most = std::max(most, thread_count_of(pid));
    EXPECT_EQ(most, c.threads) << c.env.size();
    const std::size_t rest = text.size() - sent;
    ASSERT_EQ(write(fifo, text.data() + sent, rest), static_cast<ssize_t>(rest));
    close(fifo);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(null_fd);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    EXPECT_EQ(read_file(file("out")), data);
  }
}

#ifdef ZRK_UTIL_TOOL_NO_PASSPHRASE_PATH
// A build configured without a built-in passphrase (an empty ZRK_UTIL_LIBRARY_PASSPHRASE):
// without a passphrase source the tool refuses before it touches the output.
TEST_F(Tool, ABuildWithoutABuiltInPassphraseNeedsASource) {
  const std::string data = pattern(1000);
  write_file(file("plain"), data);
  write_file(file("passphrase"), "a source's passphrase\n");
  ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}, file("passphrase")).status, 1);
  for (const char *mode : {"-e", "-d"}) {
    const std::string input = std::string(mode) == "-e" ? file("plain") : file("prot");
    ToolRun run = run_tool({mode, input, file("out")}, std::nullopt, {}, {},
                           ZRK_UTIL_TOOL_NO_PASSPHRASE_PATH);
    EXPECT_EQ(run.out, kPassphraseMessage) << mode;
    EXPECT_EQ(run.status, 0) << mode;
    EXPECT_FALSE(fs::exists(file("out"))) << mode;
  }
  ToolRun run = run_tool({"-d", file("prot"), file("out")}, file("passphrase"), {}, {},
                         ZRK_UTIL_TOOL_NO_PASSPHRASE_PATH);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(file("out")), data);
  run = run_tool({"-e", file("plain"), file("prot2")}, file("passphrase"), {}, {},
                 ZRK_UTIL_TOOL_NO_PASSPHRASE_PATH);
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run_tool({"-d", file("prot2"), file("out2")}, file("passphrase")).status, 1);
  EXPECT_EQ(read_file(file("out2")), data);
}
#endif

#ifdef ZRK_UTIL_TOOL_FIXED_SALT_PATH
// What a run gave: its status, the data (the output file, or standard output for "-") and its
// message (standard output, or standard error when the data went there).
struct Outcome {
  int status;
  std::string data, message;
  bool operator==(const Outcome &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  return os << "status " << o.status << ", " << o.data.size() << " bytes of data, message \""
            << o.message << "\"";
}

// The tool that writes every container under one salt, so that two runs can be compared.
const std::string kFixedSaltTool = ZRK_UTIL_TOOL_FIXED_SALT_PATH;

// Runs `mode` from `input` to `output`, where "-" stands for a pipe fed with `piped` and for
// standard output; anything else names a file.
Outcome run_form(const std::string &mode, const std::string &input, const std::string &output,
                 const std::string &piped) {
  std::error_code ignored;
  if (output != "-") fs::remove(output, ignored);
  const ToolRun run =
      run_with_input({mode, input, output}, input == "-" ? std::optional(piped) : std::nullopt, {},
                     {}, kFixedSaltTool);
  if (output == "-") return {run.status, run.out, run.err};
  EXPECT_EQ(run.err, "") << mode << " " << input << " " << output;
  return {run.status, read_file(output), run.out};
}

// Plaintext sizes on either side of the chunk boundaries: a chunk is 192 KiB of container
// bytes, which are the header (36 bytes), the plaintext and, in a tagged container, the 48
// bytes of its trailer.
constexpr std::size_t kChunk = 192 * 1024;
const std::size_t kPipeSizes[] = {0,           1,           kChunk - 85, kChunk - 84,
                                  kChunk - 83, kChunk - 37, kChunk - 36, kChunk - 35,
                                  kChunk - 1,  kChunk,      kChunk + 1,  (5u << 20) + 3};

// Standard input and output in every combination give the bytes, status and message of the
// file-to-file run: encryption under the same salt, and decryption of its text.
TEST_F(Tool, PipesGiveTheBytesOfTheFileToFileRun) {
  for (const std::size_t n : kPipeSizes) {
    const std::string plain = pattern(n);
    write_file(file("plain"), plain);
    const Outcome encrypted = run_form("-e", file("plain"), file("text"), "");
    EXPECT_EQ(encrypted.status, n == 0 ? 0 : 1) << n;
    const std::string text = encrypted.data;
    write_file(file("text.in"), text);
    const Outcome decrypted = run_form("-d", file("text.in"), file("back"), "");
    if (n > 0) {
      EXPECT_EQ(decrypted, (Outcome{1, plain, ""})) << n;
    }
    for (const auto &[input, output] :
         {std::pair{"-", "out"}, std::pair{"in", "-"}, std::pair{"-", "-"}}) {
      const auto path = [&](const std::string &name, const std::string &file_name) {
        return name == "-" ? name : file(file_name);
      };
      EXPECT_EQ(run_form("-e", path(input, "plain"), path(output, "out"), plain), encrypted)
          << "-e " << input << " " << output << ", " << n << " bytes";
      EXPECT_EQ(run_form("-d", path(input, "text.in"), path(output, "out"), text), decrypted)
          << "-d " << input << " " << output << ", " << n << " bytes";
    }
  }
}
#endif

// An output named through a descriptor is that descriptor, written as it stands: appended to
// where it was opened to append, never replaced by another file.
TEST_F(Tool, OutputsNamedThroughADescriptorAreWrittenAsTheyStand) {
  const std::string plain = pattern(300000);
  write_file(file("plain"), plain);
  ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}).status, 1);
  for (const char *output : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "-"}) {
    write_file(file("log"), "earlier lines\n");
    fs::create_hard_link(file("log"), file("log.link"));
    const int log = open(file("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log, 0);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    const pid_t pid = start_tool({"-d", file("prot"), output}, tool_environment({}), log,
                                 err_pipe[1], {err_pipe[0], err_pipe[1]});
    close(err_pipe[1]);
    const std::string err = read_until(err_pipe[0], "\n");
    close(err_pipe[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(log);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1) << output;
    EXPECT_EQ(err, "") << output;
    EXPECT_EQ(read_file(file("log")), "earlier lines\n" + plain) << output;
    EXPECT_EQ(fs::hard_link_count(file("log")), 2u) << output;  // the same file, not a new one
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"log", "log.link", "plain", "prot"}))
        << output;
    fs::remove(file("log.link"));
  }
}

// Every failure, in each check's order: the exact line and status 0; with the output on standard
// output the line goes to standard error and nothing reaches standard output, otherwise it goes
// to standard output and nothing to standard error.
TEST_F(Tool, EveryFailureSaysWhatFailed) {
  const std::string plain = pattern(1000);
  write_file(file("plain"), plain);
  ASSERT_EQ(run_tool({"-e", file("plain"), file("tagged")}).status, 1);
  ASSERT_EQ(
      run_tool({"-e", file("plain"), file("untagged")}, std::nullopt, {"ZRK_UTIL_CONTAINER_TAG=0"})
          .status,
      1);
  const std::string text = read_file(file("tagged"));
  std::string damaged = text;
  damaged[300] = damaged[300] == 'A' ? 'B' : 'A';
  write_file(file("damaged"), damaged);
  write_file(file("truncated"), text.substr(0, 2 * 65));  // two whole lines
  write_file(file("junk"), "not a container\n");
  write_file(file("short"), "abcdefgh\n");  // six bytes: less than a header
  write_file(file("empty"), "");
  write_file(file("wrongpass"), "wrongpass\n");
  write_file(file("big"), "");
  fs::resize_file(file("big"), 4294967296);  // sparse: one byte more than the field can say
  fs::create_directory(file("dir"));
  int closed = 900;
  while (fcntl(closed, F_GETFD) != -1) ++closed;
  const std::string out = "@out";  // the output: a file, then standard output where it may
  const struct {
    const char *what;
    std::vector<std::string> args, env;
    std::string message;
    bool to_stdout_too;
  } cases[] = {
      {"no input", {"-d", file("missing"), out}, {}, kInputMessage, true},
      {"a directory as input", {"-e", file("dir"), out}, {}, kInputMessage, true},
      {"too large", {"-e", file("big"), out}, {}, kTooLargeMessage, true},
      {"no passphrase file",
       {"-e", file("plain"), out},
       {"ZRK_UTIL_PASSPHRASE_FILE=" + file("missing")},
       with_reason(kPassphraseMessage, std::strerror(ENOENT)),
       true},
      {"an empty passphrase file",
       {"-e", file("plain"), out},
       {"ZRK_UTIL_PASSPHRASE_FILE=" + file("empty")},
       kPassphraseMessage,
       true},
      {"a closed passphrase descriptor",
       {"-e", file("plain"), out},
       {"ZRK_UTIL_PASSPHRASE_FD=" + std::to_string(closed)},
       with_reason(kPassphraseFdMessage, std::strerror(EBADF)),
       true},
      {"two passphrase sources",
       {"-e", file("plain"), out},
       {"ZRK_UTIL_PASSPHRASE_FILE=" + file("wrongpass"), "ZRK_UTIL_PASSPHRASE_FD=0"},
       kPassphraseSourcesMessage,
       true},
      {"the input as output", {"-e", file("plain"), file("plain")}, {}, kSameFileMessage, false},
      {"no output directory", {"-e", file("plain"), file("no/dir/out")}, {}, kOutputMessage, false},
      {"a directory as output", {"-e", file("plain"), file("dir")}, {}, kOutputMessage, false},
      {"a full disk", {"-e", file("plain"), "/dev/full"}, {}, kFullDiskMessage, false},
      {"an empty input", {"-e", file("empty"), out}, {}, kEmptyMessage, true},
      {"not a container", {"-d", file("junk"), out}, {}, kNotContainerMessage, true},
      {"less than a header", {"-d", file("short"), out}, {}, kNotContainerMessage, true},
      {"an empty text", {"-d", file("empty"), out}, {}, kNotContainerMessage, true},
      {"a truncated container", {"-d", file("truncated"), out}, {}, kTruncatedMessage, true},
      {"a damaged container", {"-d", file("damaged"), out}, {}, kDamagedMessage, true},
      {"a wrong passphrase",
       {"-d", file("tagged"), out},
       {"ZRK_UTIL_PASSPHRASE_FILE=" + file("wrongpass")},
       kWrongPassphraseMessage,
       true},
      {"no tag where one is required",
       {"-d", file("untagged"), out},
       {"ZRK_UTIL_REQUIRE_TAG=1"},
       kUntaggedMessage,
       true},
  };
  for (const auto &c : cases) {
    for (const bool to_stdout : {false, true}) {
      if (to_stdout && !c.to_stdout_too) continue;
      std::vector<std::string> args = c.args;
      for (std::string &a : args)
        if (a == out) a = to_stdout ? "-" : file("out");
      write_file(file("out"), "previous content");
      const ToolRun run = run_tool(args, std::nullopt, c.env);
      EXPECT_EQ(run.status, 0) << c.what << (to_stdout ? " (-)" : "");
      EXPECT_EQ(to_stdout ? run.err : run.out, c.message) << c.what << (to_stdout ? " (-)" : "");
      EXPECT_EQ(to_stdout ? run.out : run.err, "") << c.what << (to_stdout ? " (-)" : "");
      EXPECT_EQ(read_file(file("out")), "previous content") << c.what;
    }
  }
}

// From a pipe to a pipe, nothing can be taken back: the plaintext streams out, and a failure
// found at the end gives status 0 and its line on standard error; standard output holds nothing
// but the data.
TEST_F(Tool, AStreamToAStreamReportsAFailureFoundAtTheEnd) {
  const std::string plain = pattern(600000);
  write_file(file("plain"), plain);
  ASSERT_EQ(run_tool({"-e", file("plain"), file("tagged")}).status, 1);
  const std::string text = read_file(file("tagged"));
  std::string damaged = text;
  // A character inside a line of the ciphertext: the six bits it stands for change.
  const std::size_t at = text.size() / 2 / 65 * 65 + 10;
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  const struct {
    const char *what;
    std::string text, message;
  } cases[] = {{"damaged", damaged, kDamagedMessage},
               {"truncated", text.substr(0, text.size() / 65 / 2 * 65), kTruncatedMessage}};
  for (const auto &c : cases) {
    const ToolRun run = run_with_input({"-d", "-", "-"}, c.text);
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.err, c.message) << c.what;
    ASSERT_LE(run.out.size(), plain.size()) << c.what;
    // The plaintext as decrypted: the damaged character's bits (in one or two bytes) changed,
    // nothing else.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < run.out.size(); ++i) differing += run.out[i] != plain[i];
    EXPECT_LE(differing, 2u) << c.what;
    EXPECT_GT(run.out.size(), 0u) << c.what;
  }
  // The same texts from a file are verified first: nothing reaches standard output.
  for (const auto &c : cases) {
    write_file(file("in"), c.text);
    const ToolRun run = run_tool({"-d", file("in"), "-"});
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.err, c.message) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
  }
}

// "-" with the standard descriptor closed names nothing: refused by the checks, and the name
// /dev/stdout or /dev/stdin (a link in /dev) is never taken for a file to replace or read.
TEST_F(Tool, DashWithAClosedStandardDescriptorIsRefused) {
  write_file(file("plain"), "data");
  ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}).status, 1);
  const struct {
    std::vector<std::string> args;
    int closed;
    const char *message;
  } cases[] = {{{"-e", file("plain"), "-"}, 1, kOutputMessage},
               {{"-d", file("prot"), "/dev/stdout"}, 1, kOutputMessage},
               {{"-e", "-", file("out")}, 0, kInputMessage},
               {{"-d", "/dev/stdin", file("out")}, 0, kInputMessage}};
  for (const auto &c : cases) {
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    // Standard output, when it is open, goes with the messages to the same pipe.
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = start_tool(c.args, tool_environment({}), err_pipe[1], err_pipe[1],
                                 {c.closed, err_pipe[0], err_pipe[1]}, ZRK_UTIL_TOOL_PATH, null_fd);
    ASSERT_GT(pid, 0);
    close(err_pipe[1]);
    close(null_fd);
    const std::string printed = read_until(err_pipe[0], "\n");
    close(err_pipe[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << c.args[2];
    EXPECT_EQ(printed, c.message) << c.args[1] << " " << c.args[2];
    EXPECT_FALSE(fs::exists(file("out")));
  }
}

}  // namespace
