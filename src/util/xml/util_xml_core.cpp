// XML document model and loader driver: node records and their lifetime, appending with
// default-namespace inheritance, prefix lookup, and the character-driven state machine that
// turns XML text into the tree in one pass.
//
// The loader copies no text: every node records the offsets of its span in the source. It is
// lenient: it checks only that elements balance and that no '<' stands inside a tag, and it
// refuses documents nested deeper than ZRK_UTIL_XML_MAX_DEPTH so that recursive walks over a
// loaded tree stay within a small stack. Twelve handlers are registered on the dispatch table;
// each adds the bytes it consumed to the context's pos, which is therefore always the absolute
// source offset of the byte being dispatched (also across the chunks of a stream).
//
// Nodes that the scan starts but never attaches (a comment, PI, CDATA section or end tag still
// open at the end of the input, an element abandoned by stray markup) are freed when the next
// markup begins or when the load ends, together with any namespace declarations they carried,
// which leave the prefix-lookup chain first.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util_xml.h"
#include "util_xml_utils.h"

namespace {

constexpr int kKindBits = 0xF8;  // bits 3 to 7: the kinds that zrk_util_xml_set_type replaces
constexpr int kNameCopy = 128;   // bytes of a name kept in curr_name, aliases and placeholders
// Private bit of the end-tag marker (never part of the tree): tells it from an element.
constexpr int kEndTagMarker = 0x2000;

zrk_util_xml_load_ctx_t *ctx_of(void *data) noexcept {
  return static_cast<zrk_util_xml_load_ctx_t *>(data);
}

bool is_placeholder(const node_t *n) noexcept {
  return n != nullptr && (n->type & ZRK_UTIL_XML_SRC_MASK) == ZRK_UTIL_XML_SRC_MASK;
}

zrk_util_xml_ns_t *ns_record(const node_t *n) noexcept {
  if (n == nullptr || n->priv == nullptr) return nullptr;
  auto *record = static_cast<zrk_util_xml_ns_t *>(n->priv);
  return record->id == 1 ? record : nullptr;
}

// A namespace record and its alias in one allocation (the alias right behind the record).
zrk_util_xml_ns_t *make_ns_record(const char *alias, std::size_t len) noexcept {
  void *block = std::calloc(1, sizeof(zrk_util_xml_ns_t) + len + 1);
  if (block == nullptr) return nullptr;
  auto *record = static_cast<zrk_util_xml_ns_t *>(block);
  record->id = 1;
  record->next = nullptr;
  record->alias = static_cast<char *>(block) + sizeof(zrk_util_xml_ns_t);
  std::memcpy(record->alias, alias, len);
  return record;
}

// A declaration whose alias is empty (a default namespace), as inherited by children.
bool is_default_declaration(const node_t *decl) noexcept {
  const zrk_util_xml_ns_t *record = ns_record(decl);
  return record != nullptr && record->alias[0] == '\0';
}

void add_type(node_t *n, int bits) noexcept { n->type = static_cast<uint16_t>(n->type | bits); }

node_t *tail_of(node_t *list) noexcept {
  while (list->sibl != nullptr && list->sibl != list) list = list->sibl;
  return list;
}

// ---- Loader context helpers -------------------------------------------------------------

int consume(zrk_util_xml_load_ctx_t *ctx, int count) noexcept {
  ctx->pos += count;
  return count;
}

int fail(int error) noexcept {
  errno = error;
  return -1;
}

node_t *new_node(zrk_util_xml_load_ctx_t *ctx, int pos, int kind) noexcept {
  return zrk_util_xml_create_node(pos, ctx->src, ctx->type | kind);
}

void free_placeholder(node_t *n) noexcept {
  if (n != nullptr && is_placeholder(n->ns)) {
    zrk_util_xml_free_node(n->ns);
    n->ns = nullptr;
  }
}

// Appends a declaration to the prefix-lookup chain (through the attributes' next fields). It is
// marked a declaration at once, so that it leaves the chain again should its element be
// abandoned before the declaration is complete.
void chain_declaration(zrk_util_xml_load_ctx_t *ctx, node_t *decl) noexcept {
  if (decl == nullptr || decl == ctx->last_ns) return;
  add_type(decl, ZRK_UTIL_XML_NAMESPACE);
  if (ctx->namespaces == nullptr)
    ctx->namespaces = decl;
  else
    ctx->last_ns->next = decl;
  ctx->last_ns = decl;
}

// Removes a declaration from the chain (its element is being freed unattached).
void unchain_declaration(zrk_util_xml_load_ctx_t *ctx, node_t *decl) noexcept {
  node_t *before = nullptr;
  node_t *d = ctx->namespaces;
  while (d != nullptr && d != decl) {
    before = d;
    d = d == ctx->last_ns ? nullptr : d->next;
  }
  if (d == nullptr) return;
  node_t *after = decl == ctx->last_ns ? nullptr : decl->next;
  if (before == nullptr)
    ctx->namespaces = after;
  else
    before->next = after;
  if (decl == ctx->last_ns) ctx->last_ns = before;
}

// Frees the candidate node when it was never attached to the tree.
void discard_candidate(zrk_util_xml_load_ctx_t *ctx) noexcept {
  node_t *candidate = ctx->candidat_node;
  ctx->candidat_node = nullptr;
  if (candidate == nullptr || candidate->prnt != nullptr) return;
  for (node_t *a = candidate->attr; a != nullptr && a != a->sibl; a = a->sibl)
    if ((a->type & ZRK_UTIL_XML_NAMESPACE) != 0) unchain_declaration(ctx, a);
  free_placeholder(candidate);
  ctx->candidat_arg = nullptr;
  ctx->candidat_val = nullptr;
  zrk_util_xml_del_tree(candidate);
}

// The begin-node step: the pending text ends here and joins the tree, and a new candidate
// (kind element until a handler says otherwise) starts at `position`.
bool process_begin_node(zrk_util_xml_load_ctx_t *ctx, int position) noexcept {
  ctx->ns = 0;
  ctx->nsdef = 0;
  if (ctx->candidat_txt != nullptr) {
    ctx->candidat_txt->end = static_cast<zrk_util_xml_pos_t>(position);
    zrk_util_xml_append_node(ctx->current_node, ctx->candidat_txt);
    ctx->candidat_txt = nullptr;
  }
  // An end tag abandoned before its '>' closed nothing: its level counts again, so that the
  // level never falls below the depth of the node receiving children (the depth limit rests on
  // that).
  const node_t *old = ctx->candidat_node;
  if (old != nullptr && old->prnt == nullptr && (old->type & kEndTagMarker) != 0) ++ctx->lvl;
  discard_candidate(ctx);
  ctx->candidat_node = new_node(ctx, position, ZRK_UTIL_XML_ELEMENT);
  if (ctx->candidat_node == nullptr) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// Copies the name at chunk into curr_name and returns its scanned length: the bytes before the
// first of `stops` or the zero byte.
int take_name(zrk_util_xml_load_ctx_t *ctx, const char *chunk, const char *stops) noexcept {
  int len = 0;
  while (chunk[len] != '\0' && std::strchr(stops, chunk[len]) == nullptr) ++len;
  const int kept = len < kNameCopy ? len : kNameCopy;
  std::memcpy(ctx->curr_name, chunk, static_cast<std::size_t>(kept));
  ctx->curr_name[kept] = '\0';
  ctx->curr_name_len = len;
  return len;
}

bool name_is_xmlns(const zrk_util_xml_load_ctx_t *ctx) noexcept {
  return ctx->curr_name_len == 5 && std::memcmp(ctx->curr_name, "xmlns", 5) == 0;
}

// Ends the current attribute value at pos (before the closing quote of a quoted value) through
// a marker node.
bool close_value(zrk_util_xml_load_ctx_t *ctx) noexcept {
  const int end = ctx->content_quoted != 0 ? ctx->pos - 1 : ctx->pos;
  ctx->content_quoted = 0;
  if (ctx->candidat_val == nullptr) return true;
  node_t *marker = new_node(ctx, end, 0);
  if (marker == nullptr) {
    errno = ENOMEM;
    return false;
  }
  zrk_util_xml_close_node(ctx->candidat_val, marker);
  return true;
}

// The default-declaration step, after the value of an `xmlns=` attribute has ended. The
// declaration joins the lookup chain where it stands (it was chained at its '='), so prefixes
// declared earlier stay visible. Only an unprefixed element takes the default namespace: a
// prefixed element stays in its prefix's namespace (or keeps its pending prefix, which a later
// declaration in the same tag may still claim).
bool process_unaliased_ns(zrk_util_xml_load_ctx_t *ctx) noexcept {
  if (ctx->nsdef == 0) return true;
  ctx->nsdef = 0;
  node_t *attr = ctx->candidat_arg;
  node_t *element = ctx->candidat_node;
  if (attr == nullptr) return true;
  add_type(attr, ZRK_UTIL_XML_NAMESPACE);
  const bool unprefixed =
      element != nullptr &&
      (element->ns == nullptr ||
       (!is_placeholder(element->ns) &&
        (ns_record(element->ns) == nullptr || ns_record(element->ns)->alias[0] == '\0')));
  const node_t *value = attr->chld;
  const bool empty = value == nullptr || value->end <= value->pos;
  if (empty) {
    attr->ns = nullptr;
    if (unprefixed) {
      element->ns = nullptr;
      add_type(element, ZRK_UTIL_XML_NO_NS);
    }
    return true;
  }
  zrk_util_xml_ns_t *record = ns_record(attr);
  if (record == nullptr || record->alias[0] != '\0') {
    zrk_util_xml_ns_t *fresh = make_ns_record("", 0);
    if (fresh == nullptr) {
      errno = ENOMEM;
      return false;
    }
    std::free(record);
    attr->priv = fresh;
  }
  attr->ns = attr;
  if (unprefixed) {
    element->ns = attr;
    element->type = static_cast<uint16_t>(element->type & ~ZRK_UTIL_XML_NO_NS);
  }
  return true;
}

// Attaches the candidate to the node receiving children (once), optionally descending into it.
void attach_candidate(zrk_util_xml_load_ctx_t *ctx, bool descend) noexcept {
  node_t *candidate = ctx->candidat_node;
  if (candidate == nullptr) return;
  if (candidate->prnt == nullptr) zrk_util_xml_append_node(ctx->current_node, candidate);
  if (descend) ctx->current_node = candidate;
}

// A name that reached the end of a stream chunk was cut there for the scan: the bytes that
// continue it in the next chunk are dispatched one by one. Those that would have belonged to the
// name had it been scanned whole only extend it, so that a stream loads like the same text in
// memory. (In memory a name is always consumed whole, so these states then only ever see one of
// the name's terminators.)
bool name_continues(const zrk_util_xml_load_ctx_t *ctx, char byte) noexcept {
  if (byte == '\0') return false;
  if (ctx->state == ZRK_UTIL_XML_STATE_ELEMENT_NAME)
    return std::strchr(" \t\n\r/:>", byte) == nullptr;
  return ctx->state == ZRK_UTIL_XML_STATE_IN_TAG &&
         ctx->inside_node_state == ZRK_UTIL_XML_IN_TAG_ATTRIBUTE_NAME &&
         std::strchr(":=>", byte) == nullptr;
}

int extend_name(zrk_util_xml_load_ctx_t *ctx, char byte) noexcept {
  if (ctx->curr_name_len < kNameCopy) {
    ctx->curr_name[ctx->curr_name_len] = byte;
    ctx->curr_name[ctx->curr_name_len + 1] = '\0';
  }
  ++ctx->curr_name_len;
  return consume(ctx, 1);
}

// ---- Handlers ---------------------------------------------------------------------------

int _util_func_load_open_node(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (name_continues(ctx, *chunk)) return extend_name(ctx, *chunk);
  switch (ctx->state) {
    case ZRK_UTIL_XML_STATE_COMMENT:
    case ZRK_UTIL_XML_STATE_CDATA:
      return consume(ctx, 1);
    case ZRK_UTIL_XML_STATE_TAG_OPEN:
    case ZRK_UTIL_XML_STATE_IN_TAG:
      if (ctx->mode == 0) return fail(EINVAL);
      return consume(ctx, 1);
    default:
      ctx->state = ctx->previous_state = ZRK_UTIL_XML_STATE_TAG_OPEN;
      ctx->ns = 0;  // new markup: nothing continues a name of the previous one
      return consume(ctx, 1);
  }
}

int _util_func_load_default(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (name_continues(ctx, *chunk)) return extend_name(ctx, *chunk);
  if (ctx->state == ZRK_UTIL_XML_STATE_AWAIT_CLOSE) {
    ctx->state = ctx->previous_state;
    return consume(ctx, 1);
  }
  if (ctx->state == ZRK_UTIL_XML_STATE_TAG_OPEN) {  // an element name starts
    if (ctx->ns == 0) {
      if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
      if (++ctx->lvl > ZRK_UTIL_XML_MAX_DEPTH) return fail(EINVAL);
    }
    ctx->ns = 0;
    ctx->state = ZRK_UTIL_XML_STATE_ELEMENT_NAME;
    const int len = take_name(ctx, chunk, " \t\n\r/:>");
    // A name of zero bytes (a zero byte inside a stream) still consumes its byte.
    return consume(ctx, len > 0 ? len : 1);
  }
  if (ctx->state != ZRK_UTIL_XML_STATE_IN_TAG) return consume(ctx, 1);

  switch (ctx->inside_node_state) {
    case ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES: {  // an attribute name (or an alias) starts
      const bool alias = ctx->nsdef != 0;
      if (alias) {
        chain_declaration(ctx, ctx->candidat_arg);
      } else if (ctx->ns == 0) {
        node_t *attr = nullptr;
        if (ctx->candidat_node != nullptr) {
          attr = new_node(ctx, ctx->pos - 1, ZRK_UTIL_XML_ATTRIBUTE);
          if (attr == nullptr) return fail(ENOMEM);
          zrk_util_xml_append_node(ctx->candidat_node, attr);
        }
        ctx->candidat_arg = attr;
      }
      ctx->ns = 0;
      ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_ATTRIBUTE_NAME;
      // A name stops at ':', '=', '>' or the zero byte; white space and '/' do not end it.
      // At least one byte is consumed, so that a stray '=' or zero byte cannot stall the scan.
      const int len = take_name(ctx, chunk, ":=>");
      if (alias && ctx->candidat_arg != nullptr) {
        const std::size_t kept = std::strlen(ctx->curr_name);
        zrk_util_xml_ns_t *record = make_ns_record(ctx->curr_name, kept);
        if (record == nullptr) return fail(ENOMEM);
        std::free(ns_record(ctx->candidat_arg));
        ctx->candidat_arg->priv = record;
        ctx->nsdef = 0;
        node_t *element = ctx->candidat_node;
        if (element != nullptr && is_placeholder(element->ns) &&
            std::strcmp(element->ns->src.buf, record->alias) == 0) {
          free_placeholder(element);
          element->ns = ctx->candidat_arg;
        }
      }
      ctx->nsdef = 0;
      if (len == 0 && *chunk == '=' && ctx->candidat_arg != nullptr) {
        // An attribute with an empty name: its '=' follows at once.
        ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_AFTER_EQUALS;
        ctx->candidat_arg->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
      }
      return consume(ctx, len > 0 ? len : 1);
    }
    case ZRK_UTIL_XML_IN_TAG_AFTER_EQUALS: {  // the value starts
      int start = ctx->pos;
      if (ctx->mode != 0) {
        ctx->content_quoted = 1;
        start = ctx->pos + 1;
      }
      if (ctx->candidat_arg != nullptr) {
        node_t *value = new_node(ctx, start, ZRK_UTIL_XML_TEXT);
        if (value == nullptr) return fail(ENOMEM);
        zrk_util_xml_append_node(ctx->candidat_arg, value);
        ctx->candidat_val = value;
      }
      ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_IN_VALUE;
      return consume(ctx, 1);
    }
    case ZRK_UTIL_XML_IN_TAG_ATTRIBUTE_NAME:
      if (*chunk == '=') {
        ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_AFTER_EQUALS;
        if (ctx->candidat_arg != nullptr) {
          ctx->candidat_arg->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
          if (name_is_xmlns(ctx)) {
            ctx->nsdef = 1;
            chain_declaration(ctx, ctx->candidat_arg);
          }
        }
      }
      return consume(ctx, 1);
    default:
      return consume(ctx, 1);
  }
}

int _util_func_load_white(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (name_continues(ctx, *chunk)) return extend_name(ctx, *chunk);
  switch (ctx->state) {
    case ZRK_UTIL_XML_STATE_AWAIT_CLOSE:
      ctx->state = ctx->previous_state;
      break;
    case ZRK_UTIL_XML_STATE_ELEMENT_NAME:
      ctx->state = ZRK_UTIL_XML_STATE_IN_TAG;
      ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES;
      break;
    case ZRK_UTIL_XML_STATE_IN_TAG:
      if (ctx->inside_node_state == ZRK_UTIL_XML_IN_TAG_IN_VALUE && ctx->mode == 0) {
        if (!close_value(ctx)) return -1;
        ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES;
        if (!process_unaliased_ns(ctx)) return -1;
      }
      break;
    default:
      break;
  }
  return consume(ctx, 1);
}

int _util_func_load_close_node(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  switch (ctx->state) {
    case ZRK_UTIL_XML_STATE_ELEMENT_NAME:
      attach_candidate(ctx, true);
      break;
    case ZRK_UTIL_XML_STATE_IN_TAG:
      if (ctx->mode != 0) return consume(ctx, 1);
      if (ctx->inside_node_state == ZRK_UTIL_XML_IN_TAG_IN_VALUE && !close_value(ctx)) return -1;
      attach_candidate(ctx, true);
      ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES;
      if (!process_unaliased_ns(ctx)) return -1;
      break;
    case ZRK_UTIL_XML_STATE_AWAIT_CLOSE:
      if (ctx->doctype != 0) {
        --ctx->doctype;
        if (ctx->doctype > 0) return consume(ctx, 1);
        if (ctx->candidat_node != nullptr)
          ctx->candidat_node->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
      }
      attach_candidate(ctx, false);
      if (!process_unaliased_ns(ctx)) return -1;
      break;
    case ZRK_UTIL_XML_STATE_END_TAG: {
      node_t *marker = ctx->candidat_node;
      ctx->candidat_node = nullptr;
      if (marker != nullptr) {
        ctx->current_node->end = marker->pos;
        zrk_util_xml_free_node(marker);
      }
      if (ctx->current_node->prnt != nullptr) ctx->current_node = ctx->current_node->prnt;
      break;
    }
    default:
      return consume(ctx, 1);
  }
  free_placeholder(ctx->candidat_node);
  ctx->state = ctx->previous_state = ZRK_UTIL_XML_STATE_TEXT;
  ctx->empty_text_node = 1;
  if (ctx->candidat_txt != nullptr) zrk_util_xml_free_node(ctx->candidat_txt);
  ctx->candidat_txt = new_node(ctx, ctx->pos + 1, ZRK_UTIL_XML_TEXT);
  if (ctx->candidat_txt == nullptr) return fail(ENOMEM);
  // The '>' and the text up to the next markup, in one step.
  int len = 1;
  while (chunk[len] != '\0' && chunk[len] != '<') ++len;
  return consume(ctx, len);
}

int _util_func_load_end_node(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (name_continues(ctx, *chunk)) return extend_name(ctx, *chunk);
  switch (ctx->state) {
    case ZRK_UTIL_XML_STATE_ELEMENT_NAME:  // <x/
      --ctx->lvl;
      ctx->state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
      break;
    case ZRK_UTIL_XML_STATE_IN_TAG:
      if (ctx->mode != 0) break;
      if (ctx->inside_node_state == ZRK_UTIL_XML_IN_TAG_IN_VALUE && !close_value(ctx)) return -1;
      --ctx->lvl;
      ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES;
      ctx->state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
      break;
    case ZRK_UTIL_XML_STATE_TAG_OPEN:  // </
      --ctx->lvl;
      if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
      add_type(ctx->candidat_node, kEndTagMarker);
      ctx->state = ZRK_UTIL_XML_STATE_END_TAG;
      if (ctx->lvl < 0) return fail(EINVAL);
      break;
    default:
      break;
  }
  return consume(ctx, 1);
}

int _util_func_load_open_spec_node(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (name_continues(ctx, *chunk)) return extend_name(ctx, *chunk);
  if (ctx->state != ZRK_UTIL_XML_STATE_TAG_OPEN) return consume(ctx, 1);
  if (std::strncmp(chunk, "!--", 3) == 0) {
    if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
    zrk_util_xml_set_type(ctx->candidat_node, ZRK_UTIL_XML_COMMENT);
    ctx->state = ZRK_UTIL_XML_STATE_COMMENT;
    int len = 3;
    while (chunk[len] != '\0' && chunk[len] != '-') ++len;
    return consume(ctx, len);
  }
  if (std::strncmp(chunk, "![CDATA[", 8) == 0) {
    if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
    zrk_util_xml_set_type(ctx->candidat_node, ZRK_UTIL_XML_TEXT | ZRK_UTIL_XML_CDATA);
    ctx->state = ZRK_UTIL_XML_STATE_CDATA;
    return consume(ctx, 1);
  }
  // A <!...> declaration; those nested in a doctype's internal subset only count.
  if (ctx->doctype == 0) {
    if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
    zrk_util_xml_set_type(ctx->candidat_node, ZRK_UTIL_XML_DOCTYPE);
  }
  ctx->state = ctx->previous_state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
  ++ctx->doctype;
  return consume(ctx, 1);
}

int _util_func_load_close_comment(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (name_continues(ctx, *chunk)) return extend_name(ctx, *chunk);
  if (ctx->state == ZRK_UTIL_XML_STATE_COMMENT && chunk[1] == '-') {
    if (ctx->candidat_node != nullptr)
      ctx->candidat_node->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
    ctx->state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
    return consume(ctx, 2);
  }
  return consume(ctx, 1);
}

int _util_func_load_close_cdata(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (name_continues(ctx, *chunk)) return extend_name(ctx, *chunk);
  if (ctx->state == ZRK_UTIL_XML_STATE_CDATA && chunk[1] == ']') {
    if (ctx->candidat_node != nullptr) {
      ctx->candidat_node->pos += 9;  // past <![CDATA[
      ctx->candidat_node->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
    }
    ctx->state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
    return consume(ctx, 2);
  }
  return consume(ctx, 1);
}

int _util_func_load_close_pi(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (name_continues(ctx, *chunk)) return extend_name(ctx, *chunk);
  if (ctx->state == ZRK_UTIL_XML_STATE_TAG_OPEN) {
    ctx->state = ctx->previous_state = ZRK_UTIL_XML_STATE_PI;
    if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
    zrk_util_xml_set_type(ctx->candidat_node, ZRK_UTIL_XML_PI);
  } else if (ctx->state == ZRK_UTIL_XML_STATE_PI && ctx->mode == 0) {
    if (ctx->candidat_node != nullptr)
      ctx->candidat_node->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
    ctx->state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
    ctx->previous_state = ZRK_UTIL_XML_STATE_PI;
  }
  return consume(ctx, 1);
}

int _util_func_load_colon(zrk_util_xml_parser_item_t *, char *, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  // The local name starts right after this ':'. For the first ':' of a name that is the node's
  // start moved past '<' (or the separator), the prefix and the ':'; a name with several ':'
  // moves on past each segment only, so that the span never starts beyond this byte's
  // successor, and so never beyond the end of the source.
  const auto local = static_cast<zrk_util_xml_pos_t>(ctx->pos + 1);
  if (ctx->state == ZRK_UTIL_XML_STATE_ELEMENT_NAME && ctx->candidat_node != nullptr) {
    node_t *element = ctx->candidat_node;
    ctx->state = ZRK_UTIL_XML_STATE_TAG_OPEN;
    node_t *decl = zrk_util_xml_lookup_nsdef(ctx->namespaces, ctx->curr_name);
    free_placeholder(element);
    if (decl == nullptr) {
      // The prefix is not declared (yet): a declaration later in this start tag may claim it.
      const std::size_t kept = std::strlen(ctx->curr_name);
      auto *prefix = static_cast<char *>(std::malloc(kept + 1));
      if (prefix == nullptr) return fail(ENOMEM);
      std::memcpy(prefix, ctx->curr_name, kept + 1);
      decl = zrk_util_xml_create_node(0, prefix, ZRK_UTIL_XML_PENDING_PREFIX);
      if (decl == nullptr) {
        std::free(prefix);
        return fail(ENOMEM);
      }
    }
    element->ns = decl;
    element->pos = local;
    ctx->ns = 1;
  } else if (ctx->state == ZRK_UTIL_XML_STATE_IN_TAG &&
             ctx->inside_node_state == ZRK_UTIL_XML_IN_TAG_ATTRIBUTE_NAME &&
             ctx->candidat_arg != nullptr) {
    node_t *attr = ctx->candidat_arg;
    ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES;
    if (name_is_xmlns(ctx)) {
      add_type(attr, ZRK_UTIL_XML_NAMESPACE);
      ctx->nsdef = 1;
    } else {
      attr->ns = zrk_util_xml_lookup_nsdef(ctx->namespaces, ctx->curr_name);
      attr->pos = local;
      ctx->ns = 1;
    }
  }
  return consume(ctx, 1);
}

// The quote mode, which keeps '<', '>', '/' and '?' inside quoted values from acting. Quotes in
// character data, comments, CDATA sections and before the first markup do not count.
int toggle_quote(zrk_util_xml_load_ctx_t *ctx, int own) noexcept {
  switch (ctx->state) {
    case ZRK_UTIL_XML_STATE_IDLE:
    case ZRK_UTIL_XML_STATE_TEXT:
    case ZRK_UTIL_XML_STATE_COMMENT:
    case ZRK_UTIL_XML_STATE_CDATA:
      break;
    default:
      if (ctx->mode == 0)
        ctx->mode = own;
      else if (ctx->mode == own)
        ctx->mode = 0;  // the other quote inside a quoted value is a plain byte
      break;
  }
  return 0;  // the default handler then runs on the same byte
}

int _util_func_load_quoted(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (name_continues(ctx, *chunk)) return extend_name(ctx, *chunk);
  return toggle_quote(ctx, 1);
}

int _util_func_load_dquoted(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (name_continues(ctx, *chunk)) return extend_name(ctx, *chunk);
  return toggle_quote(ctx, 2);
}

zrk_util_xml_parser_item_t *build_load_table() noexcept {
  struct Entry {
    char key[2];
    zrk_util_xml_parse_func func;
  };
  Entry entries[] = {
      {" ", _util_func_load_white},       {"<", _util_func_load_open_node},
      {">", _util_func_load_close_node},  {"/", _util_func_load_end_node},
      {"'", _util_func_load_quoted},      {"\"", _util_func_load_dquoted},
      {"\t", _util_func_load_white},      {"\n", _util_func_load_white},
      {"\r", _util_func_load_white},      {"!", _util_func_load_open_spec_node},
      {"]", _util_func_load_close_cdata}, {"-", _util_func_load_close_comment},
      {"?", _util_func_load_close_pi},    {":", _util_func_load_colon},
      {"", _util_func_load_default},
  };
  zrk_util_xml_parser_item_t *table = zrk_util_xml_parser_allocate();
  if (table == nullptr) return nullptr;
  for (Entry &e : entries) table = zrk_util_xml_append_parser_item(table, e.key, e.func);
  return zrk_util_xml_parser_prepare(table);
}

// After a successful load each declaration's next is its value again (the last-child link),
// instead of the lookup chain that only the load needed.
void unchain_all(zrk_util_xml_load_ctx_t *ctx) noexcept {
  node_t *d = ctx->namespaces;
  while (d != nullptr) {
    node_t *after = d == ctx->last_ns ? nullptr : d->next;
    d->next = d->chld;
    d = after;
  }
  ctx->namespaces = ctx->last_ns = nullptr;
}

}  // namespace

extern "C" {

// ---- Nodes ------------------------------------------------------------------------------

node_t *zrk_util_xml_create_node(int pos, void *src, int type) noexcept {
  auto *n = static_cast<node_t *>(std::calloc(1, sizeof(node_t)));
  if (n == nullptr) return nullptr;
  n->type = static_cast<uint16_t>(type);
  n->src.src = src;
  n->pos = n->end = static_cast<zrk_util_xml_pos_t>(pos);
  return n;
}

void zrk_util_xml_free_node(node_t *n) noexcept {
  if (n == nullptr) return;
  if ((n->type & ZRK_UTIL_XML_OWNS_SRC) != 0 && n->pos == 0) std::free(n->src.buf);
  if (n->priv != nullptr) {
    const unsigned char id = *static_cast<const unsigned char *>(n->priv);
    if (id == 0) {
      auto *table = static_cast<xpath_tok_table_t *>(n->priv);
      zrk_util_xml_lock_destroy(table->lock);
      void *record = table->next;
      std::free(table);
      while (record != nullptr) {
        void *after = static_cast<xpath_tok_t *>(record)->next;
        std::free(record);
        record = after;
      }
    } else if (id == 1) {
      std::free(n->priv);
    }
  }
  std::free(n);
}

void zrk_util_xml_del_tree(node_t *n) noexcept {
  // Work list through sibl: each node's children and attributes are spliced in front of the
  // rest before the node is freed, so no recursion and no allocation is needed.
  node_t *work = n;
  while (work != nullptr) {
    node_t *node = work;
    node_t *rest = node->sibl == node ? nullptr : node->sibl;
    node_t *lists[2] = {node->chld == node ? nullptr : node->chld,
                        node->attr == node ? nullptr : node->attr};
    for (node_t *list : lists) {
      if (list == nullptr) continue;
      node_t *tail = tail_of(list);
      tail->sibl = rest;
      rest = list;
    }
    zrk_util_xml_free_node(node);
    work = rest;
  }
}

void zrk_util_xml_close(node_t *n) noexcept {
  if (n == nullptr) return;
  while (n->prnt != nullptr) n = n->prnt;
  if (n->chld != n) zrk_util_xml_del_tree(n->chld);
  if (n->sibl != n) zrk_util_xml_del_tree(n->sibl);
  if (n->attr != n) zrk_util_xml_del_tree(n->attr);
  if ((n->type & ZRK_UTIL_XML_SRC_FILE) != 0)
    zrk_util_xml_close_file(n);
  else
    zrk_util_xml_close_buff(n);
  zrk_util_xml_free_node(n);
}

void zrk_util_xml_close_node(node_t *n, node_t *close) noexcept {
  if (n != nullptr && close != nullptr) n->end = close->pos;
  zrk_util_xml_free_node(close);
}

node_t *zrk_util_xml_set_parent(node_t *parent, node_t *n) noexcept {
  if (parent == nullptr || n == nullptr) return nullptr;
  n->prnt = parent;
  if (parent->ns != nullptr && !is_placeholder(parent->ns) && is_default_declaration(parent->ns) &&
      n->ns == nullptr && (n->type & ZRK_UTIL_XML_NO_NS) == 0)
    n->ns = parent->ns;
  return n;
}

node_t *zrk_util_xml_append_attr(node_t *parent, node_t *n) noexcept {
  if (parent == nullptr || n == nullptr) return n;
  if (parent->attr == nullptr)
    parent->attr = n;
  else
    tail_of(parent->attr)->sibl = n;
  return n;
}

node_t *zrk_util_xml_append_other(node_t *parent, node_t *n) noexcept {
  if (parent == nullptr || n == nullptr) return n;
  if (parent->chld == nullptr) {
    parent->chld = n;
  } else {
    // next is the last child; should it not be one of parent's children (a declaration's next
    // served the lookup chain during a load), the list is walked instead.
    node_t *last = parent->next;
    if (last == nullptr || last->prnt != parent || last == n) last = tail_of(parent->chld);
    last->sibl = n;
  }
  parent->next = n;
  return n;
}

node_t *zrk_util_xml_append_node(node_t *parent, node_t *n) noexcept {
  if (zrk_util_xml_set_parent(parent, n) == nullptr) return n;
  if ((n->type & ZRK_UTIL_XML_ATTRIBUTE) != 0) return zrk_util_xml_append_attr(parent, n);
  return zrk_util_xml_append_other(parent, n);
}

void zrk_util_xml_set_type(node_t *n, int kind) noexcept {
  if (n == nullptr) return;
  n->type = static_cast<uint16_t>((n->type & ~kKindBits) | kind);
}

node_t *zrk_util_xml_create_root(node_t *n) noexcept {
  if (n == nullptr) return nullptr;
  if (n->priv != nullptr && *static_cast<const unsigned char *>(n->priv) == 0) return n;
  auto *table = static_cast<xpath_tok_table_t *>(std::calloc(1, sizeof(xpath_tok_table_t)));
  if (table == nullptr) return nullptr;
  table->lock = zrk_util_xml_lock_init();
  if (table->lock == nullptr) {
    std::free(table);
    return nullptr;
  }
  table->id = 0;
  table->ids[0] = 1;
  table->next = n->priv;
  n->priv = table;
  return n;
}

node_t *zrk_util_xml_lookup_nsdef(node_t *nsdef, const char *ns) noexcept {
  if (ns == nullptr) return nullptr;
  const std::size_t len = std::strcspn(ns, ":");
  if (len >= static_cast<std::size_t>(kNameCopy)) return nullptr;
  for (node_t *d = nsdef; d != nullptr; d = d->next) {
    const zrk_util_xml_ns_t *record = ns_record(d);
    if (record != nullptr && std::strlen(record->alias) == len &&
        std::memcmp(record->alias, ns, len) == 0)
      return d;
  }
  return nullptr;
}

int zrk_util_xml_is_separator(char sep) noexcept {
  return sep == '\r' || sep == '\t' || sep == '\n' || sep == ' ' ? 1 : 0;
}

// ---- Loader driver ----------------------------------------------------------------------

node_t *zrk_util_xml_load(node_t *current_node, FILE *file, char *buffer) noexcept {
  if (current_node == nullptr) {
    if (file != nullptr) std::fclose(file);
    errno = EINVAL;
    return nullptr;
  }
  if ((file == nullptr) == (buffer == nullptr)) {
    zrk_util_xml_close(current_node);
    errno = EINVAL;
    return nullptr;
  }
  auto *ctx =
      static_cast<zrk_util_xml_load_ctx_t *>(std::calloc(1, sizeof(zrk_util_xml_load_ctx_t)));
  zrk_util_xml_parser_item_t *parser = ctx != nullptr ? build_load_table() : nullptr;
  int result = 1;
  if (parser == nullptr) {
    errno = ENOMEM;
  } else {
    ctx->empty_text_node = 1;
    ctx->current_node = current_node;
    result = file != nullptr ? zrk_util_xml_parse_file(ctx, parser, file)
                             : zrk_util_xml_parse_buff(ctx, parser, buffer);
  }
  zrk_util_xml_parser_free(parser);
  if (ctx != nullptr) {
    // Text after the last markup never becomes a node; an unattached candidate is dropped.
    zrk_util_xml_free_node(ctx->candidat_txt);
    ctx->candidat_txt = nullptr;
    discard_candidate(ctx);
    if (result == 0) unchain_all(ctx);
  }
  if (result == 0 && zrk_util_xml_create_root(current_node) == nullptr) {
    errno = ENOMEM;
    result = 1;
  }
  std::free(ctx);
  if (result != 0) {
    const int error = errno;
    zrk_util_xml_close(current_node);
    errno = error;
    return nullptr;
  }
  return current_node;
}

}  // extern "C"
