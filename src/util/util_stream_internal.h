// The chunked, multi-core pipeline behind the whole-file container operations: files of any
// size up to the container's own limit stream through bounded buffers, the output goes to a
// temporary file beside the destination that takes the destination's name only on success.
#ifndef ZRK_UTIL_STREAM_INTERNAL_H
#define ZRK_UTIL_STREAM_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "util_general_internal.h"

// Container bytes per chunk (192 KiB): a multiple of 48, so that the Base64 text of every chunk
// but the last is whole 64-character lines (4096 of them), and small enough that a chunk and its
// text stay in a core's cache while it is computed.
constexpr std::size_t zrk_util_stream_chunk_size = 48 * 4096;
static_assert(zrk_util_stream_chunk_size % 48 == 0, "a chunk encodes to whole lines");

// The container's length field is 32 bits wide: the largest plaintext a container holds.
constexpr std::uint64_t zrk_util_stream_max_plaintext = 0xFFFFFFFFu;

// At most this many chunks are in flight at once (one per working thread), whatever the thread
// setting: it bounds the memory of an operation.
constexpr int zrk_util_stream_max_threads = 24;

enum class zrk_util_stream_op { encrypt, decrypt, encrypt_encode, decode_decrypt };

// The PBKDF2 password of the operation, text[0..length). A null text stands for a passphrase
// file that was refused: the operation then runs as far as the buffer operation would before
// checking the passphrase, writes nothing and reports password_refused when it got there.
using zrk_util_stream_password = zrk_util_container_password;

enum class zrk_util_stream_result { failed, written, password_refused };

// Runs `op` from file_in to file_out. With `durable`, the output is flushed to disk (the file,
// then its directory after the rename) before written is reported.
zrk_util_stream_result zrk_util_stream_file(zrk_util_stream_op op, const char *file_in,
                                            const char *file_out, zrk_util_stream_password password,
                                            bool durable) noexcept;

// Reads at most `capacity` bytes from the start of the file at `path` into dst, with read(2)
// (no stdio buffer keeps a copy). Opening never waits: a FIFO without a writer reads as empty.
// Returns the bytes read, or -1 when the path cannot be opened or is a directory.
long zrk_util_stream_read_head(const char *path, unsigned char *dst, std::size_t capacity) noexcept;

// The number of working threads an operation may use now: the setting of
// ZRK_UTIL_set_thread_count, 0 resolved to the CPUs the process may use (its affinity mask,
// capped by its cgroup's CPU quota), capped at zrk_util_stream_max_threads.
int zrk_util_stream_threads() noexcept;

#endif
