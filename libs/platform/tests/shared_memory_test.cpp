/*
 * Creates shared memory, hands its descriptor to a child process, and checks that the child sees
 * the bytes the owner wrote. The other tests map a duplicated descriptor again with right and
 * wrong sizes, try to resize a sealed block, and ask for an empty one. Size is the rule they
 * share: it is fixed at creation, and an opener must name it exactly.
 */
#include "brindlex/platform/shared_memory.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

// The size of the native host's audio mapping.
constexpr std::size_t kAudioMappingBytes = 24'040'704;

TEST(SharedMemory, WhatTheOwnerWritesAChildReadsThroughThePassedDescriptor) {
  auto block = SharedMemory::create("test-mapping", kAudioMappingBytes);
  ASSERT_TRUE(block) << block.error().text();
  ASSERT_EQ(block->size(), kAudioMappingBytes);
  const auto bytes = block->bytes();
  // The pattern repeats every 251 bytes, which does not divide a 4096-byte page, so pages differ:
  // index 0 holds 0, while index 4096 holds 28672 % 251 = 58. A page mapped at the wrong place
  // would show.
  for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::byte>(index * 7 % 251);

  auto output = make_pipe();
  ASSERT_TRUE(output);
  ProgramLaunch launch;
  launch.program = BRINDLEX_TEST_CHILD;
  launch.arguments = {"check-mapping", "5", std::to_string(kAudioMappingBytes)};
  launch.descriptors.standard_output = StandardStream::from(output->write);
  // Each pair is the descriptor here and its number in the child; the 5 must match the "5" in the
  // arguments above, which tells the child where to look.
  launch.descriptors.passed = {{block->descriptor().get(), 5}};
  auto child = ChildProcess::start(launch);
  ASSERT_TRUE(child) << child.error().text();
  (void)output->write.close();
  std::string said(64, '\0');
  auto count = read_some(output->read, {reinterpret_cast<std::uint8_t*>(said.data()), said.size()}, 20s);
  ASSERT_TRUE(count);
  said.resize(*count);
  EXPECT_EQ(said, "intact\n");
  auto status = child->wait(20s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->succeeded());
}

TEST(SharedMemory, AWrongSizeIsRefusedOnOpen) {
  auto block = SharedMemory::create("test-mapping", 4096);
  ASSERT_TRUE(block);
  // One byte too few, a larger whole number of pages, and a far larger size: neither a smaller nor
  // a larger expectation is accepted.
  for (const std::size_t expected : {std::size_t{4095}, std::size_t{8192}, kAudioMappingBytes}) {
    // The Descriptor owns what it is given, so it gets a duplicate and the block keeps its own for
    // the next round.
    auto opened = SharedMemory::open(Descriptor(::dup(block->descriptor().get())), expected);
    ASSERT_FALSE(opened) << expected;
    EXPECT_EQ(opened.error().kind, SharedMemoryError::Kind::wrong_size);
    EXPECT_EQ(opened.error().text(), "shared memory holds 4096 bytes, not " + std::to_string(expected));
  }
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  // A pipe end is a valid descriptor but no memory of 4096 bytes, and it is refused under the same
  // kind as a wrong size.
  auto not_memory = SharedMemory::open(std::move(pipe->read), 4096);
  ASSERT_FALSE(not_memory);
  EXPECT_EQ(not_memory.error().kind, SharedMemoryError::Kind::wrong_size);

  auto same = SharedMemory::open(Descriptor(::dup(block->descriptor().get())), 4096);
  ASSERT_TRUE(same) << same.error().text();
  block->bytes()[100] = std::byte{42};
  EXPECT_EQ(same->bytes()[100], std::byte{42}) << "both views show the same memory";
}

TEST(SharedMemory, TheSealRefusesGrowthAndShrinking) {
  auto block = SharedMemory::create("test-mapping", kAudioMappingBytes);
  ASSERT_TRUE(block);
  const int descriptor = block->descriptor().get();
  // Cleared before each attempt, so that the EPERM read afterwards comes from that call and not
  // from an earlier one.
  errno = 0;
  EXPECT_NE(::ftruncate(descriptor, static_cast<off_t>(kAudioMappingBytes + 4096)), 0);
  EXPECT_EQ(errno, EPERM);
  errno = 0;
  EXPECT_NE(::ftruncate(descriptor, 4096), 0);
  EXPECT_EQ(errno, EPERM);
  const char byte = 1;
  errno = 0;
  // The offset equals the size, so this single byte would be the first past the end and could be
  // stored only by growing the block.
  EXPECT_NE(::pwrite(descriptor, &byte, 1, static_cast<off_t>(kAudioMappingBytes)), 1) << "no write past the end";
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::fcntl(descriptor, F_ADD_SEALS, F_SEAL_WRITE), 0) << "the seals themselves are sealed";
}

TEST(SharedMemory, ZeroBytesAreRefused) {
  auto block = SharedMemory::create("test-mapping", 0);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().kind, SharedMemoryError::Kind::create);
}

}  // namespace
}  // namespace brindlex::platform
