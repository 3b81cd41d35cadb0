/*
 * zrk_util: file helpers.
 *
 * Open checks, sizes, whole-file reads and writes (plain, Base64 text, encoded protected
 * container), replacement with a timestamped backup, removal, stream printing, blank-line
 * removal and directory checks. Files are opened with mode "rb" to read and "wb" to write
 * ("wb" creates the file or empties it). Sizes are ints: files larger than INT_MAX bytes are
 * refused like files that cannot be opened. No function prints.
 *
 * Threads: every function may run in many threads at once; two calls that change one file at
 * once are the caller's affair.
 */
#ifndef ZRK_UTIL_FILE_H
#define ZRK_UTIL_FILE_H

#include <stdio.h>

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* 1 when filename can be opened with mode "rb", else 0. */
ZRK_UTIL_API int ZRK_UTIL_file_is_exists(const char *filename) ZRK_UTIL_NOEXCEPT;
/* 1 when filename can be opened with mode "wb", else 0. The file is then created or emptied. */
ZRK_UTIL_API int ZRK_UTIL_file_can_write(const char *filename) ZRK_UTIL_NOEXCEPT;
/* The size of file_in in bytes; 0 when it cannot be opened or its size does not fit an int. */
ZRK_UTIL_API int ZRK_UTIL_file_get_size(const char *file_in) ZRK_UTIL_NOEXCEPT;

/* Writes the in_length bytes to file_out as one item. 1 on success; 0 when the file cannot be
 * opened, the write or the close fails (the file is then left empty), or in_length is 0 (an
 * empty file is left). */
ZRK_UTIL_API int ZRK_UTIL_file_from_buffer_to_file(const unsigned char *buff_in, int in_length,
                                                   const char *file_out) ZRK_UTIL_NOEXCEPT;
/* Reads file_in whole into buff_out, which must hold the file, and returns its size; 0 when it
 * cannot be opened. When the read returns fewer bytes than the size, buff_out is not touched
 * and the size is still returned. */
ZRK_UTIL_API int ZRK_UTIL_file_to_buffer(const char *file_in,
                                         unsigned char *buff_out) ZRK_UTIL_NOEXCEPT;
/* Writes the in_length bytes to file_out. 1 on success and for in_length 0 (an empty file is
 * left); 0 when the file cannot be opened or the write or close fails (the file is then left
 * empty). */
ZRK_UTIL_API int ZRK_UTIL_buffer_to_file(const char *file_out, const unsigned char *buff_in,
                                         int in_length) ZRK_UTIL_NOEXCEPT;

/* Reads the Base64 text of file_in and decodes it into buff_out (at most three bytes for every
 * four characters); returns the number of decoded bytes (0 when the text does not decode), the
 * file's size when the read came up short, 0 when the file cannot be opened. */
ZRK_UTIL_API int ZRK_UTIL_encoded_file_to_buffer(const char *file_in,
                                                 unsigned char *buff_out) ZRK_UTIL_NOEXCEPT;
/* Writes the Base64 text of the in_length bytes to file_out; returns the number of characters
 * written, 0 when the file cannot be opened or the write fails (the file is then left empty). */
ZRK_UTIL_API int ZRK_UTIL_encoded_buffer_to_file(const char *file_out, const unsigned char *buff_in,
                                                 int in_length) ZRK_UTIL_NOEXCEPT;

/* Opens the encoded protected container in file_in into buff_out (which must hold the
 * plaintext, less than the file's size) and returns the plaintext length; 0 on any failure. */
ZRK_UTIL_API int ZRK_UTIL_PELAR_set_file_base64_to_buffer(
    const char *file_in, unsigned char *buff_out) ZRK_UTIL_NOEXCEPT;
/* Encrypts the in_length bytes into an encoded protected container and writes it to file_out.
 * Returns the number of characters written (at least 53); 1 when the output cannot be opened
 * or written (it is then left empty); 0 when encryption fails (no file is created). buff_in
 * holds the ciphertext afterwards. */
ZRK_UTIL_API int ZRK_UTIL_PELAR_set_buffer_to_file_base64(const char *file_out,
                                                          unsigned char *buff_in,
                                                          int in_length) ZRK_UTIL_NOEXCEPT;

/* Renames file1 to a backup named file1 followed by the local time as ".%Y-%m-%d-%H-%M-%S",
 * with ".1", ".2", ... appended when a backup of that name exists (no backup is overwritten),
 * then renames file2 to file1. A missing file1 is no obstacle. Returns 0 on success, -1 when
 * file1 exists but cannot be backed up (nothing is changed) or file2 cannot take its place
 * (the backup then goes back to file1). */
ZRK_UTIL_API int ZRK_UTIL_file_replace_with_backup(const char *file1,
                                                   const char *file2) ZRK_UTIL_NOEXCEPT;
/* Removes a file or an empty directory: 0 on success, -1 otherwise. */
ZRK_UTIL_API int ZRK_UTIL_file_remove(const char *file) ZRK_UTIL_NOEXCEPT;
/* Removes file1, then renames file2 to file1: 0 on success, -1 when either step fails. */
ZRK_UTIL_API int ZRK_UTIL_file_replace(const char *file1, const char *file2) ZRK_UTIL_NOEXCEPT;

/* Copies every byte from the stream's position to its end to standard output. */
ZRK_UTIL_API void ZRK_UTIL_file_print(FILE *file_ptr) ZRK_UTIL_NOEXCEPT;
/* Copies src_file to temp_file without the lines that hold only spaces, tabs, CR and LF. */
ZRK_UTIL_API void ZRK_UTIL_remove_empty_lines(FILE *src_file, FILE *temp_file) ZRK_UTIL_NOEXCEPT;
/* Rewrites file without its blank lines, through the temporary file named file followed by
 * ".tmp". 0 when done; 1 when the file or the temporary file cannot be opened or written, or
 * the temporary file cannot take the file's place (the file is then unchanged). */
ZRK_UTIL_API int ZRK_UTIL_file_remove_blank_line(const char *file) ZRK_UTIL_NOEXCEPT;

/* 1 for a directory that can be opened; -1 when the path does not exist; -2 when it exists
 * but cannot be opened as a directory. */
ZRK_UTIL_API int ZRK_UTIL_dir_is_exists(const char *dirname) ZRK_UTIL_NOEXCEPT;
/* Creates a missing directory with mode 0700: 0 on success, -1 on failure. An existing
 * directory gives 1, a path that is not a directory -2, as ZRK_UTIL_dir_is_exists. */
ZRK_UTIL_API int ZRK_UTIL_dir_create(const char *dirname) ZRK_UTIL_NOEXCEPT;

/* The descriptor of the calling process that filename names: /dev/stdin, /dev/stdout,
 * /dev/stderr (0, 1, 2), /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N, /proc/<own
 * pid>/fd/N, a path through a directory that leads to one of those, or a symbolic link that
 * leads to one of them. -2 when that descriptor is not open; -1 for any other path. Such a path
 * opened by name would open the file behind the descriptor afresh; the whole-file container
 * operations read and write the descriptor itself instead, and refuse a path whose descriptor
 * is not open. */
ZRK_UTIL_API int ZRK_UTIL_file_descriptor_of(const char *filename) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
