// util_pelar_encrypt_encode_file <-e | -d> <input_file> <output_file>
//
// With "-e" encrypts input_file into an encoded protected container written to output_file;
// with any other mode decodes and decrypts such a container back into the plain bytes.
//
// The exit status is the operation's result: 1 for SUCCESS, 0 for any failure (the reverse of
// the usual convention). Everything printed goes to standard output, and a run that reaches the
// operation prints nothing.
//
// When ZRK_UTIL_PASSPHRASE_FILE names a file, its first line (without the line end) is the
// library passphrase for this run; otherwise the built-in one serves.
//
// Order of the checks: arguments, input opens, passphrase file, input and output are not the
// same file, output opens (which creates or empties it). Every refusal before the last leaves
// the output untouched.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrk_util.h"

namespace {

constexpr char kUsage[] =
    "ERROR: Not enough parameters.\n"
    "Usage: util_pelar_encrypt_encode_file <-e | -d> <input_file> <output_file>"
    "\nWhere:\n"
    "\t-e:\t\t\tEncrypt and encode a file\n"
    "\t-d:\t\t\tDecode and decrypt a file\n"
    "\tinput_file:\t\tInput file that you want to encrypt/decrypt and encode/decode\n"
    "\toutput_file:\t\tOutput encrypted/decrypted and encode/decode file\n\n"
    "\tExample:\t\t./util_pelar_encrypt_encode_file -e test.txt test.txt.pelar.b64\n"
    "\t\t\t\t./util_pelar_encrypt_encode_file -d test.txt.pelar.b64 test.txt.pelar.b64.dec\n\n";
constexpr char kInputMessage[] =
    "The input file cannot be opened, please check the file path to make sure it is correct.\n";
constexpr char kOutputMessage[] =
    "The output file cannot be opened, please check the file path to make sure it is correct.\n";
constexpr char kPassphraseMessage[] =
    "The passphrase file cannot be read, please check ZRK_UTIL_PASSPHRASE_FILE.\n";
constexpr char kSameFileMessage[] = "The input and output files must be different.\n";

constexpr char kPassphraseVariable[] = "ZRK_UTIL_PASSPHRASE_FILE";
// The library takes passphrases of 1 to 1023 characters.
constexpr std::size_t kMaxPassphrase = 1023;

// Sets the library passphrase from the first line of `path`, without its line end (LF or
// CR LF). False when the file cannot be read, or its first line is empty, longer than the
// library accepts or holds a NUL.
bool load_passphrase(const char *path) {
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char line[kMaxPassphrase + 2];
  std::size_t length = 0;
  bool too_long = false;
  for (int c = std::getc(file); c != EOF && c != '\n'; c = std::getc(file)) {
    if (length == kMaxPassphrase + 1) {
      too_long = true;
      break;
    }
    line[length++] = static_cast<char>(c);
  }
  const bool read_error = std::ferror(file) != 0;
  std::fclose(file);
  if (length > 0 && line[length - 1] == '\r') --length;
  bool ok = !read_error && !too_long && length > 0 && length <= kMaxPassphrase &&
            std::memchr(line, '\0', length) == nullptr;
  if (ok) {
    line[length] = '\0';
    ok = ZRK_UTIL_set_library_passphrase(line) == 1;
  }
  explicit_bzero(line, sizeof line);
  return ok;
}

// True when both paths name one file (same device and inode), also through hard or symbolic
// links. An output that does not exist yet is a different file.
bool same_file(const char *input, const char *output) {
  struct stat in_stat, out_stat;
  return stat(input, &in_stat) == 0 && stat(output, &out_stat) == 0 &&
         in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const char *mode = argv[1];
  const char *file_in = argv[2];
  const char *file_out = argv[3];

  if (ZRK_UTIL_file_is_exists(file_in) != 1) {
    std::fputs(kInputMessage, stdout);
    return 0;
  }
  if (const char *passphrase_file = std::getenv(kPassphraseVariable);
      passphrase_file != nullptr && !load_passphrase(passphrase_file)) {
    std::fputs(kPassphraseMessage, stdout);
    return 0;
  }
  // The output check empties the output: with the input as output its content would be lost.
  if (same_file(file_in, file_out)) {
    std::fputs(kSameFileMessage, stdout);
    return 0;
  }
  if (ZRK_UTIL_file_can_write(file_out) != 1) {
    std::fputs(kOutputMessage, stdout);
    return 0;
  }

  if (std::strcmp(mode, "-e") == 0) return ZRK_UTIL_encrypt_encode_file(file_in, file_out);
  return ZRK_UTIL_decode_decrypt_file(file_in, file_out);
}
