/* XPath engine of the XML library: the compiled form of an expression (location steps and their
 * conditions), the in-place compiler that builds it, and the evaluator that walks it over a
 * loaded tree.
 *
 * The compiler writes NUL characters into the expression text and the compiled records point
 * into that text, so the text must be a writable copy that outlives the records.
 * `zrk_util_xml_xpath` (declared in util_xml.h) compiles a private copy and is the entry most
 * callers want. */
#ifndef ZRK_UTIL_XML_XPATH_H
#define ZRK_UTIL_XML_XPATH_H

#include "util_xml_types.h"
#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

typedef struct _xpath_cond xpath_cond_t;
typedef struct _xpath_node xpath_node_t;

/* One location step. `abs` and `rel` are meaningful on an alternative's first step only. */
struct _xpath_node {
  char abs;              /* 1: the alternative starts at the document node */
  char rel;              /* first step: 1 union (`|`, `or`), 2 `and`; 0 on later steps */
  char axes;             /* axis id, see ZRK_UTIL_XML_AXIS_* */
  char *name;            /* node test, into the expression text; null: any node */
  xpath_cond_t *xp_cond; /* comparison written outside brackets (`name op value`) */
  xpath_cond_t *cond;    /* first condition of the predicate */
  xpath_node_t *next;    /* following step */
};

/* One condition of a predicate. */
struct _xpath_cond {
  char rel;           /* 0 first condition, 1 `or`, 2 `and` with the ones before */
  char axes;          /* unused, 0 */
  char op;            /* operator code, see ZRK_UTIL_XML_OP_*; 0 none */
  char op2;           /* unused, 0 */
  char func;          /* condition kind, see ZRK_UTIL_XML_COND_* */
  char func2;         /* kind 10: number of alternatives in `xp` */
  char *arg1;         /* condition text; kind 10 the sub-path; kinds 1/2 after or/and: `@name` */
  char *arg2;         /* value text (number, or string without its quotes) */
  xpath_node_t *xp;   /* kind 10: compiled sub-path (array of `func2` alternatives) */
  xpath_cond_t *next; /* next condition of the same predicate */
};

/* Axis ids. 1 and 5 are marker steps whose test is carried by the step after them. */
enum {
  ZRK_UTIL_XML_AXIS_CHILD = 0,
  ZRK_UTIL_XML_AXIS_DESCENDANT_OR_SELF = 1,
  ZRK_UTIL_XML_AXIS_SELF = 2,
  ZRK_UTIL_XML_AXIS_PARENT = 3,
  ZRK_UTIL_XML_AXIS_ATTRIBUTE = 4,
  ZRK_UTIL_XML_AXIS_DESCENDANT = 5,
  ZRK_UTIL_XML_AXIS_ANCESTOR = 6,
  ZRK_UTIL_XML_AXIS_FOLLOWING_SIBLING = 7,
  ZRK_UTIL_XML_AXIS_PRECEDING_SIBLING = 8,
  ZRK_UTIL_XML_AXIS_FOLLOWING = 9,
  ZRK_UTIL_XML_AXIS_PRECEDING = 10,
  ZRK_UTIL_XML_AXIS_NAMESPACE = 11,
  ZRK_UTIL_XML_AXIS_ANCESTOR_OR_SELF = 12
};

/* Operator codes. */
enum {
  ZRK_UTIL_XML_OP_LT = 3,
  ZRK_UTIL_XML_OP_GT = 4,
  ZRK_UTIL_XML_OP_LE = 5,
  ZRK_UTIL_XML_OP_GE = 6,
  ZRK_UTIL_XML_OP_NE = 7,
  ZRK_UTIL_XML_OP_EQ = 8,
  ZRK_UTIL_XML_OP_ADD = 9,
  ZRK_UTIL_XML_OP_SUB = 10
};

/* Condition kinds. Kind 0 is never true. */
enum {
  ZRK_UTIL_XML_COND_NONE = 0,
  ZRK_UTIL_XML_COND_NUMBER = 1,
  ZRK_UTIL_XML_COND_STRING = 2,
  ZRK_UTIL_XML_COND_POSITION = 3,
  ZRK_UTIL_XML_COND_FIRST = 4,
  ZRK_UTIL_XML_COND_LAST = 5,
  ZRK_UTIL_XML_COND_PATH = 10,
  ZRK_UTIL_XML_COND_NSURI = 11,
  ZRK_UTIL_XML_COND_LNAME = 12
};

/* Results of the node test. */
enum { ZRK_UTIL_XML_TEST_FAIL = 0, ZRK_UTIL_XML_TEST_PASS = 1, ZRK_UTIL_XML_TEST_COMPARE = 2 };

/* Compile context. `bracket`, `parenthesys`, `quoted` and `dquoted` are toggles, not nesting
 * counters. `text` is the start of the text being scanned: handlers never look before it (null:
 * they never look behind the current character at all). */
typedef struct _zrk_util_xml_xpath_ctx {
  int pos;             /* unused */
  int is_first_node;   /* the expression's first step is still to come */
  int wait_first_node; /* the first step of a later alternative is still to come */
  int shorten_cond;    /* right after `[`: a number or a path is the whole condition */
  int nbpath;          /* number of alternatives */
  int bracket;
  int parenthesys;
  int quoted;
  int dquoted;
  int context;              /* 1: sub-path of a predicate (`or`/`and` separate alternatives) */
  int content_quoted;       /* 1 or 2 while a value opened by ' or " is being read */
  xpath_node_t *first_node; /* array of the alternatives' first steps */
  xpath_node_t *new_node;   /* step being built */
  xpath_cond_t *new_cond;   /* condition being built */
  char *text;
} zrk_util_xml_xpath_ctx_t;

/* An entry of the axis table: the prefix of a step text and the axis it selects. */
typedef struct _xpath_axes {
  char id;
  const char *name;
} xpath_axes_t;

#define ZRK_UTIL_XML_XPATH_AXES_NB 14
/* Tried in order; the first entry that is a prefix of the step text wins. */
ZRK_UTIL_API extern const xpath_axes_t zrk_util_xml_xpath_axes[ZRK_UTIL_XML_XPATH_AXES_NB];

/* ---- Compiler ---- */

/* Compiles the NUL-terminated `path` in place. Success: stores the array of alternatives in
 * *xpath and returns their number (at least 1). Failure (a `]` before any `[`, or memory):
 * frees what it built, leaves *xpath unchanged, returns -1. `context` 1 compiles the sub-path of
 * a predicate, where `or` and `and` outside brackets separate alternatives. */
ZRK_UTIL_API int zrk_util_xml_parse_xpath(char *path, xpath_node_t **xpath,
                                          int context) ZRK_UTIL_NOEXCEPT;
/* Frees `nb` alternatives with their step chains and conditions, then the array. */
ZRK_UTIL_API void zrk_util_xml_free_xpath(xpath_node_t *xpath, int nb) ZRK_UTIL_NOEXCEPT;
/* Frees a condition chain with its sub-paths. */
ZRK_UTIL_API void zrk_util_xml_free_xcond(xpath_cond_t *xcond) ZRK_UTIL_NOEXCEPT;
/* Reads the axis at the start of the step text `axes` into `node`; adds the leading `/`
 * characters (one for `//`) and descendant prefixes it passed to *offset. Returns the record
 * that holds the node test (null when memory runs out). */
ZRK_UTIL_API xpath_node_t *zrk_util_xml_set_axes(xpath_node_t *node, char *axes,
                                                 int *offset) ZRK_UTIL_NOEXCEPT;
/* 1 when strtod stops at a separator, the end or a quote; a text strtod cannot read counts
 * only when it is empty or starts with a quote or a separator. */
ZRK_UTIL_API int zrk_util_xml_is_number(const char *input) ZRK_UTIL_NOEXCEPT;

/* Handlers of the compiler's dispatch table: `chunk` is the current position, `data` the
 * compile context. Result: characters consumed, 0 to decline, negative to fail. */
ZRK_UTIL_API int _util_func_xpath_ignore(zrk_util_xml_parser_item_t *parser, char *chunk,
                                         void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_dquote(zrk_util_xml_parser_item_t *parser, char *chunk,
                                         void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_quote(zrk_util_xml_parser_item_t *parser, char *chunk,
                                        void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_new_node(zrk_util_xml_parser_item_t *parser, char *chunk,
                                           void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_open_parenthesys(zrk_util_xml_parser_item_t *parser, char *chunk,
                                                   void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_close_parenthesys(zrk_util_xml_parser_item_t *parser, char *chunk,
                                                    void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_open_brackets(zrk_util_xml_parser_item_t *parser, char *chunk,
                                                void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_close_brackets(zrk_util_xml_parser_item_t *parser, char *chunk,
                                                 void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_operators(zrk_util_xml_parser_item_t *parser, char *chunk,
                                            void *data, char op,
                                            char operator_bis) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_operator_equal(zrk_util_xml_parser_item_t *parser, char *chunk,
                                                 void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_operator_sup(zrk_util_xml_parser_item_t *parser, char *chunk,
                                               void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_operator_inf(zrk_util_xml_parser_item_t *parser, char *chunk,
                                               void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_operator_diff(zrk_util_xml_parser_item_t *parser, char *chunk,
                                                void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_number(zrk_util_xml_parser_item_t *parser, char *chunk,
                                         void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_operator_add(zrk_util_xml_parser_item_t *parser, char *chunk,
                                               void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_operator_subs(zrk_util_xml_parser_item_t *parser, char *chunk,
                                                void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_path_or(zrk_util_xml_parser_item_t *parser, char *chunk,
                                          void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_condition_or(zrk_util_xml_parser_item_t *parser, char *chunk,
                                               void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_condition_and(zrk_util_xml_parser_item_t *parser, char *chunk,
                                                void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_funcs(zrk_util_xml_parser_item_t *parser, char *chunk, void *data,
                                        char func, const char *name) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_position(zrk_util_xml_parser_item_t *parser, char *chunk,
                                           void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_first(zrk_util_xml_parser_item_t *parser, char *chunk,
                                        void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_last(zrk_util_xml_parser_item_t *parser, char *chunk,
                                       void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_nsuri(zrk_util_xml_parser_item_t *parser, char *chunk,
                                        void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_lname(zrk_util_xml_parser_item_t *parser, char *chunk,
                                        void *data) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int _util_func_xpath_default(zrk_util_xml_parser_item_t *parser, char *chunk,
                                          void *data) ZRK_UTIL_NOEXCEPT;

/* ---- Evaluator ---- */

/* Evaluates `index` alternatives from the context node `n` of the document `root`. Sets *count
 * and returns the registry array of answers (possibly empty); null when no id is free. */
ZRK_UTIL_API node_t **zrk_util_xml_exec_xpath(node_t *root, node_t *n, xpath_node_t *xpath,
                                              int index, int *count) ZRK_UTIL_NOEXCEPT;
/* Walks one step chain from `context`; `ignore` 1 visits every node below it first. */
ZRK_UTIL_API void zrk_util_xml_check_node(xpath_node_t *xp, node_t *root, node_t *context,
                                          node_t ***ans, int *nb, int *max, int ignore,
                                          int req_id) ZRK_UTIL_NOEXCEPT;
/* 1 when `candidat` passes step `xn`; adds it to the answers when `xn` is the last step. */
ZRK_UTIL_API int zrk_util_xml_validate_axes(node_t *root, node_t *candidat, node_t ***ans, int *nb,
                                            int *max, xpath_node_t *xn,
                                            int req_id) ZRK_UTIL_NOEXCEPT;
/* Node test of `xn` on *candidat: ZRK_UTIL_XML_TEST_*. The empty name on an absolute first step
 * replaces *candidat with `root`. */
ZRK_UTIL_API int zrk_util_xml_validate_axe_func(node_t *root, node_t **candidat,
                                                xpath_node_t *xn) ZRK_UTIL_NOEXCEPT;
/* 1 when the qualified name of `candidat` (prefix:name) equals `xn->name`. */
ZRK_UTIL_API int zrk_util_xml_validate_axe_name(node_t *candidat,
                                                xpath_node_t *xn) ZRK_UTIL_NOEXCEPT;
/* Value of a condition chain for `candidat` (1 for a null chain). */
ZRK_UTIL_API int zrk_util_xml_validate_predicat(xpath_node_t *xn, xpath_cond_t *condition,
                                                node_t *candidat) ZRK_UTIL_NOEXCEPT;
/* Marks `candidat` with `req_id` and appends it to the answers unless it already carries it. */
ZRK_UTIL_API void zrk_util_xml_add_to_set(node_t *root, node_t *candidat, node_t ***ans, int *nb,
                                          int *max, int req_id) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_double_cmp(int op, double a, double b) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_string_cmp(const char *sa, const char *sb, int op) ZRK_UTIL_NOEXCEPT;
/* 9: a + b, 10: a - b, 3 to 8: 0, otherwise a. */
ZRK_UTIL_API double zrk_util_xml_double_oper(int op, double a, double b) ZRK_UTIL_NOEXCEPT;
/* 1-based index of `n` among its parent's children of its own kind (attributes among the
 * attributes); 1 without parent, 0 for null. */
ZRK_UTIL_API int zrk_util_xml_get_node_internal_position(node_t *n) ZRK_UTIL_NOEXCEPT;

/* Id pool and marks, each under the document's mutex (zrk_util_xml_lock, util_xml_utils.h) for
 * its own duration. Ids run from 16 to 254. */
ZRK_UTIL_API int zrk_util_xml_request_id(node_t *root) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void zrk_util_xml_release_id(node_t *root, node_t **pool, int pool_len,
                                          int req_id) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int zrk_util_xml_in_pool(node_t *root, node_t *n, int req_id) ZRK_UTIL_NOEXCEPT;
/* 1 when the mark was added, 0 when `n` already carried it, -1 when memory runs out. */
ZRK_UTIL_API int zrk_util_xml_add_to_pool(node_t *root, node_t *n, int req_id) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void zrk_util_xml_del_from_pool(node_t *root, node_t *n, int req_id) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
