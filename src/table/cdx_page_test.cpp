// The page codec of the compound index: what is encoded decodes to the same
// page, byte for byte again when re-encoded, for leaves and interior pages of
// every key length and fill, and a page that cannot hold its entries says so.
#include "table/cdx_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace table::cdxpage {
namespace {

// A page of `count` ascending entries with keys drawn from few letters (long
// shared prefixes), trailing fill, and record numbers up to `max_recno`.
Node RandomPage(std::mt19937& rng, bool leaf, int key_len, char fill, int count,
                std::uint32_t max_recno) {
  Node n;
  n.off = 0x1200;
  n.attr = leaf ? kAttrLeaf : 0;
  n.left = 0x800;
  n.right = kNone;
  n.key_len = key_len;
  n.fill = fill;
  std::uniform_int_distribution<int> len(0, key_len), letter(0, 2);
  std::uniform_int_distribution<std::uint32_t> rec(1, max_recno);
  std::vector<CdxEntry> e;
  for (int i = 0; i < count; ++i) {
    std::string k(static_cast<std::size_t>(key_len), fill);
    const int used = len(rng);
    for (int j = 0; j < used; ++j)
      k[static_cast<std::size_t>(j)] = static_cast<char>('a' + letter(rng));
    e.push_back({k, rec(rng)});
  }
  std::sort(e.begin(), e.end(), [](const CdxEntry& a, const CdxEntry& b) {
    return CompareEntry(a.key, a.recno, b.key, b.recno) < 0;
  });
  n.e = e;
  if (!leaf) {
    for (int i = 0; i < count; ++i)
      n.child.push_back(0x400u + 0x200u * static_cast<std::uint32_t>(i));
  }
  return n;
}

TEST(CdxPageTest, EncodedPagesDecodeToTheSamePage) {
  std::mt19937 rng(11);
  struct Case {
    bool leaf;
    int key_len;
    char fill;
    std::uint32_t max_recno;
  };
  const Case cases[] = {
      {true, 10, ' ', 300},   {true, 10, '\0', 70000},     {true, 200, ' ', 200000},
      {true, 1, 'T', 5},      {true, 240, ' ', 0xFFFFFFu}, {true, 8, '\0', 0xFFFFFFFFu},
      {false, 10, ' ', 3000}, {false, 200, ' ', 200000},   {false, 8, '\0', 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    for (int count = 0; count < 60; count += 7) {
      SCOPED_TRACE(testing::Message()
                   << "leaf " << c.leaf << " key_len " << c.key_len << " count " << count);
      Node n = RandomPage(rng, c.leaf, c.key_len, c.fill, count, c.max_recno);
      std::uint8_t bytes[kPage];
      if (!Encode(n, c.key_len, bytes)) {
        // Only a page that cannot hold its entries is refused.
        EXPECT_GT(count, 1);
        continue;
      }
      Node back;
      LeafLayout lay;
      ASSERT_EQ(DecodeNode(bytes, n.off, c.key_len, c.fill, &back, &lay), "");
      EXPECT_EQ(back.attr, n.attr);
      EXPECT_EQ(back.left, n.left);
      EXPECT_EQ(back.right, n.right);
      ASSERT_EQ(back.e.size(), n.e.size());
      for (std::size_t i = 0; i < n.e.size(); ++i) {
        EXPECT_EQ(back.e[i].key, n.e[i].key) << i;
        EXPECT_EQ(back.e[i].recno, n.e[i].recno) << i;
      }
      EXPECT_EQ(back.child, n.child);
      if (c.leaf) {
        EXPECT_EQ(lay.stored_free, lay.computed_free);
      }
      std::uint8_t again[kPage];
      ASSERT_TRUE(Encode(back, c.key_len, again));
      EXPECT_EQ(0, std::memcmp(bytes, again, kPage));
    }
  }
}

TEST(CdxPageTest, APageThatCannotHoldItsEntriesIsRefused) {
  std::mt19937 rng(5);
  // Interior pages of 200-byte keys hold two entries; leaves of 240-byte keys
  // with nothing in common a handful.
  Node interior = RandomPage(rng, false, 200, ' ', 3, 100);
  std::uint8_t bytes[kPage];
  EXPECT_FALSE(Encode(interior, 200, bytes));
  interior.e.pop_back();
  interior.child.pop_back();
  EXPECT_TRUE(Encode(interior, 200, bytes));
  Node leaf = RandomPage(rng, true, 240, ' ', 0, 100);
  for (int i = 0; i < 10; ++i) {
    leaf.e.push_back({std::string(240, static_cast<char>('A' + i)), 1});
  }
  EXPECT_FALSE(Encode(leaf, 240, bytes));
}

TEST(CdxPageTest, DamagedPagesAreDescribed) {
  std::mt19937 rng(8);
  Node n = RandomPage(rng, true, 10, ' ', 20, 500);
  std::uint8_t bytes[kPage];
  ASSERT_TRUE(Encode(n, 10, bytes));
  Node back;
  std::uint8_t bad[kPage];
  std::memcpy(bad, bytes, kPage);
  bad[2] = 0xFF;  // a key count no page can hold
  bad[3] = 0x7F;
  EXPECT_NE(DecodeNode(bad, n.off, 10, ' ', &back, nullptr), "");
  std::memcpy(bad, bytes, kPage);
  bad[23] = 0;  // zero bytes per entry
  EXPECT_NE(DecodeNode(bad, n.off, 10, ' ', &back, nullptr), "");
}

}  // namespace
// A full cache lets leaves go and keeps the interior pages every descent
// passes, and stays within its bound.
TEST(CdxPageTest, AFullCacheKeepsInteriorPages) {
  std::mt19937 rng(7);
  PageCache cache;
  auto page = [&](std::uint32_t off, bool leaf) {
    auto cp = std::make_shared<CachedPage>();
    cp->node = RandomPage(rng, leaf, 200, ' ', leaf ? 40 : 2, 200000);
    cp->node.off = off;
    return cp;
  };
  for (std::uint32_t i = 0; i < 8; ++i)
    cache.Put(0x1000 + i * kPage, page(0x1000 + i * kPage, false));
  std::uint32_t off = 0x100000;
  for (int i = 0; i < 4000; ++i, off += kPage) {
    cache.Put(off, page(off, true));
    ASSERT_LE(cache.bytes(), kCacheBytes);
  }
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_NE(cache.Find(0x1000 + i * kPage), nullptr) << i;
  EXPECT_NE(cache.Find(off - kPage), nullptr);  // the page just put stays
  EXPECT_LT(cache.size(), 4008u);
}

}  // namespace table::cdxpage
