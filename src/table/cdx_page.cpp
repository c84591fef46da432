/*
 * Converts between the 512-byte page image and a decoded Node. DecodeNode validates counts and the
 * leaf's packed layout, and returns a message instead of throwing; EncodeLeaf and EncodeInterior
 * write pages back, and Encode picks one by the leaf bit. Interior pages hold full keys with
 * big-endian record and child numbers. Leaves pack, for each entry, the record number, the prefix
 * shared with the previous key and the trailing fill count, and store only the remaining key
 * bytes, downward from the page's end.
 */
#include "table/cdx_page.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "table/coding.h"

namespace table::cdxpage {
namespace {

// Bits needed to write v: 0 for 0, 4 for 10, 10 for 1000.
int BitsFor(std::uint64_t v) {
  int b = 0;
  while (v != 0) {
    ++b;
    v >>= 1;
  }
  return b;
}

}  // namespace

std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// Decodes one 512-byte page. Returns an empty string, or what is wrong with it.
std::string DecodeNode(const std::uint8_t* p, std::uint32_t off, int key_len, char fill, Node* n,
                       LeafLayout* lay) {
  n->off = off;
  n->attr = Le16(p);
  n->left = Le32(p + 4);
  n->right = Le32(p + 8);
  n->key_len = key_len;
  n->fill = fill;
  n->e.clear();
  n->child.clear();
  const int count = Le16(p + 2);
  // Interior entries are fixed width, key_len + 8: the full key, then big-endian record and child
  // numbers; with 10-byte keys at most 27 fit in the 500 bytes after the header (27 * 18 = 486).
  if (!n->leaf()) {
    if (count * (key_len + 8) > static_cast<int>(kPage) - kInteriorHead) {
      return "key count " + std::to_string(count) + " cannot fit an interior page";
    }
    n->e.resize(count);
    n->child.resize(count);
    const std::uint8_t* q = p + kInteriorHead;
    for (int i = 0; i < count; ++i, q += key_len + 8) {
      n->e[i].key.assign(reinterpret_cast<const char*>(q), key_len);
      n->e[i].recno = Be32(q + key_len);
      n->child[i] = Be32(q + key_len + 4);
    }
    return {};
  }
  const int rbits = p[20], dbits = p[21], tbits = p[22], bytes = p[23];
  // bytes <= 8 and the sum check keep each packed entry inside a uint64, and rbits <= 32 lets the
  // record fit a uint32.
  if (bytes < 1 || bytes > 8 || rbits < 1 || rbits > 32 || dbits > 16 || tbits > 16 ||
      rbits + dbits + tbits > 8 * bytes) {
    return "bad leaf layout (record bits " + std::to_string(rbits) + ", duplicate bits " +
           std::to_string(dbits) + ", trailing bits " + std::to_string(tbits) + ", entry bytes " +
           std::to_string(bytes) + ")";
  }
  const int info_end = kLeafHead + count * bytes;
  if (info_end > static_cast<int>(kPage)) {
    return "key count " + std::to_string(count) + " cannot fit a leaf page";
  }
  const std::uint64_t rmask = (std::uint64_t{1} << rbits) - 1;
  const std::uint64_t dmask = (std::uint64_t{1} << dbits) - 1;
  const std::uint64_t tmask = (std::uint64_t{1} << tbits) - 1;
  // Resizing before the loop keeps `prev`, a pointer into n->e, valid; growing the vector inside
  // the loop could move the strings it points at.
  n->e.resize(count);
  int pos = kPage;
  const std::string* prev = nullptr;
  for (int i = 0; i < count; ++i) {
    std::uint64_t v = 0;
    // Entries are little-endian: the low rbits bits are the record number, the next dbits the
    // bytes shared with the previous key, the next tbits the fill bytes dropped from its end.
    for (int b = bytes - 1; b >= 0; --b) v = v << 8 | p[kLeafHead + i * bytes + b];
    const auto rec = static_cast<std::uint32_t>(v & rmask);
    const int dup = static_cast<int>((v >> rbits) & dmask);
    const int trail = static_cast<int>((v >> (rbits + dbits)) & tmask);
    if (dup + trail > key_len) return "key " + std::to_string(i + 1) + " is longer than its page";
    if (i == 0 && dup != 0) return "first key shares bytes with no previous key";
    const int len = key_len - dup - trail;
    if (pos - len < info_end) return "key " + std::to_string(i + 1) + " is longer than its page";
    pos -= len;
    std::string& k = n->e[i].key;
    k.reserve(key_len);
    // Every decoded key comes to exactly key_len bytes: dup bytes from the previous key, len
    // stored bytes, trail fill bytes.
    if (prev != nullptr) k.assign(*prev, 0, dup);
    k.append(reinterpret_cast<const char*>(p + pos), len);
    k.append(trail, fill);
    n->e[i].recno = rec;
    prev = &k;
  }
  // The stored masks and free figure play no part in decoding; they are only reported for the
  // check to compare.
  if (lay != nullptr) {
    lay->rbits = rbits;
    lay->dbits = dbits;
    lay->tbits = tbits;
    lay->bytes = bytes;
    lay->rmask = Le32(p + 14);
    lay->dmask = p[18];
    lay->tmask = p[19];
    lay->stored_free = Le16(p + 12);
    lay->computed_free = pos - info_end;
  }
  return {};
}

// Fill bytes at the end of a key. Compared eight at a time: keys that are
// mostly fill (a blank 200-byte title) are common and encoding a leaf counts
// them for every entry.
int TrailCount(const std::string& k, char fill) {
  // Multiplying by 0x0101010101010101 copies the fill byte into all eight bytes, so one compare
  // tests eight key bytes; the byte loop finishes the rest, e.g. "AB" plus eight spaces gives 8.
  const std::uint64_t all_fill = 0x0101010101010101ull * static_cast<std::uint8_t>(fill);
  std::size_t n = k.size();
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, k.data() + n - 8, 8);
    if (word != all_fill) break;
    n -= 8;
  }
  while (n > 0 && k[n - 1] == fill) --n;
  return static_cast<int>(k.size() - n);
}

// Encodes a leaf page; false when the entries do not fit. Entry width: the
// smallest B >= 3 whose record field holds the page's largest record number with
// duplicate and trailing fields of bits(key_len) each.
bool EncodeLeaf(const Node& n, int key_len, std::uint8_t* p) {
  std::memset(p, 0, kPage);
  std::uint32_t max_rec = 0;
  for (const auto& en : n.e) max_rec = std::max(max_rec, en.recno);
  // With key_len 10, dbits = tbits = 4; a largest record of 1000 needs 10 bits and 3 bytes leave
  // 16, so entries are 3 bytes with rbits 16. With 200-byte keys (8 bits each), the same record
  // needs 4 bytes.
  const int dbits = BitsFor(static_cast<std::uint64_t>(key_len));
  const int tbits = dbits;
  // At least one record bit even when every record is 0, since DecodeNode rejects rbits below 1.
  const int need_r = std::max(1, BitsFor(max_rec));
  int bytes = 3;
  while (8 * bytes - dbits - tbits < need_r) ++bytes;
  const int rbits = std::min(32, 8 * bytes - dbits - tbits);
  const int count = static_cast<int>(n.e.size());
  const int info_end = kLeafHead + count * bytes;
  if (info_end > static_cast<int>(kPage)) return false;
  int pos = kPage;
  int prev_trail = 0;
  const std::string* prev = nullptr;
  for (int i = 0; i < count; ++i) {
    const std::string& k = n.e[i].key;
    const int trail = TrailCount(k, n.fill);
    int dup = 0;
    if (prev != nullptr) {
      // Capping dup below both keys' trailing fill keeps dup + trail within key_len, which
      // DecodeNode requires; e.g. "AB" then "AC", both with 8 spaces, give cap 2, dup 1 and the
      // single stored byte "C".
      const int cap = key_len - std::max(prev_trail, trail);
      while (dup < cap && (*prev)[dup] == k[dup]) ++dup;
    }
    const int len = key_len - dup - trail;
    if (pos - len < info_end) return false;
    pos -= len;
    std::memcpy(p + pos, k.data() + dup, len);
    const std::uint64_t v = std::uint64_t{n.e[i].recno} | static_cast<std::uint64_t>(dup) << rbits |
                            static_cast<std::uint64_t>(trail) << (rbits + dbits);
    for (int b = 0; b < bytes; ++b)
      p[kLeafHead + i * bytes + b] = static_cast<std::uint8_t>(v >> (8 * b));
    prev = &k;
    prev_trail = trail;
  }
  PutLe16(p, n.attr);
  PutLe16(p + 2, static_cast<std::uint32_t>(count));
  PutLe32(p + 4, n.left);
  PutLe32(p + 8, n.right);
  PutLe16(p + 12, static_cast<std::uint32_t>(pos - info_end));
  PutLe32(p + 14, rbits >= 32 ? 0xFFFFFFFFu : (1u << rbits) - 1);
  p[18] = static_cast<std::uint8_t>((1u << dbits) - 1);
  p[19] = static_cast<std::uint8_t>((1u << tbits) - 1);
  p[20] = static_cast<std::uint8_t>(rbits);
  p[21] = static_cast<std::uint8_t>(dbits);
  p[22] = static_cast<std::uint8_t>(tbits);
  p[23] = static_cast<std::uint8_t>(bytes);
  return true;
}

bool EncodeInterior(const Node& n, int key_len, std::uint8_t* p) {
  std::memset(p, 0, kPage);
  const int count = static_cast<int>(n.e.size());
  if (count * (key_len + 8) > static_cast<int>(kPage) - kInteriorHead) return false;
  PutLe16(p, n.attr);
  PutLe16(p + 2, static_cast<std::uint32_t>(count));
  PutLe32(p + 4, n.left);
  PutLe32(p + 8, n.right);
  std::uint8_t* q = p + kInteriorHead;
  for (int i = 0; i < count; ++i, q += key_len + 8) {
    std::memcpy(q, n.e[i].key.data(), key_len);
    PutBe32(q + key_len, n.e[i].recno);
    PutBe32(q + key_len + 4, n.child[i]);
  }
  return true;
}

bool Encode(const Node& n, int key_len, std::uint8_t* p) {
  return n.leaf() ? EncodeLeaf(n, key_len, p) : EncodeInterior(n, key_len, p);
}

}  // namespace table::cdxpage
