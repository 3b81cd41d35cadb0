// Tests of the library under many threads: container round trips in every form at once, the
// library passphrase changed while other threads encrypt, concurrent salt draws, salts across
// fork(), timestamps, and configuration queries on one file from many threads.
//
// Each test compares what the threads got with what the single-threaded path gives on the same
// inputs: containers written concurrently are opened again on one thread, or by a derivation
// written out in the test; timestamps against localtime() and strftime(); queries against the
// answers of one thread. Under ThreadSanitizer and in unoptimised builds the round counts are
// smaller: every round costs many times more there, and ThreadSanitizer reports a race the first
// time the racing accesses happen, not only when they corrupt a result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util_general_internal.h"
#include "util_hdrbg_internal.h"
#include "util_misc_internal.h"
#include "util_xml_internal.h"
#include "zrk_util.h"
#include "zrk_util_config.h"

// Builds in which every round costs many times more: ThreadSanitizer, and unoptimised builds
// (the AddressSanitizer preset).
#if defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
#define ZRK_TEST_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZRK_TEST_SLOW_BUILD 1
#endif
#endif

namespace {

using Bytes = std::vector<unsigned char>;
using zrk_test::read_file;
using zrk_test::TempDir;
using zrk_test::write_file;

constexpr int kThreads = 8;
#ifdef ZRK_TEST_SLOW_BUILD
constexpr int kRoundTrips = 24;  // per thread
constexpr int kPassphraseContainers = 6;
#else
constexpr int kRoundTrips = 200;
constexpr int kPassphraseContainers = 30;
#endif
constexpr const char *kDefault = ZRK_UTIL_LIBRARY_PASSPHRASE_DEFAULT;

int size(const Bytes &b) { return static_cast<int>(b.size()); }

// A plaintext that differs from thread to thread and round to round.
Bytes plaintext(std::size_t n, int thread, int round) {
  Bytes b(n);
  uint32_t x = static_cast<uint32_t>(thread * 7919 + round * 104729 + 1);
  for (auto &byte : b) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(x >> 24);
  }
  return b;
}

bool all_zero(const void *p, std::size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// Runs body(t) on threads t = 0 .. n - 1 at once and waits for all of them.
void run_threads(int n, const std::function<void(int)> &body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back(body, t);
  for (auto &thread : threads) thread.join();
}

// ---- Container round trips in every form ----

// What a round trip works with: the thread's own file names and the shared passphrase file.
struct Scratch {
  std::string in, container, back;
  std::string passphrase_file;
};

// One form: seal the plaintext into a container (returned as stored) and open a container.
struct Form {
  const char *name;
  std::function<std::optional<Bytes>(Bytes plain, Scratch &s)> seal;
  std::function<std::optional<Bytes>(Bytes container, Scratch &s)> open;
};

using GatedFileOp = int (*)(const char *, const char *, const char *);

// The encrypting operations work in place on their input; the decrypting ones only read it, so
// the two kinds differ in the constness of their first parameter.
template <typename BufferOp>
std::optional<Bytes> on_buffer(BufferOp op, Bytes in, std::size_t out_size) {
  Bytes out(out_size);
  int out_length = -1;
  if (op(in.data(), size(in), out.data(), &out_length) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

template <typename GatedBufferOp>
std::optional<Bytes> on_gated_buffer(GatedBufferOp op, Bytes in, std::size_t out_size, Scratch &s) {
  Bytes out(out_size);
  int out_length = -1;
  if (op(in.data(), size(in), out.data(), &out_length, s.passphrase_file.c_str()) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::optional<Bytes> on_file(const std::function<int(const char *, const char *)> &op,
                             const Bytes &in, const std::string &from, const std::string &to) {
  write_file(from, std::string(in.begin(), in.end()));
  if (op(from.c_str(), to.c_str()) != 1) return std::nullopt;
  return zrk_test::bytes(read_file(to));
}

std::function<int(const char *, const char *)> gated(GatedFileOp op, Scratch &s) {
  return [op, &s](const char *from, const char *to) {
    return op(from, to, s.passphrase_file.c_str());
  };
}

std::size_t container_room(const Bytes &plain) { return 2 * plain.size() + 100; }

const std::vector<Form> &forms() {
  static const std::vector<Form> all = {
      {"raw buffer",
       [](Bytes p, Scratch &) { return on_buffer(ZRK_UTIL_encrypt_buffer, p, p.size() + 36); },
       [](Bytes c, Scratch &) { return on_buffer(ZRK_UTIL_decrypt_buffer, c, c.size()); }},
      {"encoded buffer",
       [](Bytes p, Scratch &) {
         return on_buffer(ZRK_UTIL_encrypt_encode_buffer, p, container_room(p));
       },
       [](Bytes c, Scratch &) { return on_buffer(ZRK_UTIL_decode_decrypt_buffer, c, c.size()); }},
      {"raw buffer, passphrase file",
       [](Bytes p, Scratch &s) {
         return on_gated_buffer(ZRK_UTIL_encrypt_buffer_with_passphrase, p, p.size() + 36, s);
       },
       [](Bytes c, Scratch &s) {
         return on_gated_buffer(ZRK_UTIL_decrypt_buffer_with_passphrase, c, c.size(), s);
       }},
      {"encoded buffer, passphrase file",
       [](Bytes p, Scratch &s) {
         return on_gated_buffer(ZRK_UTIL_encrypt_encode_buffer_with_passphrase, p,
                                container_room(p), s);
       },
       [](Bytes c, Scratch &s) {
         return on_gated_buffer(ZRK_UTIL_decode_decrypt_buffer_with_passphrase, c, c.size(), s);
       }},
      {"raw file",
       [](Bytes p, Scratch &s) { return on_file(ZRK_UTIL_encrypt_file, p, s.in, s.container); },
       [](Bytes c, Scratch &s) { return on_file(ZRK_UTIL_decrypt_file, c, s.container, s.back); }},
      {"encoded file",
       [](Bytes p, Scratch &s) {
         return on_file(ZRK_UTIL_encrypt_encode_file, p, s.in, s.container);
       },
       [](Bytes c, Scratch &s) {
         return on_file(ZRK_UTIL_decode_decrypt_file, c, s.container, s.back);
       }},
      {"encoded file, passphrase file",
       [](Bytes p, Scratch &s) {
         return on_file(gated(ZRK_UTIL_encrypt_encode_file_with_passphrase, s), p, s.in,
                        s.container);
       },
       [](Bytes c, Scratch &s) {
         return on_file(gated(ZRK_UTIL_decode_decrypt_file_with_passphrase, s), c, s.container,
                        s.back);
       }},
  };
  return all;
}

// Sizes around the Base64 line (48 bytes of container per line) and the cipher block.
constexpr std::size_t kSizes[] = {1, 12, 15, 16, 17, 47, 48, 49, 100, 1000, 4099, 65537};

// A container kept for a second opening on one thread after all threads are done.
struct Kept {
  std::size_t form;
  Bytes plain, container;
};

TEST(Concurrency, ContainerRoundTripsInEveryFormOnEightThreadsAreExact) {
  ASSERT_EQ(ZRK_UTIL_set_library_passphrase(kDefault), 1);
  TempDir dir;
  const std::string passphrase_file = dir.file("passphrase");
  write_file(passphrase_file, std::string(kDefault) + "\n");

  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::vector<Kept>> kept(kThreads);
  run_threads(kThreads, [&](int t) {
    const std::string prefix = dir.file("t" + std::to_string(t));
    Scratch s{prefix + ".in", prefix + ".container", prefix + ".back", passphrase_file};
    for (int round = 0; round < kRoundTrips; ++round) {
      const std::size_t f = static_cast<std::size_t>(t + round) % forms().size();
      const std::size_t n = kSizes[static_cast<std::size_t>(t * 5 + round) % std::size(kSizes)];
      const Bytes plain = plaintext(n, t, round);
      const std::string what = std::string(forms()[f].name) + ", " + std::to_string(n) +
                               " bytes, thread " + std::to_string(t) + " round " +
                               std::to_string(round);
      const std::optional<Bytes> container = forms()[f].seal(plain, s);
      if (!container) {
        failures[static_cast<std::size_t>(t)].push_back("sealing failed: " + what);
        continue;
      }
      const std::optional<Bytes> back = forms()[f].open(*container, s);
      if (!back || *back != plain) failures[static_cast<std::size_t>(t)].push_back(what);
      if (round % 8 == 0) kept[static_cast<std::size_t>(t)].push_back({f, plain, *container});
    }
    // The thread's own working storage holds no key material once its operations are done.
    if (!all_zero(zrk_util_pelar_master_key_nonce, sizeof zrk_util_pelar_master_key_nonce) ||
        !all_zero(zrk_util_pelar_master_key, sizeof zrk_util_pelar_master_key) ||
        !all_zero(zrk_util_pelar_nonce, sizeof zrk_util_pelar_nonce) ||
        !all_zero(&zrk_util_pelar_ctx, sizeof zrk_util_pelar_ctx))
      failures[static_cast<std::size_t>(t)].push_back("key material left on thread " +
                                                      std::to_string(t));
  });
  for (const auto &list : failures)
    for (const auto &failure : list) ADD_FAILURE() << failure;

  // What the threads wrote opens on one thread too: no container was sealed under key
  // material that another thread had overwritten.
  Scratch s{dir.file("one.in"), dir.file("one.container"), dir.file("one.back"), passphrase_file};
  std::size_t opened = 0;
  for (const auto &list : kept)
    for (const auto &k : list) {
      EXPECT_EQ(forms()[k.form].open(k.container, s), k.plain) << forms()[k.form].name;
      ++opened;
    }
  EXPECT_EQ(opened, static_cast<std::size_t>(kThreads) * ((kRoundTrips + 7) / 8));
}

// ---- The passphrase setting changed while other threads encrypt ----

// The plaintext of the raw container c under `passphrase`, derived here step by step: PBKDF2
// over the passphrase and the container's salt, key bytes 0..31, counter block bytes 0..15,
// counter mode over the bytes after the header.
Bytes open_under(const std::string &passphrase, Bytes c) {
  Bytes password(passphrase.begin(), passphrase.end());
  unsigned char key_material[64];
  ZRK_UTIL_PBKDF2_kdf(password.data(), size(password), c.data() + 4, 32, 10000, 64, key_material);
  ZRK_UTIL_PELAR_KEY key;
  EXPECT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(key_material, &key), 1);
  Bytes plain(c.size() - 36);
  ZRK_UTIL_PELAR_ctr_encrypt(c.data() + 36, plain.data(), &key, key_material, size(plain));
  plain.resize(ZRK_UTIL_getu32_le(c.data()));
  return plain;
}

// The setting takes these in turn: of different lengths and characters, so that a copy mixing
// two of them (or taken while the setting is being replaced) matches none.
const std::string kSettings[] = {std::string(1023, 'L'), std::string(64, 'm'), "short-7"};
constexpr int kSettingCount = static_cast<int>(std::size(kSettings));

TEST(Concurrency, EachContainerOpensUnderThePassphraseItsThreadSaw) {
  // The setter publishes k after setting kSettings[k % 3]. A thread that reads `first` before
  // and `last` - 1 after its encryption encrypted under one of the settings first .. last.
  std::atomic<int> published{0};
  std::atomic<bool> stop{false};
  ASSERT_EQ(ZRK_UTIL_set_library_passphrase(kSettings[0].c_str()), 1);
  struct Sealed {
    Bytes plain, container;
    int first, last;
  };
  constexpr int kEncrypting = kThreads - 1;
  std::vector<std::vector<Sealed>> sealed(kEncrypting);
  std::thread setter([&] {
    for (int k = 1; !stop.load(); ++k) {
      if (ZRK_UTIL_set_library_passphrase(kSettings[k % kSettingCount].c_str()) != 1) ADD_FAILURE();
      published.store(k);
      std::this_thread::yield();
    }
  });
  run_threads(kEncrypting, [&](int t) {
    for (int round = 0; round < kPassphraseContainers; ++round) {
      // At least 16 bytes, so that a wrong passphrase cannot open a container by chance (a
      // one-byte plaintext comes out right under a wrong key once in 256).
      Bytes plain = plaintext(static_cast<std::size_t>(16 + round * 37 % 300), t, round);
      const Bytes copy = plain;
      const bool encoded = round % 2 == 1;
      const int first = published.load();
      const std::optional<Bytes> c =
          encoded ? on_buffer(ZRK_UTIL_encrypt_encode_buffer, plain, container_room(plain))
                  : on_buffer(ZRK_UTIL_encrypt_buffer, plain, plain.size() + 36);
      const int last = published.load() + 1;
      if (!c) {
        ADD_FAILURE() << "encryption failed";
        continue;
      }
      Bytes raw = *c;
      if (encoded)
        raw.resize(static_cast<std::size_t>(
            ZRK_UTIL_BASE64_decode_buffer(c->data(), raw.data(), size(*c))));
      sealed[static_cast<std::size_t>(t)].push_back({copy, raw, first, last});
    }
  });
  stop.store(true);
  setter.join();
  EXPECT_GT(published.load(), 2 * kSettingCount) << "the setting changed during the encryptions";

  // Each container opens under exactly one of the settings, and one that held while its
  // thread encrypted.
  std::vector<std::vector<std::string>> failures(kEncrypting);
  run_threads(kEncrypting, [&](int t) {
    for (const auto &s : sealed[static_cast<std::size_t>(t)]) {
      std::vector<int> opening;
      for (int j = 0; j < kSettingCount; ++j)
        if (open_under(kSettings[j], s.container) == s.plain) opening.push_back(j);
      const bool held = opening.size() == 1 &&
                        (s.last - s.first + 1 >= kSettingCount ||
                         (opening[0] - s.first % kSettingCount + kSettingCount) % kSettingCount <=
                             s.last - s.first);
      if (!held)
        failures[static_cast<std::size_t>(t)].push_back(
            std::to_string(opening.size()) + " settings open a container of thread " +
            std::to_string(t) + " sealed while settings " + std::to_string(s.first) + ".." +
            std::to_string(s.last) + " held");
    }
  });
  for (const auto &list : failures)
    for (const auto &failure : list) ADD_FAILURE() << failure;
  ASSERT_EQ(ZRK_UTIL_set_library_passphrase(kDefault), 1);
}

// ---- The process-wide DRBG ----

using Salt = std::array<unsigned char, 32>;

TEST(Concurrency, SaltsDrawnOnManyThreadsAreAllDistinct) {
  // From process start: the first requests also race to instantiate the instance. Beside the
  // DRBG, the kernel source is called directly on every thread as well.
  zrk_util_hdrbg_test_reset();
  constexpr int kDraws = 200;
  std::vector<std::vector<Salt>> salts(kThreads, std::vector<Salt>(kDraws));
  std::vector<std::vector<Salt>> raw(kThreads, std::vector<Salt>(kDraws / 4));
  std::atomic<int> failed{0};
  run_threads(kThreads, [&](int t) {
    auto &mine = salts[static_cast<std::size_t>(t)];
    auto &mine_raw = raw[static_cast<std::size_t>(t)];
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (ZRK_UTIL_HDRBG_gen_bytes(1, 32, mine[i].data()) != 32) failed.fetch_add(1);
      if (i % 4 == 0 && ZRK_UTIL_SYSTEM_RNG_get_bytes(mine_raw[i / 4].data(), 32) != 0)
        failed.fetch_add(1);
    }
  });
  EXPECT_EQ(failed.load(), 0);
  std::set<Salt> distinct;
  for (const auto &list : salts) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kDraws));
  for (const auto &list : raw) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * (kDraws + kDraws / 4)));
  EXPECT_EQ(zrk_util_hash_drbg_ctx.hash_drbg_initialized, 1);
}

// Reads n bytes from fd, waiting at most `seconds` for them; false on time-out or end of file.
bool read_within(int fd, unsigned char *buf, std::size_t n, int seconds) {
  std::size_t got = 0;
  while (got < n) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, seconds * 1000) != 1) return false;
    const ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

TEST(Concurrency, AForkedChildsFirstSaltDiffersFromTheParentsNext) {
  // Other threads keep drawing while the main thread forks, so that some forks happen while
  // one of them holds the DRBG's lock: the child must still draw at once.
  Salt first{};
  ASSERT_EQ(ZRK_UTIL_HDRBG_gen_bytes(1, 32, first.data()), 32);
  std::atomic<bool> stop{false};
  std::vector<std::thread> drawers;
  for (int t = 0; t < 3; ++t)
    drawers.emplace_back([&stop] {
      Salt s;
      while (!stop.load()) ZRK_UTIL_HDRBG_gen_bytes(1, 32, s.data());
    });
  std::set<Salt> seen = {first};
  constexpr int kForks = 12;
  for (int i = 0; i < kForks; ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Salt s;
      const bool ok = ZRK_UTIL_HDRBG_gen_bytes(1, 32, s.data()) == 32 &&
                      write(fds[1], s.data(), s.size()) == static_cast<ssize_t>(s.size());
      _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    Salt child{}, parent{};
    const bool answered = read_within(fds[0], child.data(), child.size(), 20);
    close(fds[0]);
    if (!answered) kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(answered) << "the child could not draw a salt";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(ZRK_UTIL_HDRBG_gen_bytes(1, 32, parent.data()), 32);
    EXPECT_NE(child, parent);
    EXPECT_TRUE(seen.insert(child).second) << "fork " << i;
    EXPECT_TRUE(seen.insert(parent).second) << "fork " << i;
  }
  stop.store(true);
  for (auto &d : drawers) d.join();
}

// ---- Timestamps ----

TEST(Concurrency, TimestampsOnManyThreadsMatchLocaltime) {
  const char *saved = std::getenv("TZ");
  const std::string saved_tz = saved != nullptr ? saved : "";
  // A zone with summer time, given as a rule, so that no zone database is needed.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const char *formats[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d-%H:%M:%S", ".%Y-%m-%d-%H-%M-%S"};
  // Around the changes to and from summer time in 2024, and a few other moments.
  const std::time_t moments[] = {0,          1711846799, 1711846800, 1729990799,
                                 1729990800, 1729994400, 1704204185, 2147483647};
  std::vector<std::string> expected;
  for (const std::time_t when : moments)
    for (const char *format : formats) {
      char text[26] = {};
      std::strftime(text, sizeof text, format, std::localtime(&when));
      expected.emplace_back(text);
    }
  std::atomic<int> wrong{0};
  run_threads(kThreads, [&](int) {
    for (int round = 0; round < 200; ++round) {
      std::size_t i = 0;
      for (const std::time_t when : moments)
        for (const char *format : formats) {
          char *text = zrk_util_format_local_time(when, format);
          if (text == nullptr || expected[i] != text) wrong.fetch_add(1);
          std::free(text);
          ++i;
        }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  if (saved != nullptr)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// ---- Configuration queries ----

// Every query of one name as one text, so that answers can be compared whole.
std::string answers_for(char *file, const char *name) {
  std::string all;
  for (const bool key : {false, true}) {
    int length = -1;
    char *content = key ? ZRK_UTIL_xml_crypto_key_get_content(file, name, &length)
                        : ZRK_UTIL_xml_crypto_param_get_content(file, name, &length);
    all += std::to_string(key ? ZRK_UTIL_xml_crypto_key_is_exists(file, name)
                              : ZRK_UTIL_xml_crypto_param_is_exists(file, name));
    all += '|';
    all += std::to_string(key ? ZRK_UTIL_xml_crypto_key_get_length(file, name)
                              : ZRK_UTIL_xml_crypto_param_get_length(file, name));
    all += '|';
    all += std::to_string(key ? ZRK_UTIL_xml_crypto_key_enabled(file, name)
                              : ZRK_UTIL_xml_crypto_param_enabled(file, name));
    all += '|';
    all += std::to_string(length);
    all += '|';
    if (content != nullptr) all.append(content, static_cast<std::size_t>(std::max(length, 0)));
    std::free(content);
    all += "\n";
  }
  return all;
}

// Needs the XML library's returned-memory registry to take its lock.
TEST(Concurrency, ConfigurationQueriesOnOneFileGiveTheSingleThreadAnswers) {
  ASSERT_EQ(ZRK_UTIL_set_library_passphrase(kDefault), 1);
  TempDir dir;
  std::string xml = read_file(std::string(ZRK_UTIL_TEST_DATA_DIR) + "/crypto_config.xml");
  ASSERT_FALSE(xml.empty());
  // Containers written now, so that they open under the library passphrase of this build.
  for (const char *name : {"abc_pelar", "master"}) {
    const std::string tag = std::string("<item name=\"") + name + "\"";
    const std::size_t begin = xml.find('>', xml.find(tag)) + 1;
    const std::size_t end = xml.find("</item>", begin);
    Bytes plain = zrk_test::bytes(std::string("the value of ") + name);
    const std::optional<Bytes> text =
        on_buffer(ZRK_UTIL_encrypt_encode_buffer, plain, container_room(plain));
    ASSERT_TRUE(text);
    std::string value = "\n";
    value.append(text->begin(), text->end());
    xml.replace(begin, end - begin, value);
  }
  std::string file = dir.file("config.xml");
  write_file(file, xml);
  const char *names[] = {"greeting", "abc_b64", "abc_pelar", "bad_pelar", "untyped",
                         "empty",    "twin",    "shared",    "master",    "missing"};
  std::vector<std::string> expected;
  for (const char *name : names) expected.push_back(answers_for(file.data(), name));
  ASSERT_NE(expected[2].find("the value of abc_pelar"), std::string::npos);

  std::atomic<int> wrong{0};
  run_threads(kThreads, [&](int t) {
    for (int round = 0; round < 3; ++round)
      for (std::size_t i = 0; i < std::size(names); ++i) {
        const std::size_t k = (i + static_cast<std::size_t>(t)) % std::size(names);
        if (answers_for(file.data(), names[k]) != expected[k]) wrong.fetch_add(1);
      }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
}

// Other threads keep querying a configuration file and churning the XML library's registry while
// the main thread forks, so that most forks happen while one of them holds the registry's lock:
// every child must still answer a query of its own.
TEST(Concurrency, AForkedChildAnswersConfigurationQueriesWhileThreadsRunThem) {
#if defined(__SANITIZE_ADDRESS__)
  // This AddressSanitizer runtime does not take its allocator's lock around fork(): a child
  // forked while another thread allocates waits on that lock in its first malloc, whatever the
  // library does.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while other threads allocate";
#endif
  TempDir dir;
  std::string file = dir.file("config.xml");
  write_file(file, read_file(std::string(ZRK_UTIL_TEST_DATA_DIR) + "/crypto_config.xml"));
  const std::string expected = answers_for(file.data(), "abc_b64");
  ASSERT_NE(expected.find("ABC"), std::string::npos);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t)
    workers.emplace_back([&stop, &file, t] {
      while (!stop.load()) {
        if (t == 0) {
          answers_for(file.data(), "greeting");
          continue;
        }
        // Releasing the oldest of many live blocks walks the whole list under the lock, so the
        // lock is held most of the time.
        std::vector<void *> blocks;
        for (int i = 0; i < 2000; ++i) blocks.push_back(zrk_util_xml_malloc(16, 1, 0));
        for (int round = 0; round < 200 && !stop.load(); ++round)
          for (void *&block : blocks) {
            zrk_util_xml_release(block);
            block = zrk_util_xml_malloc(16, 1, 0);
          }
        for (void *block : blocks) zrk_util_xml_release(block);
      }
    });
  constexpr int kForks = 24;
  for (int i = 0; i < kForks; ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string answer = answers_for(file.data(), "abc_b64");
      const bool ok = answer == expected && write(fds[1], "y", 1) == 1;
      _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    unsigned char answered_byte = 0;
    const bool answered = read_within(fds[0], &answered_byte, 1, 10);
    close(fds[0]);
    if (!answered) kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(answered) << "fork " << i << ": the child did not answer its query";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i;
  }
  stop.store(true);
  for (auto &w : workers) w.join();
}

}  // namespace
