// The structural check of one tree of the compound index (cdx_page.h).
#include <optional>
#include <set>

#include "table/cdx_page.h"
#include "table/coding.h"

namespace table::cdxpage {

// Walks the tree level by level from the root offset read at `header`, passing each page the
// separator its parent holds, then follows the free page list. Faults are collected rather than
// thrown, and a bad root pointer ends the check, since nothing below it can be reached.
std::vector<std::string> CheckTreePages(const CheckSource& src, std::uint32_t header, int key_len,
                                        char fill, bool unique) {
  std::vector<std::string> faults;
  auto fault = [&](std::uint32_t off, const std::string& what) {
    faults.push_back("page " + Hex(off) + ": " + what);
  };
  std::uint8_t b4[4];
  src.read(header, b4, 4);
  const std::uint32_t root = Le32(b4);
  if (std::string f = src.pointer_fault(root); !f.empty()) {
    faults.push_back("root: " + f);
    return faults;
  }
  // Every tree page visited; a second arrival means a cycle or a shared child, and the free list
  // walk checks against this set.
  std::set<std::uint32_t> seen;
  // Pages of the current level, left to right, each with the separator its
  // parent holds for it.
  struct Ref {
    std::uint32_t off;
    std::optional<CdxEntry> sep;
  };
  std::vector<Ref> level{{root, std::nullopt}};
  for (int depth = 0; !level.empty(); ++depth) {
    if (depth > 64) {
      faults.push_back("tree is deeper than any sound tree can be");
      break;
    }
    std::vector<Ref> next;
    // Kept across pages, so ordering is also checked from one sibling into the next.
    std::optional<CdxEntry> prev;
    bool level_leaf = false;
    for (std::size_t i = 0; i < level.size(); ++i) {
      const std::uint32_t off = level[i].off;
      if (std::string f = src.pointer_fault(off); !f.empty()) {
        faults.push_back(f);
        continue;
      }
      if (!seen.insert(off).second) {
        fault(off, "reached twice");
        continue;
      }
      if (src.in_header(off)) fault(off, "lies inside a tag header");
      std::uint8_t raw[kPage];
      src.read(off, raw, kPage);
      Node n;
      LeafLayout lay;
      if (std::string err = DecodeNode(raw, off, key_len, fill, &n, &lay); !err.empty()) {
        fault(off, err);
        continue;
      }
      // The first page fixes the leaf kind that the rest of the level must share.
      if (i == 0) level_leaf = n.leaf();
      if (n.leaf() != level_leaf) fault(off, "leaf and interior pages mixed on one level");
      if (n.root() != (depth == 0))
        fault(off,
              depth == 0 ? "root page lacks the root mark" : "non-root page has the root mark");
      // Expected siblings are the neighbouring refs in the parents' order, or kNone at either end.
      const std::uint32_t want_left = i > 0 ? level[i - 1].off : kNone;
      const std::uint32_t want_right = i + 1 < level.size() ? level[i + 1].off : kNone;
      if (n.left != want_left)
        fault(off, "left sibling " + Hex(n.left) + ", expected " + Hex(want_left));
      if (n.right != want_right)
        fault(off, "right sibling " + Hex(n.right) + ", expected " + Hex(want_right));
      // Only the root may be empty, and then only as a leaf.
      if (n.e.empty() && depth != 0) fault(off, "empty page in the tree");
      if (n.e.empty() && !n.leaf()) fault(off, "interior page without keys");
      for (const auto& en : n.e) {
        if (prev) {
          const int c = CompareEntry(prev->key, prev->recno, en.key, en.recno);
          // (key, recno) must rise strictly; a unique tag's leaf also may not hold one key with
          // two record numbers.
          if (c >= 0)
            fault(off, "keys out of order");
          else if (unique && n.leaf() && prev->key == en.key)
            fault(off, "repeated key in a unique tag");
        }
        prev = en;
      }
      if (level[i].sep && !n.e.empty() && !SameEntry(*level[i].sep, n.e.back())) {
        fault(off, "parent separator is not the page's greatest entry");
      }
      if (n.leaf()) {
        if (lay.stored_free != lay.computed_free) {
          fault(off, "free space figure " + std::to_string(lay.stored_free) + ", computed " +
                         std::to_string(lay.computed_free));
        }
        // 1u << 32 is undefined, so the 32-bit case is written out, as EncodeLeaf does.
        const std::uint32_t rmask = lay.rbits >= 32 ? 0xFFFFFFFFu : (1u << lay.rbits) - 1;
        if (lay.rmask != rmask || lay.dmask != ((1u << lay.dbits) - 1) ||
            lay.tmask != ((1u << lay.tbits) - 1)) {
          fault(off, "masks do not match the bit counts");
        }
      } else {
        // Queued in entry order, so the next level runs left to right.
        for (std::size_t k = 0; k < n.e.size(); ++k) next.push_back({n.child[k], n.e[k]});
      }
    }
    // Children queued on a leaf level come from interior pages mixed into it.
    if (level_leaf) {
      if (!next.empty()) faults.push_back("leaf level has children");
      break;
    }
    level = std::move(next);
  }
  // Pages of the tree must not also be on the free list.
  std::uint32_t off = src.free_head;
  std::set<std::uint32_t> free_seen;
  // Each free page's first four bytes hold the next offset; 0 or kNone ends the list.
  while (off != 0 && off != kNone) {
    if (std::string f = src.pointer_fault(off); !f.empty()) {
      faults.push_back("free page list: " + f);
      break;
    }
    // Outgrowing the file's page bound also counts as a loop.
    if (!free_seen.insert(off).second || free_seen.size() > src.bound) {
      faults.push_back("free page list loops");
      break;
    }
    if (seen.count(off) != 0) fault(off, "in the tree and on the free page list");
    src.read(off, b4, 4);
    off = Le32(b4);
  }
  return faults;
}

}  // namespace table::cdxpage
