#pragma once
// The one editor identity the native media tests publish under: fixed, valid UUIDs and a process id
// that tests compare against what reaches the endpoint.

#include "brindlex/base/uuid.hpp"
#include "brindlex/remote_relay/records.hpp"

#include <cstdint>

namespace brindlex::native_media {

inline constexpr const char* kEditorSource = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kEditorInstance = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kEditorRuntime = "33333333-3333-4333-8333-333333333333";
inline constexpr std::uint32_t kEditorProcessId = 4242;

inline remote_relay::EditorIdentity sample_editor_identity() {
  remote_relay::EditorIdentity identity;
  identity.label = "Brindlex";
  identity.source = *base::Uuid::parse(kEditorSource, base::UuidForms::hyphenated);
  identity.instance = *base::Uuid::parse(kEditorInstance, base::UuidForms::hyphenated);
  identity.runtime = *base::Uuid::parse(kEditorRuntime, base::UuidForms::hyphenated);
  identity.process_id = kEditorProcessId;
  return identity;
}

}  // namespace brindlex::native_media
