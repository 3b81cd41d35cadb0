// The working storage of the buffer container operations, their size limits, and the consistent
// copy of the library passphrase that every operation works with. The container's layout, key
// derivation and trailer are those of util_container_internal.h.
#ifndef ZRK_UTIL_GENERAL_INTERNAL_H
#define ZRK_UTIL_GENERAL_INTERNAL_H

#include "util_container_internal.h"
#include "zrk_util_pelar.h"

// Largest input whose working blocks (2 * n + 100 bytes) fit an int.
constexpr int zrk_util_container_max_input = 1073741773;
// The library passphrase holds at most this many characters; the passphrase file is read into
// a block of this size plus one.
constexpr int zrk_util_passphrase_max_length = 1023;

// Working storage, one set per thread, zero when the thread starts, so that operations on
// different threads never share key material. The salt of the thread's last operation stays;
// the key material and the expanded key are wiped when each operation ends.
extern thread_local unsigned char zrk_util_pbkdf2_salt[zrk_util_container_salt_size];
extern thread_local unsigned char
    zrk_util_pelar_master_key_nonce[zrk_util_container_key_material_size];
extern thread_local unsigned char zrk_util_pelar_master_key[32];
extern thread_local unsigned char zrk_util_pelar_nonce[16];
extern thread_local ZRK_UTIL_PELAR_KEY zrk_util_pelar_ctx;

// How ZRK_UTIL_release_secret gives a block back after wiping it: free, unless a test replaces
// it to see what the block holds at that moment.
using zrk_util_release_fn = void (*)(void *block);
extern zrk_util_release_fn zrk_util_general_release;

namespace zrk_util {

// One consistent copy of the library passphrase for one operation: taken under the setting's
// lock, so that a ZRK_UTIL_set_library_passphrase running at the same time gives the operation
// either the old text or the new one, never a mixture; wiped when the copy goes out of scope.
// Its length() characters at data() (NUL-terminated) are the PBKDF2 password of every container
// the operation builds or opens.
class LibraryPassphraseCopy {
 public:
  LibraryPassphraseCopy() noexcept;
  ~LibraryPassphraseCopy();
  LibraryPassphraseCopy(const LibraryPassphraseCopy &) = delete;
  LibraryPassphraseCopy &operator=(const LibraryPassphraseCopy &) = delete;

  const unsigned char *data() const noexcept { return text_; }
  int length() const noexcept { return length_; }

 private:
  unsigned char text_[zrk_util_passphrase_max_length + 1];
  int length_;
};

}  // namespace zrk_util

// TEST ONLY. The library passphrase setting itself (NUL-terminated, owned by the library), read
// without its lock: for single-threaded checks of the setting. Operations use
// zrk_util::LibraryPassphraseCopy.
const char *zrk_util_library_passphrase() noexcept;

#endif
