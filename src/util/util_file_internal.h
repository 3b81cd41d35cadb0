// File helpers shared inside the library: measuring an open file and writing a whole file
// with its write and close checked.
#ifndef ZRK_UTIL_FILE_INTERNAL_H
#define ZRK_UTIL_FILE_INTERNAL_H

#include <cstddef>
#include <cstdio>

enum class zrk_util_write_status { written, cannot_open, failed };

// The size of the open file `file` (seeking to its end, then back to the start), or -1 when it
// cannot be measured or does not fit an int.
long zrk_util_file_measure(std::FILE *file) noexcept;

// Opens file_out with mode "wb" and writes the length bytes of data as one item, checking the
// write and the close. When either fails the file is emptied again, so it never holds a
// truncated copy. length 0 leaves an empty file and counts as written.
zrk_util_write_status zrk_util_file_write_whole(const char *file_out, const void *data,
                                                std::size_t length) noexcept;

#endif
