/*
 * XML library: the document mutex. Each document node's XPath marking table holds a mutex,
 * allocated apart, that guards the XPath engine's id pool and node marks (and nothing else: the
 * tree itself is not locked).
 *
 * zrk_util_xml_lock and zrk_util_xml_unlock climb from any node of a document to its document
 * node and lock or unlock that mutex; they do nothing for a null node or a document without a
 * marking table.
 */
#ifndef ZRK_UTIL_XML_UTILS_H
#define ZRK_UTIL_XML_UTILS_H

#include <pthread.h>
#include <stdlib.h>

#include "util_xml_types.h"
#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* A new mutex with default attributes; null when it cannot be allocated or initialised. */
static inline pthread_mutex_t *zrk_util_xml_lock_init(void) ZRK_UTIL_NOEXCEPT {
  pthread_mutex_t *lock = (pthread_mutex_t *)malloc(sizeof(pthread_mutex_t));
  if (lock == NULL) return NULL;
  if (pthread_mutex_init(lock, NULL) != 0) {
    free(lock);
    return NULL;
  }
  return lock;
}

/* Destroys and frees a mutex made by zrk_util_xml_lock_init. Null does nothing. */
static inline void zrk_util_xml_lock_destroy(pthread_mutex_t *lock) ZRK_UTIL_NOEXCEPT {
  if (lock == NULL) return;
  pthread_mutex_destroy(lock);
  free(lock);
}

/* The mutex of the document that n belongs to, or null. */
static inline pthread_mutex_t *zrk_util_xml_doc_lock(node_t *n) ZRK_UTIL_NOEXCEPT {
  if (n == NULL) return NULL;
  while (n->prnt != NULL) n = n->prnt;
  if (n->priv == NULL || *(const unsigned char *)n->priv != 0) return NULL;
  return ((xpath_tok_table_t *)n->priv)->lock;
}

static inline void zrk_util_xml_lock(node_t *n) ZRK_UTIL_NOEXCEPT {
  pthread_mutex_t *lock = zrk_util_xml_doc_lock(n);
  if (lock != NULL) pthread_mutex_lock(lock);
}

static inline void zrk_util_xml_unlock(node_t *n) ZRK_UTIL_NOEXCEPT {
  pthread_mutex_t *lock = zrk_util_xml_doc_lock(n);
  if (lock != NULL) pthread_mutex_unlock(lock);
}

ZRK_UTIL_END_DECLS

#endif
