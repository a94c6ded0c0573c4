#pragma once
// A hosted bridge context opened with a stand-in for the daemon connector: it keeps the exchange and
// the manifest it was given, so that tests can play the daemon's side, and runs until stopped.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/plugin_host/hosted_bridge/bridge_context.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::hosted_bridge::testing {

inline constexpr std::uint32_t kTestProcessId = 4242;
inline constexpr const char* kContainerKey = "0f1e2d3c-4b5a-4697-8a8b-9c9d0e0f1a2b";

class StandInConnector {
 public:
  HostedConnectorBody body() {
    return [this](HostedConnectorContext& context) {
      {
        const std::lock_guard lock(mutex_);
        exchange_ = &context.exchange;
        manifest_ = context.manifest;
        texts_ = context.texts;
      }
      changed_.notify_all();
      while (!context.stop->stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The exchange belongs to the context of this run, so the pointer is cleared before the body
      // returns; a later exchange() then waits for a new run instead of handing out a dead
      // reference.
      const std::lock_guard lock(mutex_);
      exchange_ = nullptr;
    };
  }
  // The running connector's exchange (it keeps running until its bridge is freed).
  HostedParameterExchange& exchange() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a body that published before the wait began, when no further
    // notification would come.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return exchange_ != nullptr; });
    EXPECT_NE(exchange_, nullptr);
    return *exchange_;
  }
  // Calls exchange() only to wait for the body, which sets all three fields under one lock. That
  // call has released the mutex before it is locked here again, as std::mutex cannot be locked
  // twice by one thread.
  HostedBridgeManifest manifest() {
    (void)exchange();
    const std::lock_guard lock(mutex_);
    return *manifest_;
  }
  // The connector's side of the texts the daemon asks for.
  HostedTextRequests& texts() {
    (void)exchange();
    const std::lock_guard lock(mutex_);
    return *texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  HostedParameterExchange* exchange_ = nullptr;
  std::optional<HostedBridgeManifest> manifest_;
  std::shared_ptr<HostedTextRequests> texts_;
};

inline BrindlexHostedParameterDescriptor parameter(std::uint32_t native_id, float value = 0.5F,
                                                   std::uint32_t steps = 0, const char* unit = nullptr) {
  return {native_id, "Gain", unit, 0.0F, value, steps, BRINDLEX_HOSTED_PARAMETER_WRITABLE, nullptr, nullptr};
}

inline std::vector<BrindlexHostedParameterDescriptor> parameters(std::size_t count) {
  std::vector<BrindlexHostedParameterDescriptor> list;
  // Native ids start at 1, so a count of 3 gives ids 1, 2 and 3, while the list positions are 0, 1
  // and 2.
  for (std::size_t i = 0; i < count; ++i) list.push_back(parameter(static_cast<std::uint32_t>(i + 1)));
  return list;
}

// The context's text of its last failed registration.
inline std::string context_error(const BrindlexHostedBridge* bridge) {
  std::array<char, 1024> buffer{};
  const auto length = brindlex_hosted_bridge_last_error(bridge, buffer.data(), buffer.size());
  // The returned length marks the end of the text, not a search for a terminating zero.
  return {buffer.data(), length};
}

struct Opened {
  // Stays -1 until the open call has returned its own status.
  int status = -1;
  BrindlexHostedBridge* bridge = nullptr;
  std::string error;  // what the open wrote into its error buffer
};

class BridgeFixture {
 public:
  HostedBridgeServices services() {
    return HostedBridgeServices{.connector = connector.body(),
                                .runtime_directory = [] { return std::optional<std::filesystem::path>(); },
                                .source_display_name = "Source",
                                .instance_display_name =
                                    [](std::string_view plugin, std::string_view) { return std::string(plugin); },
                                .daw_process_id = kTestProcessId,
                                .start_wait = std::chrono::nanoseconds(0),
                                .preset_channel = preset_channel};
  }
  Opened open(const std::vector<BrindlexHostedParameterDescriptor>& list, const char* key = kContainerKey,
              const std::string& document = {}, int kind = BRINDLEX_HOSTED_BRIDGE_KIND_VST3) {
    Opened opened;
    const std::string directory = runtime.path().string();
    std::array<char, 1024> error;
    error.fill('x');  // a success must empty it
    // An empty document is passed as a null pointer with size 0, the form for "no document";
    // otherwise the bytes stay owned by the caller's string for the length of the call.
    opened.status = brindlex_hosted_bridge_open_with(
        services(), kind, "vst3:4f3e2d1c", "Plugin", key, directory.c_str(),
        document.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(document.data()), document.size(),
        list.data(), list.size(), &opened.bridge, error.data(), error.size());
    // Reads up to the first zero byte, so the call must have written one within the 1024 bytes on
    // success as well as on failure.
    opened.error = error.data();
    return opened;
  }
  std::filesystem::path bindings() const { return runtime.path() / "daw-bindings"; }

  test_support::TemporaryFolder runtime;
  StandInConnector connector;
  PresetAttachmentStart preset_channel;  // none: the context serves no presets
};

struct FreeBridge {
  void operator()(BrindlexHostedBridge* bridge) const { brindlex_hosted_bridge_free(bridge); }
};
using BridgePtr = std::unique_ptr<BrindlexHostedBridge, FreeBridge>;

}  // namespace brindlex::plugin_host::hosted_bridge::testing
