/*
 * XML library: the node tree, namespace and marking records, the returned-memory registry cell,
 * the character dispatch table item and the loader's context.
 *
 * A loaded document is not copied into the tree: every node records where its text lies in the
 * document's source (the caller's memory buffer or the document's open stream) as a pair of
 * byte offsets, and names and contents are read back from the source on demand. Nodes made by
 * editing carry a small text of their own, laid out as the node would appear in a document.
 *
 * Explicitly no namespace. An element whose own start tag says xmlns="" is in no namespace: its
 * `ns` is null, like that of any node without a namespace, so every reader (accessors, writer,
 * XPath) sees the usual "null means no namespace". To keep such an element from inheriting its
 * parent's default namespace when it is appended, the loader also sets ZRK_UTIL_XML_NO_NS in its
 * type; zrk_util_xml_set_parent gives a node with that bit no inherited namespace. Its children
 * inherit nothing, since their parent's `ns` is null. The bit lies outside the kind mask, is kept
 * by zrk_util_xml_set_type and is invisible through zrk_util_xml_get_type.
 */
#ifndef ZRK_UTIL_XML_TYPES_H
#define ZRK_UTIL_XML_TYPES_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* Type bits of a node. Their values are part of the interface (kinds are passed as masks). */
#define ZRK_UTIL_XML_SRC_FILE 0x001   /* text is read from src.fil with a seek and a read */
#define ZRK_UTIL_XML_SRC_BUFFER 0x002 /* text is read from memory at src.buf */
#define ZRK_UTIL_XML_OWNS_SRC                                                                     \
  0x004                              /* src.buf belongs to this node; freed with it when pos is 0 \
                                      */
#define ZRK_UTIL_XML_ATTRIBUTE 0x008 /* attribute */
#define ZRK_UTIL_XML_ELEMENT 0x010   /* element; also set on the document node */
#define ZRK_UTIL_XML_TEXT 0x020      /* character data, an attribute's value, a CDATA section */
#define ZRK_UTIL_XML_COMMENT 0x040   /* comment */
#define ZRK_UTIL_XML_PI 0x080        /* processing instruction (also <?xml ...?>) */
#define ZRK_UTIL_XML_NAMESPACE 0x100 /* namespace declaration; always with ATTRIBUTE */
#define ZRK_UTIL_XML_CDATA 0x200     /* CDATA section; always with TEXT */
#define ZRK_UTIL_XML_DOCTYPE 0x400   /* a <!...> declaration other than a comment or CDATA */
#define ZRK_UTIL_XML_ESCAPE 0x800    /* request flag of zrk_util_xml_add_node: escape content */
#define ZRK_UTIL_XML_NO_NS 0x1000    /* explicitly in no namespace (xmlns=""): never inherits */

/* The kind of a node is type & ZRK_UTIL_XML_KIND_MASK (a CDATA node reports kind text). */
#define ZRK_UTIL_XML_KIND_MASK 0x5F8
/* Both source bits set: a pending-prefix placeholder (type 0x10F), a temporary namespace node
 * whose src.buf holds a prefix. The loader resolves prefixes when their start tag closes and
 * makes none; readers still never take such a node for a declaration. */
#define ZRK_UTIL_XML_SRC_MASK 0x003
#define ZRK_UTIL_XML_PENDING_PREFIX 0x10F

/* The loader refuses (errno EINVAL) a document with more than this many elements open at once
 * (an empty-element tag counts while it is read). Trees built by editing may be deeper: every
 * walk over a tree (writer, deletion, XPath) keeps its pending work on the heap. */
#define ZRK_UTIL_XML_MAX_DEPTH 2048

/* Registry cell types. */
#define ZRK_UTIL_XML_MEM_PTRS                                                                      \
  1                              /* the block is an array of pointers, the first occ freed with it \
                                  */
#define ZRK_UTIL_XML_MEM_TEXT 2  /* text handed out by the name and content accessors */
#define ZRK_UTIL_XML_MEM_NODES 8 /* node arrays handed out by the XPath engine */

/* Special arguments of zrk_util_xml_release. */
#define ZRK_UTIL_XML_RELEASE_LAST ((void *)(intptr_t)-2) /* the calling thread's newest block */
#define ZRK_UTIL_XML_RELEASE_ALL ((void *)(intptr_t)-1)  /* every block of every thread */

/* Offset of a byte in a node's source. */
typedef uint32_t zrk_util_xml_pos_t;

/* One node of the tree. Children and attributes each form a singly linked, null-terminated
 * list through sibl. */
typedef struct node node_t;
struct node {
  uint16_t type; /* source bits, ownership bit, kind bits */
  /* 1 for a node that the loader made: its record lies in a block of node records that its
   * document owns and frees with the document node (zrk_util_xml_free_node releases what the
   * node holds and leaves the record to the block); 0 for a record of its own, freed with it.
   * Lies in what would otherwise be padding. */
  uint8_t pooled;
  /* A loaded element or attribute whose name is prefixed: the bytes of the prefix and its ':'
   * that stand in the source right before pos (0 without a prefix, or once editing has set the
   * node's namespace). The writer writes that prefix back when the node has no namespace
   * declaration, so that a prefix declared nowhere is never lost; a prefixed node never
   * inherits a default namespace. Lies in what would otherwise be padding. */
  uint32_t plen;
  union {
    char *buf; /* the document's memory buffer, or an edited node's own text */
    FILE *fil; /* the document's open stream */
    void *src;
  } src;
  zrk_util_xml_pos_t pos; /* offset of the node's first byte in src (per kind) */
  zrk_util_xml_pos_t end; /* offset that ends the node's span (per kind) */
  node_t *sibl;           /* next sibling */
  node_t *chld;           /* first child; for an attribute, its value node */
  node_t *prnt;           /* parent (an attribute's element); null only for the document node */
  node_t *attr;           /* first attribute of an element */
  node_t *next;           /* last child (tail of the chld/sibl list, kept by append) */
  node_t *ns;             /* the namespace-declaration attribute giving this node its namespace */
  void *priv;             /* chain of private records, each starting with an id byte */
};

/* A namespace declaration's record (id 1), hung on the declaring attribute's priv. The record
 * and its alias are one allocation: the alias is stored right behind the record. The namespace
 * URI is the attribute's value. */
typedef struct _zrk_util_xml_ns zrk_util_xml_ns_t;
struct _zrk_util_xml_ns {
  unsigned char id; /* always 1 */
  void *next;       /* null when created; later the link to XPath marks */
  char *alias;      /* the prefix; empty for a default-namespace declaration */
};

/* The document node's XPath marking table (id 0), created with the document. */
typedef struct _xpath_tok_table xpath_tok_table_t;
struct _xpath_tok_table {
  unsigned char id;       /* always 0 */
  unsigned char ids[256]; /* 1 while the mark id is taken; ids[0] is 1 */
  pthread_mutex_t *lock;  /* guards the ids and the marks; allocated apart */
  void *next;             /* marks on the document node itself */
  /* The declaration of the `xml` prefix, which Namespaces in XML binds without a declaration
   * (an attribute node owned by the document, in no attribute list, its parent the document
   * node); made by the loader the first time a name uses the prefix undeclared. */
  node_t *xml_ns;
  /* The blocks that hold the records of the document's loaded nodes (freed with the table). */
  void *nodes;
};

/* The last attribute of an element that editing has added attributes to (id 2), hung on the
 * element's priv, so that the next one is appended without a walk. Laid out like an XPath mark
 * (id, next) followed by the attribute; kept by the editing functions, freed with the element. */
typedef struct _zrk_util_xml_attr_tail zrk_util_xml_attr_tail_t;
struct _zrk_util_xml_attr_tail {
  unsigned char id; /* always 2 */
  void *next;       /* XPath marks chained behind it */
  node_t *last;     /* the element's last attribute */
};

/* An XPath mark (ids 16 to 254), chained behind a node's first private record. */
typedef struct _xpath_tok xpath_tok_t;
struct _xpath_tok {
  unsigned char id;
  void *next;
};

/* One cell of the process-wide returned-memory registry (a doubly linked list behind a static
 * head cell of type -1). */
typedef struct memory_cell memory_cell_t;
struct memory_cell {
  int type;            /* -1 head; ZRK_UTIL_XML_MEM_TEXT, ZRK_UTIL_XML_MEM_NODES (| MEM_PTRS) */
  int occ;             /* the first argument of the allocation */
  void *ptr;           /* the block handed out */
  unsigned long id;    /* pthread_self() of the allocating thread */
  memory_cell_t *next; /* newer cell, null for the newest */
  memory_cell_t *prev; /* older cell or the head */
};

/* Character dispatch table: 256 slots indexed by the unsigned byte (slot 0 holds the default
 * handler) followed by 256 overflow items for chained handlers. */
typedef struct _zrk_util_xml_parser_item zrk_util_xml_parser_item_t;
/* A handler returns the bytes it consumed (at least 1), 0 to decline, or a negative error. */
typedef int (*zrk_util_xml_parse_func)(zrk_util_xml_parser_item_t *parser, char *chunk, void *data);
struct _zrk_util_xml_parser_item {
  zrk_util_xml_parse_func func;
  zrk_util_xml_parser_item_t *next; /* the next handler registered for the same byte */
};

/* The loader's context, one per load, zeroed at the start. */
typedef struct _zrk_util_xml_load_ctx zrk_util_xml_load_ctx_t;
struct _zrk_util_xml_load_ctx {
  int pos;               /* absolute source offset of the byte being dispatched */
  int lvl;               /* number of open elements */
  int empty_text_node;   /* 1 whenever a '>' closes a markup */
  int state;             /* current state */
  int previous_state;    /* state that await_close returns to on a byte other than '>' */
  int mode;              /* quote mode: 0 none, 1 inside '...', 2 inside "..." */
  int inside_node_state; /* position inside a start tag */
  int content_quoted;    /* 1 while the attribute value being read was opened by a quote */
  int type;              /* ZRK_UTIL_XML_SRC_FILE or ZRK_UTIL_XML_SRC_BUFFER */
  int nsdef;             /* 1 while a namespace declaration is being read */
  int ns;                /* 1 after a prefix's ':': the next name byte continues the name */
  void *src;             /* the source, stored in every node created */
  node_t *candidat_node; /* element, comment, PI, CDATA or doctype being read, or end-tag marker */
  node_t *candidat_txt;  /* the pending text node, opened after each '>' */
  node_t *candidat_arg;  /* the attribute being read */
  node_t *candidat_val;  /* the value node of that attribute */
  node_t *current_node;  /* the node that receives new children */
  void *scope;           /* the loader's namespace scope (declarations in scope, per prefix) */
  char curr_name[129];   /* at most 128 bytes of the current name, zero-terminated */
  int curr_name_len;     /* length of the current name as scanned (may exceed 128) */
  int doctype;           /* nesting count of <! declarations inside a doctype */
  int decl_scan;         /* inside a <!...> declaration: the scanner's bits (see the loader) */
};

/* Loader states (values as stored in zrk_util_xml_load_ctx_t.state). */
#define ZRK_UTIL_XML_STATE_IDLE 0
#define ZRK_UTIL_XML_STATE_TAG_OPEN 1
#define ZRK_UTIL_XML_STATE_ELEMENT_NAME 2
#define ZRK_UTIL_XML_STATE_END_TAG 3
#define ZRK_UTIL_XML_STATE_PI 8
#define ZRK_UTIL_XML_STATE_AWAIT_CLOSE 9
#define ZRK_UTIL_XML_STATE_IN_TAG 10
#define ZRK_UTIL_XML_STATE_TEXT 11
#define ZRK_UTIL_XML_STATE_COMMENT 14
#define ZRK_UTIL_XML_STATE_CDATA 22
#define ZRK_UTIL_XML_STATE_DECLARATION 23 /* inside <!...> (a doctype and its internal subset) */

/* Positions inside a start tag (zrk_util_xml_load_ctx_t.inside_node_state). */
#define ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES 0
#define ZRK_UTIL_XML_IN_TAG_ATTRIBUTE_NAME 1
#define ZRK_UTIL_XML_IN_TAG_AFTER_EQUALS 2
#define ZRK_UTIL_XML_IN_TAG_IN_VALUE 3

/* One entry of the five-entity table used by zrk_util_xml_escape. */
typedef struct _zrk_util_xml_escape_char zrk_util_xml_escape_char;
struct _zrk_util_xml_escape_char {
  char code;
  char *escape;
};

ZRK_UTIL_END_DECLS

#endif
