// The chunked, multi-core pipeline behind the whole-file container operations: files of any
// size up to the container's own limit stream through bounded buffers, the output goes to a
// temporary file beside the destination that takes the destination's name only on success.
#ifndef ZRK_UTIL_STREAM_INTERNAL_H
#define ZRK_UTIL_STREAM_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "util_container_internal.h"

// Container bytes per chunk (192 KiB): a multiple of 48, so that the Base64 text of every chunk
// but the last is whole 64-character lines (4096 of them), and small enough that a chunk and its
// text stay in a core's cache while it is computed.
constexpr std::size_t zrk_util_stream_chunk_size = 48 * 4096;
static_assert(zrk_util_stream_chunk_size % 48 == 0, "a chunk encodes to whole lines");

// The chunks of one part of an output that the threads write through a mapping (tmpfs, from four
// threads on): a part leaves the mapping once all its bytes are written.
constexpr std::size_t zrk_util_stream_part_chunks = 4;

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

// What becomes of the input once the output is written.
enum class zrk_util_stream_finish {
  // It stays. The output replaces the destination (a device or a FIFO is written directly).
  keep_input,
  // It is removed, only after its copy is safe: the destination must be absent or a regular
  // file other than the input (same device and inode refused, also through links) before
  // anything is written; the copy is flushed to disk (the file, then its directory after the
  // rename) and must stand under the destination's name, and the input's name must still name
  // the file that was read. written then means the copy is in place and the input removed;
  // failed with the copy in place when only the removal failed.
  remove_input,
};

// Runs `op` from file_in to file_out.
zrk_util_stream_result zrk_util_stream_file(zrk_util_stream_op op, const char *file_in,
                                            const char *file_out, zrk_util_stream_password password,
                                            zrk_util_stream_finish finish) noexcept;

// Reads at most `capacity` bytes from the start of the file at `path` into dst, with read(2)
// (no stdio buffer keeps a copy). Opening never waits: a FIFO without a writer reads as empty.
// Returns the bytes read, or -1 when the path cannot be opened or is a directory.
long zrk_util_stream_read_head(const char *path, unsigned char *dst, std::size_t capacity) noexcept;

// The number of working threads an operation may use now: the setting of
// ZRK_UTIL_set_thread_count, 0 resolved to the CPUs the process may use (its affinity mask,
// capped by its cgroup's CPU quota), capped at zrk_util_stream_max_threads.
int zrk_util_stream_threads() noexcept;

// The points of a commit, for the test hook below: the output written whole, under no name
// yet or under a temporary one (`written`); linked under a temporary name beside an existing
// destination, just before the rename over it (`named`); under the destination's name
// (`placed`); for an input being removed, its copy on disk and the input not yet removed
// (`copied`).
enum class zrk_util_stream_stage { written, named, placed, copied };

// TEST ONLY. When set, called at each point of every commit (on the committing thread); a test
// kills the process there to see what a killed run leaves behind. The library never sets it.
using zrk_util_stream_hook_fn = void (*)(zrk_util_stream_stage stage) noexcept;
extern zrk_util_stream_hook_fn zrk_util_stream_test_hook;

// TEST ONLY. The most plaintext bytes that an encryption takes from a stream, whose length shows
// only at its end: zrk_util_stream_max_plaintext, unless a test lowers it to see a stream refused
// without 4 GiB of input. The library never changes it.
extern std::uint64_t zrk_util_stream_test_stream_limit;

// TEST ONLY. Whether an output that takes the destination's name reserves its whole size before
// it is written: where the file system reserves space cheaply (automatic, the library's only
// setting), or, so that a test can see both ways on one file system, always or never.
enum class zrk_util_stream_reservation { automatic, always, never };
extern zrk_util_stream_reservation zrk_util_stream_test_reservation;

// TEST ONLY. Whether an encryption's output is mapped and written by the threads in parallel:
// where that is faster (automatic, the library's only setting: on tmpfs, by enough threads), or,
// so that a test can see both ways on any file system and thread count, always or never.
enum class zrk_util_stream_mapping { automatic, always, never };
extern zrk_util_stream_mapping zrk_util_stream_test_mapping;

// TEST ONLY. When set, called by a worker that is about to place chunk `index` of a decryption
// in a mapped output (a test delays some, to see a late placement meet the bytes written in
// order). The library never sets it.
using zrk_util_stream_place_hook_fn = void (*)(std::uint64_t index) noexcept;
extern zrk_util_stream_place_hook_fn zrk_util_stream_test_place_hook;

#endif
