// Fuzzes the Base64 decoder on arbitrary text, and checks that what it accepts re-encodes into
// text that decodes to the same bytes, and that any input encodes into text that decodes back.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util_base64_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT_MAX / 2) return 0;
  const int len = static_cast<int>(size);

  int decoded_len = 0;
  unsigned char *decoded = zrk_util_base64_decode(data, len, &decoded_len);
  if (decoded != nullptr) {
    int text_len = 0;
    unsigned char *text = zrk_util_base64_encode(decoded, decoded_len, &text_len);
    if (text == nullptr) std::abort();
    int again_len = 0;
    unsigned char *again = zrk_util_base64_decode(text, text_len, &again_len);
    if (decoded_len > 0 && (again == nullptr || again_len != decoded_len ||
                            std::memcmp(again, decoded, static_cast<size_t>(decoded_len)) != 0))
      std::abort();
    std::free(again);
    std::free(text);
    std::free(decoded);
  }

  int text_len = 0;
  unsigned char *text = zrk_util_base64_encode(data, len, &text_len);
  if (text == nullptr) std::abort();
  if (len > 0) {
    int back_len = 0;
    unsigned char *back = zrk_util_base64_decode(text, text_len, &back_len);
    if (back == nullptr || back_len != len || std::memcmp(back, data, size) != 0) std::abort();
    std::free(back);
  }
  std::free(text);
  return 0;
}
