/*
 * Offers sharing to a plugin host as C functions over opaque handles. Instances opened with the
 * same host key share one context, which holds their registration, a random group id and at most
 * one current worker. Opening, binding and freeing change the registration under its lock and
 * raise its revision, which the worker's supervisor picks up by itself. Starting or bank attaching
 * gets a running worker, queues an attach line and returns an attachment, through which commands
 * go out and status is read. An instance must be bound with brindlex_sharing_store_registration
 * before brindlex_sharing_start accepts it.
 */
#include "brindlex/plugin_core/sharing.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brindlex/base/hex.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/plugin_core/share_worker.hpp"
#include "brindlex/c_abi/entry.hpp"
#include "brindlex/c_abi/text_out.hpp"

namespace core = brindlex::plugin_core;
namespace json = brindlex::json;
using brindlex::c_abi::guarded_entry;

namespace {

constexpr std::size_t kCommandLimit = 2048;
constexpr std::size_t kNameLimit = 160;
constexpr std::size_t kTextScanLimit = 1 << 20;
// These three states are answered on this side, when the worker has stopped or has not yet
// reported on the instance.
constexpr char kWorkerStopped[] = R"({"phase":"stopped","error":"sharing_worker_stopped"})";
constexpr char kStarting[] = R"({"phase":"starting","busy":true})";
constexpr char kSourceRetired[] = R"({"phase":"stopped","error":"source_retired"})";

struct ShareContext {
  std::string group;
  std::shared_ptr<core::ShareRegistration> registration = std::make_shared<core::ShareRegistration>();
  // Guards the worker pointer alone; the registration has its own lock, which the supervisor
  // thread also takes.
  std::mutex worker_lock;
  std::shared_ptr<core::ShareWorkerHandle> worker;
};

struct Registry {
  std::mutex lock;
  // Weak, so the handles alone keep a context alive. When the last one goes, a later open with the
  // same key gets a new context and group.
  std::map<std::uintptr_t, std::weak_ptr<ShareContext>> contexts;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::optional<std::string> utf8(const char* text) {
  if (text == nullptr) return std::nullopt;
  // Looking one byte past the limit tells "just fits" from "too long" without reading further:
  // 1048576 bytes pass, while a longer text gives 1048577 and is refused.
  const std::size_t length = ::strnlen(text, kTextScanLimit + 1);
  if (length > kTextScanLimit) return std::nullopt;
  std::string copy(text, length);
  if (!brindlex::base::is_valid_utf8(copy)) return std::nullopt;
  return copy;
}

bool is_share_id(std::string_view text) { return brindlex::base::is_hex_text(text, 32); }

// Takes both spellings of an id: "01234567-89ab-cdef-0123-456789abcdef" loses its four hyphens and
// leaves 32 hex digits. Hyphens are dropped wherever they stand.
std::optional<std::string> share_id_without_hyphens(const char* text) {
  auto read = utf8(text);
  if (!read) return std::nullopt;
  std::erase(*read, '-');
  if (!is_share_id(*read)) return std::nullopt;
  return read;
}

bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080..U+009F is C2 80..C2 9F in UTF-8.
    if (byte == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9f) return true;
    ++at;
  }
  return false;
}

// The worker serving the scope, started when there is none or it stopped.
std::shared_ptr<core::ShareWorkerHandle> ensure_worker(ShareContext& context) {
  // Held over both the check and the start, so two callers at once cannot start two workers for
  // one context. A failed start leaves null, and the next call tries again.
  const std::lock_guard lock(context.worker_lock);
  if (context.worker != nullptr && !context.worker->stopped()) return context.worker;
  context.worker = core::share_worker_start(context.group, context.registration);
  return context.worker;
}

std::string attach_line(std::string_view instance, std::string_view type) {
  json::Value line = json::Value::object();
  line.set("instance", instance);
  line.set("type", type);
  return json::value_to_json(line);
}

}  // namespace

struct BrindlexShareRegistration {
  std::string instance_id;
  std::shared_ptr<ShareContext> context;
};

// Keeps the worker it was attached to. If that one stops, a replacement does not take over this
// attachment; the host has to attach again. It also keeps the context alive after the registration
// handle is freed.
struct BrindlexShareAttachment {
  std::string instance_id;
  std::shared_ptr<ShareContext> context;
  std::shared_ptr<core::ShareWorkerHandle> worker;
};

extern "C" {

// The key is used only as a number to group instances and is never read through. Null comes back
// for a malformed id, an id already open in the context, or a full context.
BrindlexShareRegistration* brindlex_sharing_open_registration(const void* host_key, const char* instance_id) noexcept {
  if (host_key == nullptr) return nullptr;
  return guarded_entry<BrindlexShareRegistration*>(nullptr, [&]() -> BrindlexShareRegistration* {
    auto id = share_id_without_hyphens(instance_id);
    if (!id) return nullptr;
    std::shared_ptr<ShareContext> context;
    {
      Registry& shared = registry();
      const std::lock_guard lock(shared.lock);
      // Clears out dead contexts on each open, so the map does not grow with every host key ever
      // seen.
      std::erase_if(shared.contexts, [](const auto& entry) { return entry.second.expired(); });
      const auto key = reinterpret_cast<std::uintptr_t>(host_key);
      if (auto found = shared.contexts.find(key); found != shared.contexts.end()) context = found->second.lock();
      if (context == nullptr) {
        auto group = core::share_new_id();
        if (!group) return nullptr;
        context = std::make_shared<ShareContext>();
        context->group = std::move(*group);
        shared.contexts[key] = context;
      }
    }
    core::ShareRegistration& registration = *context->registration;
    const std::lock_guard lock(registration.lock);
    if (registration.instances.size() >= core::kShareInstanceLimit || registration.instances.count(*id) != 0) return nullptr;
    // A null value marks the instance as open but not yet bound to a source.
    registration.instances.emplace(*id, json::Value());
    ++registration.revision;
    return new BrindlexShareRegistration{std::move(*id), std::move(context)};
  });
}

void brindlex_sharing_registration_free(BrindlexShareRegistration* handle) noexcept {
  if (handle == nullptr) return;
  // The lock must be released before the delete below, which may drop the last reference to the
  // context.
  guarded_entry([&] {
    core::ShareRegistration& registration = *handle->context->registration;
    const std::lock_guard lock(registration.lock);
    registration.instances.erase(handle->instance_id);
    ++registration.revision;
  });
  delete handle;
}

// The project belongs to the context, so a call through one handle changes it for the other
// instances too. The id must come without hyphens here, and the name limit counts bytes, not
// characters.
bool brindlex_sharing_bind_project(BrindlexShareRegistration* handle, const char* project_id, const char* project_name,
                                   bool project_scope) noexcept {
  if (handle == nullptr) return false;
  return guarded_entry<bool>(false, [&] {
    auto id = utf8(project_id);
    auto name = utf8(project_name);
    if (!id || !name || !is_share_id(*id) || name->empty() || name->size() > kNameLimit || has_control_character(*name)) {
      return false;
    }
    json::Value project = json::Value::object();
    project.set("id", *id);
    project.set("name", *name);
    project.set("scope", project_scope ? "project" : "plugin");
    core::ShareRegistration& registration = *handle->context->registration;
    const std::lock_guard lock(registration.lock);
    // An unchanged project keeps its revision, so repeated calls send the worker nothing.
    if (registration.project == project) return true;
    registration.project = std::move(project);
    ++registration.revision;
    return true;
  });
}

// Two empty ids remove the binding, while one empty id beside a filled one is refused, as is a
// null pointer. Storing the same binding again succeeds without a new revision.
bool brindlex_sharing_store_registration(BrindlexShareRegistration* handle, const char* source_id,
                                         const char* source_instance_id, uint64_t incarnation_counter) noexcept {
  if (handle == nullptr) return false;
  return guarded_entry<bool>(false, [&] {
    auto source = utf8(source_id);
    auto instance = utf8(source_instance_id);
    if (!source || !instance) return false;
    std::erase(*source, '-');
    std::erase(*instance, '-');
    json::Value binding;
    if (!source->empty() || !instance->empty()) {
      if (!is_share_id(*source) || !is_share_id(*instance)) return false;
      binding = json::Value::object();
      // Kept as text, since a 64-bit counter can exceed 2^53, beyond which JSON readers that use
      // doubles lose digits.
      binding.set("incarnation", std::to_string(incarnation_counter));
      binding.set("instance", *instance);
      binding.set("source", *source);
    }
    core::ShareRegistration& registration = *handle->context->registration;
    const std::lock_guard lock(registration.lock);
    if (!binding.is_null()) {
      // One source instance may be bound to one owner only. The handle's own entry is passed over,
      // so it can store the same instance again with a new incarnation.
      for (const auto& [owner, other] : registration.instances) {
        if (owner == handle->instance_id) continue;
        const json::Value* bound = other.find("instance");
        if (bound != nullptr && *bound == *binding.find("instance")) return false;
      }
    }
    json::Value& entry = registration.instances[handle->instance_id];
    if (entry == binding) return true;
    entry = std::move(binding);
    ++registration.revision;
    return true;
  });
}

uint64_t brindlex_sharing_worker_missing(char* destination, uint64_t capacity) noexcept {
  // A result of 0 stands for "nothing is missing" and is also the fallback value of the guarded
  // call.
  return guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    const std::optional<std::string> missing = core::share_worker_missing();
    if (!missing) return 0;
    return brindlex::c_abi::copy_cut_text(*missing, destination, static_cast<std::size_t>(capacity));
  });
}

BrindlexShareAttachment* brindlex_sharing_start(BrindlexShareRegistration* handle, const char* source_instance_id) noexcept {
  if (handle == nullptr) return nullptr;
  return guarded_entry<BrindlexShareAttachment*>(nullptr, [&]() -> BrindlexShareAttachment* {
    auto id = share_id_without_hyphens(source_instance_id);
    if (!id) return nullptr;
    {
      core::ShareRegistration& registration = *handle->context->registration;
      const std::lock_guard lock(registration.lock);
      const auto entry = registration.instances.find(handle->instance_id);
      const json::Value* bound = entry != registration.instances.end() ? entry->second.find("instance") : nullptr;
      // The id must be the one currently bound to this handle, so a caller with an outdated
      // instance id gets null and no worker is started.
      if (bound == nullptr || bound->if_string() == nullptr || *bound->if_string() != *id) return nullptr;
    }
    auto worker = ensure_worker(*handle->context);
    if (worker == nullptr || !worker->send(attach_line(*id, "attach"))) return nullptr;
    return new BrindlexShareAttachment{std::move(*id), handle->context, std::move(worker)};
  });
}

// Attaches under the handle's own instance id, so unlike brindlex_sharing_start it needs no
// binding.
BrindlexShareAttachment* brindlex_sharing_bank_attach(BrindlexShareRegistration* handle) noexcept {
  if (handle == nullptr) return nullptr;
  return guarded_entry<BrindlexShareAttachment*>(nullptr, [&]() -> BrindlexShareAttachment* {
    auto worker = ensure_worker(*handle->context);
    if (worker == nullptr || !worker->send(attach_line(handle->instance_id, "bank_attach"))) return nullptr;
    return new BrindlexShareAttachment{handle->instance_id, handle->context, std::move(worker)};
  });
}

bool brindlex_sharing_send_command(BrindlexShareAttachment* attachment, const char* json_text) noexcept {
  if (attachment == nullptr || json_text == nullptr) return false;
  return guarded_entry<bool>(false, [&] {
    const std::size_t length = ::strnlen(json_text, kCommandLimit + 1);
    if (length > kCommandLimit) return false;
    const std::string_view text(json_text, length);
    // Line breaks are refused even between JSON members, where the grammar allows them, so a
    // command spread over several lines is turned down.
    if (!brindlex::base::is_valid_utf8(text) || text.find_first_of("\r\n") != std::string_view::npos) return false;
    auto request = json::parse_value(text);
    if (!request || request->if_object() == nullptr) return false;
    json::Value line = json::Value::object();
    // The instance comes from the attachment and the caller's object is nested under "request", so
    // a member named "instance" in the command cannot redirect it.
    line.set("instance", attachment->instance_id);
    line.set("request", std::move(*request));
    line.set("type", "action");
    return attachment->worker->send(json::value_to_json(line));
  });
}

bool brindlex_sharing_status_json(BrindlexShareAttachment* attachment, char* destination, uint64_t destination_length) noexcept {
  if (attachment == nullptr || destination == nullptr) return false;
  return guarded_entry<bool>(false, [&] {
    std::string text;
    // A stopped worker comes first, because its last stored status would otherwise go on showing
    // as current.
    if (attachment->worker->stopped()) {
      text = kWorkerStopped;
    } else if (auto reported = attachment->worker->status(attachment->instance_id)) {
      text = std::move(*reported);
    } else {
      // The status lookup has released its lock by now, so the two sharing locks are not nested
      // the other way round here.
      core::ShareRegistration& registration = *attachment->context->registration;
      const std::lock_guard lock(registration.lock);
      text = core::share_instance_is_registered(registration, attachment->instance_id) ? kStarting : kSourceRetired;
    }
    return brindlex::c_abi::copy_whole_text(text, destination, static_cast<std::size_t>(destination_length));
  });
}

void brindlex_sharing_attachment_free(BrindlexShareAttachment* attachment) noexcept { delete attachment; }

// Must be called before the host unloads the library, since the supervisor threads run its code.
void brindlex_sharing_unload(void) noexcept {
  guarded_entry([] { brindlex::plugin_core::share_supervisors_join_all(); });
}

}  // extern "C"
