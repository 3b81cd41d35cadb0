// Tests of the entropy input (Shannon and von Neumann methods, the Peres extractor, the bit
// characters) and of the Hash DRBG: known answers for a fixed entropy stream, request splitting,
// refusals, the repetition test, the reseed counter, and real draws from the kernel.
//
// The DRBG is checked against a small model written here from the defining formulas (SHA-512
// with each 4-byte group reversed, Hash_df with a little-endian count field, big-endian sums,
// the counter addend read from the counter's bytes least significant first), and the first
// request against constants computed once with Python's hashlib (see KnownAnswer).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "util_hdrbg_internal.h"
#include "zrk_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string &hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes prefix(const Bytes &b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// ---- Reference model ------------------------------------------------------------------------

// SHA-512 with each 4-byte group reversed.
Bytes ref_hash(const Bytes &in) {
  Bytes d(64);
  ZRK_UTIL_SHA512_get_hash(in.data(), static_cast<unsigned int>(in.size()), d.data());
  for (auto it = d.begin(); it != d.end(); it += 4) std::reverse(it, it + 4);
  return d;
}

// a + b modulo 2^(8 * a.size()), big-endian, as numbers.
Bytes ref_add(Bytes a, const Bytes &b) {
  unsigned carry = 0;
  auto ai = a.rbegin();
  for (auto bi = b.rbegin(); ai != a.rend(); ++ai) {
    unsigned sum = *ai + carry;
    if (bi != b.rend()) sum += *bi++;
    *ai = static_cast<uint8_t>(sum & 0xFF);
    carry = sum / 256;
  }
  return a;
}

Bytes ref_hash_df(const Bytes &in, uint32_t bits) {
  return prefix(ref_hash(cat({{0x01}, le32(bits), in})), (bits + 7) / 8);
}

// The DRBG state with instantiate, reseed and generate from the formulas.
struct Model {
  std::size_t n = 32;  // hash and seed length in bytes
  Bytes V, C, T;
  uint16_t counter = 0;

  void instantiate(const Bytes &entropy, const Bytes &person) {
    V = ref_hash_df(cat({entropy, person}), static_cast<uint32_t>(8 * n));
    C = prefix(ref_hash(cat({{0x00}, V})), n);
    T = ref_hash(entropy);
    counter = 1;
  }
  void reseed(const Bytes &entropy, const Bytes &additional) {
    V = ref_hash_df(cat({{0x01}, V, entropy, additional}), static_cast<uint32_t>(8 * n));
    C = prefix(ref_hash(cat({{0x00}, V})), n);
    T = ref_hash(entropy);
  }
  // Generate without reseeding; additional (if any) goes through w.
  Bytes generate(int bits, const Bytes *additional = nullptr) {
    if (additional != nullptr) V = ref_add(V, prefix(ref_hash(cat({{0x02}, V, *additional})), n));
    Bytes out, data = V;
    while (out.size() < static_cast<std::size_t>(bits + 7) / 8) {
      const Bytes block = prefix(ref_hash(data), n);
      out.insert(out.end(), block.begin(), block.end());
      data = ref_add(data, {0x01});
    }
    out.resize(static_cast<std::size_t>(bits + 7) / 8);
    if (bits % 8 != 0) out.back() = static_cast<uint8_t>(out.back() & (0xFF << (8 - bits % 8)));
    const Bytes h = prefix(ref_hash(cat({{0x03}, V})), n);
    const Bytes addend = {static_cast<uint8_t>(counter & 0xFF), static_cast<uint8_t>(counter >> 8)};
    V = ref_add(ref_add(ref_add(V, h), C), addend);
    counter = static_cast<uint16_t>(counter + 1);
    return out;
  }
};

// ---- Entropy source seam --------------------------------------------------------------------

// The raw bytes handed to the DRBG: by default the counter stream 0, 1, 2, ... (mod 256) across
// calls; or scripted bytes; or the same bytes on every call.
struct Source {
  std::vector<unsigned int> lens;  // one entry per call
  std::size_t offset = 0;          // bytes of the stream delivered so far
  Bytes script;                    // when not empty: the bytes to deliver, then failure
  bool repeat = false;             // every call starts the stream again
  int fail_call = -1;              // the 0-based call that fails
};
Source source;

uint8_t stream_byte(std::size_t k) { return static_cast<uint8_t>(k & 0xFF); }
Bytes stream(std::size_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = stream_byte(from + i);
  return b;
}

int fake_source(void *buf, unsigned int len) noexcept {
  const int call = static_cast<int>(source.lens.size());
  source.lens.push_back(len);
  if (call == source.fail_call) return -1;
  auto *p = static_cast<uint8_t *>(buf);
  if (!source.script.empty()) {
    if (source.offset + len > source.script.size()) return -1;
    std::memcpy(p, source.script.data() + source.offset, len);
    source.offset += len;
    return 0;
  }
  if (source.repeat) source.offset = 0;
  for (unsigned int i = 0; i < len; ++i) p[i] = stream_byte(source.offset + i);
  source.offset += len;
  return 0;
}

int failing_after = -1;  // allocations allowed before the zero-filled allocator fails
void *counted_zalloc(std::size_t size) noexcept {
  if (failing_after == 0) return nullptr;
  if (failing_after > 0) --failing_after;
  return std::calloc(size, 1);
}

const Bytes kPerson(ZRK_UTIL_HDRBG_PERSON_STRING, ZRK_UTIL_HDRBG_PERSON_STRING + 9);

class Hdrbg : public ::testing::Test {
 protected:
  void SetUp() override {
    zrk_util_hdrbg_test_reset();
    source = Source{};
    failing_after = -1;
    zrk_util_hdrbg_test_source = fake_source;
  }
  void TearDown() override { zrk_util_hdrbg_test_reset(); }

  // A directly instantiated context on the counter stream.
  ZRK_UTIL_HDRBG_CTX instantiated(uint8_t prediction_resistance, Model &model) {
    ZRK_UTIL_HDRBG_CTX ctx{};
    ctx.method = 1;
    const std::size_t at = source.offset;
    EXPECT_EQ(ZRK_UTIL_HDRBG_init(&ctx, 256, 256, prediction_resistance, nullptr, 0), 0);
    model.instantiate(stream(at, 49), {});
    return ctx;
  }
};

void expect_state(const ZRK_UTIL_HDRBG_CTX &ctx, const Model &m) {
  EXPECT_EQ(Bytes(ctx.V, ctx.V + m.n), m.V);
  EXPECT_EQ(Bytes(ctx.C, ctx.C + m.n), m.C);
  EXPECT_EQ(Bytes(ctx.transformed_entropy_input, ctx.transformed_entropy_input + m.n),
            prefix(m.T, m.n));
  EXPECT_EQ(ctx.reseed_counter, m.counter);
}

// ---- Hash and arithmetic helpers ------------------------------------------------------------

TEST_F(Hdrbg, GetHashReversesEachFourByteGroupOfTheSha512Digest) {
  // FIPS 180-2, SHA-512("abc").
  const Bytes digest = from_hex(
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  uint8_t in[3] = {'a', 'b', 'c'};
  uint8_t out[64];
  ZRK_UTIL_HDRBG_get_hash(in, 3, out);
  EXPECT_EQ(out[0], 0xa1);
  EXPECT_EQ(out[3], 0xdd);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(out[i], digest[static_cast<std::size_t>(i - i % 4 + 3 - i % 4)]) << i;

  uint8_t steps[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ZRK_UTIL_HDRBG_char_to_int(steps, 8);
  EXPECT_EQ(Bytes(steps, steps + 8), (Bytes{2, 1, 4, 3, 6, 5, 8, 7}));
  ZRK_UTIL_HDRBG_long_to_int(steps, 8);
  EXPECT_EQ(Bytes(steps, steps + 8), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
}

TEST_F(Hdrbg, BytesAddIsBigEndianModuloTheLengthOfA) {
  const struct {
    Bytes a, b, sum;
    int carry;
  } cases[] = {
      {{0x00, 0xFF}, {0x01}, {0x01, 0x00}, 0},
      {{0xFF, 0xFF}, {0x01}, {0x00, 0x00}, 1},
      {{0x12, 0x34, 0x56}, {0x01, 0x00}, {0x12, 0x35, 0x56}, 0},
      {{0x12, 0xFF, 0xFF}, {0x00, 0x01}, {0x13, 0x00, 0x00}, 0},
      {{0x80, 0x00}, {0x80, 0x00}, {0x00, 0x00}, 1},
      {{0x00, 0x01}, {0x05, 0x00, 0x01}, {0x00, 0x02}, 0},  // leading bytes of B fall outside
  };
  for (const auto &c : cases) {
    Bytes a = c.a, b = c.b;
    EXPECT_EQ(ZRK_UTIL_HDRBG_bytes_add(a.data(), static_cast<int>(a.size()), b.data(),
                                       static_cast<int>(b.size())),
              c.carry);
    EXPECT_EQ(a, c.sum);
  }
}

TEST_F(Hdrbg, HashDfHashesOneBlockWithALittleEndianCountField) {
  uint8_t in[3] = {'x', 'y', 'z'};
  const Bytes message = {'x', 'y', 'z'};
  for (uint16_t bits : {uint16_t{256}, uint16_t{100}, uint16_t{0}}) {
    uint8_t out[66];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(ZRK_UTIL_HDRBG_hash_df(256, in, 3, bits, out), 0);
    const std::size_t n = (bits + 7u) / 8u;
    // The count field of a 256-bit request is 00 01 00 00.
    EXPECT_EQ(Bytes(out, out + n), prefix(ref_hash(cat({{0x01}, le32(bits), message})), n));
    EXPECT_EQ(std::count(out + n, out + 66, 0xEE), static_cast<long>(66 - n));
  }
  uint8_t out[64];
  ASSERT_EQ(ZRK_UTIL_HDRBG_hash_df(512, in, 3, 512, out), 0);
  EXPECT_EQ(Bytes(out, out + 64), ref_hash(cat({{0x01, 0x00, 0x02, 0x00, 0x00}, message})));
  ASSERT_EQ(ZRK_UTIL_HDRBG_hash_df(256, nullptr, 0, 256, out), 0);
  EXPECT_EQ(Bytes(out, out + 32), prefix(ref_hash({0x01, 0x00, 0x01, 0x00, 0x00}), 32));

  // More than one hash block, and an allocation failure, are refused.
  EXPECT_EQ(ZRK_UTIL_HDRBG_hash_df(256, in, 3, 257, out), 1);
  EXPECT_EQ(ZRK_UTIL_HDRBG_hash_df(512, in, 3, 513, out), 1);
  zrk_util_hdrbg_test_zalloc = counted_zalloc;
  failing_after = 0;
  EXPECT_EQ(ZRK_UTIL_HDRBG_hash_df(256, in, 3, 256, out), 1);
}

TEST_F(Hdrbg, HashGenChainsBlocksAndClearsTheUnusedLowBits) {
  // V of all ones: V + 1 wraps to zero, the carry out of the first byte dropped.
  Bytes v(32, 0xFF);
  const Bytes v_saved = v;
  const Bytes block1 = prefix(ref_hash(v), 32);
  const Bytes block2 = prefix(ref_hash(Bytes(32, 0x00)), 32);
  const Bytes block3 = prefix(ref_hash(cat({Bytes(31, 0x00), {0x01}})), 32);

  uint8_t out[100];
  std::memset(out, 0xEE, sizeof out);
  ZRK_UTIL_HDRBG_hash_gen(256, v.data(), 256, out, 264);
  EXPECT_EQ(Bytes(out, out + 32), block1);
  EXPECT_EQ(out[32], block2[0]);
  EXPECT_EQ(out[33], 0xEE);

  std::memset(out, 0xEE, sizeof out);
  ZRK_UTIL_HDRBG_hash_gen(256, v.data(), 256, out, 8 * 64 + 8 * 2 + 3);
  Bytes expected = cat({block1, block2, prefix(block3, 3)});  // 531 bits: 67 bytes
  expected[66] = static_cast<uint8_t>(expected[66] & 0xE0);   // its top 3 bits only
  EXPECT_EQ(Bytes(out, out + 67), expected);
  EXPECT_EQ(out[67], 0xEE);
  EXPECT_EQ(v, v_saved) << "V itself is not changed";

  std::memset(out, 0xEE, sizeof out);
  ZRK_UTIL_HDRBG_hash_gen(256, v.data(), 256, out, 4);
  EXPECT_EQ(out[0], block1[0] & 0xF0);
  EXPECT_EQ(out[1], 0xEE);
}

// ---- Known answers --------------------------------------------------------------------------

TEST_F(Hdrbg, KnownAnswerForTheFirstRequestOfAProcess) {
  // Entropy stream 0x00, 0x01, ... 0x61. Values computed with Python's hashlib:
  //   Hash(x) = SHA-512(x) with each 4-byte group reversed, cut to 32 bytes;
  //   V0 = Hash(01 || 00 01 00 00 || stream[0..48] || "zrkHDRBG" 00), C0 = Hash(00 || V0);
  //   V1 = Hash(01 || 00 01 00 00 || 01 || V0 || stream[49..97] || 01 00), C1 = Hash(00 || V1);
  //   out = Hash(V1); V2 = V1 + Hash(03 || V1) + C1 + 0x0100 (mod 2^256).
  const Bytes v0 = from_hex("865f11a4c2d92f0fd8304da25cb3de2aab90df0e1ab232df88be3bc1d10159ef");
  const Bytes c0 = from_hex("1f309e0e0d5ad002f9ea537b77e827bffbf0e35f770a25182f2b4196f4b5264b");
  const Bytes c1 = from_hex("9b3200d933cc8c4ede4c08148f9b2cae90a1131822f08cb8481dcdb117d6a364");
  const Bytes out = from_hex("8b384fd74aca438b1b626d12e1346967a6b3636847a8c0cccbc767e08259f8d3");
  const Bytes v2 = from_hex("a96213f4a4dd14e6bf4849e7047f940a88234b1af30aa7aba549db078bc62c18");
  ASSERT_EQ(Bytes(ZRK_UTIL_HDRBG_PERSON_STRING, ZRK_UTIL_HDRBG_PERSON_STRING + 9),
            (Bytes{'z', 'r', 'k', 'H', 'D', 'R', 'B', 'G', 0}));

  // The model agrees with the constants.
  Model m;
  m.instantiate(stream(0, 49), kPerson);
  EXPECT_EQ(m.V, v0);
  EXPECT_EQ(m.C, c0);

  uint8_t salt[33];
  std::memset(salt, 0xEE, sizeof salt);
  ASSERT_EQ(ZRK_UTIL_HDRBG_gen_bytes(1, 32, salt), 32);
  EXPECT_EQ(Bytes(salt, salt + 32), out);
  EXPECT_EQ(salt[32], 0xEE);
  EXPECT_EQ(source.lens, (std::vector<unsigned int>{49, 49}));

  const ZRK_UTIL_HDRBG_CTX &ctx = zrk_util_hash_drbg_ctx;
  EXPECT_EQ(Bytes(ctx.V, ctx.V + 32), v2);
  EXPECT_EQ(Bytes(ctx.C, ctx.C + 32), c1);
  EXPECT_EQ(Bytes(ctx.transformed_entropy_input, ctx.transformed_entropy_input + 32),
            prefix(ref_hash(stream(49, 49)), 32));
  EXPECT_EQ(ctx.reseed_counter, 2);
  EXPECT_EQ(ctx.hash_len, 256);
  EXPECT_EQ(ctx.seed_len, 256);
  EXPECT_EQ(ctx.strength, 256);
  EXPECT_EQ(ctx.prediction_resistance_flag, 1);
  EXPECT_EQ(ctx.method, 1);
  EXPECT_EQ(ctx.hash_drbg_initialized, 1);

  m.reseed(stream(49, 49), {0x01, 0x00});
  EXPECT_EQ(m.C, c1);
  EXPECT_EQ(m.generate(256), out);
  EXPECT_EQ(m.V, v2);
}

TEST_F(Hdrbg, RequestsSplitIntoChunksThatEachReseedWithTheirNumber) {
  // One process-wide instance serves a sequence of requests; the model follows it chunk by
  // chunk: chunk i reseeds with 49 fresh bytes and the additional input i (two bytes, least
  // significant first), then generates.
  const struct {
    bool in_bits;
    int count;
    std::vector<int> chunks;  // bits per chunk, each with its own reseed
    std::vector<uint8_t> numbers;
  } requests[] = {
      {false, 33, {264}, {1}},
      {false, 600, {4096, 704}, {1, 1}},  // gen_bytes calls gen_bits twice: both chunks are 1
      {true, 4100, {4096, 4}, {1, 2}},
      {false, 1024, {4096, 4096}, {1, 1}},
      {false, 512, {4096}, {1}},
      {true, 3 * 4096 + 9, {4096, 4096, 4096, 9}, {1, 2, 3, 4}},
  };
  Model m;
  m.instantiate(stream(0, 49), kPerson);
  std::size_t offset = 49;
  for (const auto &r : requests) {
    SCOPED_TRACE(std::to_string(r.count) + (r.in_bits ? " bits" : " bytes"));
    const std::size_t n =
        r.in_bits ? (static_cast<std::size_t>(r.count) + 7) / 8 : static_cast<std::size_t>(r.count);
    Bytes expected;
    for (std::size_t k = 0; k < r.chunks.size(); ++k) {
      m.reseed(stream(offset, 49), {r.numbers[k], 0x00});
      offset += 49;
      const Bytes part = m.generate(r.chunks[k]);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    ASSERT_EQ(expected.size(), n);

    Bytes out(n + 8, 0xEE);
    source.lens.clear();
    const int produced = r.in_bits ? ZRK_UTIL_HDRBG_gen_bits(1, r.count, out.data())
                                   : ZRK_UTIL_HDRBG_gen_bytes(1, r.count, out.data());
    EXPECT_EQ(produced, r.count);
    EXPECT_EQ(prefix(out, n), expected);
    EXPECT_EQ(std::count(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0xEE), 8)
        << "written past the request";
    // One draw per chunk, and before the first request one more for the instantiation.
    const std::size_t draws = r.chunks.size() + (&r == &requests[0] ? 1 : 0);
    EXPECT_EQ(source.lens, std::vector<unsigned int>(draws, 49));
    if (r.count % 8 != 0 && r.in_bits) {
      EXPECT_EQ(out[n - 1] & (0xFF >> (r.count % 8)), 0) << "unused low bits of the last byte";
    }
    expect_state(zrk_util_hash_drbg_ctx, m);
  }
}

TEST_F(Hdrbg, EmptyAndInvalidRequestsDoNothing) {
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_bytes(1, 0, out), 0);
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_bytes(1, -5, out), 0);
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_bytes(1, 4, nullptr), 0);
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_bits(1, -1, out), 0);
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_bits(1, 65536, out), 0);
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_bits(257, 8, out), 0);
  EXPECT_EQ(zrk_util_hash_drbg_ctx.hash_drbg_initialized, 0);
  EXPECT_TRUE(source.lens.empty());
  EXPECT_EQ(std::count(out, out + 4, 0xEE), 4);
}

TEST_F(Hdrbg, AnUnknownMethodFailsWithoutInstantiating) {
  for (int method : {0, 3, 255}) {
    SCOPED_TRACE(method);
    zrk_util_hdrbg_test_reset();
    zrk_util_hdrbg_test_source = fake_source;
    source = Source{};
    zrk_util_hash_drbg_ctx.active = 1;
    uint8_t out[32];
    EXPECT_EQ(ZRK_UTIL_HDRBG_gen_bytes(method, 32, out), 0);
    EXPECT_EQ(zrk_util_hash_drbg_ctx.hash_drbg_initialized, 0);
    EXPECT_EQ(zrk_util_hash_drbg_ctx.method, method);
    EXPECT_EQ(zrk_util_hash_drbg_ctx.active, 0);
    EXPECT_TRUE(source.lens.empty()) << "nothing drawn";
  }
}

TEST_F(Hdrbg, AFailedChunkKeepsEarlierOutputAndLaterBlocksStillRun) {
  // Draws: 0 instantiation, 1 the reseed of the first block, 2 of the second.
  Model m;
  m.instantiate(stream(0, 49), kPerson);
  m.reseed(stream(49, 49), {0x01, 0x00});
  const Bytes first_block = m.generate(4096);

  source.fail_call = 2;
  Bytes out(1024, 0xEE);
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_bits(1, 8192, out.data()), 0);
  EXPECT_EQ(prefix(out, 512), first_block);
  EXPECT_EQ(std::count(out.begin() + 512, out.end(), 0xEE), 512);

  // A failed instantiation leaves the instance uninstantiated; the next request tries again.
  zrk_util_hdrbg_test_reset();
  zrk_util_hdrbg_test_source = fake_source;
  source = Source{};
  source.fail_call = 0;
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_bytes(1, 16, out.data()), 0);
  EXPECT_EQ(zrk_util_hash_drbg_ctx.hash_drbg_initialized, 0);
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_bytes(1, 16, out.data()), 16);
  EXPECT_EQ(zrk_util_hash_drbg_ctx.hash_drbg_initialized, 1);

  // In gen_bytes a failed block counts 0 and the next block still runs.
  source.fail_call = static_cast<int>(source.lens.size());  // the first block's reseed
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_bytes(1, 1024, out.data()), 512);
}

// ---- Instantiate, reseed, generate ----------------------------------------------------------

TEST_F(Hdrbg, InitRefusalsLeaveTheContextUntouched) {
  uint8_t person[65] = {};
  const struct {
    const char *name;
    uint16_t strength, hash_len;
    uint8_t *pers;
    uint16_t pers_len;
  } cases[] = {
      {"hash length 384", 256, 384, nullptr, 0},
      {"hash length 0", 256, 0, nullptr, 0},
      {"strength 257", 257, 256, nullptr, 0},
      {"65-byte personalization", 256, 256, person, 65},
      {"absent personalization", 256, 256, nullptr, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ZRK_UTIL_HDRBG_CTX ctx;
    std::memset(&ctx, 0xA5, sizeof ctx);
    ctx.method = 1;
    ZRK_UTIL_HDRBG_CTX before = ctx;
    source = Source{};
    EXPECT_EQ(ZRK_UTIL_HDRBG_init(&ctx, c.strength, c.hash_len, 1, c.pers, c.pers_len), 1);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    EXPECT_TRUE(source.lens.empty());
  }
  EXPECT_EQ(ZRK_UTIL_HDRBG_init(nullptr, 256, 256, 1, nullptr, 0), 1);

  // Failures after the draw: no entropy, an unknown method, no memory.
  const struct {
    const char *name;
    uint8_t method;
    int fail_call, allocations;
  } later[] = {
      {"source fails", 1, 0, -1},
      {"method 0", 0, -1, -1},
      {"no memory for the seed material", 1, -1, 0},
      {"no memory in hash_df", 1, -1, 1},
  };
  for (const auto &c : later) {
    SCOPED_TRACE(c.name);
    ZRK_UTIL_HDRBG_CTX ctx;
    std::memset(&ctx, 0xA5, sizeof ctx);
    ctx.method = c.method;
    ZRK_UTIL_HDRBG_CTX before = ctx;
    source = Source{};
    source.fail_call = c.fail_call;
    zrk_util_hdrbg_test_zalloc = counted_zalloc;
    failing_after = c.allocations;
    EXPECT_EQ(ZRK_UTIL_HDRBG_init(&ctx, 256, 256, 1, person, 9), 1);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
  }
}

TEST_F(Hdrbg, InitRoundsTheStrengthAndSeedsFromEntropyAndPersonalization) {
  const struct {
    uint16_t requested, strength;
  } cases[] = {{0, 80},    {80, 80},   {81, 112},  {100, 112}, {112, 112}, {113, 128},
               {128, 128}, {129, 192}, {192, 192}, {193, 256}, {256, 256}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.requested);
    ZRK_UTIL_HDRBG_CTX ctx{};
    ctx.method = 1;
    source = Source{};
    ASSERT_EQ(ZRK_UTIL_HDRBG_init(&ctx, c.requested, 256, 0, nullptr, 0), 0);
    EXPECT_EQ(ctx.strength, c.strength);
    // At least 256 bits for a 256-bit hash: 49 bytes whatever the strength.
    EXPECT_EQ(source.lens, std::vector<unsigned int>{49});
  }

  // A 512-bit hash draws 512 bits' worth (97 bytes) and fills all 64 bytes of V and C.
  ZRK_UTIL_HDRBG_CTX ctx{};
  ctx.method = 1;
  source = Source{};
  uint8_t person[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(ZRK_UTIL_HDRBG_init(&ctx, 128, 512, 1, person, 5), 0);
  EXPECT_EQ(source.lens, std::vector<unsigned int>{97});
  Model m;
  m.n = 64;
  m.instantiate(stream(0, 97), {'h', 'e', 'l', 'l', 'o'});
  expect_state(ctx, m);
  EXPECT_EQ(Bytes(ctx.transformed_entropy_input, ctx.transformed_entropy_input + 64), m.T);
  EXPECT_EQ(ctx.hash_len, 512);
  EXPECT_EQ(ctx.seed_len, 512);
  EXPECT_EQ(ctx.strength, 128);
  EXPECT_EQ(ctx.method, 1);

  // Generation and reseeding on the 512-bit instance follow the same formulas.
  uint8_t out[80];
  source.lens.clear();
  ASSERT_EQ(ZRK_UTIL_HDRBG_hdrbg(&ctx, 600, 128, nullptr, 0, 1, out), 0);
  m.reseed(stream(97, 25), {});  // max(strength 128, 120) bits: 25 bytes
  EXPECT_EQ(source.lens, std::vector<unsigned int>{25});
  EXPECT_EQ(Bytes(out, out + 75), m.generate(600));
  expect_state(ctx, m);
}

TEST_F(Hdrbg, ReseedRefusesARepeatedEntropyInputAndKeepsTheState) {
  Model m;
  ZRK_UTIL_HDRBG_CTX ctx = instantiated(1, m);
  source.repeat = true;  // every draw now returns the same 49 bytes as the instantiation's
  const ZRK_UTIL_HDRBG_CTX before = ctx;
  uint8_t add[2] = {1, 0};
  EXPECT_EQ(ZRK_UTIL_HDRBG_reseed(&ctx, add, 2), 1);
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
  uint8_t out[32];
  EXPECT_EQ(ZRK_UTIL_HDRBG_hdrbg(&ctx, 256, 256, add, 2, 1, out), 1);
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);

  // A fresh input reseeds; the counter stays.
  source.repeat = false;
  source.offset = 49;
  ASSERT_EQ(ZRK_UTIL_HDRBG_reseed(&ctx, add, 2), 0);
  m.reseed(stream(49, 49), {1, 0});
  expect_state(ctx, m);
  EXPECT_EQ(ctx.reseed_counter, 1);

  const ZRK_UTIL_HDRBG_CTX after = ctx;
  uint8_t long_add[65] = {};
  EXPECT_EQ(ZRK_UTIL_HDRBG_reseed(&ctx, long_add, 65), 1);
  EXPECT_EQ(ZRK_UTIL_HDRBG_reseed(&ctx, nullptr, 3), 1);
  EXPECT_EQ(ZRK_UTIL_HDRBG_reseed(nullptr, nullptr, 0), 1);
  zrk_util_hdrbg_test_zalloc = counted_zalloc;
  failing_after = 0;
  EXPECT_EQ(ZRK_UTIL_HDRBG_reseed(&ctx, add, 2), 1);
  EXPECT_EQ(std::memcmp(&ctx, &after, sizeof ctx), 0);
  ZRK_UTIL_HDRBG_CTX fresh{};
  fresh.method = 1;
  EXPECT_EQ(ZRK_UTIL_HDRBG_reseed(&fresh, nullptr, 0), 1) << "not instantiated";
}

TEST_F(Hdrbg, GenerateRefusalsChangeNothing) {
  Model m;
  ZRK_UTIL_HDRBG_CTX with_pr = instantiated(1, m);
  ZRK_UTIL_HDRBG_CTX without_pr = instantiated(0, m);
  source.lens.clear();
  uint8_t out[600];
  uint8_t add[65] = {};
  const struct {
    const char *name;
    ZRK_UTIL_HDRBG_CTX *ctx;
    uint16_t bits, level;
    uint16_t add_len;
    uint8_t pr;
  } cases[] = {
      {"4097 bits", &with_pr, 4097, 256, 0, 1},
      {"level above strength", &with_pr, 8, 257, 0, 1},
      {"prediction resistance not allowed", &without_pr, 8, 128, 0, 1},
      {"65 bytes of additional input", &with_pr, 8, 128, 65, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ZRK_UTIL_HDRBG_CTX before = *c.ctx;
    EXPECT_EQ(ZRK_UTIL_HDRBG_hdrbg(c.ctx, c.bits, c.level, add, c.add_len, c.pr, out), 1);
    EXPECT_EQ(std::memcmp(c.ctx, &before, sizeof before), 0);
  }
  EXPECT_TRUE(source.lens.empty());
  EXPECT_EQ(ZRK_UTIL_HDRBG_hdrbg(nullptr, 8, 0, nullptr, 0, 0, out), 1);
  ZRK_UTIL_HDRBG_CTX fresh{};
  EXPECT_EQ(ZRK_UTIL_HDRBG_hdrbg(&fresh, 8, 0, nullptr, 0, 1, out), 1) << "not instantiated";
}

TEST_F(Hdrbg, ReseedCounterForcesReseedsAfter10000RequestsAndWraps) {
  // An instance with prediction resistance asked for none reseeds on the counter alone.
  Model m;
  ZRK_UTIL_HDRBG_CTX ctx = instantiated(1, m);
  std::size_t offset = 49;
  const struct {
    uint16_t counter_before;
    bool reseeds;
    bool with_additional;
  } steps[] = {
      {10000, false, false},                         // adds 0x1027 (10000 = 0x2710, bytes 10 27)
      {10001, true, false},  {0x1234, false, true},  // adds 0x3412
      {65535, true, true},                           // adds 0xFFFF, then the counter wraps to 0
      {0, false, false},     {1, false, true},       // adds 0x0100
  };
  uint8_t add[3] = {9, 8, 7};
  const Bytes add_bytes = {9, 8, 7};
  for (const auto &s : steps) {
    SCOPED_TRACE(s.counter_before);
    ctx.reseed_counter = s.counter_before;
    m.counter = s.counter_before;
    source.lens.clear();
    uint8_t out[40];
    ASSERT_EQ(ZRK_UTIL_HDRBG_hdrbg(&ctx, 300, 256, s.with_additional ? add : nullptr,
                                   s.with_additional ? 3 : 0, 0, out),
              0);
    Bytes expected;
    if (s.reseeds) {
      m.reseed(stream(offset, 49), s.with_additional ? add_bytes : Bytes{});
      offset += 49;
      expected = m.generate(300);
    } else {
      expected = m.generate(300, s.with_additional ? &add_bytes : nullptr);
    }
    EXPECT_EQ(Bytes(out, out + 38), expected);
    EXPECT_EQ(source.lens.size(), s.reseeds ? 1u : 0u);
    expect_state(ctx, m);
    EXPECT_EQ(ctx.reseed_counter, static_cast<uint16_t>(s.counter_before + 1));
  }

  // Present but empty additional input still goes through w.
  ctx.reseed_counter = 5;
  m.counter = 5;
  uint8_t out[32];
  ASSERT_EQ(ZRK_UTIL_HDRBG_hdrbg(&ctx, 256, 256, add, 0, 0, out), 0);
  const Bytes empty;
  EXPECT_EQ(Bytes(out, out + 32), m.generate(256, &empty));
  expect_state(ctx, m);

  // Without prediction resistance, a request that does not ask for it reseeds every time.
  Model m2;
  ZRK_UTIL_HDRBG_CTX plain = instantiated(0, m2);
  source.lens.clear();
  ASSERT_EQ(ZRK_UTIL_HDRBG_hdrbg(&plain, 256, 256, nullptr, 0, 0, out), 0);
  EXPECT_EQ(source.lens.size(), 1u);
}

// ---- Entropy input --------------------------------------------------------------------------

TEST_F(Hdrbg, ShannonDrawsEnoughBytesAtFivePointThreeBitsEach) {
  const struct {
    int min_entropy, min_length;
    unsigned int bytes;
    int result;
  } cases[] = {
      {256, 0, 49, 392}, {120, 256, 49, 392}, {256, 120, 49, 392}, {512, 0, 97, 776},
      {0, 512, 97, 776}, {1, 0, 1, 8},        {0, 0, 0, 0},        {1000, 0, 189, 1512},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.min_entropy * 10000 + c.min_length);
    source = Source{};
    uint8_t buf[200];
    EXPECT_EQ(ZRK_UTIL_HDRBG_get_shannon(buf, c.min_entropy, c.min_length), c.result);
    EXPECT_EQ(source.lens, std::vector<unsigned int>{c.bytes});
    EXPECT_EQ(Bytes(buf, buf + c.bytes), stream(0, c.bytes));
    source = Source{};
    EXPECT_EQ(ZRK_UTIL_HDRBG_get_entropy(1, buf, c.min_entropy, c.min_length, 0), c.result);
  }
  source = Source{};
  source.fail_call = 0;
  uint8_t buf[64];
  EXPECT_EQ(ZRK_UTIL_HDRBG_get_shannon(buf, 256, 0), -1);
  EXPECT_EQ(ZRK_UTIL_HDRBG_get_shannon(buf, -8, -1), -1);
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_random_bytes(-1, buf), -1);
}

TEST_F(Hdrbg, GetEntropyRefusesUnknownMethodsWithoutDrawing) {
  uint8_t buf[125];
  for (int method : {0, 3, 4, 255}) {
    EXPECT_EQ(ZRK_UTIL_HDRBG_get_entropy(static_cast<unsigned char>(method), buf, 256, 256, 1000),
              -1);
  }
  EXPECT_TRUE(source.lens.empty());
}

std::string peres(const std::string &in, int start_count = 0) {
  std::vector<unsigned char> chars(in.begin(), in.end());
  std::vector<unsigned char> out(in.size() + 1, '#');
  unsigned char *pos = out.data();
  int count = start_count;
  const int result =
      ZRK_UTIL_HDRBG_extract_bits_peres(chars.data(), static_cast<int>(chars.size()), &pos, &count);
  EXPECT_EQ(result, count);
  EXPECT_EQ(pos - out.data(), count - start_count);
  EXPECT_EQ(out[static_cast<std::size_t>(count - start_count)], '#') << "written past the count";
  return std::string(out.begin(), out.begin() + (count - start_count));
}

TEST_F(Hdrbg, PeresExtractor) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"0110", "10"},  // two unequal pairs; NewFlipsU = 11 gives nothing more
      {"0000", ""},
      {"1111", ""},
      {"0011", "1"},  // NewFlipsU = 00 gives nothing, NewFlipsV = 01 gives 1
      {"1001", "01"},
      {"01101", "10"},  // the odd last character is ignored
      {"0", ""},
      {"", ""},
      {"0x10", "0"},  // a pair with another character is skipped
      {std::string("0\0"
                   "10",
                   4),
       "0"},  // NUL is not a bit character either
      // Made with an independent implementation in Python.
      {"1101000011010000110100010000000011000011011001011010111110110010",
       "11111011000011110100000100110100101110011"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(peres(c.in), c.out);
  }
  EXPECT_EQ(peres("0110", 5), "10") << "counts on from *out_len";

  // An allocation failure: that level and everything below it write nothing more.
  zrk_util_hdrbg_test_zalloc = counted_zalloc;
  failing_after = 0;
  EXPECT_EQ(peres("0110"), "");
  failing_after = 2;  // the first level allocates; its recursions cannot
  EXPECT_EQ(peres("1101000011010000110100010000000011000011011001011010111110110010"),
            "111110110000");
}

TEST_F(Hdrbg, BitCharacters) {
  source.script = {0x81, 0x06, 0xFF};
  unsigned char chars[25];
  std::memset(chars, '#', sizeof chars);
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_nbits(chars), 0);
  EXPECT_EQ(std::string(chars, chars + 9), "10000001#");
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_random_bits(12, chars), 0) << "two whole groups for 12 bits";
  EXPECT_EQ(std::string(chars, chars + 17), "0110000011111111#");
  EXPECT_EQ(source.lens, (std::vector<unsigned int>{1, 1, 1}));
  // The source is exhausted: the group is left as it was.
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_nbits(chars), -1);
  EXPECT_EQ(std::string(chars, chars + 8), "01100000");
  EXPECT_EQ(ZRK_UTIL_HDRBG_gen_random_bits(0, chars), 0);

  const struct {
    std::string in;
    uint8_t before, after;
  } packs[] = {
      {"10000001", 0x00, 0x81},
      {"1", 0xF0, 0xF1},
      {"0", 0xFF, 0xFE},
      {"01", 0x00, 0x02},
      {std::string("\0x", 2), 0xFF, 0xFE},  // NUL is 0, other chars 1
  };
  for (const auto &p : packs) {
    uint8_t out[2] = {p.before, 0x5A};
    std::vector<unsigned char> in(p.in.begin(), p.in.end());
    EXPECT_EQ(ZRK_UTIL_HDRBG_bytes_to_bits(in.data(), static_cast<int>(in.size()), out),
              static_cast<int>(in.size()));
    EXPECT_EQ(out[0], p.after) << p.in;
    EXPECT_EQ(out[1], 0x5A);
  }
  unsigned char sixteen[] = "0000000011110000";
  uint8_t two[2] = {0xAA, 0xAA};
  EXPECT_EQ(ZRK_UTIL_HDRBG_bytes_to_bits(sixteen, 16, two), 16);
  EXPECT_EQ(two[0], 0x00);
  EXPECT_EQ(two[1], 0x0F);
  EXPECT_EQ(ZRK_UTIL_HDRBG_bytes_to_bits(sixteen, 0, two), 0);
  EXPECT_EQ(two[0], 0x00);
}

Bytes repeated(std::initializer_list<std::pair<uint8_t, int>> runs) {
  Bytes out;
  for (const auto &[value, count] : runs)
    out.insert(out.end(), static_cast<std::size_t>(count), value);
  return out;
}

TEST_F(Hdrbg, VonNeumannMethod) {
  // Raw passes found with an independent Python implementation of the extractor: 57 bytes 0x07
  // and 7 bytes 0x00 extract 300 bits; 53 bytes 0x01 and 11 bytes 0x0F extract 200.
  const Bytes pass300 = repeated({{0x07, 57}, {0x00, 7}});
  const Bytes pass200 = repeated({{0x01, 53}, {0x0F, 11}});
  const struct {
    const char *name;
    Bytes script;
    int min_entropy, max_length;
    int result;
    std::size_t draws;
    const char *packed_hex;
  } cases[] = {
      {"300 cut to 296", pass300, 256, 1000, 296, 64,
       "00000000000000feffffffffffff03000000000000c05555555555555555555595aa4ab56c"},
      {"200 is followed by a second pass", cat({pass200, pass200}), 256, 1000, 400, 128,
       "00000000000000000000000000000000000000005a5555f5ee00000000000000000000000000000000000000005"
       "a"
       "5555f5ee"},
      {"bounds are tested before the cut", pass300, 256, 299, -1, 64, ""},
      {"too little", pass200, 201, 1000, -1, 65, ""},  // the source runs dry in pass 2
      {"a small max_length", repeated({{0xAA, 64}}), 8, 8, -1, 64, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    source = Source{};
    source.script = c.script;
    Bytes data(126, 0xEE);
    EXPECT_EQ(ZRK_UTIL_HDRBG_get_von_neumann(data.data(), c.min_entropy, 0, c.max_length),
              c.result);
    EXPECT_EQ(source.lens.size(), c.draws);
    if (c.result > 0) {
      const Bytes expected = from_hex(c.packed_hex);
      EXPECT_EQ(prefix(data, expected.size()), expected);
      EXPECT_EQ(data[expected.size()], 0xEE);
    }
  }

  // A source that never yields an unequal pair: 64 passes and no more.
  source = Source{};
  source.script = Bytes(64 * 64 + 1, 0x00);
  unsigned char out[1024];
  EXPECT_EQ(ZRK_UTIL_HDRBG_iterating_von_neumann(256, out), 0);
  EXPECT_EQ(source.lens.size(), 64u * 64u);
  source.offset = 0;
  source.lens.clear();
  uint8_t data[125];
  EXPECT_EQ(ZRK_UTIL_HDRBG_get_entropy(2, data, 256, 256, 1000), -1);

  // A failed draw ends the method at once.
  source = Source{};
  source.fail_call = 10;
  EXPECT_EQ(ZRK_UTIL_HDRBG_iterating_von_neumann(256, out), -1);
  EXPECT_EQ(source.lens.size(), 11u);
  source = Source{};
  source.fail_call = 70;
  source.script = cat({pass200, pass200});
  EXPECT_EQ(ZRK_UTIL_HDRBG_get_von_neumann(data, 256, 0, 1000), -1);

  // No work area: nothing drawn.
  source = Source{};
  zrk_util_hdrbg_test_zalloc = counted_zalloc;
  failing_after = 0;
  EXPECT_EQ(ZRK_UTIL_HDRBG_get_von_neumann(data, 256, 0, 1000), -1);
  EXPECT_TRUE(source.lens.empty());
}

TEST_F(Hdrbg, MethodTwoSeedsTheProcessWideInstance) {
  // Passes of 0xAA bytes extract 256 one bits, of 0x55 bytes 256 zero bits: the instantiation
  // gets 32 bytes 0xFF, the reseed 32 bytes 0x00.
  source.script = cat({repeated({{0xAA, 64}}), repeated({{0x55, 64}})});
  uint8_t out[32];
  ASSERT_EQ(ZRK_UTIL_HDRBG_gen_bytes(2, 32, out), 32);
  Model m;
  m.instantiate(Bytes(32, 0xFF), kPerson);
  m.reseed(Bytes(32, 0x00), {0x01, 0x00});
  EXPECT_EQ(Bytes(out, out + 32), m.generate(256));
  expect_state(zrk_util_hash_drbg_ctx, m);
  EXPECT_EQ(zrk_util_hash_drbg_ctx.method, 2);
}

// ---- Real draws -----------------------------------------------------------------------------

TEST_F(Hdrbg, RealDrawsFromTheKernelByBothMethods) {
  zrk_util_hdrbg_test_reset();  // the real system source
  for (int method : {1, 2}) {
    SCOPED_TRACE(method);
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(ZRK_UTIL_HDRBG_gen_bytes(method, 32, a), 32);
    ASSERT_EQ(ZRK_UTIL_HDRBG_gen_bytes(method, 32, b), 32);
    EXPECT_NE(std::memcmp(a, b, 32), 0);
  }
}

TEST_F(Hdrbg, TwoProcessesDrawDifferentSalts) {
  zrk_util_hdrbg_test_reset();
  std::array<std::array<uint8_t, 32>, 2> salts{};
  for (auto &salt : salts) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A fresh process: its instance instantiates itself on this first request.
      uint8_t s[32];
      const int ok = ZRK_UTIL_HDRBG_gen_bytes(1, 32, s) == 32 ? 1 : 0;
      const ssize_t written = ok ? write(fds[1], s, 32) : 0;
      _exit(written == 32 ? 0 : 1);
    }
    close(fds[1]);
    ASSERT_EQ(read(fds[0], salt.data(), 32), 32);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_NE(salts[0], salts[1]);
  EXPECT_EQ(zrk_util_hash_drbg_ctx.hash_drbg_initialized, 0) << "the parent drew nothing";
}

}  // namespace
