// Fuzzes the streamed decoder of encoded containers against the buffer decoder: any text,
// written to a file and opened with ZRK_UTIL_decode_decrypt_file on one and on three threads,
// gets the verdict of ZRK_UTIL_decode_decrypt_buffer and, when accepted, its plaintext bytes. A
// refused text leaves the destination as it was, and no other file appears beside it.
//
// Texts longer than a block of 4096 lines (192 KiB of container bytes) reach the streamed
// decoder's canonical-line path, its hand-over to the general rules and its thread split. An
// input is taken as the text itself, or, when it begins with the byte 0xFF, as a recipe for one:
// the encoder's text of a container of a given number of lines, then edits on its lines (other
// line ends for a run of lines, a byte inserted, replaced or erased, a line end replaced by
// another sequence, the text cut), so that a few bytes of input reach every block boundary. The
// seeds in fuzz/corpus/fuzz_stream_decode (made by make_stream_decode_seeds.py) hold both kinds,
// with mixed line ends, stray bytes, truncations and "=" in the middle.
//
// Every text that decodes to a header would cost one PBKDF2 of 10000 iterations per opening,
// most of the time under the sanitizers. The harness checks the decoders, not the key
// derivation (its own tests check that against published vectors), so the program is linked
// with --wrap=ZRK_UTIL_PBKDF2_kdf and derives the key material with the cheap stand-in below:
// a function of every byte of the password and the salt, the same for both decoders, so that a
// decoder that takes the salt from the wrong bytes still decrypts differently.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "util_base64_internal.h"
#include "util_stream_internal.h"
#include "zrk_util.h"

extern "C" void __wrap_ZRK_UTIL_PBKDF2_kdf(const unsigned char *password, int password_len,
                                           const unsigned char *salt, int salt_len,
                                           unsigned long iteration_count,
                                           unsigned long output_length,
                                           unsigned char *output) noexcept {
  // FNV-1a over the inputs, then a linear congruential sequence from that state.
  std::uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](const unsigned char *p, int n) {
    for (int i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  };
  mix(password, password_len);
  mix(salt, salt_len);
  h ^= iteration_count;
  for (unsigned long i = 0; i < output_length; ++i) {
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    output[i] = static_cast<unsigned char>(h >> 56);
  }
}

namespace {

namespace fs = std::filesystem;

// Longer texts than this add nothing the seeds do not reach: three blocks and a part.
constexpr std::size_t kMaxText = 1 << 20;
const std::string kPrevious = "previous content";

// The program's own directory, removed at exit.
struct Place {
  fs::path dir;
  std::string input, output;
  Place() {
    std::string tmpl = (fs::temp_directory_path() / "zrk_fuzz_stream_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    input = (dir / "text").string();
    output = (dir / "opened").string();
  }
  ~Place() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void put(const std::string &path, const unsigned char *data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = write(fd, data + at, size - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) std::abort();
}

std::string get(const std::string &path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) std::abort();
    content.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

std::size_t entries(const fs::path &dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir)) ++n;
  return n;
}

// A recipe: 0xFF, the line count (two bytes, little-endian, taken modulo kMaxLines, plus one),
// a byte whose bit 0 asks for CR LF line ends, bit 7 for a tagged container of the library's own
// and whose other bits give an untagged length field's shortfall, then edits of five bytes each:
// kind, line (two bytes, little-endian, modulo the line count), position and value.
constexpr std::size_t kMaxLines = 3 * 4096 + 128;

std::string cook(const uint8_t *data, std::size_t size, const Place &place) {
  if (size < 4) return {};
  const bool tagged = (data[3] & 0x80) != 0;
  // A tagged container needs two lines at least (36 + 48 bytes besides its plaintext).
  const std::size_t count = std::max<std::size_t>(
      (data[1] | static_cast<std::size_t>(data[2]) << 8) % kMaxLines + 1, tagged ? 2 : 1);
  const bool crlf = (data[3] & 1) != 0;
  std::vector<unsigned char> container(count * 48);
  if (tagged) {
    // A tagged container of the library's own (the file encryption writes tags), of count
    // lines: its plaintext is decrypted by the workers (the key comes from the text's ends),
    // which place it in a mapped output.
    std::vector<unsigned char> plain(container.size() - 84);
    for (std::size_t i = 0; i < plain.size(); ++i)
      plain[i] = static_cast<unsigned char>((i * 131 + 7) ^ (i >> 5));
    put(place.input, plain.data(), plain.size());
    if (ZRK_UTIL_encrypt_file(place.input.c_str(), place.output.c_str()) != 1) std::abort();
    const std::string sealed = get(place.output);
    if (sealed.size() != container.size()) std::abort();
    std::memcpy(container.data(), sealed.data(), sealed.size());
  } else {
    // Length field, salt, and bytes that repeat with a short period; nothing is authenticated,
    // so any bytes open.
    const std::size_t n = container.size() - 36 - std::min<std::size_t>((data[3] & 0x7F) >> 1, 12);
    for (std::size_t i = 0; i < 4; ++i) container[i] = static_cast<unsigned char>(n >> (8 * i));
    for (std::size_t i = 4; i < container.size(); ++i)
      container[i] = static_cast<unsigned char>((i * 131 + 7) ^ (i >> 5));
  }
  int text_length = 0;
  unsigned char *text =
      zrk_util_base64_encode(container.data(), static_cast<int>(container.size()), &text_length);
  if (text == nullptr) std::abort();
  struct Line {
    std::string body, end;
  };
  std::vector<Line> lines(count);
  for (std::size_t l = 0; l < count; ++l) {
    lines[l].body.assign(reinterpret_cast<const char *>(text) + l * 65, 64);
    lines[l].end = crlf ? "\r\n" : "\n";
  }
  std::free(text);
  static const char *const kEnds[] = {"", "\r", " \n", "\n\n", "\r\r\n", "\t\n", "=\n", "\n\r"};
  std::size_t cut = SIZE_MAX;  // the text ends after this many bytes of the cut line
  std::size_t cut_line = count;
  for (std::size_t at = 4; at + 5 <= size; at += 5) {
    const std::size_t l = (data[at + 1] | static_cast<std::size_t>(data[at + 2]) << 8) % count;
    const uint8_t p = data[at + 3], v = data[at + 4];
    Line &line = lines[l];
    switch (data[at] % 6) {
      case 0:  // the other line end for lines l .. l + v
        for (std::size_t k = l; k < count && k <= l + v; ++k)
          lines[k].end = lines[k].end == "\n" ? "\r\n" : "\n";
        break;
      case 1:  // byte v inserted
        line.body.insert(std::min<std::size_t>(p, line.body.size()), 1, static_cast<char>(v));
        break;
      case 2:  // a character replaced by v
        if (!line.body.empty()) line.body[p % line.body.size()] = static_cast<char>(v);
        break;
      case 3:  // a character erased
        if (!line.body.empty()) line.body.erase(p % line.body.size(), 1);
        break;
      case 4:  // another line end
        line.end = kEnds[v % 8];
        break;
      case 5:  // the text cut inside line l
        cut_line = l;
        cut = p;
        break;
    }
  }
  std::string out;
  out.reserve(count * 66 + 16);
  for (std::size_t l = 0; l < count; ++l) {
    if (l == cut_line) {
      out += (lines[l].body + lines[l].end).substr(0, cut);
      break;
    }
    out += lines[l].body;
    out += lines[l].end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxText) return 0;
  static Place place;
  std::string cooked;
  if (size > 0 && data[0] == 0xFF) {
    cooked = cook(data, size, place);
    data = reinterpret_cast<const uint8_t *>(cooked.data());
    size = cooked.size();
  }

  // The buffer decoder's verdict and bytes; its output block of in_length bytes suffices.
  std::vector<unsigned char> text(data, data + size);
  text.push_back(0);
  std::vector<unsigned char> plain(size + 1);
  int plain_length = 0;
  const int expected = ZRK_UTIL_decode_decrypt_buffer(text.data(), static_cast<int>(size),
                                                      plain.data(), &plain_length);
  if (expected == 1 && (plain_length < 0 || static_cast<std::size_t>(plain_length) > size))
    std::abort();

  put(place.input, data, size);
  // One thread writing in order, three writing in order, three writing into a mapped output.
  for (int run = 0; run < 3; ++run) {
    ZRK_UTIL_set_thread_count(run == 0 ? 1 : 3);
    zrk_util_stream_test_mapping =
        run == 2 ? zrk_util_stream_mapping::always : zrk_util_stream_mapping::never;
    put(place.output, reinterpret_cast<const unsigned char *>(kPrevious.data()), kPrevious.size());
    const int result = ZRK_UTIL_decode_decrypt_file(place.input.c_str(), place.output.c_str());
    if (result != expected) std::abort();
    const std::string opened = get(place.output);
    if (result == 1) {
      if (opened.size() != static_cast<std::size_t>(plain_length) ||
          std::memcmp(opened.data(), plain.data(), opened.size()) != 0)
        std::abort();
    } else if (opened != kPrevious) {
      std::abort();
    }
    if (entries(place.dir) != 2) std::abort();
  }
  ZRK_UTIL_set_thread_count(1);
  zrk_util_stream_test_mapping = zrk_util_stream_mapping::automatic;
  return 0;
}
