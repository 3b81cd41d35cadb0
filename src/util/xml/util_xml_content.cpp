// Accessors of the XML tree: names and contents read back from the document source through the
// spans the loader (or editing) recorded, children, attributes and namespaces by kind, name or
// index, counts, kinds and positions, and the five-entity codec.
//
// Text comes back raw: entity references in the source are not decoded. A name or content goes
// into the caller's buffer when one is given (cut to its size, always terminated) or else into a
// new zeroed block of the returned-memory registry, which the caller gives back with
// zrk_util_xml_release. A file-backed document is read again on every call; nothing is cached.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "util_xml.h"
#include "util_xml_load_internal.h"

namespace {

constexpr int kNameArea = 512;

char kQuot[] = "&quot;";
char kApos[] = "&apos;";
char kLt[] = "&lt;";
char kGt[] = "&gt;";
char kAmp[] = "&amp;";

// The entity table, in the order the decoder tries it.
const zrk_util_xml_escape_char util_specials[] = {
    {'"', kQuot}, {'\'', kApos}, {'<', kLt}, {'>', kGt}, {'&', kAmp}};

int kind_of(const node_t *n) noexcept { return n->type & ZRK_UTIL_XML_KIND_MASK; }
bool has(const node_t *n, int bit) noexcept { return (n->type & bit) != 0; }

// The next node of a sibling list; a node linked to itself ends the list.
node_t *following(const node_t *n) noexcept { return n->sibl == n ? nullptr : n->sibl; }

int span(const node_t *n) noexcept {
  return n->end > n->pos ? static_cast<int>(n->end - n->pos) : 0;
}

// Reads size bytes of n's source at pos: the stream for a file-backed node, memory otherwise.
int read_span(node_t *n, int pos, int size, char *dest) noexcept {
  if (size <= 0 || dest == nullptr) return 0;
  if (has(n, ZRK_UTIL_XML_SRC_FILE)) return zrk_util_xml_read_file(pos, size, dest, n);
  return zrk_util_xml_read_buff(pos, size, dest, n);
}

// The caller's buffer cleared over its size, or a zeroed registry text of `required` + 1 bytes;
// *capacity receives the usable size. Null when the block cannot be allocated.
char *prepare_buffer(char *buffer, int size, int required, int *capacity) noexcept {
  if (buffer != nullptr) {
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    *capacity = size;
    return buffer;
  }
  auto *block = static_cast<char *>(zrk_util_xml_malloc(required + 1, 1, ZRK_UTIL_XML_MEM_TEXT));
  *capacity = block != nullptr ? required + 1 : 0;
  return block;
}

bool is_white(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the name read at text[i] (of `got` bytes) ends here, for the node's kind.
bool ends_name(const node_t *n, const char *text, int i, int got) noexcept {
  const char c = text[i];
  if (c == '\0' || is_white(c)) return true;
  const bool slash_gt = c == '/' && i + 1 < got && text[i + 1] == '>';
  if (has(n, ZRK_UTIL_XML_ATTRIBUTE)) return c == '=' || c == '>' || slash_gt;
  if (has(n, ZRK_UTIL_XML_ELEMENT)) return c == '>' || slash_gt;
  if (has(n, ZRK_UTIL_XML_PI)) return c == '?' && i + 1 < got && text[i + 1] == '>';
  if (has(n, ZRK_UTIL_XML_DOCTYPE)) return c == '>';
  return true;
}

void copy_cut(char *out, int limit, const char *from, std::size_t len) noexcept {
  const std::size_t n =
      len < static_cast<std::size_t>(limit) ? len : static_cast<std::size_t>(limit);
  std::memcpy(out, from, n);
  out[n] = '\0';
}

bool kind_matches(const node_t *n, int type) noexcept { return (kind_of(n) & type) != 0; }

// Where the name in text (of `got` readable bytes) lies: leading white space and '<' skipped,
// up to the first terminator of the node's kind.
std::pair<int, int> scan_name(const node_t *n, const char *text, int got) noexcept {
  int first = 0;
  while (first < got && text[first] != '\0' && (is_white(text[first]) || text[first] == '<'))
    ++first;
  int last = first;
  if (has(n, ZRK_UTIL_XML_ELEMENT) && !has(n, ZRK_UTIL_XML_ATTRIBUTE)) {
    // The common case, an element name, without the per-kind tests of ends_name.
    for (; last < got; ++last) {
      const char c = text[last];
      if (c == '\0' || c == '>' || is_white(c)) break;
      if (c == '/' && last + 1 < got && text[last + 1] == '>') break;
    }
  } else {
    while (last < got && !ends_name(n, text, last, got)) ++last;
  }
  return {first, last};
}

// A growable block of one thread for names read from a stream.
struct Scratch {
  char *data = nullptr;
  int size = 0;
  Scratch() = default;
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() { std::free(data); }
  bool reserve(int want) noexcept {
    if (want < size) return true;
    void *grown = std::realloc(data, static_cast<std::size_t>(want) + 1);
    if (grown == nullptr) return false;
    data = static_cast<char *>(grown);
    size = want + 1;
    return true;
  }
};

}  // namespace

extern "C" {

int zrk_util_xml_name_view(node_t *n, const char **name) noexcept {
  *name = nullptr;
  if (n == nullptr) return -1;
  if (n->prnt == nullptr) {
    *name = "documentRoot";
    return 12;
  }
  if (has(n, ZRK_UTIL_XML_NAMESPACE)) {
    const auto *record = static_cast<const zrk_util_xml_ns_t *>(n->priv);
    *name = record != nullptr && record->id == 1 ? record->alias : "";
    return static_cast<int>(std::strlen(*name));
  }
  if (zrk_util_xml_name_size(n) == 0) {
    *name = "";
    return 0;
  }
  // The name whatever its length, seen in place in memory; a file-backed node's name is read
  // into this thread's scratch block, which grows until it holds the whole name.
  int start = static_cast<int>(n->pos);
  if (has(n, ZRK_UTIL_XML_PI))
    start += 2;
  else if (has(n, ZRK_UTIL_XML_DOCTYPE))
    start += 1;
  const char *text = nullptr;
  int got = INT_MAX;  // bytes that may be looked at (the zero byte of memory ends a name too)
  if (has(n, ZRK_UTIL_XML_SRC_FILE)) {
    // During an XPath evaluation the name is seen in the read-ahead block where that holds it
    // whole (or ends with the file).
    constexpr int kViewed = 512;
    int avail = 0;
    bool at_end = false;
    if (const char *view = zrk_util::file_view(n, start, kViewed, &avail, &at_end)) {
      const auto [first, last] = scan_name(n, view, avail);
      if (at_end || last + 1 < avail) {
        *name = view + first;
        return last - first;
      }
    }
    thread_local Scratch scratch;
    int want = 64;  // most names are short: read more only when the name goes on
    for (;;) {
      if (!scratch.reserve(want)) return -1;
      got = zrk_util_xml_read_file(start, want, scratch.data, n);
      if (got < 0) got = 0;
      scratch.data[got] = '\0';
      // Read on while the bytes read may end inside the name (a '/' or '?' at the very end
      // decides only with the byte after it).
      if (got < want || scan_name(n, scratch.data, got).second + 1 < got) break;
      if (want > INT_MAX / 2) break;
      want *= 2;
    }
    text = scratch.data;
  } else {
    if (n->src.buf == nullptr) return -1;
    text = n->src.buf + start;
  }
  const auto [first, last] = scan_name(n, text, got);
  *name = text + first;
  return last - first;
}

int zrk_util_xml_name_size(node_t *n) noexcept {
  if (n == nullptr) return 0;
  if (n->prnt != nullptr && (has(n, ZRK_UTIL_XML_TEXT) || has(n, ZRK_UTIL_XML_COMMENT))) return 0;
  return kNameArea;
}

char *zrk_util_xml_get_name(node_t *n, char *buffer, int size) noexcept {
  if (n == nullptr || (buffer != nullptr && size < 1)) return nullptr;
  const char *view = nullptr;
  int len = zrk_util_xml_name_view(n, &view);
  if (len < 0) {  // no source to read: an empty name
    view = "";
    len = 0;
  }
  // A registry text holds the whole name (at least the name area); a caller's buffer receives
  // what fits. A file-backed name is copied before anything else reads the scratch block.
  const int area = zrk_util_xml_name_size(n);
  int capacity = 0;
  char *out = prepare_buffer(buffer, size, len > area ? len : area, &capacity);
  if (out == nullptr) return nullptr;
  copy_cut(out, capacity - 1, view, static_cast<std::size_t>(len));
  return out;
}

int zrk_util_xml_content_size(node_t *n, int *offset) noexcept {
  int unused = 0;
  if (offset == nullptr) offset = &unused;
  *offset = 0;
  if (n == nullptr) return 0;
  if (has(n, ZRK_UTIL_XML_ATTRIBUTE)) {
    const node_t *value = n->chld;
    if (value == nullptr) return 0;
    *offset = static_cast<int>(value->pos);
    return span(value);
  }
  if (has(n, ZRK_UTIL_XML_ELEMENT)) {
    int size = 0;
    for (const node_t *c = n->chld; c != nullptr; c = following(c))
      if (has(c, ZRK_UTIL_XML_TEXT)) size += span(c);
    return size;
  }
  int skip = 0;
  if (has(n, ZRK_UTIL_XML_DOCTYPE) || has(n, ZRK_UTIL_XML_PI)) {
    const char *name = nullptr;
    int len = zrk_util_xml_name_view(n, &name);
    if (len < 0) len = 0;
    skip = has(n, ZRK_UTIL_XML_PI) ? len + 3 : len + 2;  // "<?" target " " / "<" name " "
  } else if (has(n, ZRK_UTIL_XML_COMMENT)) {
    skip = 4;  // "<!--"
  }
  const int size = span(n) - skip;
  *offset = static_cast<int>(n->pos) + skip;
  return size > 0 ? size : 0;
}

char *zrk_util_xml_get_content(node_t *n, char *buffer, int bufsize, int *size) noexcept {
  if (n == nullptr) return nullptr;
  if (buffer != nullptr && bufsize < 1) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  int offset = 0;
  const int content = zrk_util_xml_content_size(n, &offset);
  int capacity = 0;
  char *out = prepare_buffer(buffer, bufsize, content, &capacity);
  if (out == nullptr) {
    if (size != nullptr) *size = 0;
    return nullptr;
  }
  const int room = capacity - 1;
  int copied = 0;
  if (has(n, ZRK_UTIL_XML_ATTRIBUTE)) {
    if (n->chld != nullptr)
      copied = read_span(n->chld, offset, content < room ? content : room, out);
  } else if (has(n, ZRK_UTIL_XML_ELEMENT)) {
    for (node_t *c = n->chld; c != nullptr && copied < room; c = following(c)) {
      if (!has(c, ZRK_UTIL_XML_TEXT)) continue;
      const int want = span(c);
      copied += read_span(c, static_cast<int>(c->pos), want < room - copied ? want : room - copied,
                          out + copied);
    }
  } else {
    copied = read_span(n, offset, content < room ? content : room, out);
  }
  out[copied] = '\0';
  if (size != nullptr) *size = copied + 1;
  return out;
}

int zrk_util_xml_escape(const char *buf, int decode, char *out) noexcept {
  int length = 0;
  if (buf != nullptr) {
    for (const char *p = buf; *p != '\0';) {
      const char *piece = p;
      std::size_t piece_len = 1;
      std::size_t advance = 1;
      for (const zrk_util_xml_escape_char &e : util_specials) {
        if (decode == 0 && *p == e.code) {
          piece = e.escape;
          piece_len = std::strlen(e.escape);
          break;
        }
        const std::size_t len = std::strlen(e.escape);
        if (decode != 0 && std::strncmp(p, e.escape, len) == 0) {
          piece = &e.code;
          advance = len;
          break;
        }
      }
      if (out != nullptr) std::memcpy(out + length, piece, piece_len);
      length += static_cast<int>(piece_len);
      p += advance;
    }
  }
  if (out != nullptr) out[length] = '\0';
  return length;
}

int zrk_util_xml_get_nodes_nb(node_t *n, int type) noexcept {
  if (n == nullptr) return -1;
  int count = 0;
  for (const node_t *c = n->chld; c != nullptr; c = following(c))
    if (kind_matches(c, type)) ++count;
  if ((type & ZRK_UTIL_XML_ATTRIBUTE) != 0)
    for (const node_t *a = n->attr; a != nullptr; a = following(a)) ++count;
  return count;
}

node_t *zrk_util_xml_get_nodes_by_name(node_t *n, int type, const char *name) noexcept {
  if (n == nullptr || name == nullptr) return nullptr;
  node_t *list = (type & ZRK_UTIL_XML_ATTRIBUTE) != 0 && n->attr != nullptr ? n->attr : n->chld;
  for (node_t *c = list; c != nullptr; c = following(c)) {
    if (!kind_matches(c, type)) continue;
    const char *candidate = zrk_util_xml_get_name(c, nullptr, 0);
    if (candidate == nullptr) return nullptr;
    const bool same = std::strcmp(candidate, name) == 0;
    zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_LAST);
    if (same) return c;
  }
  return nullptr;
}

node_t *zrk_util_xml_get_nodes_by_nth(node_t *n, int type, int nth) noexcept {
  if (n == nullptr || nth < 0) return nullptr;
  if ((type & ZRK_UTIL_XML_NAMESPACE) != 0 && n->ns != nullptr) return nth == 0 ? n->ns : nullptr;
  if ((type & ZRK_UTIL_XML_ATTRIBUTE) != 0 && n->attr != nullptr) {
    node_t *a = n->attr;
    for (int i = 0; a != nullptr && i < nth; ++i) a = following(a);
    return a;
  }
  for (node_t *c = n->chld; c != nullptr; c = following(c))
    if (kind_matches(c, type) && nth-- == 0) return c;
  return nullptr;
}

node_t *zrk_util_xml_get_nodes(node_t *n, int type, const char *name, int nth) noexcept {
  if (n == nullptr) return nullptr;
  if (name != nullptr) return zrk_util_xml_get_nodes_by_name(n, type, name);
  return zrk_util_xml_get_nodes_by_nth(n, type, nth);
}

node_t *zrk_util_xml_get_ns(node_t *n) noexcept {
  return zrk_util_xml_get_nodes(n, ZRK_UTIL_XML_NAMESPACE, nullptr, 0);
}
int zrk_util_xml_get_pi_nb(node_t *n) noexcept {
  return zrk_util_xml_get_nodes_nb(n, ZRK_UTIL_XML_PI);
}
node_t *zrk_util_xml_get_pi(node_t *n, int nth) noexcept {
  return zrk_util_xml_get_nodes(n, ZRK_UTIL_XML_PI, nullptr, nth);
}
int zrk_util_xml_get_cmt_nb(node_t *n) noexcept {
  return zrk_util_xml_get_nodes_nb(n, ZRK_UTIL_XML_COMMENT);
}
node_t *zrk_util_xml_get_cmt(node_t *n, int nth) noexcept {
  return zrk_util_xml_get_nodes(n, ZRK_UTIL_XML_COMMENT, nullptr, nth);
}
int zrk_util_xml_get_txt_nb(node_t *n) noexcept {
  return zrk_util_xml_get_nodes_nb(n, ZRK_UTIL_XML_TEXT);
}
node_t *zrk_util_xml_get_txt(node_t *n, int nth) noexcept {
  return zrk_util_xml_get_nodes(n, ZRK_UTIL_XML_TEXT, nullptr, nth);
}
int zrk_util_xml_get_attr_nb(node_t *n) noexcept {
  return zrk_util_xml_get_nodes_nb(n, ZRK_UTIL_XML_ATTRIBUTE);
}
node_t *zrk_util_xml_get_attr(node_t *n, const char *name, int nth) noexcept {
  return zrk_util_xml_get_nodes(n, ZRK_UTIL_XML_ATTRIBUTE, name, nth);
}
int zrk_util_xml_get_chld_nb(node_t *n) noexcept {
  return zrk_util_xml_get_nodes_nb(n, ZRK_UTIL_XML_ELEMENT);
}
node_t *zrk_util_xml_get_chld(node_t *n, const char *name, int nth) noexcept {
  return zrk_util_xml_get_nodes(n, ZRK_UTIL_XML_ELEMENT, name, nth);
}

int zrk_util_xml_get_type(node_t *n) noexcept { return n != nullptr ? kind_of(n) : 0; }

int zrk_util_xml_get_node_position(node_t *n) noexcept {
  if (n == nullptr) return 0;
  if (n->prnt == nullptr) return 1;
  // Whole names are compared. The node's own name is copied, since reading a file-backed
  // sibling's name reuses the block it was read into.
  const char *view = nullptr;
  const int len = zrk_util_xml_name_view(n, &view);
  std::string own;
  try {
    if (len > 0) own.assign(view, static_cast<std::size_t>(len));
  } catch (...) {
    return 0;
  }
  // An attribute counts among its element's attributes, every other node among the children.
  node_t *list = has(n, ZRK_UTIL_XML_ATTRIBUTE) ? n->prnt->attr : n->prnt->chld;
  int position = 1;
  for (node_t *c = list; c != nullptr && c != n; c = following(c)) {
    const char *other = nullptr;
    int other_len = zrk_util_xml_name_view(c, &other);
    if (other_len < 0) other_len = 0;
    if (static_cast<std::size_t>(other_len) == own.size() &&
        std::memcmp(own.data(), other, own.size()) == 0)
      ++position;
  }
  return position;
}

}  // extern "C"
