// Constant-time check of POLYVAL and the container trailer under Valgrind's memcheck.
//
// The POLYVAL key H, the data and the container's key material are marked undefined with a
// memcheck client request; then a key is set up (its powers of H), messages of several lengths
// are hashed in one call, in pieces and as chunks that are combined, a power of H is raised, and
// a container trailer is derived and computed. memcheck reports every conditional jump and
// memory address that depends on undefined bytes: with no report, none depends on the secrets.
// The results are never inspected.
//
//   polyval_ct_check portable    the portable engine
//   polyval_ct_check pclmul      the PCLMULQDQ engine (exits 2 where there is none)
//   polyval_ct_check reference   a bit-by-bit product that branches on its operand, which
//                                memcheck must report: it shows the check sees what it should
//
// tests/ct/run_ct_check.sh runs all three under Valgrind and checks the outcomes.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "polyval_test_support.h"
#include "util_container_internal.h"
#include "util_polyval_internal.h"

namespace {

void fill(std::vector<unsigned char> &v, unsigned seed) {
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * seed + 1);
  VALGRIND_MAKE_MEM_UNDEFINED(v.data(), v.size());
}

void run(const zrk_util_polyval::Engine *engine) {
  std::vector<unsigned char> h(16), data(16 * 8 * 3 + 16 * 5 + 9), key_material(64), salt(32);
  fill(h, 7);
  fill(data, 13);
  fill(key_material, 29);
  fill(salt, 31);

  const zrk_util_polyval::Key key(h.data(), engine);
  unsigned char out[16];
  // Whole aggregation groups, a shorter group and a partial block in one call and in pieces.
  zrk_util_polyval::hash(key, data.data(), data.size(), out);
  zrk_util_polyval::Hash pieces(key);
  for (std::size_t done = 0; done < data.size(); done += 37)
    pieces.update(data.data() + done, data.size() - done < 37 ? data.size() - done : 37);
  pieces.final(out);
  // Chunks combined with a power of H.
  const auto local_a = key.chunk(data.data(), 11);
  const auto local_b = key.chunk(data.data() + 16 * 11, 13);
  const auto combined = key.combine(local_a, key.power(13), local_b);
  zrk_util_polyval::store(out, combined);

  // The trailer of a 100-byte container: K_t from the key material, check value, H, tag.
  const zrk_util::TrailerKey trailer_key(key_material.data(), salt.data(), engine);
  unsigned char trailer[zrk_util_container_trailer_size];
  trailer_key.trailer(data.data(), 100, trailer);
  volatile bool verified = trailer_key.verify(data.data(), 100, trailer);
  (void)verified;
}

}  // namespace

int main(int argc, char **argv) {
  const char *mode = argc == 2 ? argv[1] : "";
  if (std::strcmp(mode, "reference") == 0) {
    std::vector<unsigned char> h(16), data(64);
    fill(h, 7);
    fill(data, 13);
    const auto r = polyval_test::polyval(h.data(), data.data(), data.size());
    volatile unsigned char sink = r[0];
    (void)sink;
    std::printf("reference product ran\n");
    return 0;
  }
  const zrk_util_polyval::Engine *engine = nullptr;
  if (std::strcmp(mode, "portable") == 0) {
    engine = zrk_util_polyval::engine(zrk_util_polyval::EngineId::portable);
  } else if (std::strcmp(mode, "pclmul") == 0) {
    engine = zrk_util_polyval::engine(zrk_util_polyval::EngineId::pclmul);
    if (engine == nullptr) {
      std::fprintf(stderr, "the PCLMULQDQ engine is not available here\n");
      return 2;
    }
  } else if (std::strcmp(mode, "vpclmul") == 0) {
    engine = zrk_util_polyval::engine(zrk_util_polyval::EngineId::vpclmul);
    if (engine == nullptr) {
      std::fprintf(stderr, "the VPCLMULQDQ engine is not available here\n");
      return 2;
    }
  } else {
    std::fprintf(stderr, "usage: %s portable|pclmul|vpclmul|reference\n", argv[0]);
    return 1;
  }
  run(engine);
  std::printf("%s engine ran\n", engine->name);
  return 0;
}
