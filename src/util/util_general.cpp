// Protected containers and what rests on them: the buffer operations that build and open a
// container (raw, or as Base64 text), the whole-file operations, the operations gated by a
// passphrase file, and the library passphrase setting.
//
// Container: 4-byte little-endian plaintext length, 32-byte salt from the process-wide DRBG,
// then the plaintext encrypted with PELAR in counter mode. The key material is
// PBKDF2-HMAC-SHA-512(library passphrase, salt, 10000 iterations, 64 bytes); the cipher key is
// bytes 0..31 and the initial counter block bytes 0..15 (the same 16 bytes that begin the key:
// stored containers depend on it). Nothing is authenticated.
//
// Counter mode works in place: encrypting leaves the caller's input holding the ciphertext,
// decrypting leaves the bytes after the caller's header holding the plaintext.
//
// The key material lives in process-wide working storage, wiped when each operation ends; with
// the DRBG it makes every operation here single-threaded.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util_file_internal.h"
#include "util_general_internal.h"
#include "zrk_util_base64.h"
#include "zrk_util_config.h"
#include "zrk_util_file.h"
#include "zrk_util_general.h"
#include "zrk_util_hdrbg.h"
#include "zrk_util_misc.h"
#include "zrk_util_pbkdf2.h"
#include "zrk_util_pelar.h"

unsigned char zrk_util_pbkdf2_salt[zrk_util_container_salt_size];
unsigned char zrk_util_pelar_master_key_nonce[zrk_util_container_key_material_size];
unsigned char zrk_util_pelar_master_key[32];
unsigned char zrk_util_pelar_nonce[16];
ZRK_UTIL_PELAR_KEY zrk_util_pelar_ctx;

zrk_util_salt_source_fn zrk_util_general_salt_source = ZRK_UTIL_HDRBG_gen_bytes;

namespace {

constexpr int kEntropyMethodShannon = 1;
constexpr std::size_t kPassphraseFileBlock = zrk_util_passphrase_max_length + 1;
constexpr char kInvalidPassphrase[] = "\nInvalid passphrase!!!\n";

static_assert(sizeof(ZRK_UTIL_LIBRARY_PASSPHRASE_DEFAULT) > 1 &&
                  sizeof(ZRK_UTIL_LIBRARY_PASSPHRASE_DEFAULT) <= kPassphraseFileBlock,
              "the built-in library passphrase must hold 1 to 1023 characters");
static_assert(2LL * zrk_util_container_max_input + 100 <= INT_MAX &&
                  2LL * (zrk_util_container_max_input + 1) + 100 > INT_MAX,
              "the input limit is the largest size whose blocks fit an int");

// The library passphrase: the built-in value until ZRK_UTIL_set_library_passphrase replaces it.
char library_passphrase[kPassphraseFileBlock] = ZRK_UTIL_LIBRARY_PASSPHRASE_DEFAULT;

int library_passphrase_length() noexcept {
  return static_cast<int>(strnlen(library_passphrase, zrk_util_passphrase_max_length));
}

// A heap block released on every path, cleared first: the blocks here hold plaintext or
// passphrases.
class Block {
 public:
  explicit Block(std::size_t size) noexcept
      : data_(static_cast<unsigned char *>(std::calloc(size > 0 ? size : 1, 1))), size_(size) {}
  ~Block() {
    if (data_ != nullptr) explicit_bzero(data_, size_);
    std::free(data_);
  }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;

  unsigned char *get() const noexcept { return data_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  unsigned char *data_;
  std::size_t size_;
};

struct FileCloser {
  void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Wipes the derived key, counter block, PBKDF2 output and expanded key when an operation ends,
// whichever way it ends.
struct WorkingStorageWipe {
  WorkingStorageWipe() = default;
  WorkingStorageWipe(const WorkingStorageWipe &) = delete;
  WorkingStorageWipe &operator=(const WorkingStorageWipe &) = delete;
  ~WorkingStorageWipe() {
    explicit_bzero(zrk_util_pelar_master_key_nonce, sizeof zrk_util_pelar_master_key_nonce);
    explicit_bzero(zrk_util_pelar_master_key, sizeof zrk_util_pelar_master_key);
    explicit_bzero(zrk_util_pelar_nonce, sizeof zrk_util_pelar_nonce);
    explicit_bzero(&zrk_util_pelar_ctx, sizeof zrk_util_pelar_ctx);
  }
};

// The PBKDF2 password of a container: the library passphrase, or the copy of it taken from a
// passphrase file.
struct Password {
  unsigned char *text;
  int length;
};

Password library_password() noexcept {
  return {reinterpret_cast<unsigned char *>(library_passphrase), library_passphrase_length()};
}

// Derives the key material from the password and the salt in working storage, and expands the
// key for counter mode (which uses the encryption round keys in both directions).
bool derive_key(const Password &password) noexcept {
  ZRK_UTIL_PBKDF2_kdf(password.text, password.length, zrk_util_pbkdf2_salt,
                      zrk_util_container_salt_size, zrk_util_container_iterations,
                      zrk_util_container_key_material_size, zrk_util_pelar_master_key_nonce);
  std::memcpy(zrk_util_pelar_master_key, zrk_util_pelar_master_key_nonce,
              sizeof zrk_util_pelar_master_key);
  // The counter block is bytes 0..15 of the output, not 32..47.
  std::memcpy(zrk_util_pelar_nonce, zrk_util_pelar_master_key_nonce, sizeof zrk_util_pelar_nonce);
  return ZRK_UTIL_PELAR_set_encrypt_key(zrk_util_pelar_master_key, &zrk_util_pelar_ctx) == 1;
}

// 1. Draw a fresh salt; 2. write the header; 3. derive the key; 4. encrypt behind the header.
// A generator that gives no salt fails the encryption: a stale or all-zero salt would repeat
// the key and counter blocks of another container.
int encrypt_container(const Password &password, unsigned char *in, int in_length,
                      unsigned char *out, int *out_length) noexcept {
  if (in == nullptr || out == nullptr || out_length == nullptr || in_length < 0 ||
      in_length > INT_MAX - zrk_util_container_header_size)
    return 0;
  const WorkingStorageWipe wipe;
  if (zrk_util_general_salt_source(kEntropyMethodShannon, zrk_util_container_salt_size,
                                   zrk_util_pbkdf2_salt) != zrk_util_container_salt_size)
    return 0;
  ZRK_UTIL_putu32_le(out, static_cast<uint32_t>(in_length));
  std::memcpy(out + 4, zrk_util_pbkdf2_salt, zrk_util_container_salt_size);
  if (!derive_key(password)) return 0;
  // 0 for an empty plaintext: the header is written but nothing is encrypted.
  const int result =
      ZRK_UTIL_PELAR_ctr_encrypt(in, out + zrk_util_container_header_size, &zrk_util_pelar_ctx,
                                 zrk_util_pelar_nonce, in_length);
  *out_length = in_length + zrk_util_container_header_size;
  return result == 1 ? 1 : 0;
}

// Checks the header of the container at in and reports its length field in *out_length.
// A container shorter than its header, or whose length field promises more bytes than follow
// the header, is refused with *out_length 0: its callers would take bytes that are not there.
bool read_header(const unsigned char *in, int in_length, const unsigned char *out,
                 int *out_length) noexcept {
  if (out_length != nullptr) *out_length = 0;
  if (in == nullptr || out == nullptr || out_length == nullptr ||
      in_length < zrk_util_container_header_size)
    return false;
  const uint32_t length_field = ZRK_UTIL_getu32_le(in);
  if (length_field > static_cast<uint32_t>(in_length - zrk_util_container_header_size))
    return false;
  *out_length = static_cast<int>(length_field);
  return true;
}

// Decrypts every byte after the header into out, under the header's salt.
int decrypt_container(const Password &password, unsigned char *in, int in_length,
                      unsigned char *out) noexcept {
  const WorkingStorageWipe wipe;
  std::memcpy(zrk_util_pbkdf2_salt, in + 4, zrk_util_container_salt_size);
  if (!derive_key(password)) return 0;
  ZRK_UTIL_PELAR_ctr_encrypt(in + zrk_util_container_header_size, out, &zrk_util_pelar_ctx,
                             zrk_util_pelar_nonce, in_length - zrk_util_container_header_size);
  return 1;
}

// A passphrase file checked against the library passphrase. When the file does not begin with
// the passphrase, the message is printed and valid() is false; otherwise password() is the copy
// of the passphrase taken from the file. Both blocks are wiped on release.
class PassphraseFile {
 public:
  explicit PassphraseFile(const char *passphrase_file) noexcept
      : pbkdf2_passphrase_in_(kPassphraseFileBlock), pbkdf2_passphrase_(kPassphraseFileBlock) {
    valid_ = check(passphrase_file);
    if (!valid_) std::fputs(kInvalidPassphrase, stdout);
  }
  PassphraseFile(const PassphraseFile &) = delete;
  PassphraseFile &operator=(const PassphraseFile &) = delete;

  bool valid() const noexcept { return valid_; }
  Password password() const noexcept { return {pbkdf2_passphrase_.get(), length_}; }

 private:
  bool check(const char *passphrase_file) noexcept {
    if (!pbkdf2_passphrase_in_ || !pbkdf2_passphrase_ || passphrase_file == nullptr) return false;
    // At most the block's 1024 bytes are read, whatever the file's size: only the first L
    // bytes are consulted.
    File in(std::fopen(passphrase_file, "rb"));
    if (!in) return false;
    const std::size_t passphrase_file_len =
        std::fread(pbkdf2_passphrase_in_.get(), 1, kPassphraseFileBlock, in.get());
    in.reset();
    const int length = library_passphrase_length();
    if (passphrase_file_len < static_cast<std::size_t>(length)) return false;
    std::memcpy(pbkdf2_passphrase_.get(), pbkdf2_passphrase_in_.get(),
                static_cast<std::size_t>(length));
    pbkdf2_passphrase_.get()[length] = '\0';
    // Constant time over the L bytes. The passphrase holds no NUL among them, so a NUL in the
    // file's first L bytes differs, as a comparison of the two texts would find.
    volatile unsigned char difference = 0;
    for (int i = 0; i < length; ++i)
      difference = static_cast<unsigned char>(
          difference |
          (pbkdf2_passphrase_.get()[i] ^ static_cast<unsigned char>(library_passphrase[i])));
    if (difference != 0) return false;
    length_ = length;
    return true;
  }

  Block pbkdf2_passphrase_in_;
  Block pbkdf2_passphrase_;
  int length_ = 0;
  bool valid_ = false;
};

using BufferOperation = int (*)(unsigned char *in, int in_length, unsigned char *out,
                                int *out_length, char *passphrase_file) noexcept;

// The Base64 variants, on the raw operation `encrypt` or `decrypt` (plain or gated).
int encrypt_encode(BufferOperation encrypt, unsigned char *in, int in_length, unsigned char *out,
                   int *out_length, char *passphrase_file) noexcept {
  if (in == nullptr || out == nullptr || out_length == nullptr || in_length < 0 ||
      in_length > zrk_util_container_max_input)
    return 0;
  // Holds the container, ciphertext only: cleared anyway, as every block here.
  Block buff_out_tmp(2 * static_cast<std::size_t>(in_length) + 100);
  if (!buff_out_tmp) return 0;
  int out_length_tmp = 0;
  if (encrypt(in, in_length, buff_out_tmp.get(), &out_length_tmp, passphrase_file) != 1) return 0;
  const int text_length = ZRK_UTIL_BASE64_encode_buffer(buff_out_tmp.get(), out, out_length_tmp);
  *out_length = text_length;
  return text_length >= in_length ? 1 : 0;
}

int decode_decrypt(BufferOperation decrypt, unsigned char *in, int in_length, unsigned char *out,
                   int *out_length, char *passphrase_file) noexcept {
  if (in == nullptr || out == nullptr || out_length == nullptr || in_length < 0 ||
      in_length > zrk_util_container_max_input)
    return 0;
  // Holds the plaintext after the decryption, which works in place behind the header.
  Block buff_out_tmp(2 * static_cast<std::size_t>(in_length) + 100);
  if (!buff_out_tmp) return 0;
  const int container_length = ZRK_UTIL_BASE64_decode_buffer(in, buff_out_tmp.get(), in_length);
  if (container_length <= 0) return 0;
  return decrypt(buff_out_tmp.get(), container_length, out, out_length, passphrase_file);
}

// The whole-file operations: 1. read file_in whole (n bytes) into a block of 2 * n + 36 bytes;
// 2. run the buffer operation into a block of 2 * n + 100 bytes; 3. only when it returned 1,
// write the result to file_out, checking the write and the close (a failed write leaves
// file_out empty).
int process_file(BufferOperation operation, const char *file_in, const char *file_out,
                 char *passphrase_file) noexcept {
  if (file_in == nullptr || file_out == nullptr) return 0;
  File in(std::fopen(file_in, "rb"));
  if (!in) return 0;
  const long size = zrk_util_file_measure(in.get());
  if (size < 0 || size > zrk_util_container_max_input) return 0;
  const std::size_t n = static_cast<std::size_t>(size);
  Block buff_in(2 * n + 36);
  Block buff_out(2 * n + 100);
  if (!buff_in || !buff_out) return 0;
  // A file that shrank since it was measured gives what could be read; a read error fails.
  const std::size_t got = std::fread(buff_in.get(), 1, n, in.get());
  if (std::ferror(in.get()) != 0) return 0;
  in.reset();

  int out_length = 0;
  if (operation(buff_in.get(), static_cast<int>(got), buff_out.get(), &out_length,
                passphrase_file) != 1)
    return 0;
  return zrk_util_file_write_whole(file_out, buff_out.get(),
                                   static_cast<std::size_t>(out_length)) ==
                 zrk_util_write_status::written
             ? 1
             : 0;
}

// The plain operations in the shape of the gated ones, so both share the code above.
int plain_encrypt(unsigned char *in, int in_length, unsigned char *out, int *out_length,
                  char *) noexcept {
  return ZRK_UTIL_encrypt_buffer(in, in_length, out, out_length);
}
int plain_decrypt(unsigned char *in, int in_length, unsigned char *out, int *out_length,
                  char *) noexcept {
  return ZRK_UTIL_decrypt_buffer(in, in_length, out, out_length);
}
int plain_encrypt_encode(unsigned char *in, int in_length, unsigned char *out, int *out_length,
                         char *) noexcept {
  return ZRK_UTIL_encrypt_encode_buffer(in, in_length, out, out_length);
}
int plain_decode_decrypt(unsigned char *in, int in_length, unsigned char *out, int *out_length,
                         char *) noexcept {
  return ZRK_UTIL_decode_decrypt_buffer(in, in_length, out, out_length);
}

}  // namespace

const char *zrk_util_library_passphrase() noexcept { return library_passphrase; }

extern "C" {

// ---- Library passphrase ----

int ZRK_UTIL_set_library_passphrase(const char *passphrase) noexcept {
  if (passphrase == nullptr) return 0;
  const std::size_t length = strnlen(passphrase, kPassphraseFileBlock);
  if (length == 0 || length > static_cast<std::size_t>(zrk_util_passphrase_max_length)) return 0;
  explicit_bzero(library_passphrase, sizeof library_passphrase);
  std::memcpy(library_passphrase, passphrase, length);
  return 1;
}

// ---- Protected containers ----

int ZRK_UTIL_encrypt_buffer(unsigned char *in, int in_length, unsigned char *out,
                            int *out_length) noexcept {
  return encrypt_container(library_password(), in, in_length, out, out_length);
}

int ZRK_UTIL_decrypt_buffer(unsigned char *in, int in_length, unsigned char *out,
                            int *out_length) noexcept {
  if (!read_header(in, in_length, out, out_length)) return 0;
  return decrypt_container(library_password(), in, in_length, out);
}

int ZRK_UTIL_encrypt_encode_buffer(unsigned char *in, int in_length, unsigned char *out,
                                   int *out_length) noexcept {
  return encrypt_encode(plain_encrypt, in, in_length, out, out_length, nullptr);
}

int ZRK_UTIL_decode_decrypt_buffer(unsigned char *in, int in_length, unsigned char *out,
                                   int *out_length) noexcept {
  return decode_decrypt(plain_decrypt, in, in_length, out, out_length, nullptr);
}

// ---- Protected files ----

int ZRK_UTIL_encrypt_file(const char *file_in, const char *file_out) noexcept {
  return process_file(plain_encrypt, file_in, file_out, nullptr);
}

int ZRK_UTIL_decrypt_file(const char *file_in, const char *file_out) noexcept {
  return process_file(plain_decrypt, file_in, file_out, nullptr);
}

int ZRK_UTIL_encrypt_encode_file(const char *file_in, const char *file_out) noexcept {
  return process_file(plain_encrypt_encode, file_in, file_out, nullptr);
}

int ZRK_UTIL_decode_decrypt_file(const char *file_in, const char *file_out) noexcept {
  return process_file(plain_decode_decrypt, file_in, file_out, nullptr);
}

// ---- Passphrase operations ----

int ZRK_UTIL_encrypt_buffer_with_passphrase(unsigned char *in, int in_length, unsigned char *out,
                                            int *out_length, char *passphrase_file) noexcept {
  const PassphraseFile passphrase(passphrase_file);
  if (!passphrase.valid()) return 0;
  return encrypt_container(passphrase.password(), in, in_length, out, out_length);
}

int ZRK_UTIL_decrypt_buffer_with_passphrase(unsigned char *in, int in_length, unsigned char *out,
                                            int *out_length, char *passphrase_file) noexcept {
  // *out_length holds the length field also when the passphrase file is refused.
  if (!read_header(in, in_length, out, out_length)) return 0;
  const PassphraseFile passphrase(passphrase_file);
  if (!passphrase.valid()) return 0;
  return decrypt_container(passphrase.password(), in, in_length, out);
}

int ZRK_UTIL_encrypt_encode_buffer_with_passphrase(unsigned char *in, int in_length,
                                                   unsigned char *out, int *out_length,
                                                   char *passphrase_file) noexcept {
  return encrypt_encode(ZRK_UTIL_encrypt_buffer_with_passphrase, in, in_length, out, out_length,
                        passphrase_file);
}

int ZRK_UTIL_decode_decrypt_buffer_with_passphrase(unsigned char *in, int in_length,
                                                   unsigned char *out, int *out_length,
                                                   char *passphrase_file) noexcept {
  return decode_decrypt(ZRK_UTIL_decrypt_buffer_with_passphrase, in, in_length, out, out_length,
                        passphrase_file);
}

int ZRK_UTIL_encrypt_file_with_passphrase(const char *file_in, const char *file_out,
                                          char *passphrase_file) noexcept {
  return process_file(ZRK_UTIL_encrypt_buffer_with_passphrase, file_in, file_out, passphrase_file);
}

int ZRK_UTIL_decrypt_file_with_passphrase(const char *file_in, const char *file_out,
                                          char *passphrase_file) noexcept {
  return process_file(ZRK_UTIL_decrypt_buffer_with_passphrase, file_in, file_out, passphrase_file);
}

int ZRK_UTIL_encrypt_encode_file_with_passphrase(const char *file_in, const char *file_out,
                                                 char *passphrase_file) noexcept {
  return process_file(ZRK_UTIL_encrypt_encode_buffer_with_passphrase, file_in, file_out,
                      passphrase_file);
}

int ZRK_UTIL_decode_decrypt_file_with_passphrase(const char *file_in, const char *file_out,
                                                 char *passphrase_file) noexcept {
  return process_file(ZRK_UTIL_decode_decrypt_buffer_with_passphrase, file_in, file_out,
                      passphrase_file);
}

int ZRK_UTIL_encrypt_encode_file_and_remove_original_file(const char *file_in,
                                                          const char *file_out) noexcept {
  const int result = ZRK_UTIL_encrypt_encode_file(file_in, file_out);
  if (result != 1) return result;
  return ZRK_UTIL_file_remove(file_in) == 0 ? 1 : 0;
}
}  // extern "C"
