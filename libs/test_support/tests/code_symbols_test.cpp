// Naming the function that holds a code address: a hidden function of this program (which dladdr
// cannot name), a C library function, and an address in no file.
#include "brindlex/test_support/code_symbols.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace brindlex::test_support {
namespace {

[[gnu::noinline]] const void* address_inside_a_hidden_function() { return __builtin_return_address(0); }

[[gnu::noinline]] const void* caller_of_the_hidden_function() {
  const void* inside = address_inside_a_hidden_function();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return inside;
}

TEST(CodeSymbols, NamesTheFunctionThatHoldsAnAddress) {
  const CodeSite own = code_site_of(caller_of_the_hidden_function());
  EXPECT_NE(own.function.find("caller_of_the_hidden_function"), std::string::npos) << own.function;
  EXPECT_FALSE(own.file.empty());

  const CodeSite library = code_site_of(reinterpret_cast<const void*>(&::getpid));
  EXPECT_NE(library.file.find("libc"), std::string::npos) << library.file;
  EXPECT_NE(library.function.find("getpid"), std::string::npos) << library.function;

  int on_the_stack = 0;
  const CodeSite nowhere = code_site_of(&on_the_stack);
  EXPECT_TRUE(nowhere.file.empty() && nowhere.function.empty()) << nowhere.file << " " << nowhere.function;
}

}  // namespace
}  // namespace brindlex::test_support
