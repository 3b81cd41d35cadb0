// Constant-time check of the PELAR cipher under Valgrind's memcheck.
//
// The master key, the counter block and the plaintext are marked undefined with a memcheck
// client request, then the key schedules and counter mode run on them. memcheck follows
// undefinedness through every computation and reports each conditional jump and each memory
// address that depends on it: with no report, no branch and no address depends on the secrets.
// The results stay undefined and are never inspected, so only the cipher's own work can cause a
// report.
//
//   pelar_ct_check engine   the engine the processor selects (exits 2 if that is the table one)
//   pelar_ct_check table    the table engine, whose secret-indexed lookups memcheck must report
//
// tests/ct/run_ct_check.sh runs both under Valgrind and checks the outcomes.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "util_pelar_simd_internal.h"
#include "zrk_util.h"

int main(int argc, char **argv) {
  if (argc != 2 || (std::strcmp(argv[1], "engine") != 0 && std::strcmp(argv[1], "table") != 0)) {
    std::fprintf(stderr, "usage: %s engine|table\n", argv[0]);
    return 1;
  }
  const bool table = std::strcmp(argv[1], "table") == 0;
  zrk_util_pelar_force_table_engine(table);
  if (!table && !zrk_util_pelar_simd_engine_selected()) {
    std::fprintf(stderr, "the constant-time engine is not available here\n");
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
  std::printf("%s engine ran\n", table ? "table" : "constant-time");
  return 0;
}
