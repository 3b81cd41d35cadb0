// Fuzzes the reading of tagged and untagged containers, the buffer operations against the file
// streams: each input is opened as an encoded container (ZRK_UTIL_decode_decrypt_buffer beside
// ZRK_UTIL_decode_decrypt_file) and as a raw one (ZRK_UTIL_decrypt_buffer beside
// ZRK_UTIL_decrypt_file), with tags optional and with tags required. Both must give one verdict
// and, when they open it, the same plaintext; a refusal must leave the file operation's existing
// output as it was. The corpus holds tagged texts and raw containers written under the built-in
// passphrase, and their damaged, cut, extended and re-wrapped forms.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zrk_util.h"

namespace {

std::string &dir_name() {
  static std::string dir;
  return dir;
}

// A directory for the file operations, made once per process and removed at its exit.
const std::string &work_dir() {
  static const bool made = [] {
    char tmpl[] = "/tmp/fuzz_tagged_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_name() = tmpl;
    std::atexit([] {
      unlink((dir_name() + "/input").c_str());
      unlink((dir_name() + "/output").c_str());
      rmdir(dir_name().c_str());
    });
    return true;
  }();
  (void)made;
  return dir_name();
}

void write_all(const std::string &path, const unsigned char *data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < size;) {
    const ssize_t put = write(fd, data + at, size - at);
    if (put <= 0) std::abort();
    at += static_cast<std::size_t>(put);
  }
  close(fd);
}

std::string read_all(const std::string &path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "(missing)";
  char buf[65536];
  for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(got));
  close(fd);
  return out;
}

void compare(const uint8_t *data, size_t size, bool encoded) {
  std::vector<unsigned char> in(data, data + size);
  std::vector<unsigned char> out(2 * size + 100);
  int out_length = 0;
  const int buffer_result =
      encoded ? ZRK_UTIL_decode_decrypt_buffer(in.data(), static_cast<int>(size), out.data(),
                                               &out_length)
              : ZRK_UTIL_decrypt_buffer(in.data(), static_cast<int>(size), out.data(), &out_length);
  const std::string input = work_dir() + "/input", output = work_dir() + "/output";
  write_all(input, data, size);
  static const unsigned char kKeep[] = "keep";
  write_all(output, kKeep, 4);
  const int file_result = encoded ? ZRK_UTIL_decode_decrypt_file(input.c_str(), output.c_str())
                                  : ZRK_UTIL_decrypt_file(input.c_str(), output.c_str());
  const std::string written = read_all(output);
  if ((buffer_result == 1) != (file_result == 1)) std::abort();
  if (file_result != 1 && written != "keep") std::abort();
  if (file_result == 1 &&
      (out_length < 0 || written != std::string(reinterpret_cast<char *>(out.data()),
                                                static_cast<std::size_t>(out_length))))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  for (int required : {0, 1}) {
    ZRK_UTIL_set_require_tag(required);
    compare(data, size, true);
    compare(data, size, false);
  }
  ZRK_UTIL_set_require_tag(0);
  return 0;
}
