// Entropy input and the process-wide Hash DRBG.
//
// Entropy input comes from the kernel source by one of two methods: method 1 takes raw bytes at
// an assumed 5.3 bits of entropy each; method 2 draws raw bits one byte at a time, as '0'/'1'
// characters least significant bit first, and keeps only what the Peres iterated von Neumann
// extractor gets out of them.
//
// The DRBG is Hash_DRBG on SHA-512 with these house rules, on which stored salts do not depend
// but whose outputs tests pin down exactly:
//   - Hash(x) is the SHA-512 digest with each 4-byte group reversed; with a 256-bit hash length
//     only its first 32 bytes are used. The seed length equals the hash length.
//   - Hash_df writes its bit count as a 4-byte little-endian field and serves one hash block.
//   - Instantiation uses no nonce; C = Hash(0x00 || V) after instantiation and every reseed.
//   - The hash of each entropy input is kept; a reseed whose entropy input hashes to the same
//     value fails and leaves the state as it was. Reseeding leaves the counter unchanged.
//   - A generate request (at most 4096 bits) reseeds first when its prediction-resistance flag
//     equals the instance's, or after 10000 requests.
//   - The state update adds the 16-bit counter as its two bytes least significant first, read
//     as a big-endian number: counter 1 adds 0x0100.
// The process-wide instance always asks for prediction resistance, so every request of at most
// 4096 bits reseeds from the kernel before it generates.
//
// Working copies of V, C, seeds, seed material and entropy input are wiped before return. The
// process-wide instance has a lock: each request through the process-wide entry holds it from
// the method setting to the last state update, so requests from many threads run one after the
// other, each with its own reseed. The functions that take a caller's context lock nothing: a
// context is used by one thread at a time.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "util_hdrbg_internal.h"
#include "util_lock_internal.h"
#include "util_misc_internal.h"
#include "zrk_util_hdrbg.h"
#include "zrk_util_sha2.h"
#include "zrk_util_system_rng.h"

namespace {

constexpr double kShannonBitsPerByte = 5.3;
constexpr int kBitsPerPass = 512;
constexpr int kMaxRequestBits = 4096;
constexpr int kMaxInputLength = 64;  // additional input and personalization, bytes
constexpr int kMaxEntropyBits = 1000;
constexpr int kEntropyBufferBytes = kMaxEntropyBits / 8;
constexpr int kReseedInterval = 10000;
constexpr int kMinEntropyBits = 120;
constexpr int kDigestBytes = 64;

void *default_zalloc(std::size_t size) noexcept { return std::calloc(size, 1); }

// A stack array of secret bytes, wiped when it goes out of scope.
template <std::size_t N>
struct Secret {
  uint8_t b[N] = {};
  Secret() = default;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret() { explicit_bzero(b, N); }
};

// A zero-filled work block from the module's allocator, wiped and released on every return.
class WorkBlock {
 public:
  explicit WorkBlock(std::size_t size) noexcept
      : p_(static_cast<uint8_t *>(zrk_util_hdrbg_test_zalloc(size))), size_(size) {}
  ~WorkBlock() { reset(); }
  WorkBlock(const WorkBlock &) = delete;
  WorkBlock &operator=(const WorkBlock &) = delete;

  uint8_t *get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept {
    if (p_ == nullptr) return;
    explicit_bzero(p_, size_);
    std::free(p_);
    p_ = nullptr;
  }

 private:
  uint8_t *p_;
  std::size_t size_;
};

// Hash(in): SHA-512 with every 4-byte group reversed, 64 bytes at out.
void reversed_digest(const uint8_t *in, std::size_t len, uint8_t *out) noexcept {
  ZRK_UTIL_SHA512_get_hash(in, static_cast<unsigned int>(len), out);
  ZRK_UTIL_HDRBG_char_to_int(out, kDigestBytes);
  ZRK_UTIL_HDRBG_long_to_int(out, kDigestBytes);
}

// The first n bytes of Hash(in) at out; only those n bytes are written.
void hash_prefix(const uint8_t *in, std::size_t len, uint8_t *out, std::size_t n) noexcept {
  Secret<kDigestBytes> digest;
  reversed_digest(in, len, digest.b);
  std::memcpy(out, digest.b, n);
}

// Hash(prefix || V) over the first len bytes of V, first n bytes to out.
void hash_tagged(uint8_t prefix, const uint8_t *v, std::size_t len, uint8_t *out,
                 std::size_t n) noexcept {
  Secret<kDigestBytes + 1> block;
  block.b[0] = prefix;
  std::memcpy(block.b + 1, v, len);
  hash_prefix(block.b, len + 1, out, n);
}

bool equal_in_constant_time(const uint8_t *a, const uint8_t *b, std::size_t n) noexcept {
  unsigned diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

// The state sizes that every operation on an instantiated context relies on.
bool is_usable(const ZRK_UTIL_HDRBG_CTX *ctx) noexcept {
  return ctx->hash_drbg_initialized == 1 && (ctx->hash_len == 256 || ctx->hash_len == 512) &&
         ctx->seed_len == ctx->hash_len;
}

pthread_mutex_t process_instance_mutex = PTHREAD_MUTEX_INITIALIZER;
using ProcessInstanceLock = zrk_util::ProcessLock<process_instance_mutex>;

uint16_t round_strength(uint16_t requested) noexcept {
  if (requested <= 80) return 80;
  if (requested <= 112) return 112;
  if (requested <= 128) return 128;
  if (requested <= 192) return 192;
  return 256;
}

}  // namespace

constinit zrk_util_hdrbg_source_fn zrk_util_hdrbg_test_source = ZRK_UTIL_SYSTEM_RNG_get_bytes;
constinit zrk_util_hdrbg_zalloc_fn zrk_util_hdrbg_test_zalloc = default_zalloc;

void zrk_util_hdrbg_test_reset() noexcept {
  const ProcessInstanceLock lock;
  explicit_bzero(&zrk_util_hash_drbg_ctx, sizeof zrk_util_hash_drbg_ctx);
  zrk_util_hdrbg_test_source = ZRK_UTIL_SYSTEM_RNG_get_bytes;
  zrk_util_hdrbg_test_zalloc = default_zalloc;
}

extern "C" {

constinit ZRK_UTIL_HDRBG_CTX zrk_util_hash_drbg_ctx = {};
const uint8_t ZRK_UTIL_HDRBG_PERSON_STRING[9] = {'z', 'r', 'k', 'H', 'D', 'R', 'B', 'G', '\0'};

// ---- Entropy input ----------------------------------------------------------------------------

int ZRK_UTIL_HDRBG_get_entropy(unsigned char gen_method, unsigned char *entropy_data,
                               int min_entropy, int min_length, int max_length) noexcept {
  switch (gen_method) {
    case 1:
      return ZRK_UTIL_HDRBG_get_shannon(entropy_data, min_entropy, min_length);
    case 2:
      return ZRK_UTIL_HDRBG_get_von_neumann(entropy_data, min_entropy, min_length, max_length);
    default:
      return -1;
  }
}

int ZRK_UTIL_HDRBG_get_shannon(unsigned char *entropy_data, int min_entropy,
                               int min_length) noexcept {
  const int wanted = min_entropy > min_length ? min_entropy : min_length;
  if (wanted < 0) return -1;
  // Raw bits that carry `wanted` bits at the assumed rate, truncated; 256 bits need 386.
  const double raw_bits = 8.0 * wanted / kShannonBitsPerByte;
  if (raw_bits > static_cast<double>(INT_MAX - 7)) return -1;
  const int bytes = (static_cast<int>(raw_bits) + 7) / 8;
  if (ZRK_UTIL_HDRBG_gen_random_bytes(bytes, entropy_data) != bytes) return -1;
  return 8 * bytes;
}

int ZRK_UTIL_HDRBG_gen_random_bytes(int len, unsigned char *outbuf) noexcept {
  if (len < 0) return -1;
  return zrk_util_hdrbg_test_source(outbuf, static_cast<unsigned int>(len)) == 0 ? len : -1;
}

int ZRK_UTIL_HDRBG_get_von_neumann(unsigned char *entropy_data, int min_entropy, int min_length,
                                   int max_length) noexcept {
  if (max_length < 0) return -1;
  const int wanted = min_entropy > min_length ? min_entropy : min_length;
  // Room for max_length characters and for everything the passes can deliver: they stop once
  // `wanted` is reached, each adding at most 512.
  std::size_t area = 8 * static_cast<std::size_t>(max_length) + 8;
  if (wanted > 0 && static_cast<std::size_t>(wanted) + kBitsPerPass > area)
    area = static_cast<std::size_t>(wanted) + kBitsPerPass;
  WorkBlock work(area);
  if (!work) return -1;

  int n = ZRK_UTIL_HDRBG_iterating_von_neumann(wanted, work.get());
  // Bounds on the count as extracted, before it is cut to whole bytes.
  if (n < 0 || n < wanted || n > max_length) return -1;
  n -= n % 8;
  ZRK_UTIL_HDRBG_bytes_to_bits(work.get(), n, entropy_data);
  return n;
}

int ZRK_UTIL_HDRBG_iterating_von_neumann(int in_len, unsigned char *out) noexcept {
  if (in_len > 0 && out == nullptr) return -1;
  int total = 0;
  for (int pass = 0; total < in_len && pass < kZrkUtilHdrbgMaxPasses; ++pass) {
    Secret<kBitsPerPass> raw;
    Secret<kBitsPerPass> extracted;
    int count = 0;
    if (ZRK_UTIL_HDRBG_gen_random_bits(kBitsPerPass, raw.b) != 0) return -1;
    unsigned char *pos = extracted.b;
    ZRK_UTIL_HDRBG_extract_bits_peres(raw.b, kBitsPerPass, &pos, &count);
    std::memcpy(out + total, extracted.b, static_cast<std::size_t>(count));
    total += count;
  }
  return total;
}

int ZRK_UTIL_HDRBG_extract_bits_peres(const unsigned char *in_stream, int in_len,
                                      unsigned char **output, int *out_len) noexcept {
  if (out_len == nullptr) return 0;
  if (in_stream == nullptr || output == nullptr || *output == nullptr) return *out_len;
  const int pairs = in_len > 0 ? in_len / 2 : 0;  // an odd last character is ignored
  if (pairs == 0) return *out_len;

  const auto capacity = static_cast<std::size_t>(pairs) + 2;
  WorkBlock flips_u(capacity);  // XOR of every pair
  WorkBlock flips_v(capacity);  // the common bit of every equal pair
  if (!flips_u || !flips_v) return *out_len;
  int nu = 0;
  int nv = 0;
  for (int j = 0; j < pairs; ++j) {
    const unsigned char a = in_stream[2 * j];
    const unsigned char b = in_stream[2 * j + 1];
    if ((a != '0' && a != '1') || (b != '0' && b != '1')) continue;
    if (a != b) {
      // 01 gives 1 and 10 gives 0: the second bit.
      *(*output)++ = b;
      ++*out_len;
      flips_u.get()[nu++] = '1';
    } else {
      flips_u.get()[nu++] = '0';
      flips_v.get()[nv++] = a;
    }
  }

  nu -= nu % 2;
  if (nu > 1) ZRK_UTIL_HDRBG_extract_bits_peres(flips_u.get(), nu, output, out_len);
  flips_u.reset();
  nv -= nv % 2;
  if (nv > 1) ZRK_UTIL_HDRBG_extract_bits_peres(flips_v.get(), nv, output, out_len);
  return *out_len;
}

int ZRK_UTIL_HDRBG_gen_random_bits(int len, unsigned char *outbuf) noexcept {
  if (len <= 0) return 0;
  const int groups = len / 8 + (len % 8 != 0 ? 1 : 0);
  for (int g = 0; g < groups; ++g)
    if (ZRK_UTIL_HDRBG_gen_nbits(outbuf + 8 * g) != 0) return -1;
  return 0;
}

int ZRK_UTIL_HDRBG_gen_nbits(unsigned char *outbuf) noexcept {
  Secret<1> byte;
  if (zrk_util_hdrbg_test_source(byte.b, 1) != 0) return -1;
  for (int i = 0; i < 8; ++i) outbuf[i] = static_cast<unsigned char>('0' + ((byte.b[0] >> i) & 1));
  return 0;
}

int ZRK_UTIL_HDRBG_bytes_to_bits(const unsigned char *in_buf, int len,
                                 unsigned char *out) noexcept {
  for (int i = 0; i < len; ++i) {
    const auto mask = static_cast<unsigned char>(1u << (i % 8));
    if (in_buf[i] == '0' || in_buf[i] == '\0')
      out[i / 8] = static_cast<unsigned char>(out[i / 8] & ~mask);
    else
      out[i / 8] = static_cast<unsigned char>(out[i / 8] | mask);
  }
  return len;
}

// ---- Hash DRBG internals ---------------------------------------------------------------------

void ZRK_UTIL_HDRBG_get_hash(uint8_t *in, uint16_t in_len, uint8_t *out) noexcept {
  reversed_digest(in, in_len, out);
}

void ZRK_UTIL_HDRBG_char_to_int(uint8_t *buf, int len) noexcept {
  for (int i = 0; i + 1 < len; i += 2) {
    const uint8_t t = buf[i];
    buf[i] = buf[i + 1];
    buf[i + 1] = t;
  }
}

void ZRK_UTIL_HDRBG_long_to_int(uint8_t *buf, int len) noexcept {
  for (int i = 0; i + 3 < len; i += 4) {
    for (int k = 0; k < 2; ++k) {
      const uint8_t t = buf[i + k];
      buf[i + k] = buf[i + 2 + k];
      buf[i + 2 + k] = t;
    }
  }
}

int ZRK_UTIL_HDRBG_bytes_add(uint8_t *A, int LA, const uint8_t *B, int LB) noexcept {
  // Every byte of A is visited whatever the carry, so the time does not depend on V.
  unsigned carry = 0;
  for (int i = 1; i <= LA; ++i) {
    const unsigned sum = A[LA - i] + carry + (i <= LB ? B[LB - i] : 0u);
    A[LA - i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return static_cast<int>(carry);
}

int ZRK_UTIL_HDRBG_hash_df(uint16_t hash_len, uint8_t *in, uint16_t in_len_bytes,
                           uint16_t no_of_bits, uint8_t *out) noexcept {
  if (hash_len > 512 || no_of_bits > hash_len) return 1;  // one hash block only
  if ((in == nullptr && in_len_bytes > 0) || (out == nullptr && no_of_bits > 0)) return 1;
  // 0x01 (the block counter) || no_of_bits, 4 bytes little-endian || in
  WorkBlock block(static_cast<std::size_t>(in_len_bytes) + 6);
  if (!block) return 1;
  block.get()[0] = 0x01;
  zrk_util_put_uint32_t_le(block.get() + 1, no_of_bits);
  if (in_len_bytes > 0) std::memcpy(block.get() + 5, in, in_len_bytes);
  hash_prefix(block.get(), static_cast<std::size_t>(in_len_bytes) + 5, out,
              (static_cast<std::size_t>(no_of_bits) + 7) / 8);
  return 0;
}

void ZRK_UTIL_HDRBG_hash_gen(uint16_t hash_len, uint8_t *V, uint16_t seed_len, uint8_t *out,
                             uint16_t no_of_bits) noexcept {
  if (hash_len == 0 || hash_len > 512 || seed_len > 512 || no_of_bits == 0) return;
  const std::size_t block_bytes = hash_len / 8u;
  const std::size_t seed_bytes = seed_len / 8u;
  const std::size_t out_bytes = (no_of_bits + 7u) / 8u;
  const int blocks = (no_of_bits + hash_len - 1) / hash_len;
  Secret<kDigestBytes> data;
  std::memcpy(data.b, V, seed_bytes);
  uint8_t one = 0x01;
  std::size_t pos = 0;
  for (int i = 1; i <= blocks; ++i) {
    const std::size_t n = out_bytes - pos < block_bytes ? out_bytes - pos : block_bytes;
    hash_prefix(data.b, seed_bytes, out + pos, n);
    pos += n;
    if (i < blocks) ZRK_UTIL_HDRBG_bytes_add(data.b, static_cast<int>(seed_bytes), &one, 1);
  }
  // Keep only the leftmost (no_of_bits mod 8) bits of the last byte.
  const unsigned partial = no_of_bits % 8u;
  if (partial != 0)
    out[out_bytes - 1] = static_cast<uint8_t>(out[out_bytes - 1] & (0xFFu << (8 - partial)));
}

// ---- Hash DRBG --------------------------------------------------------------------------------

int ZRK_UTIL_HDRBG_init(ZRK_UTIL_HDRBG_CTX *ctx, uint16_t requested_strength, uint16_t hash_len,
                        uint8_t prediction_resistance_flag, const uint8_t *personalisation,
                        uint16_t personalisation_length) noexcept {
  if (ctx == nullptr) return 1;
  // 1. Limits.
  if (personalisation_length > kMaxInputLength || requested_strength > 256) return 1;
  if (personalisation == nullptr && personalisation_length > 0) return 1;
  // 2. Round the strength up to a supported one.
  const uint16_t strength = round_strength(requested_strength);
  // 3. Hash length.
  if (hash_len != 256 && hash_len != 512) return 1;
  const std::size_t hash_bytes = hash_len / 8u;

  // 4. Entropy input: at least max(strength, 120) and hash_len bits, at most 1000.
  Secret<kEntropyBufferBytes> entropy;
  const int min_entropy = strength > kMinEntropyBits ? strength : kMinEntropyBits;
  const int got =
      ZRK_UTIL_HDRBG_get_entropy(ctx->method, entropy.b, min_entropy, hash_len, kMaxEntropyBits);
  if (got < hash_len || got > kMaxEntropyBits) return 1;
  const std::size_t entropy_bytes = static_cast<std::size_t>(got) / 8;

  // 5. Seed material = entropy input || personalization string.
  WorkBlock material(entropy_bytes + personalisation_length + 1);
  if (!material) return 1;
  std::memcpy(material.get(), entropy.b, entropy_bytes);
  if (personalisation_length > 0)
    std::memcpy(material.get() + entropy_bytes, personalisation, personalisation_length);

  // 6. seed = Hash_df(seed material, hash_len bits).
  Secret<kDigestBytes> seed;
  if (ZRK_UTIL_HDRBG_hash_df(hash_len, material.get(),
                             static_cast<uint16_t>(entropy_bytes + personalisation_length),
                             hash_len, seed.b) != 0)
    return 1;
  material.reset();

  // 7. Keep the hash of the entropy input for the repetition test of the next reseed.
  Secret<kDigestBytes> transformed;
  reversed_digest(entropy.b, entropy_bytes, transformed.b);
  // 8, 9. V = seed, C = Hash(0x00 || V).
  Secret<kDigestBytes> c;
  hash_tagged(0x00, seed.b, hash_bytes, c.b, hash_bytes);

  // 10. The context is written only now that nothing can fail.
  std::memcpy(ctx->V, seed.b, hash_bytes);
  std::memcpy(ctx->C, c.b, hash_bytes);
  std::memcpy(ctx->transformed_entropy_input, transformed.b, kDigestBytes);
  ctx->hash_len = hash_len;
  ctx->reseed_counter = 1;
  ctx->prediction_resistance_flag = prediction_resistance_flag;
  ctx->strength = strength;
  ctx->seed_len = hash_len;
  ctx->hash_drbg_initialized = 1;
  return 0;
}

int ZRK_UTIL_HDRBG_reseed(ZRK_UTIL_HDRBG_CTX *ctx, const uint8_t *additional,
                          uint16_t additional_length) noexcept {
  // 1. Limits; the context must have been instantiated.
  if (ctx == nullptr || additional_length > kMaxInputLength) return 1;
  if (!is_usable(ctx)) return 1;
  if (additional == nullptr && additional_length > 0) return 1;
  const std::size_t hash_bytes = ctx->hash_len / 8u;
  const std::size_t seed_bytes = ctx->seed_len / 8u;

  // 2. Fresh entropy input of at least max(strength, 120) bits.
  Secret<kEntropyBufferBytes> entropy;
  const int min_entropy = ctx->strength > kMinEntropyBits ? ctx->strength : kMinEntropyBits;
  const int got =
      ZRK_UTIL_HDRBG_get_entropy(ctx->method, entropy.b, min_entropy, min_entropy, kMaxEntropyBits);
  if (got < min_entropy || got > kMaxEntropyBits) return 1;
  const std::size_t entropy_bytes = (static_cast<std::size_t>(got) + 7) / 8;

  // 3, 4. Repetition test: entropy input that hashes to the previous value is refused.
  Secret<kDigestBytes> t;
  reversed_digest(entropy.b, entropy_bytes, t.b);
  if (equal_in_constant_time(t.b, ctx->transformed_entropy_input, hash_bytes)) return 1;

  // 5. Seed material = 0x01 || V || entropy input || additional input.
  const std::size_t material_len = 1 + seed_bytes + entropy_bytes + additional_length;
  WorkBlock material(material_len + 1);
  if (!material) return 1;
  material.get()[0] = 0x01;
  std::memcpy(material.get() + 1, ctx->V, seed_bytes);
  std::memcpy(material.get() + 1 + seed_bytes, entropy.b, entropy_bytes);
  if (additional_length > 0)
    std::memcpy(material.get() + 1 + seed_bytes + entropy_bytes, additional, additional_length);

  // 6. seed = Hash_df(seed material, seed_len bits).
  Secret<kDigestBytes> seed;
  if (ZRK_UTIL_HDRBG_hash_df(ctx->hash_len, material.get(), static_cast<uint16_t>(material_len),
                             ctx->seed_len, seed.b) != 0)
    return 1;
  material.reset();

  // 7. C = Hash(0x00 || seed).
  Secret<kDigestBytes> c;
  hash_tagged(0x00, seed.b, seed_bytes, c.b, hash_bytes);

  // 8. New state; the reseed counter is left as it is.
  std::memcpy(ctx->V, seed.b, seed_bytes);
  std::memcpy(ctx->C, c.b, hash_bytes);
  std::memcpy(ctx->transformed_entropy_input, t.b, hash_bytes);
  return 0;
}

int ZRK_UTIL_HDRBG_hdrbg(ZRK_UTIL_HDRBG_CTX *ctx, uint16_t num_bits_requested,
                         uint16_t req_sec_level, const uint8_t *additional_input,
                         uint16_t additional_length, uint8_t prediction_resistance_request_flag,
                         uint8_t *rnd_val) noexcept {
  // 1. Limits; the context must have been instantiated.
  if (ctx == nullptr || additional_length > kMaxInputLength) return 1;
  if (!is_usable(ctx)) return 1;
  if (additional_input == nullptr && additional_length > 0) return 1;
  if (rnd_val == nullptr && num_bits_requested > 0) return 1;
  const std::size_t hash_bytes = ctx->hash_len / 8u;
  const std::size_t seed_bytes = ctx->seed_len / 8u;

  // 3. Requests the instance cannot serve fail before anything changes.
  if (num_bits_requested > kMaxRequestBits || ctx->strength < req_sec_level ||
      (prediction_resistance_request_flag == 1 && ctx->prediction_resistance_flag == 0))
    return 1;

  // 2. Working copies of V and C.
  Secret<kDigestBytes> v;
  Secret<kDigestBytes> c;
  std::memcpy(v.b, ctx->V, seed_bytes);
  std::memcpy(c.b, ctx->C, hash_bytes);

  if (ctx->reseed_counter > kReseedInterval ||
      prediction_resistance_request_flag == ctx->prediction_resistance_flag) {
    // 4. Reseed first; the additional input goes into the reseed and nowhere else.
    if (ZRK_UTIL_HDRBG_reseed(ctx, additional_input, additional_length) != 0) return 1;
    std::memcpy(v.b, ctx->V, seed_bytes);
    std::memcpy(c.b, ctx->C, hash_bytes);
  } else if (additional_input != nullptr) {
    // 5. V = V + Hash(0x02 || V || additional input).
    const std::size_t len = 1 + seed_bytes + additional_length;
    WorkBlock block(len);
    if (!block) return 1;
    block.get()[0] = 0x02;
    std::memcpy(block.get() + 1, v.b, seed_bytes);
    if (additional_length > 0)
      std::memcpy(block.get() + 1 + seed_bytes, additional_input, additional_length);
    Secret<kDigestBytes> w;
    hash_prefix(block.get(), len, w.b, hash_bytes);
    ZRK_UTIL_HDRBG_bytes_add(v.b, static_cast<int>(seed_bytes), w.b, static_cast<int>(hash_bytes));
  }

  // 6. Output.
  ZRK_UTIL_HDRBG_hash_gen(ctx->hash_len, v.b, ctx->seed_len, rnd_val, num_bits_requested);
  // 7. State update with the working V and C and the current counter.
  return ZRK_UTIL_HDRBG_update(ctx, v.b, ctx->seed_len, c.b, ctx->hash_len, ctx->reseed_counter);
}

int ZRK_UTIL_HDRBG_update(ZRK_UTIL_HDRBG_CTX *ctx, uint8_t *V, uint16_t seed_len, const uint8_t *C,
                          uint16_t hash_len, uint16_t reseed_counter) noexcept {
  if (ctx == nullptr || V == nullptr || C == nullptr || seed_len > 512 || hash_len > 512) return 1;
  const std::size_t seed_bytes = seed_len / 8u;
  const std::size_t hash_bytes = hash_len / 8u;
  // H = Hash(0x03 || V)
  Secret<kDigestBytes> h;
  hash_tagged(0x03, V, seed_bytes, h.b, hash_bytes);
  // V = V + H + C + the counter's bytes in memory order (least significant first), big-endian.
  uint8_t counter[2] = {static_cast<uint8_t>(reseed_counter & 0xFF),
                        static_cast<uint8_t>(reseed_counter >> 8)};
  const int seed_int = static_cast<int>(seed_bytes);
  ZRK_UTIL_HDRBG_bytes_add(V, seed_int, h.b, static_cast<int>(hash_bytes));
  ZRK_UTIL_HDRBG_bytes_add(V, seed_int, C, static_cast<int>(hash_bytes));
  ZRK_UTIL_HDRBG_bytes_add(V, seed_int, counter, 2);
  std::memcpy(ctx->V, V, seed_bytes);
  ctx->reseed_counter = static_cast<uint16_t>(ctx->reseed_counter + 1);
  return 0;
}

// ---- Process-wide entries ---------------------------------------------------------------------

int ZRK_UTIL_HDRBG_get_random_bits(uint8_t gen_method, uint16_t num_bits_requested,
                                   uint8_t *out) noexcept {
  const ProcessInstanceLock lock;
  ZRK_UTIL_HDRBG_CTX *ctx = &zrk_util_hash_drbg_ctx;
  ctx->active = 0;
  ctx->method = gen_method;
  if (out == nullptr && num_bits_requested > 0) return 1;
  if (ctx->hash_drbg_initialized == 0 &&
      ZRK_UTIL_HDRBG_init(ctx, 256, 256, 1, ZRK_UTIL_HDRBG_PERSON_STRING,
                          sizeof ZRK_UTIL_HDRBG_PERSON_STRING) != 0)
    return 1;

  // Chunks of 4096 bits, each with its 1-based number as additional input, two bytes least
  // significant first; every chunk asks for prediction resistance and so reseeds.
  const int whole = num_bits_requested / kMaxRequestBits;
  int chunk = 1;
  for (; chunk <= whole; ++chunk) {
    uint8_t number[2] = {static_cast<uint8_t>(chunk & 0xFF), static_cast<uint8_t>(chunk >> 8)};
    if (ZRK_UTIL_HDRBG_hdrbg(ctx, kMaxRequestBits, 256, number, 2, 1, out) != 0) return 1;
    out += kMaxRequestBits / 8;
  }
  const int rest = num_bits_requested % kMaxRequestBits;
  if (rest == 0) return 0;
  uint8_t number[2] = {static_cast<uint8_t>(chunk & 0xFF), static_cast<uint8_t>(chunk >> 8)};
  return ZRK_UTIL_HDRBG_hdrbg(ctx, static_cast<uint16_t>(rest), 256, number, 2, 1, out) != 0 ? 1
                                                                                             : 0;
}

int ZRK_UTIL_HDRBG_gen_bits(int sel_method, int num_bits_requested, uint8_t *out) noexcept {
  // Values that would not survive the narrowing to a method byte and a 16-bit count.
  if (sel_method < 0 || sel_method > 255 || num_bits_requested < 0 || num_bits_requested > 65535)
    return 0;
  return ZRK_UTIL_HDRBG_get_random_bits(static_cast<uint8_t>(sel_method),
                                        static_cast<uint16_t>(num_bits_requested), out) == 0
             ? num_bits_requested
             : 0;
}

int ZRK_UTIL_HDRBG_gen_bytes(int sel_method, int num_bytes_requested, unsigned char *out) noexcept {
  if (num_bytes_requested <= 0 || out == nullptr) return 0;
  constexpr int kBlockBytes = kMaxRequestBits / 8;
  const int whole = num_bytes_requested / kBlockBytes;
  long long bits = 0;
  // A failed block counts 0; the following ones still run.
  for (int k = 0; k < whole; ++k)
    bits += ZRK_UTIL_HDRBG_gen_bits(sel_method, kMaxRequestBits,
                                    out + static_cast<std::ptrdiff_t>(kBlockBytes) * k);
  const int rest_bits = (num_bytes_requested % kBlockBytes) * 8;
  if (rest_bits > 0)
    bits += ZRK_UTIL_HDRBG_gen_bits(sel_method, rest_bits,
                                    out + static_cast<std::ptrdiff_t>(kBlockBytes) * whole);
  return static_cast<int>(bits / 8);
}

}  // extern "C"
