// Integers as the wire carries them: little-endian on every host.
//
// LeInt<T> is a header field: alignment 1, so it sits anywhere in a packed
// header, and opaque, so every read and write goes through get() and set()
// and the compiler finds any use that forgets. getLe*/putLe* are the same
// conversion for words in a payload, read from and written to bytes at any
// offset. On a little-endian host each compiles to a plain load or store; on
// a big-endian one it adds a byte swap.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kestrun {

namespace little_endian_detail {

template <typename T>
constexpr T swapToLittle(T v) {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(T) == 4) {
        return __builtin_bswap32(v);
    } else {
        static_assert(sizeof(T) == 8);
        return __builtin_bswap64(v);
    }
}

template <typename T>
inline T load(const void* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return swapToLittle(v);
}

template <typename T>
inline void store(void* p, T v) {
    v = swapToLittle(v);
    memcpy(p, &v, sizeof v);
}

}  // namespace little_endian_detail

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

template <typename T>
class LeInt {
  public:
    T get() const { return little_endian_detail::load<T>(bytes_); }
    void set(T v) { little_endian_detail::store<T>(bytes_, v); }

  private:
    unsigned char bytes_[sizeof(T)];
};

using Le16 = LeInt<uint16_t>;
using Le32 = LeInt<uint32_t>;
using Le64 = LeInt<uint64_t>;
static_assert(sizeof(Le32) == 4 && alignof(Le32) == 1);
static_assert(std::is_trivially_copyable_v<Le32> && std::is_standard_layout_v<Le32>);

inline uint16_t getLe16(const void* p) {
    return little_endian_detail::load<uint16_t>(p);
}
inline uint32_t getLe32(const void* p) {
    return little_endian_detail::load<uint32_t>(p);
}
inline uint64_t getLe64(const void* p) {
    return little_endian_detail::load<uint64_t>(p);
}
inline void putLe16(void* p, uint16_t v) {
    little_endian_detail::store(p, v);
}
inline void putLe32(void* p, uint32_t v) {
    little_endian_detail::store(p, v);
}
inline void putLe64(void* p, uint64_t v) {
    little_endian_detail::store(p, v);
}

}  // namespace kestrun
