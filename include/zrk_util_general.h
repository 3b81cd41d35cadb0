/*
 * zrk_util: protected containers, their file and passphrase operations, the library
 * passphrase, and the queries over a crypto-configuration file.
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
 * The file operations write tagged containers by default: the container followed by a 48-byte
 * trailer (a passphrase check value and a tag over header and ciphertext, see
 * ZRK_UTIL_set_container_tag). Every reader refuses a tagged container that does not verify;
 * untagged containers are not authenticated: a damaged one, or one read under another
 * passphrase, decrypts to wrong bytes with success unless tags are required. Results are 1 for
 * success and 0 for failure.
 *
 * Threads: the container, file and passphrase operations and ZRK_UTIL_set_library_passphrase may
 * run in any number of threads at once; each operation uses the passphrase set when it starts.
 * The file operations may use threads of their own inside one call (ZRK_UTIL_set_thread_count).
 *
 * A crypto-configuration file is an XML document whose parameters are the "item" elements
 * under a "params" element and whose keys are the "item" elements under a "keys" element (at
 * any depth). An item has the attributes "name" (compared byte for byte), "enabled" (a decimal
 * integer) and "content_type": "pelar.b64" for an encoded container, "b64" for Base64 text,
 * anything else or nothing for plain text. Its content is its text as stored in the file
 * (entity references are not decoded), best written on a line of its own:
 *
 *   <crypto_config>
 *   <params>
 *   <item name="greeting" enabled="1" content_type="text">
 *   hello world
 *   </item>
 *   </params>
 *   <keys>
 *   ...
 *   </keys>
 *   </crypto_config>
 *
 * Every query opens and loads the file afresh and closes it before returning; nothing is
 * cached. A missing file, a file that does not load as XML, and a name that no item bears give
 * the not-found result (0 or null). When two items bear one name, the first in the file
 * answers. Nothing is printed.
 *
 * Threads: queries may run in many threads at once on the same or different files; a query may
 * find a file missing while a removal swaps it; two removals from one file at once are the
 * caller's affair.
 */
#ifndef ZRK_UTIL_GENERAL_H
#define ZRK_UTIL_GENERAL_H

#include <stddef.h>

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* ---- Library passphrase ---- */

/* Replaces the library passphrase for the rest of the process (the previous value is wiped).
 * 1 on success; 0 for null, empty, or longer than 1023 characters (the setting is then kept). */
ZRK_UTIL_API int ZRK_UTIL_set_library_passphrase(const char *passphrase) ZRK_UTIL_NOEXCEPT;

/* 1 when the library has a passphrase: the built-in one, or one set with
 * ZRK_UTIL_set_library_passphrase. A build configured with an empty
 * ZRK_UTIL_LIBRARY_PASSPHRASE has none until one is set, and until then every container, file
 * and passphrase operation fails (result 0) without writing anything. */
ZRK_UTIL_API int ZRK_UTIL_library_passphrase_is_set(void) ZRK_UTIL_NOEXCEPT;

/* ---- Protected containers ---- */

/* Encrypts in_length bytes of in into the container at out (in_length + 36 bytes) and sets
 * *out_length to in_length + 36. in is overwritten with the ciphertext. 1 on success; 0 for
 * in_length 0 (a header with length 0 is still written), and 0 with nothing written when the
 * salt cannot be drawn or the arguments are invalid. */
ZRK_UTIL_API int ZRK_UTIL_encrypt_buffer(unsigned char *in, int in_length, unsigned char *out,
                                         int *out_length) ZRK_UTIL_NOEXCEPT;
/* Decrypts the in_length-byte container at in into out (in_length - 36 bytes) and sets
 * *out_length to the header's length field. The bytes after the header of in are overwritten
 * with the plaintext: all of them for an untagged container, the n ciphertext bytes of a tagged
 * one, after its tag verified. 1 on success; 0 with *out_length 0 and nothing written for a
 * container shorter than 36 bytes, whose length field exceeds the bytes after the header, or
 * that the trailer's reading rules refuse (see ZRK_UTIL_set_require_tag). */
ZRK_UTIL_API int ZRK_UTIL_decrypt_buffer(unsigned char *in, int in_length, unsigned char *out,
                                         int *out_length) ZRK_UTIL_NOEXCEPT;
/* Encrypts like ZRK_UTIL_encrypt_buffer and writes the encoded container to out (2 *
 * in_length + 100 bytes always suffice); *out_length receives its length. 1 on success; 0
 * when encryption fails (out and *out_length untouched) or in_length exceeds 1073741773. */
ZRK_UTIL_API int ZRK_UTIL_encrypt_encode_buffer(unsigned char *in, int in_length,
                                                unsigned char *out,
                                                int *out_length) ZRK_UTIL_NOEXCEPT;
/* Decodes the in_length characters of an encoded container (in is not changed) and decrypts
 * it into out (in_length bytes always suffice). 0 when the text does not decode (out and
 * *out_length untouched) or in_length exceeds 1073741773; otherwise the result of
 * ZRK_UTIL_decrypt_buffer. */
ZRK_UTIL_API int ZRK_UTIL_decode_decrypt_buffer(const unsigned char *in, int in_length,
                                                unsigned char *out,
                                                int *out_length) ZRK_UTIL_NOEXCEPT;

/* ---- Protected files ---- */

/* Each streams file_in through the buffer operation of the same name, in bounded memory, and
 * writes exactly the bytes that operation would to file_out. 1 when file_out was written; 0
 * otherwise. The output is written to a temporary file beside file_out that takes its name
 * only on success, so on any failure (an input that cannot be read, a text that does not
 * decode, a damaged container, a full disk) file_out is left as it was. An existing file_out
 * keeps its permissions; a new one is created with mode 0600. A file_out that is a device or
 * a FIFO is written directly, and so is a path that names a descriptor of the process
 * (/dev/stdout, /dev/fd/N, /proc/self/fd/N: see ZRK_UTIL_file_descriptor_of), at its offset or,
 * opened to append, at its end; a file_in of that kind is read from where its descriptor
 * stands. Plaintexts up to 4294967295 bytes (the length field's limit) are encrypted; larger
 * ones and directories are refused. An input that is not a regular file (a FIFO, a device) is
 * read to its end; a FIFO without a writer reads as empty. The encrypting operations learn
 * such an input's length only at its end: a file_out written directly then gets the container
 * from an unnamed temporary file of the encrypted bytes in $TMPDIR (or /tmp) once it is
 * whole. */
ZRK_UTIL_API int ZRK_UTIL_encrypt_file(const char *file_in, const char *file_out) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_decrypt_file(const char *file_in, const char *file_out) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_encrypt_encode_file(const char *file_in,
                                              const char *file_out) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_decode_decrypt_file(const char *file_in,
                                              const char *file_out) ZRK_UTIL_NOEXCEPT;

/* The number of threads the file operations may use: 1 (the library's default) runs them on
 * the calling thread alone, 0 on as many threads as the process may use CPUs (those of its
 * affinity mask, no more than its cgroup's CPU quota allows, rounded up), n on at most n (at
 * most 24 either way). Inputs of a single chunk (below 192 KiB) never start a thread, nor, with
 * 0, inputs under eight chunks (1.5 MiB), on which one thread is as fast; threads are joined
 * before an operation returns. Returns 1; 0 for a negative count, which leaves the
 * setting unchanged. */
ZRK_UTIL_API int ZRK_UTIL_set_thread_count(int count) ZRK_UTIL_NOEXCEPT;

/* ---- Authentication trailer ---- */

/* A tagged container is the container followed by a 48-byte trailer: a 16-byte passphrase check
 * value and a 32-byte tag over the header and the ciphertext, both keyed from bytes 32..63 of
 * the container's own key material. Its first n + 36 bytes are the untagged container, which
 * readers without the trailer open as before.
 *
 * Whether the file operations (and their passphrase twins and
 * ZRK_UTIL_encrypt_encode_file_and_remove_original_file) write tagged containers, for the
 * process: 1, the default, tagged; 0, the untagged layout, byte for byte. The buffer operations
 * always write untagged containers (their callers size the output). 1 on success; 0 for any
 * other value (the setting is then kept). */
ZRK_UTIL_API int ZRK_UTIL_set_container_tag(int write_tag) ZRK_UTIL_NOEXCEPT;
/* Every reader (buffer, file and passphrase operations, configuration queries) opens a tagged
 * container only if it is exactly n + 84 bytes long and its tag verifies, and refuses a
 * container of exactly n + 84 bytes without this passphrase's check value; any other container
 * is untagged and opens as before, unless tags are required: with 1 every container that does
 * not verify is refused, for the process (0, the default, opens untagged containers). 1 on
 * success; 0 for any other value. */
ZRK_UTIL_API int ZRK_UTIL_set_require_tag(int require) ZRK_UTIL_NOEXCEPT;

/* ---- Failure reasons ---- */

#define ZRK_UTIL_ERROR_NONE 0
#define ZRK_UTIL_ERROR_INPUT 1       /* input cannot be opened or read (errno) */
#define ZRK_UTIL_ERROR_EMPTY_INPUT 2 /* nothing to encrypt */
#define ZRK_UTIL_ERROR_TOO_LARGE 3   /* plaintext beyond 4294967295 bytes */
/* output cannot be created, written, flushed or renamed (errno) */
#define ZRK_UTIL_ERROR_OUTPUT 4
#define ZRK_UTIL_ERROR_NOT_CONTAINER 5    /* text that does not decode to a container */
#define ZRK_UTIL_ERROR_TRUNCATED 6        /* fewer bytes than the length field says */
#define ZRK_UTIL_ERROR_PASSPHRASE 7       /* passphrase file refused, or no passphrase set */
#define ZRK_UTIL_ERROR_WRONG_PASSPHRASE 8 /* the check value does not match */
#define ZRK_UTIL_ERROR_DAMAGED 9          /* a tagged container whose tag does not match */
#define ZRK_UTIL_ERROR_UNTAGGED 10        /* tags are required and the container has none */
#define ZRK_UTIL_ERROR_SAME_FILE 11       /* input and output are one file */
#define ZRK_UTIL_ERROR_MEMORY 12
/* Why the calling thread's last file or passphrase operation failed (NONE after a success);
 * *system_errno (when not null) receives the errno of a system call that failed, else 0. */
ZRK_UTIL_API int ZRK_UTIL_last_error(int *system_errno) ZRK_UTIL_NOEXCEPT;

/* ---- Passphrase operations ---- */

/* The container and file operations above, gated by a passphrase file: they go on only when
 * the first bytes of passphrase_file (at most 1024 are read) are the characters of the library
 * passphrase; otherwise they print "\nInvalid passphrase!!!" and a line feed to standard
 * output and return 0. Bytes after the passphrase are ignored, so a trailing line feed is
 * harmless. The containers are those of the plain operations.
 * ZRK_UTIL_decrypt_buffer_with_passphrase sets *out_length to the length field before it
 * checks the file. The decoding variants decode first and read the file only for text that
 * decodes. */
ZRK_UTIL_API int ZRK_UTIL_encrypt_buffer_with_passphrase(
    unsigned char *in, int in_length, unsigned char *out, int *out_length,
    const char *passphrase_file) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_decrypt_buffer_with_passphrase(
    unsigned char *in, int in_length, unsigned char *out, int *out_length,
    const char *passphrase_file) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_encrypt_encode_buffer_with_passphrase(
    unsigned char *in, int in_length, unsigned char *out, int *out_length,
    const char *passphrase_file) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_decode_decrypt_buffer_with_passphrase(
    const unsigned char *in, int in_length, unsigned char *out, int *out_length,
    const char *passphrase_file) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_encrypt_file_with_passphrase(
    const char *file_in, const char *file_out, const char *passphrase_file) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_decrypt_file_with_passphrase(
    const char *file_in, const char *file_out, const char *passphrase_file) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_encrypt_encode_file_with_passphrase(
    const char *file_in, const char *file_out, const char *passphrase_file) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_decode_decrypt_file_with_passphrase(
    const char *file_in, const char *file_out, const char *passphrase_file) ZRK_UTIL_NOEXCEPT;

/* ZRK_UTIL_encrypt_encode_file, then removes file_in. file_out must be absent or a regular file
 * other than file_in (also through hard or symbolic links): anything else is refused with 0
 * before anything is written. file_in is removed only after the encoded file is complete,
 * flushed to disk and in place. 1 when the encoded file was written and file_in removed; 0
 * otherwise (when only the removal failed, file_out stays written). */
ZRK_UTIL_API int ZRK_UTIL_encrypt_encode_file_and_remove_original_file(
    const char *file_in, const char *file_out) ZRK_UTIL_NOEXCEPT;

/* ---- Releasing values that may be secret ---- */

/* Wipes the first `length` bytes of block (with a wipe the compiler cannot drop), then releases
 * it with free. For the blocks this library hands out that may hold keys or plaintext: the
 * values of ZRK_UTIL_xml_crypto_param_get_content and ZRK_UTIL_xml_crypto_key_get_content
 * (pass the length they reported; the rest of such a block holds no part of the value). A plain
 * free leaves the value in the released heap, where a later allocation of this process, or a
 * core dump, can find it. `length` must not exceed the block's size. No effect for null. */
ZRK_UTIL_API void ZRK_UTIL_release_secret(void *block, size_t length) ZRK_UTIL_NOEXCEPT;

/* ---- Crypto configuration queries ---- */

/* The general queries read the content of the one node that the XPath expression xml_path
 * selects in xml_file (for an element: its text children, one after the other, as stored).
 * When the expression selects no node or more than one, they give 0 or null.
 *
 * The length of that content; 0 also for an empty one. */
ZRK_UTIL_API int ZRK_UTIL_xml_get_node_content_length(const char *xml_file,
                                                      const char *xml_path) ZRK_UTIL_NOEXCEPT;
/* That content as a new text of the XML registry, given back with zrk_util_xml_release (never
 * with free; wipe a text that may be secret first, e.g. with explicit_bzero over its length);
 * null when it is empty. */
ZRK_UTIL_API char *ZRK_UTIL_xml_get_node_content(const char *xml_file,
                                                 const char *xml_path) ZRK_UTIL_NOEXCEPT;
/* Copies that content and a NUL into xml_node_value, which must hold them (size it with
 * ZRK_UTIL_xml_get_node_content_length + 1), and returns its length; 0 with xml_node_value
 * untouched when not exactly one node is selected. */
ZRK_UTIL_API int ZRK_UTIL_xml_set_node_content(const char *xml_file, const char *xml_path,
                                               char *xml_node_value) ZRK_UTIL_NOEXCEPT;

/* 1 when a parameter named param_name exists, else 0. */
ZRK_UTIL_API int ZRK_UTIL_xml_crypto_param_is_exists(const char *xml_file,
                                                     const char *param_name) ZRK_UTIL_NOEXCEPT;
/* The length of the parameter's content as stored, its leading line feed included; 0 when
 * there is no such parameter. */
ZRK_UTIL_API int ZRK_UTIL_xml_crypto_param_get_length(const char *xml_file,
                                                      const char *param_name) ZRK_UTIL_NOEXCEPT;
/* The parameter's "enabled" attribute read as a decimal integer the way atoi reads it ("1" 1,
 * "12x" 12, "yes" 0), clamped to the range of an int; 0 when there is no such parameter or it
 * has no "enabled" attribute. */
ZRK_UTIL_API int ZRK_UTIL_xml_crypto_param_enabled(const char *xml_file,
                                                   const char *param_name) ZRK_UTIL_NOEXCEPT;
/* The parameter's value as a new NUL-terminated block, its length in
 * *param_length (which may be null). One leading line feed of the content is dropped; then a
 * "pelar.b64" value is decoded and decrypted and a "b64" value decoded. A value that does not
 * decode (a damaged container among them) is returned as stored. An empty content gives null
 * with *param_length 0; a missing parameter or file gives null with *param_length untouched.
 * Release the block with ZRK_UTIL_release_secret(value, *param_length), which wipes it first (a
 * value may be a key); free releases it without wiping. */
ZRK_UTIL_API char *ZRK_UTIL_xml_crypto_param_get_content(const char *xml_file,
                                                         const char *param_name,
                                                         int *param_length) ZRK_UTIL_NOEXCEPT;
/* Removes the first parameter named param_name from xml_file. The document is written,
 * indented, to xml_file followed by ".tmp" (created with xml_file's permissions); the old file
 * stays as a backup named xml_file followed by the local time as ".%Y-%m-%d-%H-%M-%S" (with
 * ".1", ".2", ... when that name is taken), the new one takes its place, and the blank lines
 * the removal left are removed. Returns 0 when the parameter was removed and whenever nothing
 * was removed (no such parameter; a temporary name taken by something other than a regular
 * file; a failed write, which leaves no temporary file; a failed replacement, which leaves
 * xml_file as it was); 1 when only the blank-line removal failed. Use
 * ZRK_UTIL_xml_crypto_param_is_exists to tell the outcomes apart. */
ZRK_UTIL_API int ZRK_UTIL_xml_crypto_param_remove(const char *xml_file,
                                                  const char *param_name) ZRK_UTIL_NOEXCEPT;

/* The parameter queries over the keys; there is no removal of keys. Key values are released
 * with ZRK_UTIL_release_secret(value, *key_length). */
ZRK_UTIL_API int ZRK_UTIL_xml_crypto_key_is_exists(const char *xml_file,
                                                   const char *key_name) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_xml_crypto_key_get_length(const char *xml_file,
                                                    const char *key_name) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_xml_crypto_key_enabled(const char *xml_file,
                                                 const char *key_name) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API char *ZRK_UTIL_xml_crypto_key_get_content(const char *xml_file, const char *key_name,
                                                       int *key_length) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
