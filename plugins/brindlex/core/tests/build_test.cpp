// The private editor is offered only in a process that has recorded its native owner (that is,
// inside brindlex-native-host): not in the DAW's process, and from the recording on. Its own
// program, because the owner is recorded once for the life of the process.
#include "brindlex/plugin_core/build.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

namespace {

TEST(BuildQuery, OffersThePrivateEditorOnlyOnceTheNativeOwnerIsRecorded) {
  EXPECT_FALSE(brindlex_build_private_editor_enabled());
  const std::uint32_t owner = brindlex::platform::current_process_id() + 1;
  ASSERT_TRUE(brindlex::plugin_host::native_mirror::native_owner_record(owner).has_value());
  EXPECT_TRUE(brindlex_build_private_editor_enabled());
}

}  // namespace
