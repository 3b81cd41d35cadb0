// Constant-time check of the PELAR cipher under Valgrind's memcheck.
//
// The master key, the counter block and the plaintext are marked undefined with a memcheck
// client request, then the key schedules and counter mode run on them. memcheck follows
// undefinedness through every computation and reports each conditional jump and each memory
// address that depends on it: with no report, no branch and no address depends on the secrets.
// The results stay undefined and are never inspected, so only the cipher's own work can cause a
// report.
//
//   pelar_ct_check bitsliced   the AVX2 engine (exits 2 where the processor lacks it)
//   pelar_ct_check gfni        the AVX-512 and GFNI engine (likewise)
//   pelar_ct_check table       the table engine, whose secret-indexed lookups memcheck must report
//
// tests/ct/run_ct_check.sh runs both under Valgrind and checks the outcomes.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "util_pelar_simd_internal.h"
#include "zrk_util.h"

int main(int argc, char **argv) {
  struct Choice {
    const char *name;
    PelarEngine engine;
  };
  static const Choice kChoices[] = {{"bitsliced", PelarEngine::bitsliced},
                                    {"gfni", PelarEngine::gfni},
                                    {"table", PelarEngine::table}};
  const Choice *choice = nullptr;
  for (const Choice &c : kChoices)
    if (argc == 2 && std::strcmp(argv[1], c.name) == 0) choice = &c;
  if (choice == nullptr) {
    std::fprintf(stderr, "usage: %s bitsliced|gfni|table\n", argv[0]);
    return 1;
  }
  if (!zrk_util_pelar_test_use_engine(choice->engine)) {
    std::fprintf(stderr, "the %s engine is not available here\n", choice->name);
    return 2;
  }
  unsigned char master_key[32];
  unsigned char nonce[16];
  // Two whole bit-sliced batches of 256 counter blocks and a partial one, then (a second call)
  // one batch, two whole byte-sliced groups of 32 blocks and a partial one with a partial block.
  std::vector<unsigned char> data(2 * 4096 + 3000);
  std::vector<unsigned char> tail(4096 + 2 * 512 + 16 * 5 + 7);
  for (unsigned i = 0; i < sizeof master_key; ++i) master_key[i] = static_cast<unsigned char>(i);
  for (unsigned i = 0; i < sizeof nonce; ++i) nonce[i] = 0xF0;
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<unsigned char>(i);
  VALGRIND_MAKE_MEM_UNDEFINED(master_key, sizeof master_key);
  VALGRIND_MAKE_MEM_UNDEFINED(nonce, sizeof nonce);
  VALGRIND_MAKE_MEM_UNDEFINED(data.data(), data.size());
  VALGRIND_MAKE_MEM_UNDEFINED(tail.data(), tail.size());

  ZRK_UTIL_PELAR_KEY key;
  std::vector<unsigned char> out(data.size());
  const int results[] = {
      ZRK_UTIL_PELAR_set_encrypt_key(master_key, &key),
      ZRK_UTIL_PELAR_set_decrypt_key(master_key, &key),
      ZRK_UTIL_PELAR_ctr_encrypt(data.data(), out.data(), &key, nonce,
                                 static_cast<int>(data.size())),
      ZRK_UTIL_PELAR_ctr_encrypt(tail.data(), tail.data(), &key, nonce,
                                 static_cast<int>(tail.size())),
  };
  for (int r : results)
    if (r != 1) return 1;
  std::printf("%s engine ran\n", choice->name);
  return 0;
}
