// Fuzzes counter mode across the cipher's engines: every engine the processor runs (the table
// engine, the bit-sliced AVX2 engine, the AVX-512 and GFNI engine) must give the table engine's
// bytes for any key, counter block and length, in one call or split into two at a block
// boundary with the counter carried on, and in place or into a separate buffer.
//
// Input: 32 bytes of master key, 16 bytes of counter block, one byte that picks the split, one
// byte of extra zero bytes in units of 256 that lengthen the data past the input's size (up to
// 64 KiB: 64 groups of the GFNI engine, 16 batches of the bit-sliced one), then the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util_pelar_simd_internal.h"
#include "zrk_util.h"

namespace {

constexpr std::size_t kHeader = 32 + 16 + 1 + 1;

// The counter block plus n, big-endian over all 16 bytes.
void advance(unsigned char *counter, std::size_t n) {
  for (int i = 15; i >= 0 && n != 0; --i) {
    const std::size_t sum = counter[i] + (n & 0xFF);
    counter[i] = static_cast<unsigned char>(sum);
    n = (n >> 8) + (sum >> 8);
  }
}

// Counter mode over data on the engine in use: in one call, or in two split at block `split`,
// separate output or in place.
std::vector<unsigned char> encrypt(const ZRK_UTIL_PELAR_KEY &key, const unsigned char *nonce,
                                   const std::vector<unsigned char> &data, std::size_t split,
                                   bool in_place) {
  std::vector<unsigned char> in = data;
  std::vector<unsigned char> out(data.size(), 0xA5);
  unsigned char *target = in_place ? in.data() : out.data();
  unsigned char counter[16];
  std::memcpy(counter, nonce, sizeof counter);
  const std::size_t first = split * 16 < data.size() ? split * 16 : data.size();
  const std::size_t parts[2][2] = {{0, first}, {first, data.size() - first}};
  for (const auto &part : parts) {
    if (part[1] == 0) continue;
    const int r = ZRK_UTIL_PELAR_ctr_encrypt(in.data() + part[0], target + part[0], &key, counter,
                                             static_cast<int>(part[1]));
    if (r != 1) std::abort();
    advance(counter, part[1] / 16);
  }
  return in_place ? in : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < kHeader) return 0;
  const std::size_t extra = std::size_t{256} * input[49];
  std::vector<unsigned char> data(input + kHeader, input + size);
  data.resize(data.size() + extra, 0);
  ZRK_UTIL_PELAR_KEY key;
  if (ZRK_UTIL_PELAR_set_encrypt_key(input, &key) != 1) std::abort();
  const unsigned char *nonce = input + 32;
  const std::size_t split = input[48] == 0 ? data.size() : std::size_t{input[48]} * 7;

  if (!zrk_util_pelar_test_use_engine(PelarEngine::table)) std::abort();
  const std::vector<unsigned char> expected = encrypt(key, nonce, data, data.size(), false);
  for (PelarEngine engine : {PelarEngine::table, PelarEngine::bitsliced, PelarEngine::gfni}) {
    if (!zrk_util_pelar_test_use_engine(engine)) continue;
    if (encrypt(key, nonce, data, split, false) != expected) std::abort();
    if (encrypt(key, nonce, data, split, true) != expected) std::abort();
  }
  zrk_util_pelar_test_automatic_engine();
  return 0;
}
