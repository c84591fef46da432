// Fixed-width integers in the byte orders the table files use: little-endian in
// the table file and most of the index, big-endian in the memo file and in the
// index's record and page pointers. Callers check bounds; these only convert.
#ifndef TABLE_CODING_H_
#define TABLE_CODING_H_

#include <cstdint>

namespace table {

inline std::uint16_t Le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t Le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint64_t Le64(const unsigned char* p) {
  return std::uint64_t{Le32(p)} | std::uint64_t{Le32(p + 4)} << 32;
}
inline std::uint32_t Be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

// Signed little-endian values as a record holds them (two's complement).
inline std::int32_t Le32s(const char* p) {
  return static_cast<std::int32_t>(Le32(reinterpret_cast<const unsigned char*>(p)));
}
inline std::int64_t Le64s(const char* p) {
  return static_cast<std::int64_t>(Le64(reinterpret_cast<const unsigned char*>(p)));
}

// The writers take the low 16 or all 32 bits of `v`.
inline void PutLe16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void PutLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutBe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[3 - i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace table

#endif  // TABLE_CODING_H_
