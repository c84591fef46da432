// Compound index storage: stateless navigation and locked updates over the page
// layer of cdx_page.h (page codec, page cache, structural check).
//
// Shape: every public read call opens a ReadScope (shared lock on the update byte,
// header re-check), descends from the root through decoded pages kept in a cache,
// and lets go. Every update is built in two phases: first all pages it touches are
// read, checked and re-encoded in memory (a Txn), and only when that succeeded are
// they written, new pages before the pages that point at them. Damage found in the
// first phase therefore never leads to a write.
#include "table/cdx.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "table/cdx_page.h"
#include "table/code_page.h"
#include "table/coding.h"
#include "table/error.h"

namespace table {

using namespace cdxpage;  // NOLINT: the page layer of this module

namespace {

constexpr std::uint64_t kLockByte = 0x7FFFFFFE;
constexpr int kMaxKeyLen = 240;
// A reader waits this long at most for another program's update to finish.
constexpr int kReadLockTries = 100;
constexpr int kReadLockDelayMs = 10;

// Reads a NUL-terminated text of the expression pool, bounded by the pool.
std::string PoolText(const std::uint8_t* hdr, int off, int len) {
  std::string s;
  if (off < 0 || len <= 0 || off >= 512) return s;
  const int end = std::min(512, off + len);
  for (int i = off; i < end && hdr[512 + i] != 0; ++i) s.push_back(static_cast<char>(hdr[512 + i]));
  return s;
}

std::string TrimName(std::string_view k) {
  std::size_t n = k.size();
  while (n > 0 && (k[n - 1] == ' ' || k[n - 1] == '\0')) --n;
  return std::string(k.substr(0, n));
}

// One B+tree: a tag's, or the tag-of-tags (header at 0).
struct Tree {
  std::uint32_t header = 0;
  int key_len = 0;
  char fill = ' ';
  std::uint8_t options = 0;
  std::string name;
  std::string collation;
};

// Raised inside an update bracket when a cached page no longer matches the file
// although the change counter and the size did not move (another program wrote
// without bumping the counter). Nothing has been written then; the caller drops
// the cache and starts over from the file.
struct StalePage {};

// Pages and header bytes an update will write, in order, with the pages as they
// will be (read back by later steps of the same update).
struct Txn {
  struct Write {
    std::uint32_t off;
    // A tree page: its bytes and its new cache entry. Otherwise `bytes` (a
    // header word, or a freed page, which leaves the cache).
    std::shared_ptr<const CachedPage> page;
    std::vector<std::uint8_t> bytes;
    const std::uint8_t* data() const { return page ? page->image.data() : bytes.data(); }
    std::size_t size() const { return page ? kPage : bytes.size(); }
  };
  std::map<std::uint32_t, std::shared_ptr<const CachedPage>> overlay;
  std::vector<Write> writes;
  std::uint32_t free_head = 0;
  std::uint64_t append_at = 0;
  std::set<std::uint32_t> allocated;  // pages handed out by this update
  // Former bytes of pages read straight from the file for this update (free
  // pages taken, pages whose links change), for the step log.
  std::map<std::uint32_t, std::vector<std::uint8_t>> pre;
  // Pages this update took from the cache without comparing them with the file
  // (they were cached before the bracket began): each is compared before it is
  // written (see Impl::Confirm).
  std::map<std::uint32_t, std::shared_ptr<const CachedPage>> unconfirmed;
};

struct PathStep {
  std::shared_ptr<const Node> node;
  std::size_t idx;
};

std::shared_ptr<const Node> NodeOf(std::shared_ptr<const CachedPage> cp) {
  const Node* n = &cp->node;
  return std::shared_ptr<const Node>(std::move(cp), n);
}

// Entries [from, to) of `n` as a page of their own: same kind, links and
// fill, not a root.
Node Slice(const Node& n, std::size_t from, std::size_t to) {
  Node part;
  part.off = n.off;
  part.attr = n.leaf() ? kAttrLeaf : 0;
  part.left = n.left;
  part.right = n.right;
  part.key_len = n.key_len;
  part.fill = n.fill;
  part.e.assign(n.e.begin() + static_cast<std::ptrdiff_t>(from),
                n.e.begin() + static_cast<std::ptrdiff_t>(to));
  if (!n.leaf()) {
    part.child.assign(n.child.begin() + static_cast<std::ptrdiff_t>(from),
                      n.child.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return part;
}

}  // namespace

void (*g_cdx_write_hook)(int) = nullptr;

std::uint64_t CdxHash(const std::uint8_t* p, std::size_t n) {
  // FNV-1a over 8-byte words, with a final mix.
  std::uint64_t h = 0xcbf29ce484222325ull ^ n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

struct CdxIndex::Impl {
  OsFile file;
  std::string path;
  std::vector<CdxTagInfo> tags;
  std::vector<Tree> trees;
  Tree tot;

  // Decoded pages, kept while the header's change counter and the file size stay
  // as they were (Refresh). Inside an update bracket a cached page is compared
  // with the file before the update relies on it for a write (Confirm).
  PageCache cache;
  // Inside an update bracket: pages whose cached bytes are known to be the
  // file's (read, compared or written under the lock). Empty outside.
  std::unordered_set<std::uint32_t> confirmed;
  std::unordered_map<std::uint32_t, std::uint32_t> roots;
  std::uint32_t counter = 0;
  long long size = -1;
  std::uint64_t pages = 0;

  // While an update bracket checks the header, the tag list and the tag headers
  // right after taking the lock: the start of the file, read in one call, from
  // which those reads are served (the lock keeps it as the file holds it).
  // Empty at all other times.
  std::vector<std::uint8_t> prefix;

  CdxStepLog* step_log = nullptr;
  bool in_update = false;
  bool dirty = false;
  bool damaged = false;
  bool free_unusable = false;  // the free list's head failed the check in this bracket
  std::uint32_t free_head = 0;
  std::uint64_t append_at = 0;

  [[noreturn]] void Damaged(const std::string& what) const {
    throw Error(kErrIndexDamaged, path + ": " + what);
  }

  void DropCache() {
    cache.Clear();
    roots.clear();
    confirmed.clear();
  }

  // Re-reads the header's free list head and change counter, and the file size;
  // drops cached pages when either moved (or always, when `force`).
  void Refresh(bool force) {
    std::uint8_t h[12];
    long r = 0;
    if (prefix.size() >= sizeof h) {
      std::memcpy(h, prefix.data(), sizeof h);
      r = sizeof h;
    } else {
      r = file.ReadAt(0, h, sizeof h);
    }
    if (r < 0) throw Error(kErrRead, path + ": read failed: " + std::strerror(errno));
    if (r < static_cast<long>(sizeof h)) Damaged("file is too short for an index header");
    const long long sz = file.Size();
    if (sz < 0)
      throw Error(kErrRead, path + ": cannot tell the file size: " + std::strerror(errno));
    const std::uint32_t c = Be32(h + 8);
    if (force || c != counter || sz != size) DropCache();
    counter = c;
    size = sz;
    pages = static_cast<std::uint64_t>(sz) / kPage;
    free_head = Le32(h + 4);
    KeepRoot(0, Le32(h));  // the tag list's root
  }

  // Walk bound: no walk visits more pages than the file holds.
  std::uint64_t Bound() const { return pages + 2; }

  std::string PtrFault(std::uint32_t off) const {
    if (off % kPage != 0) return "page pointer " + Hex(off) + " is not page-aligned";
    if (off < kHeaderSize || std::uint64_t{off} + kPage > static_cast<std::uint64_t>(size)) {
      return "page pointer " + Hex(off) + " is outside the file";
    }
    return {};
  }
  void CheckPtr(std::uint32_t off) const {
    std::string f = PtrFault(off);
    if (!f.empty()) Damaged(f);
  }

  void ReadRaw(std::uint32_t off, std::uint8_t* buf, std::size_t n) const {
    if (std::uint64_t{off} + n <= prefix.size()) {
      std::memcpy(buf, prefix.data() + off, n);
      return;
    }
    long r = file.ReadAt(off, buf, n);
    if (r < 0) throw Error(kErrRead, path + ": read failed: " + std::strerror(errno));
    if (static_cast<std::size_t>(r) < n) Damaged("short read at " + Hex(off));
  }

  // The page at `off`, from the cache or the file.
  std::shared_ptr<const CachedPage> LoadPage(const Tree& t, std::uint32_t off) {
    if (auto cp = cache.Find(off); cp && cp->node.key_len == t.key_len && cp->node.fill == t.fill) {
      return cp;
    }
    CheckPtr(off);
    auto cp = std::make_shared<CachedPage>();
    ReadRaw(off, cp->image.data(), kPage);
    std::string err = DecodeNode(cp->image.data(), off, t.key_len, t.fill, &cp->node, nullptr);
    if (!err.empty()) Damaged("page " + Hex(off) + ": " + err);
    if (in_update) confirmed.insert(off);
    cache.Put(off, cp);
    return cp;
  }

  // Inside an update bracket: raises StalePage unless the file still holds the
  // bytes `cp` was decoded from. Each page is compared at most once per bracket.
  void Confirm(std::uint32_t off, const CachedPage& cp) {
    if (!in_update || confirmed.count(off) != 0) return;
    std::uint8_t raw[kPage];
    ReadRaw(off, raw, kPage);
    if (std::memcmp(raw, cp.image.data(), kPage) != 0) throw StalePage{};
    confirmed.insert(off);
  }

  // Navigation reads. Inside an update bracket every page they pass is confirmed,
  // so that what an update decides on (a unique key's presence, the tag list)
  // is the file's.
  std::shared_ptr<const Node> Load(const Tree& t, std::uint32_t off) {
    auto cp = LoadPage(t, off);
    Confirm(off, *cp);
    return NodeOf(std::move(cp));
  }

  // Runs `f` (a read); when it meets a stale page, once more from the file.
  template <typename F>
  auto FromFile(F f) {
    try {
      return f();
    } catch (const StalePage&) {
      DropCache();
    }
    try {
      return f();
    } catch (const StalePage&) {
      // Not reached: with the cache emptied every page is read under the lock.
      Damaged("pages change while the index is locked");
    }
  }

  // Notes a root pointer just read from a header; Root() reads and checks it
  // itself when it does not look sound.
  void KeepRoot(std::uint32_t header, std::uint32_t root) {
    if (PtrFault(root).empty()) roots[header] = root;
  }

  std::uint32_t Root(const Tree& t) {
    auto it = roots.find(t.header);
    if (it != roots.end()) return it->second;
    std::uint8_t b[4];
    ReadRaw(t.header, b, 4);
    const std::uint32_t r = Le32(b);
    CheckPtr(r);
    roots[t.header] = r;
    return r;
  }

  // --- navigation -----------------------------------------------------------

  using Pred = std::function<bool(const CdxEntry&)>;

  // First entry for which `ge` holds (`ge` is false then true along the order).
  bool FindFirst(const Tree& t, const Pred& ge, CdxEntry* out) {
    return FromFile([&] { return FindFirstOnce(t, ge, out); });
  }
  bool FindFirstOnce(const Tree& t, const Pred& ge, CdxEntry* out) {
    std::uint32_t off = Root(t);
    std::uint64_t steps = 0;
    for (;;) {
      if (++steps > Bound()) Damaged("page loop in tag " + t.name);
      auto n = Load(t, off);
      if (!n->leaf()) {
        if (n->e.empty()) Damaged("page " + Hex(off) + ": interior page without keys");
        auto it = std::find_if(n->e.begin(), n->e.end(), ge);
        if (it == n->e.end()) return false;
        off = n->child[it - n->e.begin()];
        continue;
      }
      auto it = std::find_if(n->e.begin(), n->e.end(), ge);
      if (it != n->e.end()) {
        *out = *it;
        return true;
      }
      if (n->right == kNone) return false;
      off = n->right;
      auto next = Load(t, off);
      if (!next->leaf()) Damaged("page " + Hex(off) + ": leaf sibling is not a leaf");
    }
  }

  // Last entry for which `lt` holds (`lt` is true then false along the order).
  bool FindLast(const Tree& t, const Pred& lt, CdxEntry* out) {
    return FromFile([&] { return FindLastOnce(t, lt, out); });
  }
  bool FindLastOnce(const Tree& t, const Pred& lt, CdxEntry* out) {
    std::uint32_t off = Root(t);
    std::uint64_t steps = 0;
    for (;;) {
      if (++steps > Bound()) Damaged("page loop in tag " + t.name);
      auto n = Load(t, off);
      if (!n->leaf()) {
        if (n->e.empty()) Damaged("page " + Hex(off) + ": interior page without keys");
        auto it = std::find_if(n->e.begin(), n->e.end(), [&](const CdxEntry& x) { return !lt(x); });
        if (it == n->e.end()) --it;
        off = n->child[it - n->e.begin()];
        continue;
      }
      for (auto it = n->e.rbegin(); it != n->e.rend(); ++it) {
        if (lt(*it)) {
          *out = *it;
          return true;
        }
      }
      if (n->left == kNone) return false;
      off = n->left;
      auto prev = Load(t, off);
      if (!prev->leaf()) Damaged("page " + Hex(off) + ": leaf sibling is not a leaf");
    }
  }

  // --- tags -----------------------------------------------------------------

  // Reads the tag-of-tags: (name, header offset) in stored order.
  std::vector<std::pair<std::string, std::uint32_t>> ReadTagList() {
    std::vector<std::pair<std::string, std::uint32_t>> list;
    CdxEntry at;
    bool ok = FindFirst(
        tot, [](const CdxEntry&) { return true; }, &at);
    std::uint64_t guard = 0;
    while (ok) {
      if (++guard > Bound() * 64) Damaged("tag list does not end");
      list.emplace_back(TrimName(at.key), at.recno);
      const CdxEntry cur = at;
      ok = FindFirst(
          tot,
          [&](const CdxEntry& x) { return CompareEntry(x.key, x.recno, cur.key, cur.recno) > 0; },
          &at);
    }
    return list;
  }

  void ReadTags() {
    std::uint8_t h[kHeaderSize];
    ReadRaw(0, h, kHeaderSize);
    tot.header = 0;
    tot.key_len = Le16(h + 12);
    tot.fill = ' ';
    tot.options = h[14];
    tot.name = "(tag list)";
    if (tot.key_len < 1 || tot.key_len > kMaxKeyLen) {
      Damaged("tag list key length " + std::to_string(tot.key_len));
    }
    tags.clear();
    trees.clear();
    for (const auto& [name, hoff] : ReadTagList()) {
      if (hoff % kPage != 0 || hoff < kHeaderSize ||
          std::uint64_t{hoff} + kHeaderSize > static_cast<std::uint64_t>(size)) {
        Damaged("tag " + name + ": header pointer " + Hex(hoff) + " is outside the file");
      }
      ReadRaw(hoff, h, kHeaderSize);
      Tree t;
      t.header = hoff;
      t.key_len = Le16(h + 12);
      t.options = h[14];
      t.name = name;
      if (t.key_len < 1 || t.key_len > kMaxKeyLen) {
        Damaged("tag " + name + ": key length " + std::to_string(t.key_len));
      }
      for (int i = 494; i < 502 && h[i] != 0; ++i) t.collation.push_back(static_cast<char>(h[i]));
      CdxTagInfo info;
      info.name = name;
      info.key_expr = PoolText(h, Le16(h + 508), Le16(h + 510));
      if ((t.options & kOptFor) != 0) info.for_expr = PoolText(h, Le16(h + 504), Le16(h + 506));
      info.key_len = t.key_len;
      info.unique = (t.options & kOptUnique) != 0;
      info.descending = Le16(h + 502) != 0;
      info.nullable = (t.options & kOptNullable) != 0;
      info.collation = t.collation;
      info.options = t.options;
      info.header_offset = hoff;
      tags.push_back(std::move(info));
      trees.push_back(std::move(t));
    }
  }

  // Under the update lock: reads the start of the file that holds the header,
  // the tag list's root page and the tag headers (as far as they lie within
  // kPrefixMax), so that Refresh and VerifyTags take them from one read.
  void ReadPrefix() {
    constexpr std::uint64_t kPrefixMax = 8192;
    std::uint64_t span = 12;
    auto want = [&](std::uint64_t end) {
      if (end <= kPrefixMax) span = std::max(span, end);
    };
    if (auto it = roots.find(0); it != roots.end()) want(std::uint64_t{it->second} + kPage);
    for (const auto& t : trees) want(std::uint64_t{t.header} + 16);
    prefix.resize(span);
    long r = file.ReadAt(0, prefix.data(), prefix.size());
    prefix.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
  }

  // Under the update lock: the tags we hand out by number must still be where
  // they were, or an update would write into another program's pages.
  void VerifyTags() {
    auto list = ReadTagList();
    bool same = list.size() == trees.size();
    for (std::size_t i = 0; same && i < list.size(); ++i) {
      same = list[i].first == trees[i].name && list[i].second == trees[i].header;
      if (same) {
        std::uint8_t h[16];
        ReadRaw(trees[i].header, h, sizeof h);
        same = Le16(h + 12) == trees[i].key_len && h[14] == trees[i].options;
        KeepRoot(trees[i].header, Le32(h));
      }
    }
    if (!same) {
      throw Error(kErrIndexDamaged, path +
                                        ": the tag list was changed by another program; "
                                        "reopen the index");
    }
  }

  const Tree& TagTree(int tag) const {
    if (tag < 0 || static_cast<std::size_t>(tag) >= trees.size()) {
      throw Error(kErrTag, path + ": no tag number " + std::to_string(tag));
    }
    return trees[tag];
  }

  std::string FullKey(const Tree& t, std::string_view key) const {
    std::string k(key.substr(0, std::min<std::size_t>(key.size(), t.key_len)));
    k.resize(t.key_len, t.fill);
    return k;
  }

  // --- update machinery -----------------------------------------------------

  // A page as this update sees it: its own change, else the cached or file page.
  std::shared_ptr<const Node> Get(Txn& x, const Tree& t, std::uint32_t off) {
    auto it = x.overlay.find(off);
    if (it != x.overlay.end()) return NodeOf(it->second);
    auto cp = LoadPage(t, off);
    if (confirmed.count(off) == 0) x.unconfirmed.emplace(off, cp);
    return NodeOf(std::move(cp));
  }

  // Whether a page this update took from the cache differs from the file.
  bool AnyStale(Txn& x) {
    try {
      while (!x.unconfirmed.empty()) ConfirmTaken(x, x.unconfirmed.begin()->first);
    } catch (const StalePage&) {
      return true;
    }
    return false;
  }

  // Compares a page this update took from the cache with the file (StalePage
  // when it changed); nothing for pages read, compared or written in this bracket.
  void ConfirmTaken(Txn& x, std::uint32_t off) {
    auto it = x.unconfirmed.find(off);
    if (it == x.unconfirmed.end()) return;
    Confirm(off, *it->second);
    x.unconfirmed.erase(it);
  }

  // ConfirmTaken for each page `x` writes, with pages that lie near each other
  // in the file (an update's pages were often added together) read in one call.
  void ConfirmWritten(Txn& x) {
    constexpr std::uint64_t kMaxRun = 16 * kPage;
    std::vector<std::uint32_t> offs;
    for (const auto& w : x.writes) {
      if (w.size() == kPage && x.unconfirmed.count(w.off) != 0) offs.push_back(w.off);
    }
    std::sort(offs.begin(), offs.end());
    offs.erase(std::unique(offs.begin(), offs.end()), offs.end());
    std::vector<std::uint8_t> run;
    for (std::size_t i = 0; i < offs.size();) {
      std::size_t j = i + 1;
      while (j < offs.size() && offs[j] - offs[j - 1] <= 2 * kPage &&
             std::uint64_t{offs[j]} + kPage - offs[i] <= kMaxRun) {
        ++j;
      }
      if (j - i > 1) {
        run.resize(offs[j - 1] + kPage - offs[i]);
        long r = file.ReadAt(offs[i], run.data(), run.size());
        for (std::size_t k = i; k < j; ++k) {
          const std::size_t at = offs[k] - offs[i];
          auto it = x.unconfirmed.find(offs[k]);
          if (r < 0 || static_cast<std::size_t>(r) < at + kPage) break;  // read one by one below
          if (std::memcmp(run.data() + at, it->second->image.data(), kPage) != 0) {
            throw StalePage{};
          }
          confirmed.insert(offs[k]);
          x.unconfirmed.erase(it);
        }
      }
      for (std::size_t k = i; k < j; ++k) ConfirmTaken(x, offs[k]);
      i = j;
    }
  }

  void Queue(Txn& x, std::shared_ptr<const CachedPage> cp) {
    const std::uint32_t off = cp->node.off;
    x.overlay[off] = cp;
    x.writes.push_back({off, std::move(cp), {}});
  }

  // Encodes `n` and queues it for writing; the page as queued. `n` is taken
  // over (moved from) only then: when the entries do not fit one page the
  // result is null and `n` is left as it was, for the caller to split.
  const Node* TryPut(Txn& x, const Tree& t, Node& n) {
    auto cp = std::make_shared<CachedPage>();
    if (!Encode(n, t.key_len, cp->image.data())) return nullptr;
    cp->node = std::move(n);
    const Node* queued = &cp->node;
    Queue(x, std::move(cp));
    return queued;
  }

  const Node& Put(Txn& x, const Tree& t, Node&& n) {
    const Node* queued = TryPut(x, t, n);
    // Not reached: callers split pages that do not fit.
    if (queued == nullptr) Damaged("page " + Hex(n.off) + " overflows after an update");
    return *queued;
  }

  // Changes only the sibling links of a page. The page's own bytes are kept: a
  // page written by another program may not fit our encoding (e.g. 2-byte entries).
  void PutLinks(Txn& x, const Node& n, std::uint32_t left, std::uint32_t right) {
    auto cp = std::make_shared<CachedPage>();
    if (auto it = x.overlay.find(n.off); it != x.overlay.end()) {
      cp->image = it->second->image;
    } else {
      ReadRaw(n.off, cp->image.data(), kPage);
      x.pre.emplace(n.off, std::vector<std::uint8_t>(cp->image.begin(), cp->image.end()));
    }
    cp->node = n;
    cp->node.left = left;
    cp->node.right = right;
    PutLe32(cp->image.data() + 4, left);
    PutLe32(cp->image.data() + 8, right);
    Queue(x, std::move(cp));
  }

  void PutHeaderWord(Txn& x, std::uint32_t off, std::uint32_t v) {
    Txn::Write w{off, nullptr, {}};
    w.bytes.resize(4);
    PutLe32(w.bytes.data(), v);
    x.writes.push_back(std::move(w));
  }

  static bool FreeEnd(std::uint32_t v) { return v == 0 || v == kNone; }

  // New pages come from the free list while its head looks like a page we freed
  // (bytes 4-511 zero, a sound next pointer, not handed out in this update): a
  // page in use always has non-zero sibling links there, so a damaged or foreign
  // list, or a loop, is never followed into the tree. Otherwise the file grows.
  std::uint32_t Alloc(Txn& x) {
    if (!FreeEnd(x.free_head) && !free_unusable) {
      const std::uint32_t off = x.free_head;
      std::uint8_t raw[kPage];
      bool usable =
          PtrFault(off).empty() && x.allocated.count(off) == 0 && x.overlay.count(off) == 0;
      if (usable) {
        ReadRaw(off, raw, kPage);
        usable = std::all_of(raw + 4, raw + kPage, [](std::uint8_t c) { return c == 0; });
        const std::uint32_t next = Le32(raw);
        usable = usable && (FreeEnd(next) || PtrFault(next).empty());
      }
      if (usable) {
        x.pre.emplace(off, std::vector<std::uint8_t>(raw, raw + kPage));
        x.free_head = Le32(raw);
        PutHeaderWord(x, 4, x.free_head);  // unhook first: a crash leaks the page, no more
        x.allocated.insert(off);
        return off;
      }
      free_unusable = true;
    }
    if (x.append_at + kPage > 0xFFFFFE00u) {
      throw Error(kErrWrite, path + ": the index file has reached its largest size");
    }
    const auto off = static_cast<std::uint32_t>(x.append_at);
    x.append_at += kPage;
    x.allocated.insert(off);
    return off;
  }

  void FreePage(Txn& x, std::uint32_t off) {
    Txn::Write w{off, nullptr, {}};
    w.bytes.assign(kPage, 0);
    PutLe32(w.bytes.data(), FreeEnd(x.free_head) ? 0 : x.free_head);
    x.writes.push_back(std::move(w));
    x.overlay.erase(off);
    x.free_head = off;
    PutHeaderWord(x, 4, off);
  }

  // Descends towards (key, recno), keeping the interior pages passed.
  Node Descend(Txn& x, const Tree& t, std::string_view key, std::uint32_t recno,
               std::vector<PathStep>* path_out) {
    std::uint32_t off = Root(t);
    bool path_confirmed = true;
    for (std::uint64_t depth = 0;; ++depth) {
      if (depth > 64 || depth > Bound()) Damaged("page loop in tag " + t.name);
      if (x.overlay.find(off) == x.overlay.end()) CheckPtr(off);
      auto n = Get(x, t, off);
      if (x.unconfirmed.count(off) != 0) path_confirmed = false;
      if (n->leaf()) {
        if (!path_confirmed) ConfirmPlace(x, t, *n, key, recno);
        return *n;
      }
      if (n->e.empty()) Damaged("page " + Hex(off) + ": interior page without keys");
      std::size_t i = 0;
      while (i + 1 < n->e.size() && CompareEntry(n->e[i].key, n->e[i].recno, key, recno) < 0) ++i;
      off = n->child[i];
      path_out->push_back({std::move(n), i});
    }
  }

  // A descent through pages cached before this bracket reached `leaf`. The leaf
  // decides where (key, recno) goes, so it is compared with the file, and when
  // the entry falls before its first or after its last entry, so is the
  // neighbour across that edge, whose entries must lie beyond the entry. With
  // that the place is right whatever the interior pages passed now hold; those
  // that the update changes are compared before they are written (Commit).
  void ConfirmPlace(Txn& x, const Tree& t, const Node& leaf, std::string_view key,
                    std::uint32_t recno) {
    ConfirmTaken(x, leaf.off);
    const bool before =
        leaf.e.empty() || CompareEntry(key, recno, leaf.e.front().key, leaf.e.front().recno) < 0;
    const bool after =
        leaf.e.empty() || CompareEntry(key, recno, leaf.e.back().key, leaf.e.back().recno) > 0;
    if (before && leaf.left != kNone) {
      CheckPtr(leaf.left);
      const auto l = Get(x, t, leaf.left);
      ConfirmTaken(x, leaf.left);
      if (!l->leaf() || l->right != leaf.off ||
          (!l->e.empty() && CompareEntry(l->e.back().key, l->e.back().recno, key, recno) >= 0)) {
        throw StalePage{};
      }
    }
    if (after && leaf.right != kNone) {
      CheckPtr(leaf.right);
      const auto r = Get(x, t, leaf.right);
      ConfirmTaken(x, leaf.right);
      if (!r->leaf() || r->left != leaf.off ||
          (!r->e.empty() && CompareEntry(r->e.front().key, r->e.front().recno, key, recno) <= 0)) {
        throw StalePage{};
      }
    }
  }

  // Split index for an overflowing page: both halves must encode. An append at
  // the right edge of a level keeps the left page full; otherwise halves by bytes.
  std::size_t ChooseSplit(const Node& n, int key_len, std::size_t inserted) {
    const std::size_t count = n.e.size();
    std::vector<std::size_t> order;
    if (inserted + 1 == count && n.right == kNone) order.push_back(count - 1);
    std::size_t mid = count / 2;
    if (n.leaf()) {
      // balance by stored bytes: leaves with long shared prefixes compress unevenly
      std::vector<int> w(count);
      long total = 0;
      for (std::size_t i = 0; i < count; ++i) {
        int dup = 0;
        if (i > 0) {
          const auto& a = n.e[i - 1].key;
          const auto& b = n.e[i].key;
          while (dup < key_len && a[dup] == b[dup]) ++dup;
        }
        w[i] = std::max(0, key_len - dup - TrailCount(n.e[i].key, n.fill)) + 4;
        total += w[i];
      }
      long acc = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (2 * (acc + w[i]) > total) {
          mid = std::max<std::size_t>(1, i);
          break;
        }
        acc += w[i];
      }
    }
    order.push_back(mid);
    for (std::size_t d = 1; d < count; ++d) {
      if (mid + d < count) order.push_back(mid + d);
      if (mid >= d + 1) order.push_back(mid - d);
    }
    std::uint8_t raw[kPage];
    for (std::size_t k : order) {
      if (k == 0 || k >= count) continue;
      if (Encode(Slice(n, 0, k), key_len, raw) && Encode(Slice(n, k, count), key_len, raw)) {
        return k;
      }
    }
    throw Error(kErrWrite, path + ": keys too long to split an index page");
  }

  // An overflowing page hands its first entries to its left sibling under the
  // same parent when that one has room, instead of splitting: pages stay fuller
  // and the tree lower. This matters most for long keys (an interior page of
  // 200-byte keys holds two entries), where inserts that keep arriving at one
  // place would otherwise leave a trail of half-empty pages and grow the tree a
  // level for every few splits. On success both pages are queued (the sibling
  // first: a crash in between repeats entries, which the check flags, rather
  // than losing them) and `*node` becomes the parent with both separators
  // updated; false, nothing queued, when the sibling cannot take enough.
  bool ShiftIntoLeft(Txn& x, const Tree& t, const PathStep& s, Node* node) {
    if (s.idx == 0 || node->left == kNone || s.node->child[s.idx - 1] != node->left) return false;
    const auto left = Get(x, t, node->left);
    if (left->right != node->off || left->leaf() != node->leaf()) {
      Damaged("page " + Hex(left->off) + ": sibling links disagree");
    }
    if (node->right != kNone && Get(x, t, node->right)->left != node->off) {
      Damaged("page " + Hex(node->right) + ": left sibling link does not point back");
    }
    // Move about half the difference in entries, so that both pages keep room;
    // fewer when they do not fit.
    const std::size_t n = node->e.size(), have = left->e.size();
    if (have + 1 >= n) return false;
    std::uint8_t raw[kPage];
    for (std::size_t j = (n - have) / 2; j >= 1; --j) {
      Node l = *left;
      l.e.insert(l.e.end(), node->e.begin(), node->e.begin() + static_cast<std::ptrdiff_t>(j));
      if (!node->leaf()) {
        l.child.insert(l.child.end(), node->child.begin(),
                       node->child.begin() + static_cast<std::ptrdiff_t>(j));
      }
      if (!Encode(l, t.key_len, raw)) continue;
      Node rest = Slice(*node, j, n);
      if (!Encode(rest, t.key_len, raw)) return false;  // fewer would not fit either
      Node parent = *s.node;
      parent.e[s.idx - 1] = l.e.back();
      parent.e[s.idx] = rest.e.back();
      Put(x, t, std::move(l));
      Put(x, t, std::move(rest));
      *node = std::move(parent);
      return true;
    }
    return false;
  }

  // Writes `node` (changed by an insert at `inserted`) and carries splits and
  // separator changes up the path.
  void InsertFixUp(Txn& x, const Tree& t, std::vector<PathStep>& steps, Node node,
                   std::size_t inserted) {
    std::size_t level = steps.size();
    for (;;) {
      CdxEntry last;                       // greatest entry of the page written
      std::optional<CdxEntry> right_last;  // and of its new right sibling, if split
      std::uint32_t right_off = 0;
      if (const Node* put = TryPut(x, t, node)) {
        if (level == 0) return;
        last = put->e.back();
      } else if (level > 0 && ShiftIntoLeft(x, t, steps[level - 1], &node)) {
        --level;  // `node` is now the parent, its two separators changed
        continue;
      } else {
        const std::size_t k = ChooseSplit(node, t.key_len, inserted);
        const bool leaf = node.leaf();
        if (level == 0) {
          // The root page stays where the tag header points (other programs may
          // hold on to that pointer): both halves move to new pages, written
          // before the root page is rewritten to point at them.
          Node l = Slice(node, 0, k), r = Slice(node, k, node.e.size());
          l.off = Alloc(x);
          r.off = Alloc(x);
          l.left = r.right = kNone;
          l.right = r.off;
          r.left = l.off;
          node.attr = kAttrRoot;
          node.left = node.right = kNone;
          node.e = {l.e.back(), r.e.back()};
          node.child = {l.off, r.off};
          Put(x, t, std::move(l));
          Put(x, t, std::move(r));
          Put(x, t, std::move(node));
          return;
        }
        Node r = Slice(node, k, node.e.size());
        r.off = Alloc(x);
        r.left = node.off;
        node.e.resize(k);
        if (!leaf) node.child.resize(k);
        std::shared_ptr<const Node> neighbour;
        if (node.right != kNone) {
          neighbour = Get(x, t, node.right);
          if (neighbour->left != node.off) {
            Damaged("page " + Hex(node.right) + ": left sibling link does not point back");
          }
        }
        node.right = r.off;
        node.attr = leaf ? kAttrLeaf : 0;
        right_last = r.e.back();
        right_off = r.off;
        Put(x, t, std::move(r));  // new page first
        if (neighbour) PutLinks(x, *neighbour, right_off, neighbour->right);
        last = Put(x, t, std::move(node)).e.back();
      }
      PathStep& s = steps[level - 1];
      const bool separator = !SameEntry(s.node->e[s.idx], last);
      if (!separator && !right_last) return;
      Node parent = *s.node;
      parent.e[s.idx] = std::move(last);
      if (right_last) {
        parent.e.insert(parent.e.begin() + static_cast<std::ptrdiff_t>(s.idx) + 1,
                        std::move(*right_last));
        parent.child.insert(parent.child.begin() + static_cast<std::ptrdiff_t>(s.idx) + 1,
                            right_off);
        inserted = s.idx + 1;
      }
      node = std::move(parent);
      --level;
    }
  }

  void RemoveFixUp(Txn& x, const Tree& t, std::vector<PathStep>& steps, Node node) {
    std::size_t level = steps.size();
    std::vector<std::uint32_t> to_free;
    for (;;) {
      if (!node.e.empty()) {
        const Node* put = TryPut(x, t, node);
        if (put == nullptr) {
          // A page of another producer's denser layout can outgrow the page when
          // re-encoded: split it as an insert would.
          std::vector<PathStep> upper(steps.begin(),
                                      steps.begin() + static_cast<std::ptrdiff_t>(level));
          InsertFixUp(x, t, upper, std::move(node), 0);
          break;
        }
        if (level == 0) break;
        PathStep& s = steps[level - 1];
        if (SameEntry(s.node->e[s.idx], put->e.back())) break;
        Node parent = *s.node;
        parent.e[s.idx] = put->e.back();
        node = std::move(parent);
        --level;
        continue;
      }
      if (level == 0) {  // the whole tree emptied: the root becomes an empty leaf
        node.attr = kAttrRoot | kAttrLeaf;
        node.child.clear();
        node.left = node.right = kNone;
        Put(x, t, std::move(node));
        break;
      }
      // An emptied page leaves its level: siblings first, then the parent.
      if (node.left != kNone) {
        const auto l = Get(x, t, node.left);
        if (l->right != node.off) Damaged("page " + Hex(l->off) + ": sibling links disagree");
        PutLinks(x, *l, l->left, node.right);
      }
      if (node.right != kNone) {
        const auto r = Get(x, t, node.right);
        if (r->left != node.off) Damaged("page " + Hex(r->off) + ": sibling links disagree");
        PutLinks(x, *r, node.left, r->right);
      }
      to_free.push_back(node.off);
      PathStep& s = steps[level - 1];
      Node parent = *s.node;
      parent.e.erase(parent.e.begin() + static_cast<std::ptrdiff_t>(s.idx));
      parent.child.erase(parent.child.begin() + static_cast<std::ptrdiff_t>(s.idx));
      node = std::move(parent);
      --level;
    }
    for (std::uint32_t off : to_free) FreePage(x, off);
  }

  // Runs `build` as the first phase, then writes what it queued. When a cached
  // page proves stale (before anything was written), the cache is dropped and
  // the update is built once more from the file.
  template <typename F>
  auto RunTxn(F build) {
    for (int attempt = 0;; ++attempt) {
      Txn x;
      x.free_head = free_head;
      x.append_at = append_at;
      try {
        auto result = build(x);
        Commit(x);
        return result;
      } catch (const StalePage&) {
        DropCache();
        if (attempt > 0) {
          // Not reached: with the cache emptied every page is read under the lock.
          damaged = true;
          Damaged("pages change while the index is locked");
        }
      } catch (const Error& e) {
        // Damage met among pages cached before the bracket may be their being
        // stale (a stale parent can lead to a page since freed): when any of
        // them differs from the file, the update is built once more from it.
        if (e.code() == kErrIndexDamaged && attempt == 0 && AnyStale(x)) {
          DropCache();
          continue;
        }
        if (e.code() == kErrIndexDamaged || e.code() == kErrRead || e.code() == kErrWrite) {
          damaged = true;
        }
        throw;
      }
    }
  }

  // Tells the step log what `x` will overwrite: each place once, with the bytes
  // it holds now (known under the lock: cached and confirmed, or read for this
  // update, else read now) and the bytes it will hold. The change counter is
  // left out: it only ever moves on.
  void LogStep(Txn& x) {
    std::vector<CdxRegionView> regions;
    std::vector<std::vector<std::uint8_t>> held;  // bytes read here
    held.reserve(x.writes.size());
    std::uint8_t free_word[4];
    PutLe32(free_word, free_head);
    long long size_after = size;
    for (const auto& w : x.writes) {
      size_after = std::max(size_after, static_cast<long long>(w.off + w.size()));
      if (w.off == 8 && w.size() == 4) continue;
      CdxRegionView r;
      r.off = w.off;
      r.len = static_cast<std::uint32_t>(w.size());
      r.after = w.data();
      // A place written twice in a step (the free list head) is listed twice, with
      // the bytes it held before the step both times.
      auto it = std::find_if(regions.begin(), regions.end(),
                             [&](const CdxRegionView& o) { return o.off == w.off; });
      if (it != regions.end()) {
        r.before = it->before;
      } else if (static_cast<long long>(w.off) + static_cast<long long>(w.size()) > size) {
        r.before = nullptr;  // a new page at the end of the file
      } else if (w.off == 4 && w.size() == 4) {
        r.before = free_word;
      } else if (auto p = x.pre.find(w.off); p != x.pre.end()) {
        r.before = p->second.data();
      } else if (auto cp = cache.Find(w.off);
                 cp && confirmed.count(w.off) != 0 && w.size() == kPage) {
        r.before = cp->image.data();
      } else {
        held.emplace_back(w.size());
        ReadRaw(w.off, held.back().data(), w.size());
        r.before = held.back().data();
      }
      regions.push_back(r);
    }
    step_log->BeforeStep(size, size_after, regions);
  }

  void Commit(Txn& x) {
    if (x.writes.empty()) return;
    // Every page about to be overwritten must still be what the update was
    // computed from.
    ConfirmWritten(x);
    if (step_log != nullptr) LogStep(x);
    if (!dirty) {
      // The first write of a bracket bumps the change counter before any page
      // changes: a program that checks the counter under the lock can never go on
      // with pages cached from before this update, and a failed bump stops the
      // update before it has written anything.
      Txn::Write w{8, nullptr, {}};
      w.bytes.resize(4);
      PutBe32(w.bytes.data(), counter + 1);
      x.writes.insert(x.writes.begin(), std::move(w));
    }
    for (std::size_t i = 0; i < x.writes.size(); ++i) {
      const auto& w = x.writes[i];
      if (g_cdx_write_hook != nullptr && i > 0) g_cdx_write_hook(static_cast<int>(i));
      if (!file.WriteAt(w.off, w.data(), w.size())) {
        DropCache();
        throw Error(kErrWrite, path + ": write failed: " + std::strerror(errno));
      }
      if (i == 0 && !dirty) {
        counter += 1;
        dirty = true;
      }
      if (w.page) {
        cache.Put(w.off, w.page);
        confirmed.insert(w.off);
      } else if (w.size() == kPage) {
        cache.Erase(w.off);
      }
    }
    free_head = x.free_head;
    append_at = x.append_at;
    // The file grew exactly by what was written past its end (the lock keeps
    // other writers out).
    for (const auto& w : x.writes) {
      size = std::max(size, static_cast<long long>(w.off + w.size()));
    }
    pages = static_cast<std::uint64_t>(size) / kPage;
  }

  const Tree& WritableTree(int tag) {
    const Tree& t = TagTree(tag);
    if (!in_update) throw Error(kErrLockRequired, path + ": index update outside BeginUpdate");
    if (damaged) {
      throw Error(kErrIndexDamaged,
                  path + ": no further writes in this update after damage was found");
    }
    if ((t.options & kOptNullable) != 0) {
      throw Error(
          kErrIndexUnsupported,
          path + ": tag " + t.name + " has nullable keys, which this program does not write");
    }
    if (!t.collation.empty()) {
      throw Error(kErrIndexUnsupported, path + ": tag " + t.name + " uses collation " +
                                            t.collation + ", which this program does not write");
    }
    return t;
  }

  void CheckKey(const Tree& t, std::string_view key, std::uint32_t recno) const {
    if (key.size() != static_cast<std::size_t>(t.key_len)) {
      throw Error(kErrExpression, path + ": tag " + t.name + " key of " +
                                      std::to_string(key.size()) + " bytes, expected " +
                                      std::to_string(t.key_len));
    }
    if (recno == 0) throw Error(kErrWrite, path + ": record number 0 cannot be indexed");
  }

  bool InsertIn(Txn& x, const Tree& t, std::string_view key, std::uint32_t recno) {
    if ((t.options & kOptUnique) != 0) {
      // A unique tag keeps the first record of each key only.
      CdxEntry hit;
      if (FindFirst(
              t, [&](const CdxEntry& e) { return e.key.compare(key) >= 0; }, &hit) &&
          hit.key == key) {
        return false;
      }
    }
    std::vector<PathStep> steps;
    Node leaf = Descend(x, t, key, recno, &steps);
    auto it = std::lower_bound(leaf.e.begin(), leaf.e.end(), 0, [&](const CdxEntry& e, int) {
      return CompareEntry(e.key, e.recno, key, recno) < 0;
    });
    if (it != leaf.e.end() && it->recno == recno && it->key == key) return false;
    const auto pos = static_cast<std::size_t>(it - leaf.e.begin());
    leaf.e.insert(it, CdxEntry{std::string(key), recno});
    InsertFixUp(x, t, steps, std::move(leaf), pos);
    return true;
  }

  bool RemoveIn(Txn& x, const Tree& t, std::string_view key, std::uint32_t recno) {
    std::vector<PathStep> steps;
    Node leaf = Descend(x, t, key, recno, &steps);
    auto it = std::lower_bound(leaf.e.begin(), leaf.e.end(), 0, [&](const CdxEntry& e, int) {
      return CompareEntry(e.key, e.recno, key, recno) < 0;
    });
    if (it == leaf.e.end() || it->recno != recno || it->key != key) return false;
    leaf.e.erase(it);
    RemoveFixUp(x, t, steps, std::move(leaf));
    return true;
  }

  // --- structural check -----------------------------------------------------

  bool OverlapsHeader(std::uint32_t off) const {
    if (off < kHeaderSize) return true;
    for (const Tree& t : trees) {
      if (off >= t.header && off < t.header + kHeaderSize) return true;
    }
    return false;
  }

  std::vector<std::string> Check(const Tree& t, bool unique) {
    CheckSource src;
    src.read = [this](std::uint32_t off, std::uint8_t* buf, std::size_t n) {
      ReadRaw(off, buf, n);
    };
    src.pointer_fault = [this](std::uint32_t off) { return PtrFault(off); };
    src.in_header = [this](std::uint32_t off) { return OverlapsHeader(off); };
    src.free_head = free_head;
    src.bound = Bound();
    return CheckTreePages(src, t.header, t.key_len, t.fill, unique);
  }

  // Holds the shared side of the update lock while one read call runs, so that a
  // reader never sees another program's update half done. Inside our own update
  // bracket the exclusive lock is held already.
  class ReadScope {
   public:
    explicit ReadScope(Impl* im) : im_(im) {
      if (im_->in_update) return;
      for (int i = 0; i < kReadLockTries; ++i) {
        if (im_->file.TryLockShared(kLockByte, 1)) {
          locked_ = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadLockDelayMs));
      }
      if (!locked_) {
        throw Error(kErrLock, im_->path + ": the index is being updated by another program");
      }
      try {
        im_->Refresh(false);
      } catch (...) {
        im_->file.Unlock(kLockByte, 1);
        throw;
      }
    }
    ~ReadScope() {
      if (locked_) im_->file.Unlock(kLockByte, 1);
    }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    Impl* im_;
    bool locked_ = false;
  };
};

CdxIndex::CdxIndex(OsFile file) : impl_(std::make_unique<Impl>()) {
  impl_->path = file.path();
  impl_->file = std::move(file);
  if (!impl_->file.is_open()) throw Error(kErrOpen, impl_->path + ": index file is not open");
  Impl::ReadScope scope(impl_.get());
  if (impl_->size < static_cast<long long>(kHeaderSize)) {
    impl_->Damaged("file is too short for an index header");
  }
  impl_->ReadTags();
}

CdxIndex::~CdxIndex() {
  if (impl_ && impl_->in_update) impl_->file.Unlock(kLockByte, 1);
}

const std::vector<CdxTagInfo>& CdxIndex::tags() const { return impl_->tags; }

int CdxIndex::FindTag(std::string_view name) const {
  const std::string want = AsciiUpper(TrimName(name));
  for (std::size_t i = 0; i < impl_->tags.size(); ++i) {
    if (AsciiUpper(impl_->tags[i].name) == want) return static_cast<int>(i);
  }
  return -1;
}

void CdxIndex::SetFill(int tag, char fill) {
  impl_->TagTree(tag);
  impl_->trees[tag].fill = fill;
}

bool CdxIndex::SeekGE(int tag, std::string_view key, std::uint32_t recno, CdxEntry* out) {
  const Tree& t = impl_->TagTree(tag);
  Impl::ReadScope scope(impl_.get());
  if (key.size() < static_cast<std::size_t>(t.key_len)) {
    return impl_->FindFirst(
        t, [&](const CdxEntry& e) { return std::string_view(e.key).substr(0, key.size()) >= key; },
        out);
  }
  const std::string k(key.substr(0, t.key_len));
  return impl_->FindFirst(
      t, [&](const CdxEntry& e) { return CompareEntry(e.key, e.recno, k, recno) >= 0; }, out);
}

bool CdxIndex::First(int tag, CdxEntry* out) {
  const Tree& t = impl_->TagTree(tag);
  Impl::ReadScope scope(impl_.get());
  return impl_->FindFirst(
      t, [](const CdxEntry&) { return true; }, out);
}

bool CdxIndex::Last(int tag, CdxEntry* out) {
  const Tree& t = impl_->TagTree(tag);
  Impl::ReadScope scope(impl_.get());
  return impl_->FindLast(
      t, [](const CdxEntry&) { return true; }, out);
}

bool CdxIndex::Next(int tag, const CdxEntry& at, CdxEntry* out) {
  const Tree& t = impl_->TagTree(tag);
  Impl::ReadScope scope(impl_.get());
  const std::string k = impl_->FullKey(t, at.key);
  const std::uint32_t r = at.recno;
  return impl_->FindFirst(
      t, [&](const CdxEntry& e) { return CompareEntry(e.key, e.recno, k, r) > 0; }, out);
}

bool CdxIndex::Prev(int tag, const CdxEntry& at, CdxEntry* out) {
  const Tree& t = impl_->TagTree(tag);
  Impl::ReadScope scope(impl_.get());
  const std::string k = impl_->FullKey(t, at.key);
  const std::uint32_t r = at.recno;
  return impl_->FindLast(
      t, [&](const CdxEntry& e) { return CompareEntry(e.key, e.recno, k, r) < 0; }, out);
}

bool CdxIndex::BeginUpdate(int attempts, int delay_ms) {
  Impl& im = *impl_;
  if (im.in_update) throw Error(kErrLock, im.path + ": index update already begun");
  bool got = false;
  for (int i = 0; i < std::max(1, attempts); ++i) {
    if (i > 0 && delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (im.file.TryLock(kLockByte, 1)) {
      got = true;
      break;
    }
  }
  if (!got) return false;
  // Cached pages are kept while the counter and the size are unchanged; an
  // update still compares each cached page it relies on with the file (see
  // ConfirmPlace and Commit), as some writers never bump the counter.
  im.in_update = true;
  im.confirmed.clear();
  try {
    im.ReadPrefix();
    im.roots.clear();
    im.Refresh(false);
    im.VerifyTags();
    im.prefix.clear();
  } catch (...) {
    im.prefix.clear();
    im.in_update = false;
    im.confirmed.clear();
    im.file.Unlock(kLockByte, 1);
    throw;
  }
  im.dirty = false;
  im.damaged = false;
  im.free_unusable = false;
  im.append_at = (static_cast<std::uint64_t>(im.size) + kPage - 1) / kPage * kPage;
  return true;
}

void CdxIndex::EndUpdate() {
  Impl& im = *impl_;
  if (!im.in_update) return;
  im.in_update = false;
  if (im.dirty) {
    // Bumped again so that readers which cache without the lock see the update as
    // a whole. Best effort: the bump before the first write already told every
    // program that takes the lock.
    std::uint8_t b[4];
    PutBe32(b, im.counter + 1);
    if (im.file.WriteAt(8, b, 4)) {
      im.counter += 1;
    } else {
      im.DropCache();
    }
  }
  im.dirty = false;
  im.confirmed.clear();
  im.file.Unlock(kLockByte, 1);
}

void CdxIndex::SetStepLog(CdxStepLog* log) { impl_->step_log = log; }

std::uint32_t CdxIndex::change_counter() const { return impl_->counter; }

void CdxIndex::MarkChanging() {
  Impl& im = *impl_;
  if (!im.in_update) throw Error(kErrLockRequired, im.path + ": index update outside BeginUpdate");
  if (im.dirty) return;
  std::uint8_t b[4];
  PutBe32(b, im.counter + 1);
  if (!im.file.WriteAt(8, b, 4)) {
    throw Error(kErrWrite, im.path + ": write failed: " + std::strerror(errno));
  }
  im.counter += 1;
  im.dirty = true;
}

CdxUndo CdxIndex::UndoStep(const CdxSavedStep& step) {
  Impl& im = *impl_;
  if (!im.in_update) throw Error(kErrLockRequired, im.path + ": index update outside BeginUpdate");
  const long long now = im.file.Size();
  if (now < 0)
    throw Error(kErrRead, im.path + ": cannot tell the file size: " + std::strerror(errno));
  bool any_before = false, any_after = false;
  // Each place once (a place written twice is listed twice: it may hold the
  // bytes of either write).
  std::vector<std::size_t> restore;
  std::set<std::uint32_t> seen;
  std::vector<std::uint8_t> cur;
  for (std::size_t i = 0; i < step.regions.size(); ++i) {
    const CdxSavedRegion& r = step.regions[i];
    if (!seen.insert(r.off).second) continue;
    cur.assign(r.len, 0);
    long got = 0;
    if (static_cast<long long>(r.off) < now) {
      got = im.file.ReadAt(r.off, cur.data(), r.len);
      if (got < 0) throw Error(kErrRead, im.path + ": read failed: " + std::strerror(errno));
    }
    const bool whole = got == static_cast<long>(r.len);
    const std::uint64_t h = whole ? CdxHash(cur.data(), r.len) : 0;
    bool written = false;
    for (std::size_t j = i; j < step.regions.size() && whole && !written; ++j) {
      written = step.regions[j].off == r.off && step.regions[j].len == r.len &&
                step.regions[j].after_hash == h;
    }
    if (written) {
      any_after = true;
      if (r.had_before) restore.push_back(i);
    } else if (r.had_before
                   ? (whole && r.before.size() == r.len &&
                      std::memcmp(cur.data(), r.before.data(), r.len) == 0)
                   : std::all_of(cur.begin(), cur.end(), [](std::uint8_t c) { return c == 0; })) {
      any_before = true;
    } else {
      return CdxUndo::kForeign;
    }
  }
  // A step whose pages all hold what it wrote is whole: the tree is sound.
  if (!any_before || !any_after) return CdxUndo::kNothing;
  const bool grew = now > step.size_before && now <= step.size_after;
  MarkChanging();
  im.DropCache();
  for (std::size_t i : restore) {
    const CdxSavedRegion& r = step.regions[i];
    if (!im.file.WriteAt(r.off, r.before.data(), r.len)) {
      throw Error(kErrWrite, im.path + ": write failed: " + std::strerror(errno));
    }
  }
  if (grew && !im.file.Truncate(static_cast<std::uint64_t>(step.size_before))) {
    throw Error(kErrWrite, im.path + ": cannot shorten the file: " + std::strerror(errno));
  }
  const std::uint32_t counter = im.counter;
  im.Refresh(true);
  im.counter = counter;
  im.append_at = (static_cast<std::uint64_t>(im.size) + kPage - 1) / kPage * kPage;
  return CdxUndo::kRolledBack;
}

void CdxIndex::Insert(int tag, std::string_view key, std::uint32_t recno) {
  const Tree& t = impl_->WritableTree(tag);
  impl_->CheckKey(t, key, recno);
  impl_->RunTxn([&](Txn& x) { return impl_->InsertIn(x, t, key, recno); });
}

bool CdxIndex::Remove(int tag, std::string_view key, std::uint32_t recno) {
  const Tree& t = impl_->WritableTree(tag);
  impl_->CheckKey(t, key, recno);
  return impl_->RunTxn([&](Txn& x) { return impl_->RemoveIn(x, t, key, recno); });
}

std::vector<std::string> CdxIndex::CheckTree(int tag) {
  const Tree& t = impl_->TagTree(tag);
  try {
    Impl::ReadScope scope(impl_.get());
    return impl_->Check(t, impl_->tags[tag].unique);
  } catch (const Error& e) {
    return {e.what()};
  }
}

void CdxIndex::Create(const std::string& posix_path, const std::vector<CdxNewTag>& tags) {
  // Check everything before the file is touched.
  std::set<std::string> names;
  for (const auto& nt : tags) {
    const std::string name = AsciiUpper(nt.name);
    bool good = !name.empty() && name.size() <= 10 && !(name[0] >= '0' && name[0] <= '9');
    for (char c : name)
      good = good && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!good) throw Error(kErrTag, posix_path + ": bad tag name \"" + nt.name + "\"");
    if (!names.insert(name).second) {
      throw Error(kErrTag, posix_path + ": tag " + name + " given twice");
    }
    if (nt.key_len < 1 || nt.key_len > kMaxKeyLen) {
      throw Error(kErrExpression, posix_path + ": tag " + name + ": key length " +
                                      std::to_string(nt.key_len) + " (1 to 240)");
    }
    if (nt.key_expr.empty() || nt.key_expr.size() + nt.for_expr.size() + 2 > 512 ||
        nt.key_expr.find('\0') != std::string::npos ||
        nt.for_expr.find('\0') != std::string::npos) {
      throw Error(kErrExpression, posix_path + ": tag " + name + ": bad key or FOR expression");
    }
  }
  int err = 0;
  OsFile f = OsFile::Create(posix_path, &err);
  if (!f.is_open()) {
    throw Error(kErrOpen, posix_path + ": cannot create index file: " + std::strerror(err));
  }
  try {
    WriteNew(std::move(f), posix_path, tags);
  } catch (...) {
    ::unlink(posix_path.c_str());  // never leave a half-made index behind
    throw;
  }
}

void CdxIndex::WriteNew(OsFile f, const std::string& posix_path,
                        const std::vector<CdxNewTag>& tags) {
  auto header = [](int key_len, std::uint8_t options, std::uint32_t root, bool descending,
                   const std::string& key, const std::string& for_expr) {
    std::vector<std::uint8_t> h(kHeaderSize, 0);
    PutLe32(h.data(), root);
    PutLe16(h.data() + 12, static_cast<std::uint32_t>(key_len));
    h[14] = options;
    h[15] = 1;
    PutLe16(h.data() + 502, descending ? 1 : 0);
    const auto klen = static_cast<std::uint32_t>(key.size() + 1);
    PutLe16(h.data() + 504, klen);
    PutLe16(h.data() + 506, static_cast<std::uint32_t>(for_expr.size() + 1));
    PutLe16(h.data() + 508, 0);
    PutLe16(h.data() + 510, klen);
    std::memcpy(h.data() + 512, key.data(), key.size());
    std::memcpy(h.data() + 512 + klen, for_expr.data(), for_expr.size());
    return h;
  };
  auto empty_root = [](int key_len, char fill) {
    Node n;
    n.attr = kAttrRoot | kAttrLeaf;
    n.key_len = key_len;
    n.fill = fill;
    std::vector<std::uint8_t> p(kPage);
    EncodeLeaf(n, key_len, p.data());
    return p;
  };
  auto write = [&](std::uint64_t off, const std::vector<std::uint8_t>& b) {
    if (!f.WriteAt(off, b.data(), b.size())) {
      throw Error(kErrWrite, posix_path + ": write failed: " + std::strerror(errno));
    }
  };
  write(0, header(10, 0xE0, kHeaderSize, false, "", ""));
  write(kHeaderSize, empty_root(10, ' '));
  std::vector<std::uint32_t> offsets;
  std::uint32_t off = kHeaderSize + kPage;
  for (const auto& nt : tags) {
    const std::uint8_t opt = static_cast<std::uint8_t>(0x60 | (nt.unique ? kOptUnique : 0) |
                                                       (nt.for_expr.empty() ? 0 : kOptFor));
    write(off, header(nt.key_len, opt, off + kHeaderSize, nt.descending, nt.key_expr, nt.for_expr));
    write(off + kHeaderSize, empty_root(nt.key_len, nt.fill));
    offsets.push_back(off);
    off += kHeaderSize + kPage;
  }
  // The tag list goes in through the ordinary insert path (it may need pages).
  CdxIndex idx(std::move(f));
  if (!idx.BeginUpdate(1, 0)) {
    throw Error(kErrLock, posix_path + ": new index file is locked by another program");
  }
  Impl& im = *idx.impl_;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    std::string key = AsciiUpper(tags[i].name);
    key.resize(im.tot.key_len, ' ');
    const std::uint32_t hoff = offsets[i];
    im.RunTxn([&](Txn& x) { return im.InsertIn(x, im.tot, key, hoff); });
  }
  idx.EndUpdate();
}

}  // namespace table
