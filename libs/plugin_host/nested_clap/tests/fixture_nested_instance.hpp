#pragma once
// A nested instance of one of the fixture plugins, made through the host's own creation path. A
// script, when given, is what the fixture runs while it is made.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"

namespace brindlex::plugin_host::nested_clap {

inline std::unique_ptr<NestedClapInstance> make_fixture_instance(
    std::string_view plugin_id, const std::function<void(test_plugins::FixtureScript&)>& script = {},
    std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock()) {
  if (script) {
    test_plugins::script_next_fixture(script);
  }
  auto entry = LoadedClapEntry::initialise(test_plugins::fixture_entry(), "fixtures");
  EXPECT_TRUE(entry.has_value());
  auto instance = NestedClapInstance::create_with_entry(
      std::move(*entry), NestedClapLoadRequest{"fixtures", "key", std::string(plugin_id), false, std::nullopt, {}, std::move(clock)}, false,
      "fixtures");
  test_plugins::script_next_fixture(nullptr);
  EXPECT_TRUE(instance.has_value());
  return std::move(*instance);
}

}  // namespace brindlex::plugin_host::nested_clap
