// Tests of the command-line tool as a user runs it: the built binary is spawned, and its standard
// output, exit status and the files it leaves are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zrk_util.h"
#include "zrk_util_config.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using zrk_test::read_file;
using zrk_test::TempDir;
using zrk_test::write_file;

constexpr char kUsage[] =
    "ERROR: Not enough parameters.\n"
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
        std::strncmp(*e, "ZRK_UTIL_THREADS=", 17) != 0)
      env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the tool with `args` and the environment `env`, its standard output and error on the
// descriptors given. The process id, or -1.
pid_t start_tool(const std::vector<std::string> &args, std::vector<std::string> env, int out_fd,
                 int err_fd, const std::vector<int> &close_fds) {
  std::vector<char *> envp, argv;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = ZRK_UTIL_TOOL_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto &a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  for (int fd : close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Runs the tool with `args`; ZRK_UTIL_PASSPHRASE_FILE is set to `passphrase_file` when given and
// removed from the environment otherwise; `extra` adds variables.
ToolRun run_tool(const std::vector<std::string> &args,
                 const std::optional<std::string> &passphrase_file = std::nullopt,
                 std::vector<std::string> extra = {}) {
  if (passphrase_file) extra.push_back("ZRK_UTIL_PASSPHRASE_FILE=" + *passphrase_file);
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  const pid_t pid = start_tool(args, tool_environment(extra), out_pipe[1], err_pipe[1],
                               {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]});
  const int spawned = pid > 0 ? 0 : -1;
  close(out_pipe[1]);
  close(err_pipe[1]);
  ToolRun run;
  // The tool prints at most a few hundred bytes, far less than a pipe holds, so reading one
  // pipe after the other cannot block the child.
  for (auto [fd, text] : {std::pair{out_pipe[0], &run.out}, std::pair{err_pipe[0], &run.err}}) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      text->append(buffer, static_cast<size_t>(n));
    close(fd);
  }
  if (spawned != 0) return run;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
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
      {}, {"-e", file("in")}, {"-e", file("in"), file("out"), file("extra")}};
  for (const auto &args : cases) {
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.out, kUsage) << args.size();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(file("out")));
    EXPECT_FALSE(fs::exists(file("extra")));
  }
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

TEST_F(Tool, FailedOperationsLeaveAnEmptyOutput) {
  write_file(file("empty"), "");
  write_file(file("symbols"), "!!! ??? *** ---\n");
  // Decodes, but to six bytes: fewer than a container header.
  write_file(file("short"), "abcdefgh\n");
  const struct {
    const char *mode, *input;
  } cases[] = {{"-e", "empty"}, {"-d", "empty"}, {"-d", "symbols"}, {"-d", "short"}};
  for (const auto &c : cases) {
    write_file(file("out"), "previous content");
    const ToolRun run = run_tool({c.mode, file(c.input), file("out")});
    EXPECT_EQ(run.out, "") << c.mode << " " << c.input;
    EXPECT_EQ(run.status, 0) << c.mode << " " << c.input;
    ASSERT_TRUE(fs::exists(file("out")));
    EXPECT_EQ(fs::file_size(file("out")), 0u) << c.mode << " " << c.input;
  }
}

TEST_F(Tool, EncryptThenDecryptGivesTheSameBytes) {
  const char *decrypt_modes[] = {"-d", "-E", "--e", "x"};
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
    const char *mode = decrypt_modes[k++ % 4];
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
  EXPECT_EQ(run.out, "");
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

  // Under another passphrase, or the built-in one, the bytes come out wrong with status 1:
  // nothing is authenticated.
  for (const std::optional<std::string> &other :
       {std::optional<std::string>(file("beta")), std::optional<std::string>()}) {
    run = run_tool({"-d", file("prot"), file("wrong")}, other);
    EXPECT_EQ(run.status, 1);
    const std::string wrong = read_file(file("wrong"));
    EXPECT_EQ(wrong.size(), data.size());
    EXPECT_NE(wrong, data);
  }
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
  for (const char *passphrase :
       {"missing", "empty", "blank_first_line", "too_long", "a_directory"}) {
    write_file(file("out"), "previous content");
    ToolRun run = run_tool({"-e", file("plain"), file("out")}, file(passphrase));
    EXPECT_EQ(run.out, kPassphraseMessage) << passphrase;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(file("out")), "previous content") << passphrase;
  }
  // Set but empty names no file.
  ToolRun run = run_tool({"-e", file("plain"), file("out")}, std::string());
  EXPECT_EQ(run.out, kPassphraseMessage);
  // The passphrase is checked before the output, after the input.
  run = run_tool({"-e", file("plain"), file("no/dir/out")}, file("missing"));
  EXPECT_EQ(run.out, kPassphraseMessage);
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
  ASSERT_EQ(length, 136);
  container.resize(136);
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
  for (size_t pos = 36; pos < container.size(); pos += 16) {
    unsigned char keystream[16];
    ASSERT_EQ(ZRK_UTIL_PELAR_encrypt(counter, keystream, &key), 1);
    for (size_t i = 0; i < 16 && pos + i < container.size(); ++i)
      plain.push_back(static_cast<char>(container[pos + i] ^ keystream[i]));
    for (int b = 15; b >= 0 && ++counter[b] == 0; --b) {
    }
  }
  EXPECT_EQ(plain, data);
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
  // Refused with the input message before the output is touched: a directory in both modes,
  // and for -e, whose header needs the length first, anything but a regular file.
  const struct {
    const char *mode, *input;
  } refused[] = {{"-e", "dir"}, {"-d", "dir"}, {"-e", "fifo"}};
  for (const auto &c : refused) {
    const ToolRun run = run_tool({c.mode, file(c.input), file("out")});
    EXPECT_EQ(run.out, kInputMessage) << c.mode << " " << c.input;
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(file("out")));
  }
  // -d reads a stream to its end; a FIFO without a writer, or a device with nothing in it,
  // ends at once: not a container.
  for (const std::string &input : {file("fifo"), std::string("/dev/null")}) {
    const ToolRun run = run_tool({"-d", input, file("out")});
    EXPECT_EQ(run.out, "") << input;
    EXPECT_EQ(run.status, 0) << input;
    EXPECT_EQ(read_file(file("out")), "") << input;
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
TEST_F(Tool, AWriterWaitingOnAFifoIsReadToItsEnd) {
  const std::string data = pattern(1u << 20);
  write_file(file("plain"), data);
  ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}).status, 1);
  const std::string text = read_file(file("prot"));
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  const auto saved = std::signal(SIGPIPE, SIG_IGN);
  bool written = false;
  std::thread writer([&] {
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

// A run killed while it writes leaves no part of its result under the output's name and no
// temporary file; the process cannot dump core meanwhile. The text arrives through a FIFO, so
// the run is certainly under way when it is killed.
TEST_F(Tool, AnInterruptedRunLeavesNoPartialOutput) {
  const std::string data = pattern(4u << 20);
  write_file(file("plain"), data);
  ASSERT_EQ(run_tool({"-e", file("plain"), file("prot")}).status, 1);
  const std::string text = read_file(file("prot"));
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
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
  // The output check created the output empty; nothing was renamed over it.
  EXPECT_EQ(read_file(file("out")), "");
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "out", "plain", "prot"}));
  // A later run completes.
  ASSERT_EQ(run_tool({"-d", file("prot"), file("out")}).status, 1);
  EXPECT_EQ(read_file(file("out")), data);
}

}  // namespace
