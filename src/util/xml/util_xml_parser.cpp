// Character dispatch table shared by the document loader and the XPath compiler.
//
// A table is one zeroed block of 512 items. Items 0 to 255 are the slots, one per byte value
// read as unsigned; slot 0 is the key of the empty string and holds the default handler. Items
// 256 to 511 are the overflow pool from which further handlers of a byte are taken, so that
// several keywords can share a first byte. A scanner registers its handlers, prepares the table
// once (every byte without a handler then reaches the default handler) and scans: one table
// lookup per byte and no allocation while scanning.
//
// Registrations that would need more than the overflow pool, or a second handler on slot 0, are
// refused and leave the table unchanged.

#include <cstdlib>
#include <cstring>

#include "util_xml.h"

namespace {

constexpr int kSlots = 256;
constexpr int kItems = 512;

zrk_util_xml_parser_item_t *slot_of(zrk_util_xml_parser_item_t *parser,
                                    const char *chunk) noexcept {
  return &parser[static_cast<unsigned char>(*chunk)];
}

// Index of the first free overflow item at or after `from`, or -1.
int free_item(const zrk_util_xml_parser_item_t *parser, int from) noexcept {
  for (int i = from < kSlots ? kSlots : from; i < kItems; ++i)
    if (parser[i].func == nullptr) return i;
  return -1;
}

}  // namespace

extern "C" {

zrk_util_xml_parser_item_t *zrk_util_xml_parser_allocate(void) noexcept {
  return static_cast<zrk_util_xml_parser_item_t *>(
      std::calloc(kItems, sizeof(zrk_util_xml_parser_item_t)));
}

zrk_util_xml_parser_item_t *zrk_util_xml_append_parser_item(zrk_util_xml_parser_item_t *parser,
                                                            const char *key,
                                                            zrk_util_xml_parse_func func) noexcept {
  if (parser == nullptr) parser = zrk_util_xml_parser_allocate();
  if (parser == nullptr || key == nullptr || func == nullptr) return parser;
  const int index = static_cast<unsigned char>(key[0]);
  zrk_util_xml_parser_item_t *slot = &parser[index];

  if (slot->func == nullptr) {  // 1. empty slot
    slot->func = func;
    return parser;
  }
  if (index == 0) return parser;  // slot 0 takes a single handler

  if (slot->next == nullptr) {  // 2. one handler: move it and the new one to the pool
    const int first = free_item(parser, kSlots);
    if (first < 0 || first + 1 >= kItems || parser[first + 1].func != nullptr) return parser;
    parser[first].func = slot->func;
    parser[first].next = &parser[first + 1];
    parser[first + 1].func = func;
    parser[first + 1].next = nullptr;
    slot->next = &parser[first];
    slot->func = zrk_util_xml_parser_multiple;
    return parser;
  }

  // 3. already chained: link a free item behind the last one
  zrk_util_xml_parser_item_t *last = slot->next;
  while (last->next != nullptr) last = last->next;
  const int item = free_item(parser, static_cast<int>(last - parser));
  if (item < 0) return parser;
  parser[item].func = func;
  parser[item].next = nullptr;
  last->next = &parser[item];
  return parser;
}

int zrk_util_xml_parser_multiple(zrk_util_xml_parser_item_t *parser, char *chunk,
                                 void *data) noexcept {
  for (zrk_util_xml_parser_item_t *item = slot_of(parser, chunk)->next; item != nullptr;
       item = item->next) {
    if (item->func == nullptr) continue;
    const int result = item->func(parser, chunk, data);
    if (result > 0) return result;
    if (result < 0) return -1;
  }
  return 0;
}

zrk_util_xml_parser_item_t *zrk_util_xml_parser_prepare(
    zrk_util_xml_parser_item_t *parser) noexcept {
  if (parser == nullptr) return nullptr;
  zrk_util_xml_parser_item_t *table = zrk_util_xml_parser_allocate();
  if (table == nullptr) {
    zrk_util_xml_parser_free(parser);
    return nullptr;
  }
  int pool = kSlots;
  for (int i = 0; i < kSlots; ++i) {
    if (parser[i].func == nullptr) {
      table[i].func = parser[0].func;
      continue;
    }
    table[i].func = parser[i].func;
    zrk_util_xml_parser_item_t *tail = &table[i];
    for (const zrk_util_xml_parser_item_t *item = parser[i].next; item != nullptr && pool < kItems;
         item = item->next) {
      table[pool].func = item->func;
      tail->next = &table[pool];
      tail = &table[pool];
      ++pool;
    }
  }
  zrk_util_xml_parser_free(parser);
  return table;
}

void zrk_util_xml_parser_free(zrk_util_xml_parser_item_t *parser) noexcept { std::free(parser); }

int zrk_util_xml_parse_line(zrk_util_xml_parser_item_t *parser, char *line, int len,
                            void *ctx) noexcept {
  if (parser == nullptr || line == nullptr) return -1;
  const char *stop = len > 0 ? line + len : line + std::strlen(line);
  char *cursor = line;
  zrk_util_xml_parse_func fallback = parser[0].func;
  while (cursor < stop) {
    zrk_util_xml_parse_func own = slot_of(parser, cursor)->func;
    int result = 0;
    // A byte without a handler (an unprepared table) goes to the default handler; with no
    // default handler either, nothing can consume it.
    if (own == nullptr && fallback == nullptr) return -1;
    for (;;) {
      if (own != nullptr) {
        result = own(parser, cursor, ctx);
        if (result != 0) break;
      }
      if (fallback == nullptr) return -1;
      result = fallback(parser, cursor, ctx);
      if (result != 0) break;
    }
    if (result < 0) return result;
    cursor += result;
  }
  return static_cast<int>(cursor - line);
}

}  // extern "C"
