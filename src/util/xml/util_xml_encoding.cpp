// Encodings of the XML loader: what a text is written in, told from its first bytes (a
// byte-order mark, the shape of the XML declaration, the declaration's `encoding`), and the
// transcoding of UTF-16 and ISO-8859-1 texts into UTF-8.
//
// The loader and every reader work on UTF-8. A text in UTF-16 (little or big endian, with a
// byte-order mark, or without one when its declaration says UTF-16) or in ISO-8859-1 is
// transcoded whole into a block that the document owns; its declaration's encoding is rewritten
// to UTF-8 in that block, so that the declaration says what the text and the writer's output
// are. An encoding the loader does not read (UTF-32, EBCDIC, any other declared name) and
// invalid UTF-16 (an odd number of bytes, a surrogate without its pair) are refused with EILSEQ.
// A NUL byte, which no XML text holds, is refused with EINVAL from every source that has a length
// (memory given with its length, a file, a descriptor); a NUL-terminated buffer ends at its NUL.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "util_xml.h"
#include "util_xml_load_internal.h"

namespace zrk_util {

namespace {

bool starts(const unsigned char *p, std::size_t n, std::string_view with) noexcept {
  return n >= with.size() && std::memcmp(p, with.data(), with.size()) == 0;
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of `encoding` in the XML declaration at the start of an ASCII-compatible text (of
// n bytes, after any UTF-8 byte-order mark): *from and *len locate it; false when the text has
// no declaration or the declaration no encoding.
bool declared_encoding(const char *text, std::size_t n, std::size_t *from,
                       std::size_t *len) noexcept {
  if (n < 6 || std::memcmp(text, "<?xml", 5) != 0 || !is_space(text[5])) return false;
  const char *end = static_cast<const char *>(memchr(text, '>', n));
  const std::size_t limit = end != nullptr ? static_cast<std::size_t>(end - text) : n;
  const std::string_view decl(text, limit);
  std::size_t at = decl.find("encoding");
  while (at != std::string_view::npos) {
    std::size_t i = at + 8;
    while (i < limit && is_space(text[i])) ++i;
    if (i < limit && text[i] == '=') {
      ++i;
      while (i < limit && is_space(text[i])) ++i;
      if (i < limit && (text[i] == '"' || text[i] == '\'')) {
        const char quote = text[i++];
        const std::size_t close = decl.find(quote, i);
        if (close == std::string_view::npos) return false;
        *from = i;
        *len = close - i;
        return true;
      }
    }
    at = decl.find("encoding", at + 8);
  }
  return false;
}

Encoding by_name(std::string_view name) noexcept {
  for (const char *utf8 : {"UTF-8", "UTF8", "US-ASCII", "ASCII"})
    if (same_name(name, utf8)) return Encoding::kUtf8;
  for (const char *latin1 : {"ISO-8859-1", "ISO_8859-1", "ISO8859-1", "LATIN1", "L1"})
    if (same_name(name, latin1)) return Encoding::kLatin1;
  for (const char *utf16 : {"UTF-16", "UTF16", "UTF-16LE", "UTF-16BE"})
    if (same_name(name, utf16)) return Encoding::kUtf16Named;  // the bytes tell which order
  return Encoding::kRefused;
}

void put_utf8(std::string &out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 code units to UTF-8; false for an odd length or a surrogate without its pair.
bool utf16_to_utf8(const unsigned char *p, std::size_t n, bool big_endian, std::string &out) {
  if (n % 2 != 0) return false;
  out.reserve(n / 2 + n / 8);
  const auto unit = [&](std::size_t i) -> unsigned long {
    return big_endian ? (static_cast<unsigned long>(p[i]) << 8) | p[i + 1]
                      : (static_cast<unsigned long>(p[i + 1]) << 8) | p[i];
  };
  for (std::size_t i = 0; i < n; i += 2) {
    unsigned long cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate first
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 3 >= n) return false;
      const unsigned long low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    put_utf8(out, cp);
  }
  return true;
}

// The declaration's encoding, in UTF-8 text, says UTF-8 from now on.
void declare_utf8(std::string &text) {
  std::size_t from = 0, len = 0;
  if (declared_encoding(text.data(), text.size(), &from, &len)) text.replace(from, len, "UTF-8");
}

}  // namespace

Encoding sniff_encoding(const char *head, std::size_t n) noexcept {
  const auto *p = reinterpret_cast<const unsigned char *>(head);
  if (starts(p, n, std::string_view("\x00\x00\xFE\xFF", 4)) ||
      starts(p, n, std::string_view("\xFF\xFE\x00\x00", 4)) ||
      starts(p, n, std::string_view("\x00\x00\x00\x3C", 4)) ||
      starts(p, n, std::string_view("\x3C\x00\x00\x00", 4)) ||
      starts(p, n, std::string_view("\x4C\x6F\xA7\x94", 4)))
    return Encoding::kRefused;  // UTF-32 or EBCDIC
  if (starts(p, n, "\xFF\xFE")) return Encoding::kUtf16Le;
  if (starts(p, n, "\xFE\xFF")) return Encoding::kUtf16Be;
  // UTF-16 without a byte-order mark: "<?" in either byte order. Its declaration must say so.
  const bool le = starts(p, n, std::string_view("\x3C\x00\x3F\x00", 4));
  const bool be = starts(p, n, std::string_view("\x00\x3C\x00\x3F", 4));
  if (le || be) {
    std::string ascii;  // the declaration's bytes, one of each pair
    for (std::size_t i = le ? 0 : 1; i < n && ascii.size() < 512; i += 2) ascii.push_back(head[i]);
    std::size_t from = 0, len = 0;
    if (!declared_encoding(ascii.data(), ascii.size(), &from, &len) ||
        by_name(std::string_view(ascii).substr(from, len)) != Encoding::kUtf16Named)
      return Encoding::kRefused;
    return le ? Encoding::kUtf16Le : Encoding::kUtf16Be;
  }
  std::size_t skip = starts(p, n, "\xEF\xBB\xBF") ? 3 : 0;
  std::size_t from = 0, len = 0;
  if (!declared_encoding(head + skip, n - skip, &from, &len)) return Encoding::kUtf8;
  const Encoding named = by_name(std::string_view(head + skip + from, len));
  // An ASCII-compatible text that calls itself UTF-16 is no UTF-16 text.
  if (named == Encoding::kUtf16Named || (named == Encoding::kLatin1 && skip != 0))
    return Encoding::kRefused;
  return named;
}

char *transcode(const char *text, std::size_t n, Encoding encoding) noexcept {
  try {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    if (encoding == Encoding::kUtf16Le || encoding == Encoding::kUtf16Be) {
      const bool be = encoding == Encoding::kUtf16Be;
      const std::size_t bom = starts(p, n, be ? "\xFE\xFF" : "\xFF\xFE") ? 2 : 0;
      if (!utf16_to_utf8(p + bom, n - bom, be, out)) {
        errno = EILSEQ;
        return nullptr;
      }
    } else if (encoding == Encoding::kLatin1) {
      out.reserve(n + n / 8);
      for (std::size_t i = 0; i < n; ++i) put_utf8(out, p[i]);
    } else {
      errno = EILSEQ;
      return nullptr;
    }
    if (out.find('\0') != std::string::npos) {
      errno = EINVAL;
      return nullptr;
    }
    declare_utf8(out);
    auto *block = static_cast<char *>(std::malloc(out.size() + 1));
    if (block == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    std::memcpy(block, out.c_str(), out.size() + 1);
    return block;
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
}

node_t *load_owned(char *text) noexcept {
  node_t *root = zrk_util_xml_create_node(
      0, text, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_BUFFER | ZRK_UTIL_XML_OWNS_SRC);
  if (root == nullptr) {
    std::free(text);
    errno = ENOMEM;
    return nullptr;
  }
  return zrk_util_xml_load(root, nullptr, text);  // a failed load frees the text with root
}

}  // namespace zrk_util

extern "C" {

node_t *zrk_util_xml_load_mem(const char *buffer, size_t length) noexcept {
  if (buffer == nullptr) {
    errno = ENODATA;
    return nullptr;
  }
  if (length > static_cast<size_t>(zrk_util::kMaxText)) {
    errno = EFBIG;
    return nullptr;
  }
  const zrk_util::Encoding encoding = zrk_util::sniff_encoding(buffer, length);
  if (encoding == zrk_util::Encoding::kRefused) {
    errno = EILSEQ;
    return nullptr;
  }
  char *text = nullptr;
  if (encoding == zrk_util::Encoding::kUtf8) {
    if (memchr(buffer, '\0', length) != nullptr) {
      errno = EINVAL;
      return nullptr;
    }
    text = static_cast<char *>(std::malloc(length + 1));
    if (text == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    std::memcpy(text, buffer, length);
    text[length] = '\0';
  } else {
    text = zrk_util::transcode(buffer, length, encoding);
    if (text == nullptr) return nullptr;
  }
  return zrk_util::load_owned(text);
}

}  // extern "C"
