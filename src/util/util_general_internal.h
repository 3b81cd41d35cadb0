// The working storage of the container operations, its sizes, and the seam through which the
// container encryption draws its salt.
#ifndef ZRK_UTIL_GENERAL_INTERNAL_H
#define ZRK_UTIL_GENERAL_INTERNAL_H

#include "zrk_util_pelar.h"

// Container layout: 4-byte little-endian plaintext length, 32-byte salt, ciphertext.
constexpr int zrk_util_container_salt_size = 32;
constexpr int zrk_util_container_header_size = 4 + zrk_util_container_salt_size;
// PBKDF2-HMAC-SHA-512 parameters of every container.
constexpr unsigned long zrk_util_container_iterations = 10000;
constexpr int zrk_util_container_key_material_size = 64;
// Largest input whose working blocks (2 * n + 100 bytes) fit an int.
constexpr int zrk_util_container_max_input = 1073741773;
// The library passphrase holds at most this many characters; the passphrase file is read into
// a block of this size plus one.
constexpr int zrk_util_passphrase_max_length = 1023;

// Process-wide working storage, zero at process start. The salt of the last operation stays;
// the key material and the expanded key are wiped when each operation ends.
extern unsigned char zrk_util_pbkdf2_salt[zrk_util_container_salt_size];
extern unsigned char zrk_util_pelar_master_key_nonce[zrk_util_container_key_material_size];
extern unsigned char zrk_util_pelar_master_key[32];
extern unsigned char zrk_util_pelar_nonce[16];
extern ZRK_UTIL_PELAR_KEY zrk_util_pelar_ctx;

// Where the container encryption draws its salt: ZRK_UTIL_HDRBG_gen_bytes unless a test
// replaces it to observe the behaviour of a failing generator. Called as (1, 32, salt); any
// result other than 32 fails the encryption.
using zrk_util_salt_source_fn = int (*)(int sel_method, int num_bytes_requested,
                                        unsigned char *out);
extern zrk_util_salt_source_fn zrk_util_general_salt_source;

// The current library passphrase (NUL-terminated, owned by the library).
const char *zrk_util_library_passphrase() noexcept;

#endif
