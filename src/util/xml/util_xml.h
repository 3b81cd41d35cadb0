/*
 * XML library: load XML text from memory, a file or a descriptor into a tree of nodes that point
 * into the unchanged source, read names and contents back, navigate, edit, write the tree out
 * and select nodes with XPath.
 *
 * Ownership. A document loaded from memory references the caller's buffer, which must stay
 * unchanged until the document is closed. A document loaded from a file or descriptor keeps its
 * stream open and closes it on zrk_util_xml_close. Texts returned without a caller buffer and
 * node arrays from zrk_util_xml_xpath come from a process-wide registry and are given back with
 * zrk_util_xml_release, never with free.
 *
 * Threads: different documents may be used from different threads at once; one document is used
 * by one thread at a time; the returned-memory registry is process-wide and locked.
 *
 * Results: a node, a text or a count; null for failure, -1 for counts of a null node.
 */
#ifndef ZRK_UTIL_XML_H
#define ZRK_UTIL_XML_H

#include <stddef.h>
#include <stdio.h>

#include "util_xml_types.h"
#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* ---- Nodes ---------------------------------------------------------------------------- */

/* A zeroed node with type (low 16 bits), src, and pos = end = pos; null when memory runs out. */
ZRK_UTIL_API node_t *zrk_util_xml_create_node(int pos, void *src, int type) ZRK_UTIL_NOEXCEPT;
/* Frees one node (its own text, its namespace record or marking table). Null does nothing. The
 * record of a loaded node lies in a block that its document owns: it is given back with the
 * document node, which frees those blocks (after every other node of the document). */
ZRK_UTIL_API void zrk_util_xml_free_node(node_t *n) ZRK_UTIL_NOEXCEPT;
/* Frees n, every sibling after it, and everything below each of them, without recursion. */
ZRK_UTIL_API void zrk_util_xml_del_tree(node_t *n) ZRK_UTIL_NOEXCEPT;
/* Given any node of a document, frees the whole document and closes a stream source. */
ZRK_UTIL_API void zrk_util_xml_close(node_t *n) ZRK_UTIL_NOEXCEPT;
/* Sets n->end to close->pos and frees the marker node close. */
ZRK_UTIL_API void zrk_util_xml_close_node(node_t *n, node_t *close) ZRK_UTIL_NOEXCEPT;
/* Sets n->prnt and lets n inherit a default namespace of parent; null parent → null. */
ZRK_UTIL_API node_t *zrk_util_xml_set_parent(node_t *parent, node_t *n) ZRK_UTIL_NOEXCEPT;
/* Appends n to parent's attributes (an attribute) or children (anything else); returns n. */
ZRK_UTIL_API node_t *zrk_util_xml_append_node(node_t *parent, node_t *n) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API node_t *zrk_util_xml_append_attr(node_t *parent, node_t *n) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API node_t *zrk_util_xml_append_other(node_t *parent, node_t *n) ZRK_UTIL_NOEXCEPT;
/* Replaces the kind bits 3 to 7 of n's type with kind (other bits stay). */
ZRK_UTIL_API void zrk_util_xml_set_type(node_t *n, int kind) ZRK_UTIL_NOEXCEPT;
/* Gives the document node n its XPath marking table and mutex; null when memory runs out. */
ZRK_UTIL_API node_t *zrk_util_xml_create_root(node_t *n) ZRK_UTIL_NOEXCEPT;
/* The first declaration of the chain nsdef, nsdef->next, ... whose alias is the prefix of ns
 * (the part before the first ':'); null if none or when the prefix has 128 bytes or more. */
ZRK_UTIL_API node_t *zrk_util_xml_lookup_nsdef(node_t *nsdef, const char *ns) ZRK_UTIL_NOEXCEPT;
/* 1 for '\r', '\t', '\n' and ' ', else 0. */
ZRK_UTIL_API int zrk_util_xml_is_separator(char sep) ZRK_UTIL_NOEXCEPT;

/* ---- Returned-memory registry ---------------------------------------------------------- */

/* num × size zeroed bytes (at most INT_MAX), registered for the calling thread with type;
 * null on failure (then nothing is registered). */
ZRK_UTIL_API void *zrk_util_xml_malloc(int size, int num, int type) ZRK_UTIL_NOEXCEPT;
/* Releases the registry block data, or ZRK_UTIL_XML_RELEASE_LAST (the calling thread's newest
 * block) or ZRK_UTIL_XML_RELEASE_ALL (every block). Unknown pointers are left alone. */
ZRK_UTIL_API void zrk_util_xml_release(void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void zrk_util_xml_release_last(void) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void zrk_util_xml_release_all(void) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void zrk_util_xml_release_pointer(void *data) ZRK_UTIL_NOEXCEPT;

/* ---- Character dispatch table --------------------------------------------------------- */

/* A new zeroed table of 512 items; null when memory runs out. */
ZRK_UTIL_API zrk_util_xml_parser_item_t *zrk_util_xml_parser_allocate(void) ZRK_UTIL_NOEXCEPT;
/* Registers func under the first byte of key (the empty key: the default handler on slot 0).
 * A null parser first allocates a table. A registration that would need more than the 256
 * overflow items, or a second handler on slot 0, is refused: the table is returned unchanged. */
ZRK_UTIL_API zrk_util_xml_parser_item_t *zrk_util_xml_append_parser_item(
    zrk_util_xml_parser_item_t *parser, const char *key,
    zrk_util_xml_parse_func func) ZRK_UTIL_NOEXCEPT;
/* The handler of a chained slot: tries the chain in registration order. */
ZRK_UTIL_API int zrk_util_xml_parser_multiple(zrk_util_xml_parser_item_t *parser, char *chunk,
                                              void *data) ZRK_UTIL_NOEXCEPT;
/* A compact copy in which every byte without a handler has the default handler; frees the old
 * table. Null (the old table freed) when memory runs out. */
ZRK_UTIL_API zrk_util_xml_parser_item_t *zrk_util_xml_parser_prepare(
    zrk_util_xml_parser_item_t *parser) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void zrk_util_xml_parser_free(zrk_util_xml_parser_item_t *parser) ZRK_UTIL_NOEXCEPT;
/* Scans line up to line + len (len > 0) or its first zero byte; returns the bytes consumed or
 * the first negative handler result. */
ZRK_UTIL_API int zrk_util_xml_parse_line(zrk_util_xml_parser_item_t *parser, char *line, int len,
                                         void *ctx) ZRK_UTIL_NOEXCEPT;

/* ---- Loader ----------------------------------------------------------------------------- */

/* Loads a named file (opened "rb"); null on failure with errno set. */
ZRK_UTIL_API node_t *zrk_util_xml_load_doc(const char *filename) ZRK_UTIL_NOEXCEPT;
/* Loads from a descriptor, which from then on belongs to the document (closed with it, or when
 * the load fails). */
ZRK_UTIL_API node_t *zrk_util_xml_load_fd(int fd) ZRK_UTIL_NOEXCEPT;
/* Loads a zero-terminated UTF-8 buffer, which is not copied; null buffer → errno ENODATA. A
 * UTF-16 byte-order mark or a declared encoding other than UTF-8 (or US-ASCII) → errno EILSEQ
 * (load such text with zrk_util_xml_load_mem). The text ends at the first zero byte. */
ZRK_UTIL_API node_t *zrk_util_xml_load_buf(const char *buffer) ZRK_UTIL_NOEXCEPT;
/* Loads length bytes of XML text in UTF-8, UTF-16 (LE or BE, told by its byte-order mark or its
 * declaration) or ISO-8859-1 from memory. The text is copied (as UTF-8) into a block that the
 * document owns, so the buffer may be changed or freed at once. Null buffer → errno ENODATA; an
 * encoding the loader does not read or invalid UTF-16 → EILSEQ; a NUL byte → EINVAL. Files and
 * descriptors are read the same way. */
ZRK_UTIL_API node_t *zrk_util_xml_load_mem(const char *buffer, size_t length) ZRK_UTIL_NOEXCEPT;
/* The driver: given the document node and exactly one source. */
ZRK_UTIL_API node_t *zrk_util_xml_load(node_t *current_node, FILE *file,
                                       char *buffer) ZRK_UTIL_NOEXCEPT;
/* Run the scan over memory or a stream: 0 success, 1 a handler failed, -1 (errno EINVAL)
 * elements still open at the end. */
ZRK_UTIL_API int zrk_util_xml_parse_buff(zrk_util_xml_load_ctx_t *context,
                                         zrk_util_xml_parser_item_t *parser,
                                         char *buffer) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_parse_file(zrk_util_xml_load_ctx_t *context,
                                         zrk_util_xml_parser_item_t *parser,
                                         FILE *file) ZRK_UTIL_NOEXCEPT;
/* Copy up to size bytes of node's source at pos into buffer; return the count. The memory form
 * stops after copying a zero byte. */
ZRK_UTIL_API int zrk_util_xml_read_buff(int pos, int size, char *buffer,
                                        node_t *node) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_read_file(int pos, int size, char *buffer,
                                        node_t *node) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void zrk_util_xml_close_buff(node_t *n) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void zrk_util_xml_close_file(node_t *root) ZRK_UTIL_NOEXCEPT;

/* ---- Accessors ------------------------------------------------------------------------ */

/* The node's name into buffer (at most size - 1 bytes, terminated) or, with a null buffer,
 * into a new registry text. "documentRoot" for the document node; a declaration's alias. */
ZRK_UTIL_API char *zrk_util_xml_get_name(node_t *n, char *buffer, int size) ZRK_UTIL_NOEXCEPT;
/* Size of a node's name area (512, or 0 for text, CDATA and comments). */
ZRK_UTIL_API int zrk_util_xml_name_size(node_t *n) ZRK_UTIL_NOEXCEPT;
/* Where a node's content lies (*offset) and how long it is. */
ZRK_UTIL_API int zrk_util_xml_content_size(node_t *n, int *offset) ZRK_UTIL_NOEXCEPT;
/* The node's content (raw source bytes) into buffer (at most bufsize - 1 bytes, terminated) or,
 * with a null buffer, into a new registry text; *size = bytes copied + 1. */
ZRK_UTIL_API char *zrk_util_xml_get_content(node_t *n, char *buffer, int bufsize,
                                            int *size) ZRK_UTIL_NOEXCEPT;
/* Encodes (decode 0) or decodes the five entities &quot; &apos; &lt; &gt; &amp;; out null
 * computes the length only. Returns the output length without the terminator. */
ZRK_UTIL_API int zrk_util_xml_escape(const char *buf, int decode, char *out) ZRK_UTIL_NOEXCEPT;

/* Number of direct children of the kinds in type (plus the attributes when type has
 * ZRK_UTIL_XML_ATTRIBUTE); -1 for null. */
ZRK_UTIL_API int zrk_util_xml_get_nodes_nb(node_t *n, int type) ZRK_UTIL_NOEXCEPT;
/* A child (or attribute, or namespace declaration) of the kinds in type, by name or index. */
ZRK_UTIL_API node_t *zrk_util_xml_get_nodes(node_t *n, int type, const char *name,
                                            int nth) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API node_t *zrk_util_xml_get_nodes_by_name(node_t *n, int type,
                                                    const char *name) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API node_t *zrk_util_xml_get_nodes_by_nth(node_t *n, int type, int nth) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API node_t *zrk_util_xml_get_ns(node_t *n) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_get_pi_nb(node_t *n) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API node_t *zrk_util_xml_get_pi(node_t *n, int nth) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_get_cmt_nb(node_t *n) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API node_t *zrk_util_xml_get_cmt(node_t *n, int nth) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_get_txt_nb(node_t *n) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API node_t *zrk_util_xml_get_txt(node_t *n, int nth) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_get_attr_nb(node_t *n) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API node_t *zrk_util_xml_get_attr(node_t *n, const char *name, int nth) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_get_chld_nb(node_t *n) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API node_t *zrk_util_xml_get_chld(node_t *n, const char *name, int nth) ZRK_UTIL_NOEXCEPT;
/* type & ZRK_UTIL_XML_KIND_MASK; 0 for null. */
ZRK_UTIL_API int zrk_util_xml_get_type(node_t *n) ZRK_UTIL_NOEXCEPT;
/* 1 + the number of earlier siblings with the same name; 1 without parent, 0 for null. */
ZRK_UTIL_API int zrk_util_xml_get_node_position(node_t *n) ZRK_UTIL_NOEXCEPT;

/* ---- Navigation ----------------------------------------------------------------------- */

ZRK_UTIL_API node_t *zrk_util_xml_get_prev_sibling(node_t *n)
    ZRK_UTIL_NOEXCEPT; /* nearest earlier element */
ZRK_UTIL_API node_t *zrk_util_xml_get_next_sibling(node_t *n)
    ZRK_UTIL_NOEXCEPT; /* nearest later element */
ZRK_UTIL_API node_t *zrk_util_xml_get_parent(node_t *n)
    ZRK_UTIL_NOEXCEPT; /* the document node: itself */
ZRK_UTIL_API node_t *zrk_util_xml_get_root(node_t *n) ZRK_UTIL_NOEXCEPT; /* the document node */

/* ---- Writer --------------------------------------------------------------------------- */

/* Write n's document (n the document node or a top-level node) or n's subtree, compact or
 * indented (human not 0). The file form returns the bytes written; the buffer form allocates
 * *buffer (release with free) and returns the characters written; the descriptor form writes to
 * a duplicate of fd (fd 0 refused). 0 on failure. */
ZRK_UTIL_API int zrk_util_xml_commit_file(node_t *n, const char *dest, int human) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_commit_buffer(node_t *n, char **buffer, int human) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_commit_fd(node_t *n, int fd, int human) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_commit_changes(node_t *n, const char *dest, char **buffer,
                                             int human) ZRK_UTIL_NOEXCEPT;

/* ---- Editing -------------------------------------------------------------------------- */

/* Creates a node of kind type (0x008, 0x108, 0x010, 0x080, 0x020, 0x040, 0x220, optionally |
 * ZRK_UTIL_XML_ESCAPE) and inserts it at position (0 appends, k counts from 1); null when
 * refused. A null parent creates a new document. */
ZRK_UTIL_API node_t *zrk_util_xml_add_node(node_t *parent, int position, int type, const char *name,
                                           const char *content) ZRK_UTIL_NOEXCEPT;
/* 0 refused; 1 insert into parent; 2 insert into parent's parent. */
ZRK_UTIL_API int zrk_util_xml_add_node_check(node_t *parent, int type, const char *name,
                                             const char *content) ZRK_UTIL_NOEXCEPT;
/* Unlinks n and frees it with everything below it. */
ZRK_UTIL_API void zrk_util_xml_del_node(node_t *n) ZRK_UTIL_NOEXCEPT;
/* Puts n's subtree into the namespace declared by ns (null for none); null when refused. */
ZRK_UTIL_API node_t *zrk_util_xml_set_ns(node_t *n, node_t *ns) ZRK_UTIL_NOEXCEPT;

/* ---- XPath ---------------------------------------------------------------------------- */

/* The nodes that path selects from n, as a registry array (release with zrk_util_xml_release);
 * null when nothing is selected. *nb_ans receives the count when given. */
ZRK_UTIL_API node_t **zrk_util_xml_xpath(node_t *n, const char *path,
                                         int *nb_ans) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
