#pragma once
// The one scan that both the writer and the reader run over a string's bytes: the length of the
// run from `at` that holds no quotation mark and no backslash, and, as asked, no control character
// (below 0x20) and nothing beyond ASCII (0x80 and above). A large state's text is one such run of
// many megabytes, so the scan takes 64 bytes a step where the processor has 16-byte vectors, then
// eight (a zero-byte test per kind of stop, whose lowest hit is always a true one), then one.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlex::json::detail {

template <bool kControls, bool kBeyondAscii>
[[gnu::always_inline]] inline bool is_stop(unsigned char byte) {
  return byte == '"' || byte == '\\' || (kControls && byte < 0x20) || (kBeyondAscii && byte >= 0x80);
}

#if defined(__SSE2__)
template <bool kControls, bool kBeyondAscii>
[[gnu::always_inline]] inline __m128i vector_stops(__m128i bytes) {
  __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
  if constexpr (kControls && kBeyondAscii) {
    // As signed bytes, everything at 0x80 and above is negative: one comparison takes both.
    stops = _mm_or_si128(stops, _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
  } else if constexpr (kControls) {
    stops = _mm_or_si128(stops, _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes));
  } else if constexpr (kBeyondAscii) {
    stops = _mm_or_si128(stops, _mm_cmplt_epi8(bytes, _mm_setzero_si128()));
  }
  return stops;
}
#endif

template <bool kControls, bool kBeyondAscii>
[[gnu::always_inline]] inline std::size_t scan_plain_run(std::string_view input, std::size_t at) {
  const char* data = input.data();
  const std::size_t size = input.size();
  std::size_t i = at;
#if defined(__SSE2__)
  const auto load = [&](std::size_t offset) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + offset));
  };
  for (; i + 64 <= size; i += 64) {
    // A long run is read from memory faster when the next blocks are asked for well ahead.
    __builtin_prefetch(data + i + 4096);
    const __m128i a = vector_stops<kControls, kBeyondAscii>(load(i));
    const __m128i b = vector_stops<kControls, kBeyondAscii>(load(i + 16));
    const __m128i c = vector_stops<kControls, kBeyondAscii>(load(i + 32));
    const __m128i d = vector_stops<kControls, kBeyondAscii>(load(i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
  }
  for (; i + 16 <= size; i += 16) {
    const int mask = _mm_movemask_epi8(vector_stops<kControls, kBeyondAscii>(load(i)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask))) - at;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, 8);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    std::uint64_t stops = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if constexpr (kControls) stops |= (word - kOnes * 0x20) & ~word;
    if constexpr (kBeyondAscii) stops |= word;
    stops &= kHighs;
    if (stops != 0) return i + static_cast<std::size_t>(std::countr_zero(stops) / 8) - at;
  }
  for (; i < size; ++i) {
    if (is_stop<kControls, kBeyondAscii>(static_cast<unsigned char>(data[i]))) break;
  }
  return i - at;
}

}  // namespace brindlex::json::detail
