// Returned-memory registry: the blocks that the XML library hands to its callers (texts from the
// name and content accessors, node arrays from XPath) are recorded in one process-wide doubly
// linked list, so that the caller can give back a block by pointer, the calling thread's newest
// block, or everything at once.
//
// Layout: the static head cell (type -1) is never released; head.next is the oldest cell and
// head.prev the newest (null when the list is empty); each cell's prev is the cell before it or
// the head, and the newest cell's next is null. The list is process-wide and guarded by one
// mutex (statically initialised, held only while the list is read or relinked, and taken around
// fork() so that a child's registry is usable), so threads may allocate and release at the same
// time. The id of each cell (the allocating thread) lets
// release-last pick the calling thread's own newest block, whatever other threads hold.
// A release by pointer looks from the newest cell back, since a block is most often given back
// soon after it was handed out (live blocks never share a pointer, so the direction changes
// nothing else).

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "util_lock_internal.h"
#include "util_xml.h"
#include "util_xml_internal.h"

namespace {

memory_cell_t util_head_cell = {-1, 0, nullptr, 0, nullptr, nullptr};
pthread_mutex_t util_registry_lock = PTHREAD_MUTEX_INITIALIZER;

// Holds the registry's lock for its scope. Like every process-wide lock of the library it is
// also taken around fork(), so that a child never starts with it held by a thread it lacks.
using RegistryLock = zrk_util::ProcessLock<util_registry_lock>;

unsigned long this_thread() noexcept { return static_cast<unsigned long>(pthread_self()); }

void unlink_cell(memory_cell_t *cell) noexcept {
  cell->prev->next = cell->next;
  if (cell->next != nullptr)
    cell->next->prev = cell->prev;
  else
    util_head_cell.prev = cell->prev == &util_head_cell ? nullptr : cell->prev;
}

// Frees an unlinked cell and its block (no lock needed: the cell is no longer reachable).
void free_cell(memory_cell_t *cell) noexcept {
  if ((cell->type & ZRK_UTIL_XML_MEM_PTRS) != 0 && cell->ptr != nullptr) {
    void **pointers = static_cast<void **>(cell->ptr);
    for (int i = 0; i < cell->occ; ++i) std::free(pointers[i]);
  }
  std::free(cell->ptr);
  std::free(cell);
}

}  // namespace

extern "C" {

void *zrk_util_xml_malloc(int size, int num, int type) noexcept {
  if (size < 0 || num < 0) return nullptr;
  const auto bytes = static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(num);
  // Callers measure blocks with ints: a block beyond INT_MAX bytes is refused.
  if (bytes > static_cast<std::uint64_t>(INT_MAX)) return nullptr;
  auto *cell = static_cast<memory_cell_t *>(std::calloc(1, sizeof(memory_cell_t)));
  if (cell == nullptr) return nullptr;
  // A block of 0 bytes still gets one byte, so that every registered block is a real pointer.
  cell->ptr = std::calloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes), 1);
  if (cell->ptr == nullptr) {
    // No cell is kept for a block that does not exist: the caller sees null and has nothing to
    // release.
    std::free(cell);
    return nullptr;
  }
  cell->type = type;
  cell->occ = size;
  cell->id = this_thread();
  const RegistryLock lock;
  memory_cell_t *newest = util_head_cell.prev != nullptr ? util_head_cell.prev : &util_head_cell;
  cell->prev = newest;
  cell->next = nullptr;
  newest->next = cell;
  util_head_cell.prev = cell;
  return cell->ptr;
}

void zrk_util_xml_release_last(void) noexcept {
  const unsigned long self = this_thread();
  memory_cell_t *found = nullptr;
  {
    const RegistryLock lock;
    for (memory_cell_t *cell = util_head_cell.prev; cell != nullptr && cell != &util_head_cell;
         cell = cell->prev) {
      if (cell->id == self) {
        unlink_cell(cell);
        found = cell;
        break;
      }
    }
  }
  if (found != nullptr) free_cell(found);
}

void zrk_util_xml_release_all(void) noexcept {
  memory_cell_t *cells = nullptr;
  {
    const RegistryLock lock;
    cells = util_head_cell.next;
    util_head_cell.next = util_head_cell.prev = nullptr;
  }
  while (cells != nullptr) {
    memory_cell_t *next = cells->next;
    free_cell(cells);
    cells = next;
  }
}

void zrk_util_xml_release_pointer(void *data) noexcept {
  memory_cell_t *found = nullptr;
  {
    const RegistryLock lock;
    for (memory_cell_t *cell = util_head_cell.prev; cell != nullptr && cell != &util_head_cell;
         cell = cell->prev) {
      if (cell->ptr == data) {
        unlink_cell(cell);
        found = cell;
        break;
      }
    }
  }
  if (found != nullptr) free_cell(found);
}

void zrk_util_xml_release(void *data) noexcept {
  if (data == ZRK_UTIL_XML_RELEASE_LAST)
    zrk_util_xml_release_last();
  else if (data == ZRK_UTIL_XML_RELEASE_ALL)
    zrk_util_xml_release_all();
  else if (data != nullptr)
    zrk_util_xml_release_pointer(data);
}

int zrk_util_xml_mem_cells(void) noexcept {
  const RegistryLock lock;
  int count = 0;
  for (const memory_cell_t *cell = util_head_cell.next; cell != nullptr; cell = cell->next) ++count;
  return count;
}

int zrk_util_xml_mem_thread_cells(void) noexcept {
  const unsigned long self = this_thread();
  const RegistryLock lock;
  int count = 0;
  for (const memory_cell_t *cell = util_head_cell.next; cell != nullptr; cell = cell->next)
    if (cell->id == self) ++count;
  return count;
}

}  // extern "C"
