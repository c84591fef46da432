// The page layer of the compound index: the byte layout of a page (decoding
// and encoding, docs/cdx.md "Pages"), the decoded pages kept between calls, and
// the structural check of one tree. Used by cdx.cpp only (and its tests): the
// interface of the index is cdx.h.
//
// Thread rules: as cdx.h (one thread at a time).
#ifndef TABLE_CDX_PAGE_H_
#define TABLE_CDX_PAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "table/cdx.h"

namespace table::cdxpage {

inline constexpr std::uint32_t kPage = 512;
inline constexpr std::uint32_t kHeaderSize = 1024;
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Memory the decoded pages of one index may take (estimated, see PageCache).
// A leaf of 200-byte keys decodes to some 30 KB, one of 10-byte keys to 4 KB.
inline constexpr std::size_t kCacheBytes = 24u << 20;
inline constexpr int kLeafHead = 24;
inline constexpr int kInteriorHead = 12;

inline constexpr std::uint16_t kAttrRoot = 0x01;
inline constexpr std::uint16_t kAttrLeaf = 0x02;

inline constexpr std::uint8_t kOptUnique = 0x01;
inline constexpr std::uint8_t kOptNullable = 0x02;
inline constexpr std::uint8_t kOptFor = 0x08;

// Orders entries by (key bytes unsigned, record number).
inline int CompareEntry(std::string_view ak, std::uint32_t ar, std::string_view bk,
                        std::uint32_t br) {
  int c = ak.compare(bk);
  if (c != 0) return c < 0 ? -1 : 1;
  if (ar != br) return ar < br ? -1 : 1;
  return 0;
}

inline bool SameEntry(const CdxEntry& a, const CdxEntry& b) {
  return a.recno == b.recno && a.key == b.key;
}

// One page, decoded. Keys are full length (padded with the tree's fill byte).
struct Node {
  std::uint32_t off = 0;
  std::uint16_t attr = 0;
  std::uint32_t left = kNone;
  std::uint32_t right = kNone;
  std::vector<CdxEntry> e;
  std::vector<std::uint32_t> child;  // interior pages: child page per entry
  int key_len = 0;                   // what the page was decoded with
  char fill = ' ';

  bool leaf() const { return (attr & kAttrLeaf) != 0; }
  bool root() const { return (attr & kAttrRoot) != 0; }
};

// Layout figures of a leaf page as stored, for the structural check.
struct LeafLayout {
  int rbits = 0, dbits = 0, tbits = 0, bytes = 0;
  std::uint32_t rmask = 0;
  std::uint8_t dmask = 0, tmask = 0;
  int stored_free = 0;
  int computed_free = 0;
};

// Decodes one 512-byte page at `off` of a tree with keys of `key_len` bytes
// padded with `fill`. Returns an empty string, or what is wrong with it. With
// `lay`, also the leaf layout figures as stored (for the structural check).
std::string DecodeNode(const std::uint8_t* p, std::uint32_t off, int key_len, char fill, Node* n,
                       LeafLayout* lay);

// Fill bytes at the end of a key.
int TrailCount(const std::string& k, char fill);

// Encodes a page (leaf or interior by n.attr) into 512 bytes; false when the
// entries do not fit. Leaf entry width: the smallest B >= 3 whose record field
// holds the page's largest record number with duplicate and trailing fields of
// bits(key_len) each (docs/cdx.md, "Writing choices").
bool EncodeLeaf(const Node& n, int key_len, std::uint8_t* p);
bool EncodeInterior(const Node& n, int key_len, std::uint8_t* p);
bool Encode(const Node& n, int key_len, std::uint8_t* p);

// "0x1A00": page offsets as messages show them.
std::string Hex(std::uint32_t v);

// A cached page: decoded, and the bytes it was decoded from (or written as), so
// that it can be compared with the file.
struct CachedPage {
  Node node;
  std::array<std::uint8_t, kPage> image;
};

// Decoded pages by offset, within kCacheBytes: when a page would take the
// estimate past that, leaves go (in no particular order) until a quarter of the
// bound is free; interior pages, which every descent passes, go only when
// leaves alone do not free enough. (Dropping everything instead made each
// random update read its whole path again and free thousands of keys at once.)
class PageCache {
 public:
  std::shared_ptr<const CachedPage> Find(std::uint32_t off) const {
    auto it = pages_.find(off);
    return it == pages_.end() ? nullptr : it->second.page;
  }
  void Put(std::uint32_t off, std::shared_ptr<const CachedPage> cp) {
    Erase(off);
    const std::size_t cost = Cost(*cp);
    if (bytes_ + cost > kCacheBytes) MakeRoom(cost);
    bytes_ += cost;
    pages_.emplace(off, Held{std::move(cp), cost});
  }
  void Erase(std::uint32_t off) {
    auto it = pages_.find(off);
    if (it == pages_.end()) return;
    bytes_ -= it->second.cost;
    pages_.erase(it);
  }
  void Clear() {
    pages_.clear();
    bytes_ = 0;
  }

  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return pages_.size(); }

 private:
  void MakeRoom(std::size_t cost) {
    const std::size_t keep = kCacheBytes / 4 * 3;
    const std::size_t target = keep > cost ? keep - cost : 0;
    for (int pass = 0; pass < 2 && bytes_ > target; ++pass) {
      for (auto it = pages_.begin(); it != pages_.end() && bytes_ > target;) {
        if (pass == 0 && !it->second.page->node.leaf()) {
          ++it;
          continue;
        }
        bytes_ -= it->second.cost;
        it = pages_.erase(it);
      }
    }
  }

  struct Held {
    std::shared_ptr<const CachedPage> page;
    std::size_t cost;
  };
  // Heap bytes of a decoded page: the page, its entries, keys too long for the
  // string's own buffer (with the allocator's overhead), child pointers.
  static std::size_t Cost(const CachedPage& cp) {
    const Node& n = cp.node;
    std::size_t key_heap = 0;
    for (const auto& e : n.e) {
      if (e.key.capacity() > 15) key_heap += e.key.capacity() + 1 + 16;
    }
    return sizeof(CachedPage) + 64 + n.e.capacity() * sizeof(CdxEntry) + key_heap +
           n.child.capacity() * sizeof(std::uint32_t);
  }
  std::unordered_map<std::uint32_t, Held> pages_;
  std::size_t bytes_ = 0;
};

// What the structural check reads through: the index file under the caller's
// lock, and the facts of the file the caller knows.
struct CheckSource {
  std::function<void(std::uint32_t off, std::uint8_t* buf, std::size_t n)> read;  // throws
  std::function<std::string(std::uint32_t off)> pointer_fault;  // empty when sound
  std::function<bool(std::uint32_t off)> in_header;             // inside a header
  std::uint32_t free_head = 0;                                  // as the header holds it
  std::uint64_t bound = 0;                                      // pages in the file, and some
};

// Structural check of the tree whose header is at `header` (docs/cdx.md): one
// line per fault, empty when sound. Read failures raise what `read` raises.
std::vector<std::string> CheckTreePages(const CheckSource& src, std::uint32_t header, int key_len,
                                        char fill, bool unique);

}  // namespace table::cdxpage

#endif  // TABLE_CDX_PAGE_H_
