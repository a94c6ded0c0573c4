// Built only into the sanitizer build: its faults must stop the program, or the whole suite under
// that build proves nothing. Each case is the kind of fault that build has caught in our code.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// What JUCE's copy of an empty block does: memcpy with null pointers, even for no bytes.
void copy_nothing_through_null() {
  void* volatile destination = nullptr;
  const void* volatile source = nullptr;
  volatile std::size_t none = 0;
  std::memcpy(destination, source, none);
}

void read_past_a_heap_block() {
  auto block = std::make_unique<char[]>(16);
  volatile std::size_t past = 16;
  volatile char read = block[past];
  (void)read;
}

TEST(SanitizerStop, EachFaultEndsTheProgramWithTheSanitizersReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(copy_nothing_through_null(), "null pointer passed as argument");
  EXPECT_DEATH(read_past_a_heap_block(), "heap-buffer-overflow");
}

}  // namespace
