// Protected containers and what rests on them: the buffer operations that build and open a
// container (raw, or as Base64 text), the whole-file operations, the operations gated by a
// passphrase file, the library passphrase setting, and the queries over a crypto-configuration
// file (XML items under "params" and "keys" whose contents may be encoded containers).
//
// The container's layout, key derivation, trailer and reading rules are those of the container
// module (util_container_internal.h). The buffer operations write untagged containers (4-byte
// little-endian plaintext length, 32-byte salt, ciphertext: their callers size the output), and
// open both kinds: a tagged container only after its tag verified, an untagged one unless tags
// are required.
//
// Counter mode works in place: encrypting leaves the caller's input holding the ciphertext,
// decrypting leaves the bytes after the caller's header holding the plaintext.
//
// Any number of threads may run these operations at once. The key material lives in working
// storage of the calling thread, wiped when each operation ends; each operation works with one
// copy of the library passphrase taken under the setting's lock, so a concurrent change of the
// setting gives it the old or the new passphrase, never a mixture; the salt comes from the
// process-wide DRBG, which has its own lock.
// The whole-file operations stream through util_stream, which keeps its key material per call.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util_container_internal.h"
#include "util_general_internal.h"
#include "util_lock_internal.h"
#include "util_resource_internal.h"
#include "util_stream_internal.h"
#include "util_xml.h"
#include "zrk_util_base64.h"
#include "zrk_util_config.h"
#include "zrk_util_file.h"
#include "zrk_util_general.h"
#include "zrk_util_misc.h"
#include "zrk_util_pelar.h"

thread_local unsigned char zrk_util_pbkdf2_salt[zrk_util_container_salt_size];
thread_local unsigned char zrk_util_pelar_master_key_nonce[zrk_util_container_key_material_size];
thread_local unsigned char zrk_util_pelar_master_key[32];
thread_local unsigned char zrk_util_pelar_nonce[16];
thread_local ZRK_UTIL_PELAR_KEY zrk_util_pelar_ctx;

zrk_util_release_fn zrk_util_general_release = std::free;

namespace {

constexpr std::size_t kPassphraseFileBlock = zrk_util_passphrase_max_length + 1;
constexpr char kInvalidPassphrase[] = "\nInvalid passphrase!!!\n";

// An empty built-in value stands for none: the operations then fail until one is set.
static_assert(sizeof(ZRK_UTIL_LIBRARY_PASSPHRASE_DEFAULT) <= kPassphraseFileBlock,
              "the built-in library passphrase must hold at most 1023 characters");
static_assert(2LL * zrk_util_container_max_input + 100 <= INT_MAX &&
                  2LL * (zrk_util_container_max_input + 1) + 100 > INT_MAX,
              "the input limit is the largest size whose blocks fit an int");

// The library passphrase: the built-in value until ZRK_UTIL_set_library_passphrase replaces it;
// empty while there is none. Read and written only under its lock.
char library_passphrase[kPassphraseFileBlock] = ZRK_UTIL_LIBRARY_PASSPHRASE_DEFAULT;
pthread_mutex_t library_passphrase_mutex = PTHREAD_MUTEX_INITIALIZER;
using LibraryPassphraseLock = zrk_util::ProcessLock<library_passphrase_mutex>;

// The working blocks here hold plaintext or passphrases: wiped before they are freed.
class Block : public zrk_util::Block {
 public:
  explicit Block(std::size_t size) noexcept : zrk_util::Block(size, Wipe::yes) {}
};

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

// The PBKDF2 password of a container: the operation's copy of the library passphrase, or the
// copy of it taken from a passphrase file. A null text while the library has no passphrase:
// no container is built or opened then.
using Password = zrk_util_container_password;

Password password_of(const zrk_util::LibraryPassphraseCopy &passphrase) noexcept {
  if (passphrase.length() == 0) return {nullptr, 0};
  return {passphrase.data(), passphrase.length()};
}

// Derives the key material from the password and the salt in working storage.
bool derive_key(const Password &password) noexcept {
  return zrk_util_container_derive_key(password, zrk_util_pbkdf2_salt,
                                       zrk_util_pelar_master_key_nonce, zrk_util_pelar_master_key,
                                       zrk_util_pelar_nonce, &zrk_util_pelar_ctx);
}

// 1. Draw a fresh salt; 2. write the header; 3. derive the key; 4. encrypt behind the header.
// A generator that gives no salt fails the encryption. Buffer containers are untagged: their
// callers size the output as in_length + 36 bytes.
int encrypt_container(const Password &password, unsigned char *in, int in_length,
                      unsigned char *out, int *out_length) noexcept {
  if (password.text == nullptr || in == nullptr || out == nullptr || out_length == nullptr ||
      in_length < 0 || in_length > INT_MAX - zrk_util_container_header_size)
    return 0;
  const WorkingStorageWipe wipe;
  if (!zrk_util_container_draw_salt(zrk_util_pbkdf2_salt)) return 0;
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

// Opens the container at in under its header's salt, by the reading rules of the container
// module: a tagged container is decrypted (its n ciphertext bytes into out) only after its tag
// verified, an untagged one (every byte after the header, as ever) unless tags are required;
// anything else is refused with *out_length 0 and nothing decrypted. early_trailer, when not
// null, is where the text of an encoded container puts its trailer (its ends read without
// decoding it, as the file streams read them): without this key's check value there, the
// container is refused at once, as the streams refuse it.
int decrypt_container(const Password &password, unsigned char *in, int in_length,
                      unsigned char *out, int *out_length,
                      const unsigned char *early_trailer = nullptr) noexcept {
  if (password.text == nullptr) return 0;
  const WorkingStorageWipe wipe;
  std::memcpy(zrk_util_pbkdf2_salt, in + 4, zrk_util_container_salt_size);
  if (!derive_key(password)) return 0;
  const zrk_util::TrailerKey trailer(zrk_util_pelar_master_key_nonce, zrk_util_pbkdf2_salt);
  const auto shape = zrk_util_container_shape_of(in, static_cast<std::uint64_t>(in_length));
  const auto covered = static_cast<std::size_t>(zrk_util_container_header_size + shape.n);
  int decrypted = in_length - zrk_util_container_header_size;
  if (early_trailer != nullptr && !trailer.check_value_matches(early_trailer)) {
    decrypted = -1;
  } else {
    switch (trailer.classify(shape, zrk_util_container_require_tag())) {
      case zrk_util_container_kind::untagged:
        break;
      case zrk_util_container_kind::tagged:
        decrypted = trailer.verify(in, covered, in + covered) ? static_cast<int>(shape.n) : -1;
        break;
      default:
        decrypted = -1;
    }
  }
  if (decrypted < 0) {
    *out_length = 0;
    return 0;
  }
  ZRK_UTIL_PELAR_ctr_encrypt(in + zrk_util_container_header_size, out, &zrk_util_pelar_ctx,
                             zrk_util_pelar_nonce, decrypted);
  return 1;
}

// A passphrase file checked against the operation's copy of the library passphrase. When the file
// does not begin with the passphrase, valid() is false and the message is printed, at once or, with
// Report::later, when the caller calls report(); otherwise password() is the copy of the passphrase
// taken from the file. Both blocks are wiped on release.
class PassphraseFile {
 public:
  enum class Report { now, later };
  PassphraseFile(const char *passphrase_file, const zrk_util::LibraryPassphraseCopy &library,
                 Report when = Report::now) noexcept
      : pbkdf2_passphrase_in_(kPassphraseFileBlock), pbkdf2_passphrase_(kPassphraseFileBlock) {
    valid_ = check(passphrase_file, library);
    if (when == Report::now) report();
  }
  PassphraseFile(const PassphraseFile &) = delete;
  PassphraseFile &operator=(const PassphraseFile &) = delete;

  bool valid() const noexcept { return valid_; }
  Password password() const noexcept { return {pbkdf2_passphrase_.get(), length_}; }
  void report() const noexcept {
    if (!valid_) std::fputs(kInvalidPassphrase, stdout);
  }

 private:
  bool check(const char *passphrase_file, const zrk_util::LibraryPassphraseCopy &library) noexcept {
    if (!pbkdf2_passphrase_in_ || !pbkdf2_passphrase_ || passphrase_file == nullptr) return false;
    // At most the block's 1024 bytes are read, whatever the file's size: only the first L
    // bytes are consulted. Read without stdio, whose buffer would keep a copy; a FIFO without
    // a writer reads as empty instead of stalling the open.
    const long passphrase_file_len = zrk_util_stream_read_head(
        passphrase_file, pbkdf2_passphrase_in_.get(), kPassphraseFileBlock);
    const int length = library.length();
    // Without a library passphrase no file matches it.
    if (length == 0 || passphrase_file_len < static_cast<long>(length)) return false;
    std::memcpy(pbkdf2_passphrase_.get(), pbkdf2_passphrase_in_.get(),
                static_cast<std::size_t>(length));
    pbkdf2_passphrase_.get()[length] = '\0';
    // Constant time over the L bytes. The passphrase holds no NUL among them, so a NUL in the
    // file's first L bytes differs, as a comparison of the two texts would find.
    volatile unsigned char difference = 0;
    for (int i = 0; i < length; ++i)
      difference = static_cast<unsigned char>(difference |
                                              (pbkdf2_passphrase_.get()[i] ^ library.data()[i]));
    if (difference != 0) return false;
    length_ = length;
    return true;
  }

  Block pbkdf2_passphrase_in_;
  Block pbkdf2_passphrase_;
  int length_ = 0;
  bool valid_ = false;
};

using EncryptOperation = int (*)(unsigned char *in, int in_length, unsigned char *out,
                                 int *out_length, const char *passphrase_file) noexcept;
// A raw decryption (plain or gated) with the trailer position read from the text's ends.
using DecryptOperation = int (*)(unsigned char *in, int in_length, unsigned char *out,
                                 int *out_length, const char *passphrase_file,
                                 const unsigned char *early_trailer) noexcept;

// The Base64 variants, on the raw operation `encrypt` or `decrypt` (plain or gated).
int encrypt_encode(EncryptOperation encrypt, unsigned char *in, int in_length, unsigned char *out,
                   int *out_length, const char *passphrase_file) noexcept {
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

// Characters of a text in memory, for zrk_util_container_read_text_ends.
bool read_text(const void *context, std::uint64_t offset, unsigned char *dst,
               std::size_t len) noexcept {
  std::memcpy(dst, static_cast<const unsigned char *>(context) + offset, len);
  return true;
}

int decode_decrypt(DecryptOperation decrypt, const unsigned char *in, int in_length,
                   unsigned char *out, int *out_length, const char *passphrase_file) noexcept {
  if (in == nullptr || out == nullptr || out_length == nullptr || in_length < 0 ||
      in_length > zrk_util_container_max_input)
    return 0;
  // Holds the plaintext after the decryption, which works in place behind the header.
  Block buff_out_tmp(2 * static_cast<std::size_t>(in_length) + 100);
  if (!buff_out_tmp) return 0;
  const int container_length = ZRK_UTIL_BASE64_decode_buffer(in, buff_out_tmp.get(), in_length);
  if (container_length <= 0) return 0;
  // The trailer as the streams find it, from the text's ends and sampled lines.
  const zrk_util_container_text text{read_text, in, static_cast<std::uint64_t>(in_length)};
  zrk_util_container_text_ends ends;
  const bool at_ends = zrk_util_container_read_text_ends(text, &ends);
  return decrypt(buff_out_tmp.get(), container_length, out, out_length, passphrase_file,
                 at_ends ? ends.trailer : nullptr);
}

// The whole-file operations stream through util_stream. The password is the library
// passphrase or, for the gated operations, the copy taken from the passphrase file, which is
// checked up front in silence: its message is printed only when the operation gets as far as
// the buffer operation would before it checks the file.
int process_file(zrk_util_stream_op op, const char *file_in, const char *file_out, bool gated,
                 const char *passphrase_file,
                 zrk_util_stream_finish finish = zrk_util_stream_finish::keep_input) noexcept {
  const zrk_util::LibraryPassphraseCopy library;
  zrk_util_stream_result result;
  if (!gated) {
    result = zrk_util_stream_file(op, file_in, file_out, password_of(library), finish);
  } else {
    const PassphraseFile passphrase(passphrase_file, library, PassphraseFile::Report::later);
    Password password = passphrase.password();
    if (!passphrase.valid()) password.text = nullptr;
    result = zrk_util_stream_file(op, file_in, file_out, password, finish);
    if (result == zrk_util_stream_result::password_refused) passphrase.report();
  }
  if (result == zrk_util_stream_result::password_refused)
    zrk_util_set_last_error(ZRK_UTIL_ERROR_PASSPHRASE);
  if (result != zrk_util_stream_result::written) return 0;
  zrk_util_set_last_error(ZRK_UTIL_ERROR_NONE);
  return 1;
}

// The operations in the shape the Base64 variants take.
int plain_encrypt(unsigned char *in, int in_length, unsigned char *out, int *out_length,
                  const char *) noexcept {
  return ZRK_UTIL_encrypt_buffer(in, in_length, out, out_length);
}
int plain_decrypt(unsigned char *in, int in_length, unsigned char *out, int *out_length,
                  const char *, const unsigned char *early_trailer) noexcept {
  if (!read_header(in, in_length, out, out_length)) return 0;
  const zrk_util::LibraryPassphraseCopy passphrase;
  return decrypt_container(password_of(passphrase), in, in_length, out, out_length, early_trailer);
}
int gated_decrypt(unsigned char *in, int in_length, unsigned char *out, int *out_length,
                  const char *passphrase_file, const unsigned char *early_trailer) noexcept {
  // *out_length holds the length field also when the passphrase file is refused.
  if (!read_header(in, in_length, out, out_length)) return 0;
  const zrk_util::LibraryPassphraseCopy library;
  const PassphraseFile passphrase(passphrase_file, library);
  if (!passphrase.valid()) return 0;
  return decrypt_container(passphrase.password(), in, in_length, out, out_length, early_trailer);
}

}  // namespace

zrk_util::LibraryPassphraseCopy::LibraryPassphraseCopy() noexcept {
  const LibraryPassphraseLock lock;
  length_ = static_cast<int>(strnlen(library_passphrase, zrk_util_passphrase_max_length));
  std::memcpy(text_, library_passphrase, static_cast<std::size_t>(length_));
  text_[length_] = '\0';
}

zrk_util::LibraryPassphraseCopy::~LibraryPassphraseCopy() {
  explicit_bzero(text_, sizeof text_);
  length_ = 0;
}

const char *zrk_util_library_passphrase() noexcept { return library_passphrase; }

extern "C" {

// ---- Library passphrase ----

int ZRK_UTIL_set_library_passphrase(const char *passphrase) noexcept {
  if (passphrase == nullptr) return 0;
  const std::size_t length = strnlen(passphrase, kPassphraseFileBlock);
  if (length == 0 || length > static_cast<std::size_t>(zrk_util_passphrase_max_length)) return 0;
  const LibraryPassphraseLock lock;
  explicit_bzero(library_passphrase, sizeof library_passphrase);
  std::memcpy(library_passphrase, passphrase, length);
  return 1;
}

int ZRK_UTIL_library_passphrase_is_set(void) noexcept {
  const LibraryPassphraseLock lock;
  return library_passphrase[0] != '\0' ? 1 : 0;
}

// ---- Protected containers ----

int ZRK_UTIL_encrypt_buffer(unsigned char *in, int in_length, unsigned char *out,
                            int *out_length) noexcept {
  const zrk_util::LibraryPassphraseCopy passphrase;
  return encrypt_container(password_of(passphrase), in, in_length, out, out_length);
}

int ZRK_UTIL_decrypt_buffer(unsigned char *in, int in_length, unsigned char *out,
                            int *out_length) noexcept {
  return plain_decrypt(in, in_length, out, out_length, nullptr, nullptr);
}

int ZRK_UTIL_encrypt_encode_buffer(unsigned char *in, int in_length, unsigned char *out,
                                   int *out_length) noexcept {
  return encrypt_encode(plain_encrypt, in, in_length, out, out_length, nullptr);
}

int ZRK_UTIL_decode_decrypt_buffer(const unsigned char *in, int in_length, unsigned char *out,
                                   int *out_length) noexcept {
  return decode_decrypt(plain_decrypt, in, in_length, out, out_length, nullptr);
}

// ---- Protected files ----

int ZRK_UTIL_encrypt_file(const char *file_in, const char *file_out) noexcept {
  return process_file(zrk_util_stream_op::encrypt, file_in, file_out, false, nullptr);
}

int ZRK_UTIL_decrypt_file(const char *file_in, const char *file_out) noexcept {
  return process_file(zrk_util_stream_op::decrypt, file_in, file_out, false, nullptr);
}

int ZRK_UTIL_encrypt_encode_file(const char *file_in, const char *file_out) noexcept {
  return process_file(zrk_util_stream_op::encrypt_encode, file_in, file_out, false, nullptr);
}

int ZRK_UTIL_decode_decrypt_file(const char *file_in, const char *file_out) noexcept {
  return process_file(zrk_util_stream_op::decode_decrypt, file_in, file_out, false, nullptr);
}

// ---- Passphrase operations ----

int ZRK_UTIL_encrypt_buffer_with_passphrase(unsigned char *in, int in_length, unsigned char *out,
                                            int *out_length, const char *passphrase_file) noexcept {
  const zrk_util::LibraryPassphraseCopy library;
  const PassphraseFile passphrase(passphrase_file, library);
  if (!passphrase.valid()) return 0;
  return encrypt_container(passphrase.password(), in, in_length, out, out_length);
}

int ZRK_UTIL_decrypt_buffer_with_passphrase(unsigned char *in, int in_length, unsigned char *out,
                                            int *out_length, const char *passphrase_file) noexcept {
  return gated_decrypt(in, in_length, out, out_length, passphrase_file, nullptr);
}

int ZRK_UTIL_encrypt_encode_buffer_with_passphrase(unsigned char *in, int in_length,
                                                   unsigned char *out, int *out_length,
                                                   const char *passphrase_file) noexcept {
  return encrypt_encode(ZRK_UTIL_encrypt_buffer_with_passphrase, in, in_length, out, out_length,
                        passphrase_file);
}

int ZRK_UTIL_decode_decrypt_buffer_with_passphrase(const unsigned char *in, int in_length,
                                                   unsigned char *out, int *out_length,
                                                   const char *passphrase_file) noexcept {
  return decode_decrypt(gated_decrypt, in, in_length, out, out_length, passphrase_file);
}

int ZRK_UTIL_encrypt_file_with_passphrase(const char *file_in, const char *file_out,
                                          const char *passphrase_file) noexcept {
  return process_file(zrk_util_stream_op::encrypt, file_in, file_out, true, passphrase_file);
}

int ZRK_UTIL_decrypt_file_with_passphrase(const char *file_in, const char *file_out,
                                          const char *passphrase_file) noexcept {
  return process_file(zrk_util_stream_op::decrypt, file_in, file_out, true, passphrase_file);
}

int ZRK_UTIL_encrypt_encode_file_with_passphrase(const char *file_in, const char *file_out,
                                                 const char *passphrase_file) noexcept {
  return process_file(zrk_util_stream_op::encrypt_encode, file_in, file_out, true, passphrase_file);
}

int ZRK_UTIL_decode_decrypt_file_with_passphrase(const char *file_in, const char *file_out,
                                                 const char *passphrase_file) noexcept {
  return process_file(zrk_util_stream_op::decode_decrypt, file_in, file_out, true, passphrase_file);
}

int ZRK_UTIL_encrypt_encode_file_and_remove_original_file(const char *file_in,
                                                          const char *file_out) noexcept {
  // The original goes only after its encoded copy is a separate regular file, complete, on
  // disk and in place (the stream refuses any other destination before writing).
  return process_file(zrk_util_stream_op::encrypt_encode, file_in, file_out, false, nullptr,
                      zrk_util_stream_finish::remove_input);
}
}  // extern "C"

// ---- Crypto configuration queries ----
//
// Every query loads the file afresh, selects nodes with XPath, reads attributes and contents
// through the XML accessors and closes the document before it returns. Texts and node arrays of
// the XML registry are held by owners that give them back on every path; the document owner is
// declared first so that it is closed last.

namespace {

struct DocumentClose {
  void operator()(node_t *document) const noexcept { zrk_util_xml_close(document); }
};
using Document = std::unique_ptr<node_t, DocumentClose>;

struct RegistryRelease {
  void operator()(void *block) const noexcept { zrk_util_xml_release(block); }
};
using RegistryText = std::unique_ptr<char, RegistryRelease>;
using RegistryNodes = std::unique_ptr<node_t *, RegistryRelease>;

// A registry text that may hold a key in the clear: wiped before it is given back.
struct SecretRelease {
  void operator()(char *text) const noexcept {
    explicit_bzero(text, std::strlen(text));
    zrk_util_xml_release(text);
  }
};
using SecretText = std::unique_ptr<char, SecretRelease>;

using HeapText = zrk_util::HeapPtr<char>;

enum class ItemKind { param, key };

// The nodes that an expression selects in a loaded file. Empty (no document, count 0) when the
// file does not exist or does not load.
class Selection {
 public:
  Selection(const char *xml_file, const char *xml_path) noexcept {
    if (ZRK_UTIL_file_is_exists(xml_file) == 0 || xml_path == nullptr) return;
    document_.reset(zrk_util_xml_load_doc(xml_file));
    if (!document_) return;
    int num = 0;
    nodes_.reset(zrk_util_xml_xpath(document_.get(), xml_path, &num));
    if (nodes_) count_ = num;
  }

  node_t *document() const noexcept { return document_.get(); }
  int count() const noexcept { return count_; }
  node_t *at(int i) const noexcept { return nodes_.get()[i]; }

 private:
  Document document_;
  RegistryNodes nodes_;
  int count_ = 0;
};

// The text of an item's attribute, or null when the item has none of that name.
RegistryText attribute_text(node_t *item, const char *name) noexcept {
  node_t *attribute = zrk_util_xml_get_attr(item, name, 0);
  if (attribute == nullptr) return RegistryText();
  return RegistryText(zrk_util_xml_get_content(attribute, nullptr, 0, nullptr));
}

// The first parameter or key named `name` in a loaded configuration file; match() is null
// when there is none (an item without a "name" attribute matches nothing).
class ItemScan {
 public:
  ItemScan(const char *xml_file, ItemKind kind, const char *name) noexcept
      : selection_(xml_file, kind == ItemKind::param ? "///params/item" : "///keys/item") {
    if (name == nullptr) return;
    for (int i = 0; i < selection_.count() && match_ == nullptr; ++i) {
      const RegistryText attr_value = attribute_text(selection_.at(i), "name");
      if (attr_value && std::strcmp(attr_value.get(), name) == 0) match_ = selection_.at(i);
    }
  }

  node_t *document() const noexcept { return selection_.document(); }
  node_t *match() const noexcept { return match_; }

 private:
  Selection selection_;
  node_t *match_ = nullptr;
};

// A node's content as a registry text (an element's text children, as stored), or null.
RegistryText content_of(node_t *node) noexcept {
  return RegistryText(zrk_util_xml_get_content(node, nullptr, 0, nullptr));
}

int text_length(const char *text) noexcept {
  const std::size_t length = std::strlen(text);
  return length > static_cast<std::size_t>(INT_MAX) ? 0 : static_cast<int>(length);
}

int item_exists(const char *xml_file, ItemKind kind, const char *name) noexcept {
  const ItemScan scan(xml_file, kind, name);
  return scan.match() != nullptr ? 1 : 0;
}

// The content's length as stored: the leading line feed counts.
int item_length(const char *xml_file, ItemKind kind, const char *name) noexcept {
  const ItemScan scan(xml_file, kind, name);
  if (scan.match() == nullptr) return 0;
  const RegistryText node_value = content_of(scan.match());
  return node_value ? text_length(node_value.get()) : 0;
}

// atoi's reading of the text (leading white space, a sign, the digits up to the first other
// character), clamped to an int instead of overflowing.
int enabled_value(const char *text) noexcept {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int item_enabled(const char *xml_file, ItemKind kind, const char *name) noexcept {
  const ItemScan scan(xml_file, kind, name);
  if (scan.match() == nullptr) return 0;
  const RegistryText enabled = attribute_text(scan.match(), "enabled");
  return enabled ? enabled_value(enabled.get()) : 0;
}

// Opens the value of a "pelar.b64" or "b64" item in place: value holds the `length` stored
// characters and room for their NUL. When the text decodes, value receives the bytes and a
// NUL (the rest of the block is cleared) and their number is returned; otherwise value keeps
// the stored text and `length` is returned. A container whose length field promises more bytes
// than it holds is refused by the decryption, so it stays as stored too.
int decode_value(char *value, int length, bool container) noexcept {
  // The decoded bytes never outnumber the characters, nor the plaintext its container.
  Block out(static_cast<std::size_t>(length));
  if (!out) return length;
  unsigned char *text = reinterpret_cast<unsigned char *>(value);
  int out_length = 0;
  const int decoded = container
                          ? ZRK_UTIL_decode_decrypt_buffer(text, length, out.get(), &out_length)
                          : ZRK_UTIL_BASE64_decode(text, out.get(), length, &out_length);
  if (decoded <= 0 || out_length < 0 || out_length > length) return length;
  std::memcpy(value, out.get(), static_cast<std::size_t>(out_length));
  std::memset(value + out_length, 0, static_cast<std::size_t>(length - out_length) + 1);
  return out_length;
}

char *item_content(const char *xml_file, ItemKind kind, const char *name, int *length) noexcept {
  const ItemScan scan(xml_file, kind, name);
  if (scan.match() == nullptr) return nullptr;
  const RegistryText content_type_value = attribute_text(scan.match(), "content_type");
  const SecretText node_value(zrk_util_xml_get_content(scan.match(), nullptr, 0, nullptr));
  if (!node_value) return nullptr;

  // The content stands on its own line: one leading line feed is not part of the value.
  const char *stored = node_value.get();
  if (*stored == '\n') ++stored;
  const int stored_length = text_length(stored);
  if (stored_length == 0) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  HeapText value(static_cast<char *>(std::malloc(static_cast<std::size_t>(stored_length) + 1)));
  if (!value) return nullptr;
  std::memcpy(value.get(), stored, static_cast<std::size_t>(stored_length) + 1);

  int value_length = stored_length;
  const char *content_type = content_type_value ? content_type_value.get() : "";
  if (std::strcmp(content_type, "pelar.b64") == 0)
    value_length = decode_value(value.get(), stored_length, true);
  else if (std::strcmp(content_type, "b64") == 0)
    value_length = decode_value(value.get(), stored_length, false);
  if (length != nullptr) *length = value_length;
  return value.release();
}

// Writes the document, indented, to the temporary file tmp_name, created with the permissions
// of xml_file (it may hold keys). A name taken by anything but a regular file (a directory, a
// link, a device) is refused and left alone. A stale temporary file is reused. When the write
// fails, the file this call created is removed (a reused one is emptied), so no partial copy
// remains. Returns true when the whole document was written.
bool write_temporary(node_t *document, const char *xml_file, const char *tmp_name) noexcept {
  struct stat original;
  const mode_t mode = stat(xml_file, &original) == 0 ? (original.st_mode & 0777) : 0600;
  bool created = true;
  int fd = open(tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno != EEXIST) return false;
    created = false;
    // Non-blocking, so that a FIFO under that name cannot stall the open.
    fd = open(tmp_name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat existing;
    if (fstat(fd, &existing) != 0 || !S_ISREG(existing.st_mode) || ftruncate(fd, 0) != 0) {
      close(fd);
      return false;
    }
  }
  bool ok = fchmod(fd, mode) == 0 && zrk_util_xml_commit_fd(document, fd, 1) > 0 && fsync(fd) == 0;
  if (!ok && !created && ftruncate(fd, 0) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (!ok && created) unlink(tmp_name);
  return ok;
}

}  // namespace

extern "C" {

void ZRK_UTIL_release_secret(void *block, size_t length) noexcept {
  if (block == nullptr) return;
  explicit_bzero(block, length);
  zrk_util_general_release(block);
}

int ZRK_UTIL_xml_get_node_content_length(const char *xml_file, const char *xml_path) noexcept {
  const Selection selection(xml_file, xml_path);
  if (selection.count() != 1) return 0;
  const RegistryText content = content_of(selection.at(0));
  return content ? text_length(content.get()) : 0;
}

char *ZRK_UTIL_xml_get_node_content(const char *xml_file, const char *xml_path) noexcept {
  const Selection selection(xml_file, xml_path);
  if (selection.count() != 1) return nullptr;
  RegistryText content = content_of(selection.at(0));
  if (!content || content.get()[0] == '\0') return nullptr;
  return content.release();
}

int ZRK_UTIL_xml_set_node_content(const char *xml_file, const char *xml_path,
                                  char *xml_node_value) noexcept {
  if (xml_node_value == nullptr) return 0;
  const Selection selection(xml_file, xml_path);
  if (selection.count() != 1) return 0;
  const RegistryText content = content_of(selection.at(0));
  if (!content) return 0;
  const int length = text_length(content.get());
  std::memcpy(xml_node_value, content.get(), static_cast<std::size_t>(length));
  xml_node_value[length] = '\0';
  return length;
}

int ZRK_UTIL_xml_crypto_param_is_exists(const char *xml_file, const char *param_name) noexcept {
  return item_exists(xml_file, ItemKind::param, param_name);
}

int ZRK_UTIL_xml_crypto_param_get_length(const char *xml_file, const char *param_name) noexcept {
  return item_length(xml_file, ItemKind::param, param_name);
}

int ZRK_UTIL_xml_crypto_param_enabled(const char *xml_file, const char *param_name) noexcept {
  return item_enabled(xml_file, ItemKind::param, param_name);
}

char *ZRK_UTIL_xml_crypto_param_get_content(const char *xml_file, const char *param_name,
                                            int *param_length) noexcept {
  return item_content(xml_file, ItemKind::param, param_name, param_length);
}

int ZRK_UTIL_xml_crypto_param_remove(const char *xml_file, const char *param_name) noexcept {
  if (ZRK_UTIL_xml_crypto_param_is_exists(xml_file, param_name) == 0) return 0;
  const HeapText crypto_param_tmp_file(ZRK_UTIL_combine_strings(xml_file, ".tmp"));
  if (!crypto_param_tmp_file) return 0;
  bool written = false;
  {
    const ItemScan scan(xml_file, ItemKind::param, param_name);
    if (scan.match() == nullptr) return 0;
    zrk_util_xml_del_node(scan.match());
    written = write_temporary(scan.document(), xml_file, crypto_param_tmp_file.get());
  }  // the document is closed here, before its file is replaced
  if (!written) return 0;
  if (ZRK_UTIL_file_replace_with_backup(xml_file, crypto_param_tmp_file.get()) != 0) {
    // xml_file is back under its own name: the rewritten copy goes. Should even that have
    // failed, the copy stays beside the backup.
    struct stat copy;
    if (access(xml_file, F_OK) == 0 && lstat(crypto_param_tmp_file.get(), &copy) == 0 &&
        S_ISREG(copy.st_mode))
      unlink(crypto_param_tmp_file.get());
    return 0;
  }
  return ZRK_UTIL_file_remove_blank_line(xml_file);
}

int ZRK_UTIL_xml_crypto_key_is_exists(const char *xml_file, const char *key_name) noexcept {
  return item_exists(xml_file, ItemKind::key, key_name);
}

int ZRK_UTIL_xml_crypto_key_get_length(const char *xml_file, const char *key_name) noexcept {
  return item_length(xml_file, ItemKind::key, key_name);
}

int ZRK_UTIL_xml_crypto_key_enabled(const char *xml_file, const char *key_name) noexcept {
  return item_enabled(xml_file, ItemKind::key, key_name);
}

char *ZRK_UTIL_xml_crypto_key_get_content(const char *xml_file, const char *key_name,
                                          int *key_length) noexcept {
  return item_content(xml_file, ItemKind::key, key_name, key_length);
}

}  // extern "C"
