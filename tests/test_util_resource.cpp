// Tests of the working blocks that the streams read files into and write them from: mapped on
// their own pages, zero-filled, and given back (wiped) by range or whole.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "util_resource_internal.h"

namespace {

using zrk_util::Block;

std::size_t page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

bool all_zero(const unsigned char *p, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(Blocks, StartOnAPageBoundarySpanWholePagesAndAreZeroFilled) {
  const std::size_t sizes[] = {0, 1, 15, 4095, 4096, 4097, 196608, 270336 + 17};
  for (const std::size_t size : sizes) {
    for (const Block::Wipe wipe : {Block::Wipe::no, Block::Wipe::yes}) {
      Block block(size, wipe);
      ASSERT_TRUE(block) << size;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % page(), 0u) << size;
      EXPECT_GE(block.size(), size > 0 ? size : 1) << size;
      EXPECT_EQ(block.size() % page(), 0u) << size;
      EXPECT_LT(block.size() - (size > 0 ? size : 1), page()) << size;
      EXPECT_TRUE(all_zero(block.get(), block.size())) << size;
      // Every byte of the rounded size is usable.
      std::memset(block.get(), 0xA5, block.size());
    }
  }
}

TEST(Blocks, ReleasedPagesReadAsZeroAndTheOthersKeepTheirBytes) {
  const std::size_t p = page();
  Block block(8 * p, Block::Wipe::yes);
  ASSERT_TRUE(block);
  std::memset(block.get(), 0x5A, 8 * p);
  block.populate(6 * p, 2 * p);  // already backed: nothing changes
  block.release_pages(2 * p, 3 * p);
  EXPECT_TRUE(all_zero(block.get() + 2 * p, 3 * p));
  std::vector<unsigned char> expected(p, 0x5A);
  for (const std::size_t kept : {0u, 1u, 5u, 6u, 7u})
    EXPECT_EQ(std::memcmp(block.get() + kept * p, expected.data(), p), 0) << kept;
  // Released pages are usable again; a range beyond the end is cut at the end.
  std::memset(block.get() + 3 * p, 1, p);
  EXPECT_EQ(block.get()[3 * p], 1);
  block.release_pages(7 * p, 5 * p);
  EXPECT_TRUE(all_zero(block.get() + 7 * p, p));
  block.release_pages(9 * p, p);
  EXPECT_EQ(block.get()[0], 0x5A);
}

TEST(Blocks, PopulatedPagesAreBackedAndZero) {
  const std::size_t p = page();
  Block block(16 * p, Block::Wipe::yes);
  ASSERT_TRUE(block);
  block.populate(4 * p, 4 * p);
  EXPECT_TRUE(all_zero(block.get() + 4 * p, 4 * p));
#ifdef MADV_POPULATE_WRITE
  Block probe(p, Block::Wipe::no);
  if (madvise(probe.get(), p, MADV_POPULATE_WRITE) != 0)
    GTEST_SKIP() << "the kernel backs pages only when they are touched";
  unsigned char resident[16] = {};
  ASSERT_EQ(mincore(block.get(), 16 * p, resident), 0);
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(resident[i] & 1, 1) << i;
#endif
}

TEST(Blocks, MovingHandsOverTheMappingOnce) {
  Block first(100, Block::Wipe::yes);
  ASSERT_TRUE(first);
  unsigned char *const data = first.get();
  data[99] = 7;
  Block second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), data);
  EXPECT_EQ(second.get()[99], 7);
  Block third;
  EXPECT_FALSE(third);
  third = std::move(second);
  EXPECT_FALSE(second);
  EXPECT_EQ(third.get()[99], 7);
  third = Block(10, Block::Wipe::no);  // the old mapping is given back, a new one taken
  ASSERT_TRUE(third);
  EXPECT_EQ(third.get()[0], 0);
}

}  // namespace
