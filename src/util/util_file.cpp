// Small file operations: open checks, sizes, whole-file reads and writes (plain, Base64 text and
// encoded protected container), replacement with a timestamped backup, removal, stream printing,
// blank-line removal and directory checks.
//
// Files are opened with mode "rb" to read and "wb" to write, and read whole in one read after
// their size was measured; sizes are ints, so a file larger than INT_MAX bytes is refused like
// one that cannot be opened. Every write is checked through the close: a failed write leaves an
// empty file rather than a truncated one. Nothing is printed except by ZRK_UTIL_file_print.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "util_base64_internal.h"
#include "util_file_internal.h"
#include "util_resource_internal.h"
#include "zrk_util_base64.h"
#include "zrk_util_file.h"
#include "zrk_util_general.h"
#include "zrk_util_misc.h"

namespace {

// Largest input whose encoded-container block, 2 * n + 100 bytes, fits an int.
constexpr int kMaxContainerInput = (INT_MAX - 100) / 2;
// remove_empty_lines reads at most this many characters per piece (plus the NUL).
constexpr std::size_t kLineBuffer = 40960;
// Backups of one second and one name are told apart by ".1" up to this suffix.
constexpr int kMaxBackupSuffix = 9999;

using File = zrk_util::FilePtr;
using Text = zrk_util::HeapPtr<char>;
using zrk_util::Block;

enum class ReadStatus { ok, failed, short_read };

// Reads file_in whole into a new block of its size; `size` receives the measured size.
ReadStatus read_whole(const char *file_in, Block &block, int &size, Block::Wipe wipe) noexcept {
  if (file_in == nullptr) return ReadStatus::failed;
  File in(std::fopen(file_in, "rb"));
  if (!in) return ReadStatus::failed;
  const long measured = zrk_util_file_measure(in.get());
  if (measured < 0) return ReadStatus::failed;
  size = static_cast<int>(measured);
  Block data(static_cast<std::size_t>(size), wipe);
  if (!data) return ReadStatus::failed;
  const std::size_t got = std::fread(data.get(), 1, static_cast<std::size_t>(size), in.get());
  if (got < static_cast<std::size_t>(size)) return ReadStatus::short_read;
  block = std::move(data);
  return ReadStatus::ok;
}

bool is_blank_piece(const char *piece, std::size_t length) noexcept {
  for (std::size_t i = 0; i < length; ++i) {
    const char c = piece[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Reads the next piece of a line: up to capacity - 1 characters, ending after a line feed.
// Returns the number of characters read, 0 at the end of the stream.
std::size_t read_piece(std::FILE *src, char *buffer, std::size_t capacity) noexcept {
  std::size_t length = 0;
  while (length + 1 < capacity) {
    const int c = std::getc(src);
    if (c == EOF) break;
    buffer[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[length] = '\0';
  return length;
}

// rename() that never replaces an existing `to`: fails with EEXIST instead.
int rename_no_replace(const char *from, const char *to) noexcept {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system cannot rename without replacing: test first (racy, but the best left).
  struct stat st;
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return std::rename(from, to);
}

enum class BackupStatus { moved, no_file, failed };

// Moves file to the first free name of stamp_name, stamp_name.1, stamp_name.2, ...
BackupStatus back_up(const char *file, const std::string &stamp_name, std::string &backup) {
  for (int suffix = 0; suffix <= kMaxBackupSuffix; ++suffix) {
    backup = suffix == 0 ? stamp_name : stamp_name + "." + std::to_string(suffix);
    if (rename_no_replace(file, backup.c_str()) == 0) return BackupStatus::moved;
    if (errno == EEXIST) continue;
    struct stat st;
    if (errno == ENOENT && lstat(file, &st) != 0 && errno == ENOENT) return BackupStatus::no_file;
    return BackupStatus::failed;
  }
  return BackupStatus::failed;
}

// ---- Paths that name descriptors ----

// N for a decimal descriptor number of one to nine digits, else -1.
int descriptor_number(const std::string &text) {
  if (text.empty() || text.size() > 9) return -1;
  int n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// True when `directory` lists the descriptors of this process: by its name, or by what it
// resolves to (/dev/fd and /proc/self are symbolic links into /proc/<pid>).
bool lists_own_descriptors(const std::string &directory) {
  if (directory == "/dev/fd" || directory == "/proc/self/fd" || directory == "/proc/thread-self/fd")
    return true;
  Text resolved(realpath(directory.c_str(), nullptr));
  if (!resolved) return false;
  const std::string real = resolved.get();
  const std::string own = "/proc/" + std::to_string(getpid());
  if (real == own + "/fd") return true;
  // /proc/<pid>/task/<tid>/fd: the threads of a process share its descriptors.
  const std::string task = own + "/task/";
  return real.size() > task.size() + 3 && real.compare(0, task.size(), task) == 0 &&
         real.compare(real.size() - 3, 3, "/fd") == 0 &&
         descriptor_number(real.substr(task.size(), real.size() - 3 - task.size())) >= 0;
}

// The descriptor `path` names, following symbolic links one at a time (a link is read, never
// resolved through: the file a descriptor's link leads to is what must not be opened by name).
int descriptor_of(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    int fd = -1;
    if (path == "/dev/stdin")
      fd = 0;
    else if (path == "/dev/stdout")
      fd = 1;
    else if (path == "/dev/stderr")
      fd = 2;
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    if (fd < 0 && !directory.empty() && lists_own_descriptors(directory))
      fd = descriptor_number(slash == std::string::npos ? path : path.substr(slash + 1));
    if (fd >= 0) return fcntl(fd, F_GETFD) != -1 ? fd : -2;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return -1;
    target.resize(static_cast<std::size_t>(length));
    path = target[0] == '/' || slash == std::string::npos ? target
                                                          : path.substr(0, slash + 1) + target;
  }
  return -1;
}

}  // namespace

long zrk_util_file_measure(std::FILE *file) noexcept {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(file);
  if (size < 0 || size > INT_MAX) return -1;
  if (std::fseek(file, 0, SEEK_SET) != 0) return -1;
  return size;
}

zrk_util_write_status zrk_util_file_write_whole(const char *file_out, const void *data,
                                                std::size_t length) noexcept {
  if (file_out == nullptr) return zrk_util_write_status::cannot_open;
  std::FILE *out = std::fopen(file_out, "wb");
  if (out == nullptr) return zrk_util_write_status::cannot_open;
  bool ok = length == 0 || std::fwrite(data, length, 1, out) == 1;
  // Buffered bytes reach the file only at the close, so a full disk may show only there.
  if (std::fclose(out) != 0) ok = false;
  if (ok) return zrk_util_write_status::written;
  std::FILE *again = std::fopen(file_out, "wb");
  if (again != nullptr) std::fclose(again);
  return zrk_util_write_status::failed;
}

extern "C" {

int ZRK_UTIL_file_is_exists(const char *filename) noexcept {
  if (filename == nullptr) return 0;
  File f(std::fopen(filename, "rb"));
  return f ? 1 : 0;
}

int ZRK_UTIL_file_can_write(const char *filename) noexcept {
  if (filename == nullptr) return 0;
  File f(std::fopen(filename, "wb"));
  return f ? 1 : 0;
}

int ZRK_UTIL_file_get_size(const char *file_in) noexcept {
  if (file_in == nullptr) return 0;
  File in(std::fopen(file_in, "rb"));
  if (!in) return 0;
  const long size = zrk_util_file_measure(in.get());
  return size < 0 ? 0 : static_cast<int>(size);
}

int ZRK_UTIL_file_from_buffer_to_file(const unsigned char *buff_in, int in_length,
                                      const char *file_out) noexcept {
  if (in_length < 0 || (buff_in == nullptr && in_length > 0)) return 0;
  const auto status =
      zrk_util_file_write_whole(file_out, buff_in, static_cast<std::size_t>(in_length));
  // The result is the item count of the write: none for an empty buffer.
  return status == zrk_util_write_status::written && in_length > 0 ? 1 : 0;
}

int ZRK_UTIL_file_to_buffer(const char *file_in, unsigned char *buff_out) noexcept {
  if (buff_out == nullptr) return 0;
  Block data;
  int size = 0;
  switch (read_whole(file_in, data, size, Block::Wipe::yes)) {
    case ReadStatus::failed:
      return 0;
    case ReadStatus::short_read:
      return size;
    case ReadStatus::ok:
      break;
  }
  std::memcpy(buff_out, data.get(), static_cast<std::size_t>(size));
  return size;
}

int ZRK_UTIL_buffer_to_file(const char *file_out, const unsigned char *buff_in,
                            int in_length) noexcept {
  if (in_length < 0 || (buff_in == nullptr && in_length > 0)) return 0;
  const auto status =
      zrk_util_file_write_whole(file_out, buff_in, static_cast<std::size_t>(in_length));
  return status == zrk_util_write_status::written ? 1 : 0;
}

int ZRK_UTIL_encoded_file_to_buffer(const char *file_in, unsigned char *buff_out) noexcept {
  if (buff_out == nullptr) return 0;
  Block text;
  int size = 0;
  switch (read_whole(file_in, text, size, Block::Wipe::no)) {
    case ReadStatus::failed:
      return 0;
    case ReadStatus::short_read:
      return size;
    case ReadStatus::ok:
      break;
  }
  Block decoded(static_cast<std::size_t>(size), Block::Wipe::yes);
  if (!decoded) return 0;
  const int count = ZRK_UTIL_BASE64_decode_buffer(text.get(), decoded.get(), size);
  if (count > 0) std::memcpy(buff_out, decoded.get(), static_cast<std::size_t>(count));
  return count;
}

int ZRK_UTIL_encoded_buffer_to_file(const char *file_out, const unsigned char *buff_in,
                                    int in_length) noexcept {
  if (file_out == nullptr || in_length < 0 || (buff_in == nullptr && in_length > 0)) return 0;
  const long long text_length = zrk_util_base64_encoded_length(in_length);
  if (text_length < 0) return 0;
  Block text(static_cast<std::size_t>(text_length), Block::Wipe::no);
  if (!text) return 0;
  const int count = ZRK_UTIL_BASE64_encode_buffer(buff_in, text.get(), in_length);
  const auto status =
      zrk_util_file_write_whole(file_out, text.get(), static_cast<std::size_t>(count));
  return status == zrk_util_write_status::written ? count : 0;
}

int ZRK_UTIL_PELAR_set_file_base64_to_buffer(const char *file_in,
                                             unsigned char *buff_out) noexcept {
  if (buff_out == nullptr) return 0;
  Block text;
  int size = 0;
  if (read_whole(file_in, text, size, Block::Wipe::no) != ReadStatus::ok) return 0;
  Block plain(static_cast<std::size_t>(size), Block::Wipe::yes);
  if (!plain) return 0;
  int out_length_pelar_b64 = 0;
  if (ZRK_UTIL_decode_decrypt_buffer(text.get(), size, plain.get(), &out_length_pelar_b64) != 1)
    return 0;
  std::memcpy(buff_out, plain.get(), static_cast<std::size_t>(out_length_pelar_b64));
  return out_length_pelar_b64;
}

int ZRK_UTIL_PELAR_set_buffer_to_file_base64(const char *file_out, unsigned char *buff_in,
                                             int in_length) noexcept {
  if (file_out == nullptr || buff_in == nullptr || in_length <= 0 || in_length > kMaxContainerInput)
    return 0;
  Block buff_out_pelar_b64(2 * static_cast<std::size_t>(in_length) + 100, Block::Wipe::no);
  if (!buff_out_pelar_b64) return 0;
  int out_length_pelar_b64 = 0;
  if (ZRK_UTIL_encrypt_encode_buffer(buff_in, in_length, buff_out_pelar_b64.get(),
                                     &out_length_pelar_b64) == 0 ||
      out_length_pelar_b64 < in_length)
    return 0;
  const auto status = zrk_util_file_write_whole(file_out, buff_out_pelar_b64.get(),
                                                static_cast<std::size_t>(out_length_pelar_b64));
  // 1 is never a length: every encoded container holds at least 53 characters.
  return status == zrk_util_write_status::written ? out_length_pelar_b64 : 1;
}

int ZRK_UTIL_file_replace_with_backup(const char *file1, const char *file2) noexcept {
  if (file1 == nullptr || file2 == nullptr) return -1;
  const Text stamp(ZRK_UTIL_get_timestamp_file_ext());
  if (!stamp) return -1;
  try {
    std::string backup_file;
    const BackupStatus backup = back_up(file1, std::string(file1) + stamp.get(), backup_file);
    // A file1 that exists but cannot be moved aside would be lost by the second rename.
    if (backup == BackupStatus::failed) return -1;
    if (std::rename(file2, file1) == 0) return 0;
    if (backup == BackupStatus::moved) std::rename(backup_file.c_str(), file1);
    return -1;
  } catch (...) {
    return -1;
  }
}

int ZRK_UTIL_file_remove(const char *file) noexcept {
  if (file == nullptr) return -1;
  return std::remove(file) == 0 ? 0 : -1;
}

int ZRK_UTIL_file_replace(const char *file1, const char *file2) noexcept {
  if (file1 == nullptr || file2 == nullptr) return -1;
  if (std::remove(file1) != 0) return -1;
  return std::rename(file2, file1) == 0 ? 0 : -1;
}

void ZRK_UTIL_file_print(FILE *file_ptr) noexcept {
  if (file_ptr == nullptr) return;
  for (int c = std::getc(file_ptr); c != EOF; c = std::getc(file_ptr)) std::putchar(c);
}

void ZRK_UTIL_remove_empty_lines(FILE *src_file, FILE *temp_file) noexcept {
  if (src_file == nullptr || temp_file == nullptr) return;
  char buffer[kLineBuffer];
  // A line longer than the buffer arrives in pieces; once a line has shown content, its
  // remaining pieces are kept even when blank, so its line feed is never dropped and two
  // lines never run together.
  bool line_has_content = false;
  for (std::size_t length = read_piece(src_file, buffer, sizeof buffer); length > 0;
       length = read_piece(src_file, buffer, sizeof buffer)) {
    if (line_has_content || !is_blank_piece(buffer, length)) {
      std::fwrite(buffer, 1, length, temp_file);
      line_has_content = true;
    }
    if (buffer[length - 1] == '\n') line_has_content = false;
  }
}

int ZRK_UTIL_file_remove_blank_line(const char *file) noexcept {
  if (file == nullptr) return 1;
  const Text crypto_param_tmp_file(ZRK_UTIL_combine_strings(file, ".tmp"));
  if (!crypto_param_tmp_file) return 1;
  File src(std::fopen(file, "rb"));
  if (!src) return 1;
  // The copy is opened without following a link planted under its name, which would make the
  // rewrite truncate whatever file the link points to.
  const int tmp_fd = open(crypto_param_tmp_file.get(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (tmp_fd < 0) return 1;
  File tmp(fdopen(tmp_fd, "wb"));
  if (!tmp) {
    close(tmp_fd);
    return 1;
  }
  // The rewritten file keeps the permissions of the original (it may hold keys).
  struct stat st;
  if (fstat(fileno(src.get()), &st) == 0) fchmod(fileno(tmp.get()), st.st_mode & 07777);

  std::rewind(src.get());
  ZRK_UTIL_remove_empty_lines(src.get(), tmp.get());
  bool ok = std::ferror(src.get()) == 0 && std::ferror(tmp.get()) == 0;
  src.reset();
  if (std::fclose(tmp.release()) != 0) ok = false;
  // rename() replaces the file in one step, so it is never missing under its own name.
  if (!ok || std::rename(crypto_param_tmp_file.get(), file) != 0) {
    std::remove(crypto_param_tmp_file.get());
    return 1;
  }
  return 0;
}

int ZRK_UTIL_dir_is_exists(const char *dirname) noexcept {
  if (dirname == nullptr || access(dirname, F_OK) != 0) return -1;
  DIR *dir = opendir(dirname);
  if (dir == nullptr) return -2;
  closedir(dir);
  return 1;
}

int ZRK_UTIL_file_descriptor_of(const char *filename) noexcept {
  if (filename == nullptr) return -1;
  try {
    return descriptor_of(filename);
  } catch (...) {
    return -1;  // no memory for the path texts
  }
}

int ZRK_UTIL_dir_create(const char *dirname) noexcept {
  const int exists = ZRK_UTIL_dir_is_exists(dirname);
  if (exists != -1) return exists;
  if (dirname == nullptr) return -1;
  return mkdir(dirname, 0700) == 0 ? 0 : -1;
}

}  // extern "C"
