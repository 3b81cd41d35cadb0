// XML writer: serialises a document, or one subtree of it, as text to a named file, a new heap
// buffer or an open descriptor, compact or indented ("human" form).
//
// The writer emits what the tree holds. Names and contents are read back through the accessors
// and written as stored: entity references stay as they are and nothing is escaped on output.
// Attribute values come out between double quotes, unless they hold a double quote: such a value
// is put between single quotes when it holds no single quote, and otherwise its double quotes
// are written as &quot;, so that every value reads back as the value it was. A name whose prefix
// has no declaration is written with the prefix it was read with. No XML declaration is added
// and the text never ends in a line feed.
//
// Indented form: before a node, a line feed (except at the very start) and one space per level.
// A child is indented only when neither it nor the child before it is text, so the white space
// of a loaded document is kept as it stands and never doubled. For a stream the line feed is
// left out on the first indentation call only; for a buffer it is left out while nothing has
// been written. The two differ only when the first node written is an empty text node.
//
// The buffer form grows in multiples of 512 bytes and stays zero-terminated. A failed growth
// frees the buffer and fails the commit; a failed write, flush or close fails the stream forms.
// A failed commit returns 0, so that a truncated text never passes for a written document.
// A document loaded from a file is read back from that file while it is written, so the file
// itself is refused as a destination.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "util_xml.h"
#include "util_xml_commit_internal.h"
#include "util_xml_internal.h"

namespace {

constexpr int kNameSize = 512;       // names and prefixes are read into this many bytes
constexpr int kContentSize = 512;    // contents are read first into this many bytes
constexpr int kInitialLength = 512;  // first capacity of the buffer form

// Output state of one commit.
struct Sink {
  std::FILE *f = nullptr;  // stream destination, or null
  char **buf = nullptr;    // buffer destination, or null
  int offset = 0;          // buffer: characters written; stream: indentation calls made
  int len = kInitialLength;
  long long streamed = 0;  // characters handed to the stream
  bool failed = false;     // a write, a growth or a read of a long content failed
};

bool has(const node_t *n, int bits) noexcept { return (n->type & bits) != 0; }

bool is_text(const node_t *n) noexcept { return has(n, ZRK_UTIL_XML_TEXT); }

[[gnu::format(printf, 2, 0)]] void write_formatted(Sink &s, const char *format,
                                                   std::va_list args) noexcept {
  if (s.failed) return;
  std::va_list measure;
  va_copy(measure, args);
  const int k = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (k < 0) {
    s.failed = true;
    return;
  }
  if (s.f != nullptr) {
    if (std::vfprintf(s.f, format, args) != k)
      s.failed = true;
    else
      s.streamed += k;
    return;
  }
  if (s.buf == nullptr || *s.buf == nullptr) return;
  if (static_cast<long long>(s.offset) + k >= s.len &&
      !zrk_util_xml_realloc_buf(s.buf, &s.len, k)) {
    s.failed = true;
    return;
  }
  std::vsnprintf(*s.buf + s.offset, static_cast<std::size_t>(s.len - s.offset), format, args);
  s.offset += k;
}

[[gnu::format(printf, 2, 3)]] void write_string(Sink &s, const char *format, ...) noexcept {
  std::va_list args;
  va_start(args, format);
  write_formatted(s, format, args);
  va_end(args);
}

// The indentation step: a line feed unless at the very start, then lvl spaces.
void print_spaces(Sink &s, int lvl) noexcept {
  if (s.failed) return;
  if (s.f != nullptr) {
    const bool line_feed = s.offset > 0;
    ++s.offset;
    if (line_feed) write_string(s, "\n");
    write_string(s, "%*s", lvl, "");
    return;
  }
  if (s.buf == nullptr || *s.buf == nullptr) return;
  if (static_cast<long long>(s.offset) + lvl + 1 >= s.len &&
      !zrk_util_xml_realloc_buf(s.buf, &s.len, lvl)) {
    s.failed = true;
    return;
  }
  if (s.offset > 0) write_string(s, "\n");
  write_string(s, "%*s", lvl, "");
}

// A text of the writer: up to 511 bytes in place, a longer one in a heap block.
class Piece {
 public:
  Piece() noexcept = default;
  Piece(const Piece &) = delete;
  Piece &operator=(const Piece &) = delete;
  ~Piece() { std::free(heap_); }
  const char *text() const noexcept { return heap_ != nullptr ? heap_ : small_; }

 protected:
  // Room for len bytes and the terminator; false (s failed) when memory runs out.
  char *room(Sink &s, std::size_t len) noexcept {
    if (len < sizeof small_) return small_;
    heap_ = static_cast<char *>(std::malloc(len + 1));
    if (heap_ == nullptr) s.failed = true;
    return heap_;
  }

 private:
  char small_[kNameSize] = {};
  char *heap_ = nullptr;
};

// A node's name, whole.
struct Name : Piece {
  Name(node_t *n, Sink &s) noexcept {
    const char *view = nullptr;
    const int len = n != nullptr ? zrk_util_xml_name_view(n, &view) : -1;
    if (len <= 0) return;
    if (char *out = room(s, static_cast<std::size_t>(len))) {
      std::memcpy(out, view, static_cast<std::size_t>(len));
      out[len] = '\0';
    }
  }
};

// The prefix of a node: the name (alias) of the declaration its namespace comes from; for a
// loaded name whose prefix has no declaration, that prefix as it stands in the source (the plen
// bytes before the local name, less the ':'); else empty. Whole, however long.
struct Prefix : Piece {
  Prefix(node_t *n, Sink &s) noexcept {
    if (n->ns != nullptr) {
      const Name alias(n->ns, s);
      const std::size_t len = std::strlen(alias.text());
      if (char *out = room(s, len)) std::memcpy(out, alias.text(), len + 1);
    } else if (n->plen > 1 && n->plen <= n->pos) {
      const int len = static_cast<int>(n->plen - 1);
      const int from = static_cast<int>(n->pos - n->plen);
      char *out = room(s, static_cast<std::size_t>(len));
      if (out == nullptr) return;
      const int got = (n->type & ZRK_UTIL_XML_SRC_FILE) != 0
                          ? zrk_util_xml_read_file(from, len, out, n)
                          : zrk_util_xml_read_buff(from, len, out, n);
      out[got > 0 ? got : 0] = '\0';
    }
  }
  const char *colon() const noexcept { return text()[0] != '\0' ? ":" : ""; }
};

// A node's content, read into 512 bytes and, when that comes back full, again whole into a
// registry block that is given back when the object goes.
class Content {
 public:
  Content(node_t *n, Sink &s) noexcept {
    int size = 0;
    zrk_util_xml_get_content(n, small_, kContentSize, &size);
    if (size > kContentSize - 1) {
      block_ = zrk_util_xml_get_content(n, nullptr, 0, &size);
      if (block_ == nullptr) s.failed = true;
    }
  }
  ~Content() {
    if (block_ != nullptr) zrk_util_xml_release(block_);
  }
  Content(const Content &) = delete;
  Content &operator=(const Content &) = delete;

  const char *text() const noexcept { return block_ != nullptr ? block_ : small_; }

 private:
  char small_[kContentSize] = {};
  char *block_ = nullptr;
};

// A value between the quotes that let it read back unchanged (see the file comment).
void write_value(Sink &s, const char *value) noexcept {
  if (std::strchr(value, '"') == nullptr) {
    write_string(s, "\"%s\"", value);
  } else if (std::strchr(value, '\'') == nullptr) {
    write_string(s, "'%s'", value);
  } else {
    write_string(s, "\"");
    for (const char *p = value; *p != '\0' && !s.failed;) {
      const std::size_t plain = std::strcspn(p, "\"");
      write_string(s, "%.*s", static_cast<int>(plain), p);
      p += plain;
      if (*p == '"') {
        write_string(s, "&quot;");
        ++p;
      }
    }
    write_string(s, "\"");
  }
}

void write_attribute(Sink &s, node_t *a) noexcept {
  const bool declaration = has(a, ZRK_UTIL_XML_NAMESPACE);
  const Name name(a, s);
  const Prefix prefix(a, s);
  const Content content(a, s);
  write_string(s, " %s%s%s%s%s=", declaration ? "xmlns" : "",
               declaration && name.text()[0] != '\0' ? ":" : "", prefix.text(), prefix.colon(),
               name.text());
  write_value(s, content.text());
}

// Comments, processing instructions, doctypes, text and CDATA; an attribute written alone
// comes out as its name, a space and its content.
void write_other_node(Sink &s, node_t *n, const char *name) noexcept {
  const char *head = "";
  const char *tail = "";
  if (has(n, ZRK_UTIL_XML_COMMENT)) {
    head = "<!--";
    tail = "-->";
  } else if (has(n, ZRK_UTIL_XML_DOCTYPE)) {
    head = "<";
    tail = ">";
  } else if (has(n, ZRK_UTIL_XML_PI)) {
    head = "<?";
    tail = "?>";
  }
  const bool cdata = has(n, ZRK_UTIL_XML_CDATA);
  const Content content(n, s);
  write_string(s, "%s%s%s%s%s%s%s", head, name, name[0] != '\0' ? " " : "",
               cdata ? "<![CDATA[" : "", content.text(), cdata ? "]]>" : "", tail);
}

// An element whose start tag has been written and whose children are being written.
struct Open {
  node_t *elm;
  node_t *next;  // next child to write
  node_t *prev;  // child written last
  int human;
  int lvl;
};

// Writes the start of n: indentation, then the whole node, or for an element with children
// its start tag. Returns true when n is such an element and its children follow.
bool write_start(Sink &s, node_t *n, int human, int lvl) noexcept {
  const Name name(n, s);
  if (human) print_spaces(s, lvl);
  if (!has(n, ZRK_UTIL_XML_ELEMENT)) {
    write_other_node(s, n, name.text());
    return false;
  }
  const Prefix prefix(n, s);
  write_string(s, "<%s%s%s", prefix.text(), prefix.colon(), name.text());
  for (node_t *a = n->attr; a != nullptr && !s.failed; a = a->sibl) write_attribute(s, a);
  if (n->chld == nullptr) {
    write_string(s, "%s%s%s%s%s", "", "", "", "", "/>");
    return false;
  }
  write_string(s, ">");
  return true;
}

void write_end(Sink &s, const Open &o) noexcept {
  if (o.human && o.prev != nullptr && !is_text(o.prev)) print_spaces(s, o.lvl);
  const Name name(o.elm, s);
  const Prefix prefix(o.elm, s);
  write_string(s, "%s%s%s%s%s", "</", prefix.text(), prefix.colon(), name.text(), ">");
}

// Writes n and its subtree at level lvl. The walk keeps its open elements on a heap stack, so a
// deeply nested document cannot exhaust the call stack.
void write_node(Sink &s, node_t *n, int human, int lvl) noexcept {
  try {
    std::vector<Open> open;
    if (write_start(s, n, human, lvl)) open.push_back({n, n->chld, nullptr, human, lvl});
    while (!open.empty() && !s.failed) {
      Open &top = open.back();
      node_t *c = top.next;
      if (c == nullptr) {
        write_end(s, top);
        open.pop_back();
        continue;
      }
      const node_t *before = top.prev != nullptr ? top.prev : c;
      const int keep_human = top.human && !is_text(c) && !is_text(before);
      top.next = c->sibl;
      top.prev = c;
      const int child_lvl = top.lvl + 1;
      if (write_start(s, c, keep_human, child_lvl))
        open.push_back({c, c->chld, nullptr, keep_human, child_lvl});
    }
  } catch (const std::bad_alloc &) {
    s.failed = true;
  }
}

// The whole document when n is the document node or a top-level node, else n's subtree.
void commit_nodes(Sink &s, node_t *n, int human) noexcept {
  node_t *root = zrk_util_xml_get_root(n);
  if (n == root || n->prnt == root) {
    for (node_t *c = root->chld; c != nullptr && !s.failed; c = c->sibl) write_node(s, c, human, 0);
  } else {
    write_node(s, n, human, 0);
  }
}

// Whether the file `dest` describes is the open file that n's document reads its text from.
// Writing there would truncate or overwrite the text while the writer still reads it back.
bool is_own_source(node_t *n, const struct stat &dest) noexcept {
  const node_t *root = zrk_util_xml_get_root(n);
  if ((root->type & ZRK_UTIL_XML_SRC_MASK) != ZRK_UTIL_XML_SRC_FILE || root->src.fil == nullptr)
    return false;
  struct stat source;
  if (fstat(fileno(root->src.fil), &source) != 0) return false;
  return source.st_dev == dest.st_dev && source.st_ino == dest.st_ino;
}

// Writes to an open stream and flushes it. Returns the stream position after writing (for a
// stream that has no position, the characters written), or 0 when anything failed.
int commit_stream(std::FILE *f, node_t *n, int human) noexcept {
  Sink s;
  s.f = f;
  commit_nodes(s, n, human);
  if (s.failed || std::fflush(f) != 0 || std::ferror(f) != 0) return 0;
  const long position = std::ftell(f);
  if (position >= 0) return position > INT_MAX ? 0 : static_cast<int>(position);
  return s.streamed > INT_MAX ? 0 : static_cast<int>(s.streamed);
}

}  // namespace

extern "C" {

int zrk_util_xml_realloc_buf(char **buf, int *len, int min_len) noexcept {
  const long long step = (static_cast<long long>(min_len) | 511) + 1;
  const long long new_len = static_cast<long long>(*len) + step;
  void *grown = nullptr;
  if (*buf != nullptr && min_len >= 0 && new_len <= INT_MAX)
    grown = std::realloc(*buf, static_cast<std::size_t>(new_len));
  if (grown == nullptr) {
    std::free(*buf);
    *buf = nullptr;
    return 0;
  }
  *buf = static_cast<char *>(grown);
  std::memset(*buf + *len, 0, static_cast<std::size_t>(step));
  *len = static_cast<int>(new_len);
  return 1;
}

int zrk_util_xml_commit_file(node_t *n, const char *dest, int human) noexcept {
  if (n == nullptr || dest == nullptr) return 0;
  struct stat existing;
  if (stat(dest, &existing) == 0 && is_own_source(n, existing)) return 0;
  std::FILE *f = std::fopen(dest, "w");
  if (f == nullptr) return 0;
  const int written = commit_stream(f, n, human);
  if (std::fclose(f) != 0) return 0;
  return written;
}

int zrk_util_xml_commit_buffer(node_t *n, char **buffer, int human) noexcept {
  if (n == nullptr || buffer == nullptr) return 0;
  *buffer = static_cast<char *>(std::calloc(kInitialLength, 1));
  if (*buffer == nullptr) return 0;
  Sink s;
  s.buf = buffer;
  commit_nodes(s, n, human);
  if (s.failed) {
    std::free(*buffer);
    *buffer = nullptr;
    return 0;
  }
  return s.offset;
}

int zrk_util_xml_commit_fd(node_t *n, int fd, int human) noexcept {
  if (n == nullptr || fd <= 0) return 0;
  struct stat target;
  if (fstat(fd, &target) != 0 || is_own_source(n, target)) return 0;
  const int copy = dup(fd);
  if (copy < 0) return 0;
  std::FILE *f = fdopen(copy, "w");
  if (f == nullptr) {
    close(copy);
    return 0;
  }
  const int written = commit_stream(f, n, human);
  if (std::fclose(f) != 0) return 0;
  return written;
}

int zrk_util_xml_commit_changes(node_t *n, const char *dest, char **buffer, int human) noexcept {
  if (dest != nullptr) return zrk_util_xml_commit_file(n, dest, human);
  if (buffer != nullptr) return zrk_util_xml_commit_buffer(n, buffer, human);
  return 0;
}

}  // extern "C"
