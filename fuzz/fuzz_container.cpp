// Fuzzes the opening of encoded containers: arbitrary text goes through Base64 decoding and
// container decryption into an output block of the size callers give (2 * length + 100). A
// result of 1 must report a plaintext length that fits what followed the header; a refusal
// leaves the length untouched or reports 0.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zrk_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<unsigned char> text(data, data + size);
  std::vector<unsigned char> out(2 * size + 100);
  int out_length = -1;
  const int result = ZRK_UTIL_decode_decrypt_buffer(text.data(), static_cast<int>(size),
                                                    out.data(), &out_length);
  if (result == 1 && (out_length < 0 || static_cast<size_t>(out_length) > size)) std::abort();
  if (result == 0 && out_length != -1 && out_length != 0) std::abort();
  return 0;
}
