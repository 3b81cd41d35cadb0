/*
 * zrk_util: protected containers, their file and passphrase operations, and the library
 * passphrase.
 *
 * A protected container is a 36-byte header followed by the ciphertext:
 *   offset 0, 4 bytes: plaintext length n, unsigned 32-bit little-endian;
 *   offset 4, 32 bytes: salt, fresh from the process-wide DRBG for every container;
 *   offset 36, n bytes: the plaintext encrypted with PELAR in counter mode.
 * The key material is PBKDF2-HMAC-SHA-512 of the library passphrase and the salt, 10000
 * iterations, 64 bytes: the cipher key is bytes 0..31 and the initial counter block bytes
 * 0..15. The encoded container is the Base64 text of the whole container, a line feed after
 * every 64 characters and after the last line.
 *
 * Nothing is authenticated: a damaged container, or one read under another passphrase,
 * decrypts to wrong bytes with success. Results are 1 for success and 0 for failure.
 *
 * The operations share process-wide working storage and the DRBG without locks: run them on
 * one thread at a time.
 */
#ifndef ZRK_UTIL_GENERAL_H
#define ZRK_UTIL_GENERAL_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* ---- Library passphrase ---- */

/* Replaces the library passphrase for the rest of the process (the previous value is wiped).
 * 1 on success; 0 for null, empty, or longer than 1023 characters (the setting is then kept). */
int ZRK_UTIL_set_library_passphrase(const char *passphrase) ZRK_UTIL_NOEXCEPT;

/* ---- Protected containers ---- */

/* Encrypts in_length bytes of in into the container at out (in_length + 36 bytes) and sets
 * *out_length to in_length + 36. in is overwritten with the ciphertext. 1 on success; 0 for
 * in_length 0 (a header with length 0 is still written), and 0 with nothing written when the
 * salt cannot be drawn or the arguments are invalid. */
int ZRK_UTIL_encrypt_buffer(unsigned char *in, int in_length, unsigned char *out,
                            int *out_length) ZRK_UTIL_NOEXCEPT;
/* Decrypts the in_length-byte container at in into out (in_length - 36 bytes) and sets
 * *out_length to the header's length field. The bytes after the header of in are overwritten
 * with the plaintext. 1 on success; 0 with *out_length 0 and nothing written for a container
 * shorter than 36 bytes or whose length field exceeds the bytes after the header. */
int ZRK_UTIL_decrypt_buffer(unsigned char *in, int in_length, unsigned char *out,
                            int *out_length) ZRK_UTIL_NOEXCEPT;
/* Encrypts like ZRK_UTIL_encrypt_buffer and writes the encoded container to out (2 *
 * in_length + 100 bytes always suffice); *out_length receives its length. 1 on success; 0
 * when encryption fails (out and *out_length untouched) or in_length exceeds 1073741773. */
int ZRK_UTIL_encrypt_encode_buffer(unsigned char *in, int in_length, unsigned char *out,
                                   int *out_length) ZRK_UTIL_NOEXCEPT;
/* Decodes the in_length characters of an encoded container (in is not changed) and decrypts
 * it into out (in_length bytes always suffice). 0 when the text does not decode (out and
 * *out_length untouched) or in_length exceeds 1073741773; otherwise the result of
 * ZRK_UTIL_decrypt_buffer. */
int ZRK_UTIL_decode_decrypt_buffer(unsigned char *in, int in_length, unsigned char *out,
                                   int *out_length) ZRK_UTIL_NOEXCEPT;

/* ---- Protected files ---- */

/* Each reads file_in whole, runs the buffer operation of the same name and writes the result
 * to file_out. 1 when file_out was written; 0 otherwise. file_out is neither created nor
 * changed when the input cannot be read or the operation fails, and is left empty when the
 * write or the close fails (a full disk). Inputs larger than 1073741773 bytes are refused. */
int ZRK_UTIL_encrypt_file(const char *file_in, const char *file_out) ZRK_UTIL_NOEXCEPT;
int ZRK_UTIL_decrypt_file(const char *file_in, const char *file_out) ZRK_UTIL_NOEXCEPT;
int ZRK_UTIL_encrypt_encode_file(const char *file_in, const char *file_out) ZRK_UTIL_NOEXCEPT;
int ZRK_UTIL_decode_decrypt_file(const char *file_in, const char *file_out) ZRK_UTIL_NOEXCEPT;

/* ---- Passphrase operations ---- */

/* The container and file operations above, gated by a passphrase file: they go on only when
 * the first bytes of passphrase_file (at most 1024 are read) are the characters of the library
 * passphrase; otherwise they print "\nInvalid passphrase!!!" and a line feed to standard
 * output and return 0. Bytes after the passphrase are ignored, so a trailing line feed is
 * harmless. The containers are those of the plain operations.
 * ZRK_UTIL_decrypt_buffer_with_passphrase sets *out_length to the length field before it
 * checks the file. The decoding variants decode first and read the file only for text that
 * decodes. */
int ZRK_UTIL_encrypt_buffer_with_passphrase(unsigned char *in, int in_length, unsigned char *out,
                                            int *out_length,
                                            char *passphrase_file) ZRK_UTIL_NOEXCEPT;
int ZRK_UTIL_decrypt_buffer_with_passphrase(unsigned char *in, int in_length, unsigned char *out,
                                            int *out_length,
                                            char *passphrase_file) ZRK_UTIL_NOEXCEPT;
int ZRK_UTIL_encrypt_encode_buffer_with_passphrase(unsigned char *in, int in_length,
                                                   unsigned char *out, int *out_length,
                                                   char *passphrase_file) ZRK_UTIL_NOEXCEPT;
int ZRK_UTIL_decode_decrypt_buffer_with_passphrase(unsigned char *in, int in_length,
                                                   unsigned char *out, int *out_length,
                                                   char *passphrase_file) ZRK_UTIL_NOEXCEPT;
int ZRK_UTIL_encrypt_file_with_passphrase(const char *file_in, const char *file_out,
                                          char *passphrase_file) ZRK_UTIL_NOEXCEPT;
int ZRK_UTIL_decrypt_file_with_passphrase(const char *file_in, const char *file_out,
                                          char *passphrase_file) ZRK_UTIL_NOEXCEPT;
int ZRK_UTIL_encrypt_encode_file_with_passphrase(const char *file_in, const char *file_out,
                                                 char *passphrase_file) ZRK_UTIL_NOEXCEPT;
int ZRK_UTIL_decode_decrypt_file_with_passphrase(const char *file_in, const char *file_out,
                                                 char *passphrase_file) ZRK_UTIL_NOEXCEPT;

/* ZRK_UTIL_encrypt_encode_file, then removes file_in. 1 when the encoded file was written and
 * file_in removed; 0 otherwise (when only the removal failed, file_out stays written). */
int ZRK_UTIL_encrypt_encode_file_and_remove_original_file(const char *file_in,
                                                          const char *file_out) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
