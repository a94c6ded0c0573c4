/*
 * Answers voice requests for a plugin from a repeated tick. The first tick that finds the plugin
 * processing makes the one attempt to start a server; once it runs, each tick takes at most one
 * request, carries it out on the plugin or the note queue, and delivers one reply. The server
 * shares the queue's release flag.
 */
#include "brindlex/plugin_host/nested_clap/voice_service.hpp"

#include <filesystem>
#include <type_traits>
#include <variant>

#include "brindlex/json/codec.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/plugin_host/voice/voice_actions.hpp"
#include "brindlex/plugin_host/voice/voice_instrument_server.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

// Builds a one-key reply: flag("accepted") gives {"accepted": true}.
json::Value flag(const char* key) {
  json::Value value = json::Value::object();
  value.set(key, true);
  return value;
}

// The instrument's status and note map, as the voice client reads them.
voice::VoiceReply voice_status(const clap_plugin_t& plugin) {
  // Either read failing makes its error text the whole reply, so a status never goes out without
  // its note map.
  auto status = voice::clap_voice_read_status(plugin);
  if (!status) {
    return std::unexpected(status.error().text());
  }
  auto notes = voice::clap_voice_read_note_map(plugin);
  if (!notes) {
    return std::unexpected(notes.error().text());
  }
  json::Value reply = json::Value::object();
  reply.set("status", json::to_value(*status));
  reply.set("notes", json::to_value(*notes));
  return reply;
}

}  // namespace

NestedVoiceService::NestedVoiceService(voice::VoiceNoteQueue notes, std::shared_ptr<const base::MonotonicClock> clock)
    : notes_(std::move(notes)), clock_(std::move(clock)) {}

NestedVoiceService::~NestedVoiceService() = default;

void NestedVoiceService::tick(const clap_plugin_t& plugin, bool processing,
                              const hosted_bridge::ResolvedHostedInstance& identities,
                              std::chrono::steady_clock::time_point now) {
  // The order of the tests matters: an idle tick leaves attempted_ alone, while the first
  // processing tick sets it before the directory and compatibility are looked at. An empty
  // directory, an incompatible plugin or a failed start is therefore not tried again.
  if (processing && !std::exchange(attempted_, true) && !runtime_directory_.empty() &&
      voice::clap_voice_is_compatible(plugin)) {
    // Going through u8string makes the path read the directory's bytes as UTF-8 on every platform.
    // Without a native owner, this process's id stands in.
    auto started = voice::voice_instrument_server_start(
        std::filesystem::path(std::u8string(runtime_directory_.begin(), runtime_directory_.end())),
        identities.source_id.uuid(), identities.instance_id.uuid(),
        native_mirror::native_owner().value_or(platform::current_process_id()), notes_.release_flag(), clock_);
    if (started) {
      server_ = std::make_unique<voice::VoiceInstrumentServer>(std::move(*started));
    }
  }
  if (!server_) {
    return;
  }
  std::optional<voice::VoiceOwnerRequest> request = server_->take_request();
  if (!request) {
    return;
  }
  // The request is already off the server, so it is answered with an error rather than kept for a
  // later tick. One taken exactly at its deadline still runs.
  if (!processing || now > request->deadline) {
    request->reply.deliver(std::unexpected(std::string("Voice instrument request expired or inactive")));
    return;
  }
  voice::VoiceReply reply = std::visit(
      [&](const auto& operation) -> voice::VoiceReply {
        using Operation = std::decay_t<decltype(operation)>;
        if constexpr (std::is_same_v<Operation, voice::VoiceStatusOperation>) {
          return voice_status(plugin);
        } else if constexpr (std::is_same_v<Operation, voice::VoiceTakeOperation>) {
          // A new take replaces the bank the held keys play from.
          notes_.request_release();
          // The release was requested first, so it stands even when the import fails.
          if (auto imported = voice::clap_voice_import(plugin, operation.samples, operation.sample_rate); !imported) {
            return std::unexpected(imported.error().text());
          }
          return flag("accepted");
        } else if constexpr (std::is_same_v<Operation, voice::VoiceNoteOperation>) {
          if (auto pushed = notes_.push(operation.note, operation.velocity); !pushed) {
            return std::unexpected(pushed.error().text());
          }
          return flag("accepted");
        } else {
          // Takes whatever operation is not matched above; a new type in the variant would land
          // here too.
          notes_.request_release();
          return flag("released");
        }
      },
      request->operation);
  request->reply.deliver(std::move(reply));
}

}  // namespace brindlex::plugin_host::nested_clap
