// Linked into a test copy of the tool: every container it writes gets the salt 0, 1, ..., 31
// instead of a fresh one, so that two runs on the same plaintext write the same bytes and the
// tests can compare the forms of a run (files, pipes, descriptors) byte for byte.
#include "util_container_internal.h"

namespace {

int fixed_salt(int, int num_bytes_requested, unsigned char *out) {
  for (int i = 0; i < num_bytes_requested; ++i) out[i] = static_cast<unsigned char>(i);
  return num_bytes_requested;
}

// Before main: the seam holds the generator from static initialisation on.
[[gnu::constructor]] void install_fixed_salt() { zrk_util_container_salt_source = fixed_salt; }

}  // namespace
