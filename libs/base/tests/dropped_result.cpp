// Built only by the test that proves a dropped result is refused: compiled as it stands it must
// fail; with BRINDLEX_READ_RESULT defined (the control) it must compile.
#include "brindlex/base/error.hpp"

namespace {

struct Failure {
  [[nodiscard]] static const char* text() { return "failed"; }
};

brindlex::base::Result<int, Failure> fallible(bool fail) {
  if (fail) return std::unexpected(Failure{});
  return 1;
}

brindlex::base::Result<void, Failure> fallible_void() { return {}; }

}  // namespace

int main() {
#ifdef BRINDLEX_READ_RESULT
  const bool read = fallible(false).has_value() && fallible_void().has_value();
  return read ? 0 : 1;
#else
  fallible(true);
  fallible_void();
  return 0;
#endif
}
