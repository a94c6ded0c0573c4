/*
 * Serves preset requests for one plugin instance: a JSON text is parsed, checked, run and answered
 * as JSON. Operations work on the managed library, the native catalogue and the favourites, and
 * those that need the running plugin queue a job and poll its phase and reply. Page builders leave
 * the favourite flags false, and one finishing step fills them in before the reply is written.
 * Beside the requests, serve_turn moves a preview capture forward one step per call, from an
 * applied or host-selected preset to an observation sent to the knowledge index. Requests and
 * turns share the session's catalogue, last applied entries and pending capture without a lock
 * here, so their calls must not overlap.
 */
#include "brindlex/plugin_host/presets/preset_provider.hpp"

#include <algorithm>
#include <filesystem>
#include <variant>

#include "brindlex/base/text.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/plugin_bridge/rpc_messages.hpp"
#include "brindlex/plugin_host/presets/catalog_pages.hpp"
#include "brindlex/plugin_host/presets/factory_sources.hpp"
#include "brindlex/plugin_host/presets/native_preset_location.hpp"
#include "brindlex/plugin_host/presets/plugin_state.hpp"
#include "brindlex/plugin_host/presets/preset_query.hpp"

namespace brindlex::plugin_host::presets {
namespace {

using plugin_bridge::PresetEntry;
using plugin_bridge::PresetRequest;
using plugin_bridge::PresetResponse;

using Kind = PresetOperationError::Kind;

std::unexpected<PresetOperationError> failed(Kind kind, std::string detail = {}) {
  return std::unexpected(PresetOperationError{kind, std::move(detail)});
}

// True means this side made the change. On failure the value found is written only to the local
// `expected`, so a caller that needs the current phase has to load it again.
bool swap_phase(std::atomic<std::uint8_t>& phase, PluginStatePhase from, PluginStatePhase to) {
  auto expected = static_cast<std::uint8_t>(from);
  return phase.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel);
}

// Going through u8string makes the path read the bytes as UTF-8. A plain narrow string would be
// read in the platform's own encoding, which on Windows need not be UTF-8.
std::filesystem::path path_of(const std::string& text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

base::Result<PresetResponse, PresetOperationError> favorites_answer(base::Result<PresetResponse, ManagedLibraryError> page) {
  if (!page) return failed(Kind::library, page.error().text());
  return std::move(*page);
}

// The request id of a text that is a JSON object holding an unsigned 32-bit "request_id", so that a
// request that cannot be served is still answered.
std::optional<std::uint32_t> request_id_of(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return std::nullopt;
  const json::Value* id = value->find("request_id");
  // The range check has to come before the cast: 4294967296 would otherwise wrap to 0 and the
  // failure would be answered under another request's id.
  if (id == nullptr || id->if_unsigned() == nullptr || *id->if_unsigned() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*id->if_unsigned());
}

// False also comes back for native list and native load, which carry no such flag, so the result
// says something only about the two favourite operations.
bool operation_is_native(const plugin_bridge::PresetOperation& operation) {
  return std::visit(
      [](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, plugin_bridge::PresetFavoriteList> ||
                      std::is_same_v<Op, plugin_bridge::PresetFavoriteSet>) {
          return op.native;
        } else {
          return false;
        }
      },
      operation);
}

// "save", "load", and the managed favourites need the saved sounds.
bool needs_saved_sounds(const plugin_bridge::PresetOperation& operation) {
  // PresetList is left out on purpose of this test: run_operation answers it with an empty page
  // when saved sounds are unavailable, not with an error.
  if (std::holds_alternative<plugin_bridge::PresetSave>(operation) ||
      std::holds_alternative<plugin_bridge::PresetLoad>(operation)) {
    return true;
  }
  const bool favourites = std::holds_alternative<plugin_bridge::PresetFavoriteList>(operation) ||
                          std::holds_alternative<plugin_bridge::PresetFavoriteSet>(operation);
  return favourites && !operation_is_native(operation);
}

// The pointer leads into the catalogue's visible list. Copy the entry before anything that may
// change that list, as native_load does.
const NativePreset* catalogue_entry(const NativeCatalogState& catalogue, std::string_view id) {
  const auto& visible = catalogue.visible();
  const auto found = std::ranges::find_if(visible, [&](const NativePreset& preset) { return preset.id == id; });
  return found == visible.end() ? nullptr : &*found;
}

}  // namespace

// `available` stays true because the provider did answer; only `error` marks the failure. The text
// is cut to kReplyErrorCharacters, so a long library or plugin message cannot swell the reply.
PresetResponse preset_failure_response(std::uint32_t request_id, std::string_view text) {
  PresetResponse response;
  response.request_id = request_id;
  response.available = true;
  response.error = std::string(base::first_characters(text, plugin_bridge::kReplyErrorCharacters));
  return response;
}

// Whether `native` is set decides which set of favourites the ids are looked up in, so a page of
// native presets must carry its status before it gets here. The fit comes last and works on
// entries that already have their final flags.
void preset_reply_finish(PresetResponse& page, const ProjectPresetFavorites& favorites) {
  const bool native = page.native.has_value();
  for (auto& entry : page.items) entry.favorite = favorites.preset_favorites_contains(native, entry.id);
  if (page.last_applied) page.last_applied->favorite = favorites.preset_favorites_contains(native, page.last_applied->id);
  preset_page_fit(page);
}

// Trailing slashes are dropped so that the join has exactly one: "base//" becomes
// "base/preset-provider/v1".
std::string preset_provider_url(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint) + "/preset-provider/v1";
}

// `sender_` is built from the member `shared_`, since the parameter of that name has been moved
// from by then. Members are initialised in declaration order, so `shared_` must be declared ahead
// of `sender_`.
PresetProviderSession::PresetProviderSession(PresetProviderStart start, PresetProviderShared shared,
                                             ManagedPresetLibrary library, ProviderTime time,
                                             std::optional<FactoryFolders> folders)
    : start_(std::move(start)),
      shared_(std::move(shared)),
      library_(std::move(library)),
      time_(std::move(time)),
      sender_(shared_.user, shared_.inspection) {
  const auto format = static_cast<PluginFormat>(start_.plugin_format);
  const std::filesystem::path base = path_of(start_.base_folder);
  // One identity object is handed to both the factory sources and the knowledge index, so both see
  // the same class identity. With a program source it is that source's own object, otherwise a
  // fresh one.
  std::shared_ptr<Vst3ClassIdentity> class_identity =
      shared_.programs ? shared_.programs->class_identity() : std::make_shared<Vst3ClassIdentity>();
  // Folders given by the caller replace those of the process. The result may be empty, and the
  // catalogue then gets no factory sources.
  std::optional<FactorySourceChain> chain =
      factory_source_select(format, start_.native_plugin_id, folders ? *folders : FactoryFolders::of_process());
  // Attaching must happen before the chain is moved into the catalogue below.
  if (chain) factory_source_attach(*chain, base, class_identity);
  knowledge_ = KnowledgeIndex::knowledge_index_start(
      base, KnowledgeIdentitySource{start_.native_plugin_id, start_.plugin_version.value_or(""), class_identity});
  catalogue_ = std::make_unique<NativeCatalogState>(start_.catalog_worker);
  if (shared_.programs) catalogue_->native_catalog_attach_programs(shared_.programs);
  catalogue_->set_factory_sources(std::move(chain));
  catalogue_->set_saved_sounds(start_.saved_sounds);
  catalogue_->set_knowledge(knowledge_);
}

// The identity is joined in without JSON escaping, so it must not contain a quote or a backslash.
std::string PresetProviderSession::hello() const {
  // 32 hexadecimal digits and a number: never near the limit.
  return "{\"version\":1,\"instance_id\":\"" + start_.instance_identity + "\"}";
}

std::string PresetOperationError::text() const {
  // Kinds in the first group show the detail given by the failing part; the others have a fixed
  // text and ignore it. There is no default label, so a kind without a case reaches the return
  // after the switch and shows its detail.
  switch (kind) {
    case Kind::plugin_state:
    case Kind::progress_unwritable:
    case Kind::library:
    case Kind::state_record:
    case Kind::location:
    case Kind::factory_load:
    case Kind::favorites: return detail;
    case Kind::unconfirmed: return "plugin state operation was not confirmed; it will not be replayed";
    case Kind::observer_disconnected: return "preset observer disconnected; outcome unknown";
    case Kind::expired: return "plugin state operation expired or was cancelled";
    case Kind::invalid_edit_status: return "Invalid preset edit status";
    case Kind::saved_sounds_unavailable:
      return "Saved sounds are unavailable for this instrument or excluded by the host.";
    case Kind::preset_disappeared: return "preset disappeared";
    case Kind::not_in_catalogue: return "Native preset is not in the verified catalog; refresh presets";
    case Kind::file_missing: return "Native preset file is missing; refresh presets";
    case Kind::no_longer_in_catalogue: return "Preset is no longer in this synth's catalog";
    case Kind::saved_no_longer_available: return "Saved preset is no longer available";
  }
  return detail;
}

// ---- the plugin state operation ----

base::Result<std::vector<std::uint8_t>, PresetOperationError> PresetProviderSession::plugin_state_operation_run(
    PluginStateRequest request, std::uint32_t request_id, const std::optional<std::string>& correlation,
    const ProgressSink& progress) {
  // Queues the job in the user lane, then loops until it has an outcome. Each round looks at the
  // stop flag, the job's phase and the time limits, reports a changed phase, and then waits
  // briefly for the reply.
  auto sent = sender_.send(std::move(request), PresetJobSender::Lane::user, time_.clock->now());
  if (!sent) return failed(Kind::plugin_state, sent.error().text());
  std::atomic<std::uint8_t>& phase = *sent->phase;
  // The time limit for the adapter to take the job. For a request without a correlation it also
  // limits the running job, as the check further down shows.
  const base::MonotonicInstant pickup = time_.clock->now() + kUserJobPickup;
  std::optional<base::MonotonicInstant> run_deadline;
  std::optional<std::uint8_t> reported;
  // Gives up on the job. Expiring it succeeds only while it is still accepted, which keeps the
  // adapter from starting it later. A job already taken may still finish, so the error speaks of a
  // missing confirmation and not of a failure.
  const auto unconfirmed = [&]() -> base::Result<std::vector<std::uint8_t>, PresetOperationError> {
    (void)swap_phase(phase, PluginStatePhase::accepted, PluginStatePhase::expired);
    return failed(Kind::unconfirmed);
  };
  for (;;) {
    if (shared_.stop->load(std::memory_order_acquire)) return unconfirmed();
    const base::MonotonicInstant now = time_.clock->now();
    std::uint8_t current = phase.load(std::memory_order_acquire);
    // The swap settles the race at the limit: either the job expires here and will not run, or the
    // adapter was faster and the loop goes on with the phase it set.
    if (current == 0 && now >= pickup) {
      if (swap_phase(phase, PluginStatePhase::accepted, PluginStatePhase::expired)) return unconfirmed();
      current = phase.load(std::memory_order_acquire);  // the adapter took it meanwhile
    }
    if (current == static_cast<std::uint8_t>(PluginStatePhase::expired)) return unconfirmed();
    // Phases 1 to 5 count as running. The run limit starts when this loop first sees such a phase,
    // not when the adapter entered it, and later phase changes do not extend it.
    if (current >= 1 && current <= 5) {
      if (!run_deadline) run_deadline = now + kCorrelatedJobRun;
      // A correlated request gets its own run time, because its observer is kept informed. One
      // without a correlation must be done by the pickup limit, however late the adapter took it.
      if (now >= (correlation ? *run_deadline : pickup)) return unconfirmed();
    }
    // `reported` starts empty and so differs from any phase, which means the first phase is sent
    // too. After that a phase is sent only when it changes, not at every poll.
    if (correlation && reported != current) {
      auto text = plugin_bridge::preset_progress_to_json(plugin_bridge::PresetProgress{
          request_id, *correlation, std::string(plugin_bridge::preset_progress_phase_text(current))});
      if (!text) return failed(Kind::progress_unwritable, text.error().text());
      // With nobody left to hear the result, a job not yet taken is withdrawn. One already taken
      // goes on, hence "outcome unknown".
      if (!progress(*text)) {
        (void)swap_phase(phase, PluginStatePhase::accepted, PluginStatePhase::expired);
        return failed(Kind::observer_disconnected);
      }
      reported = current;
    }
    // `wait_reply`, when set, stands in for the receiver's own wait. The wait is kept to
    // kJobReplyPoll so that a stop, a new phase or a passed limit is noticed soon.
    const auto wait = time_.wait_reply ? time_.wait_reply(sent->reply, kJobReplyPoll)
                                       : sent->reply.wait_within(kJobReplyPoll);
    switch (wait) {
      case PluginStateReplyReceiver::Wait::replied: {
        std::optional<PluginStateReply> reply = sent->reply.take();
        if (!reply) break;  // taken already: reads as closed below
        // Two layers are opened here: the optional says whether a reply was there to take, and the
        // result inside it says whether the plugin state operation succeeded.
        if (!*reply) return failed(Kind::plugin_state, reply->error().text());
        return std::move(**reply);
      }
      case PluginStateReplyReceiver::Wait::closed:
        return failed(Kind::expired);
      case PluginStateReplyReceiver::Wait::timed_out:
        // This continues the outer loop. A break would leave the switch and report the job as
        // expired.
        continue;
    }
    return failed(Kind::expired);
  }
}

// ---- requests ----

base::Result<std::optional<std::string>, plugin_bridge::RpcEncodeError> PresetProviderSession::handle_text(
    std::string_view text, const ProgressSink& progress) {
  PresetResponse reply;
  // The checks run from cheap to costly: readable, meant for this instance, valid, and only then
  // run. A request for another instance therefore never reaches the plugin or the library.
  auto request = plugin_bridge::preset_request_from_json(text);
  if (!request) {
    // A request that cannot be read is answered by its id when it has one; the connection stays.
    const std::optional<std::uint32_t> id = request_id_of(text);
    // Without an id no reply could be matched to the request, so the empty optional tells the
    // caller to send nothing. It is not an error.
    if (!id) return std::optional<std::string>();
    reply = preset_failure_response(*id, "invalid preset request");
  } else if (request->instance_id != start_.instance_identity) {
    reply = preset_failure_response(request->request_id, "preset request names another instance");
  } else if (auto checked = plugin_bridge::preset_request_validate(*request); !checked) {
    reply = preset_failure_response(request->request_id, checked.error().text());
  } else {
    reply = answer(*request, progress);
  }
  // Failure replies pass through here as well, so every reply written has been fitted. An error is
  // returned to the caller only when the reply cannot be encoded.
  preset_reply_finish(reply, *shared_.favorites);
  auto written = plugin_bridge::preset_response_to_json(reply);
  if (!written) return std::unexpected(written.error());
  return std::optional<std::string>(std::move(*written));
}

PresetResponse PresetProviderSession::answer(const PresetRequest& request, const ProgressSink& progress) {
  // The sync comes before the operation so that the catalogue the operation reads already has the
  // saved sounds.
  sync_saved_sounds_if_due(request);
  Answer answered = run_operation(request, progress);
  if (!answered) return preset_failure_response(request.request_id, answered.error().text());
  return std::move(*answered);
}

void PresetProviderSession::sync_saved_sounds_if_due(const PresetRequest& request) {
  if (!start_.saved_sounds) return;
  const auto now = time_.clock->now();
  const auto* native_list = std::get_if<plugin_bridge::PresetNativeList>(&request.operation);
  // Only a native list can ask for a refresh, and that skips the waiting time. Other operations
  // sync at most once per period, unless a save has just made the sync due.
  const bool forced = native_list != nullptr && native_list->refresh;
  if (!forced && next_saved_sync_ && now < *next_saved_sync_) return;
  // If the library cannot be listed, the catalogue keeps the saved sounds it has. The next sync
  // time still moves on, so a failing library is not asked again at every request.
  if (auto listed = managed_library_list(library_)) {
    catalogue_->native_catalog_sync_saved(*listed, start_.native_plugin_id);
  }
  next_saved_sync_ = now + kSavedSoundsSyncPeriod;
}

bool PresetProviderSession::saved_sounds_available() const { return catalogue_->native_catalog_saved_sounds_available(); }

PresetProviderSession::Answer PresetProviderSession::run_operation(const PresetRequest& request,
                                                                   const ProgressSink& progress) {
  // Checked ahead of the dispatch, so that save and load fail before any job is sent to the
  // plugin.
  if (needs_saved_sounds(request.operation) && !saved_sounds_available()) {
    return failed(Kind::saved_sounds_unavailable);
  }
  const std::uint32_t id = request.request_id;
  return std::visit(
      [&](const auto& op) -> Answer {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, plugin_bridge::PresetInspect>) {
          return inspect(request, progress);
        } else if constexpr (std::is_same_v<Op, plugin_bridge::PresetList>) {
          if (!saved_sounds_available()) {
            // The last applied entry is dropped too, so that it does not come back in a later
            // page.
            last_managed_.reset();
            PresetResponse empty;
            empty.request_id = id;
            empty.available = true;
            return empty;
          }
          return managed_page(id, op.offset, std::nullopt);
        } else if constexpr (std::is_same_v<Op, plugin_bridge::PresetSave>) {
          return save(request, op.name, progress);
        } else if constexpr (std::is_same_v<Op, plugin_bridge::PresetLoad>) {
          return load(request, op.preset_id, progress);
        } else if constexpr (std::is_same_v<Op, plugin_bridge::PresetNativeList>) {
          catalogue_->native_catalog_refresh(op.refresh);
          return preset_provider_answer_native_list(id, *catalogue_, op.offset, op.query, last_native_);
        } else if constexpr (std::is_same_v<Op, plugin_bridge::PresetNativeLoad>) {
          return native_load(request, op.preset_id, op.query, progress);
        } else if constexpr (std::is_same_v<Op, plugin_bridge::PresetNativeFilters>) {
          return native_filters(id, op.offset, op.query);
        } else if constexpr (std::is_same_v<Op, plugin_bridge::PresetFavoriteList>) {
          // The next branch is the plain `else` and takes whatever is left, which is
          // PresetFavoriteSet. A new operation type needs its own branch before it.
          return favorite_list(id, op.native, op.offset, op.query);
        } else {
          return favorite_set(id, op.native, op.preset_id, op.favorite);
        }
      },
      request.operation);
}

PresetProviderSession::Answer PresetProviderSession::inspect(const PresetRequest& request, const ProgressSink& progress) {
  auto reply = plugin_state_operation_run(InspectEdits{}, request.request_id, request.correlation, progress);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The plugin answers with exactly one byte, 0 for unmodified and 1 for modified. Any other
  // length or value is refused and not read as "modified".
  if (reply->size() != 1 || (*reply)[0] > 1) return failed(Kind::invalid_edit_status);
  PresetResponse response;
  response.modified = (*reply)[0] == 1;
  response.request_id = request.request_id;
  response.available = true;
  return response;
}

// A page of the managed library: from `offset`, or, for `around`, the page of 16 that holds that
// preset (the first page when the listing does not have it).
PresetProviderSession::Answer PresetProviderSession::managed_page(std::uint32_t request_id, std::uint64_t offset,
                                                                  const std::optional<std::string>& around) {
  auto listed = managed_library_list(library_);
  if (!listed) return failed(Kind::library, listed.error().text());
  if (around) {
    const auto found = std::ranges::find_if(*listed, [&](const ManagedPresetSummary& s) { return s.id == *around; });
    const auto index = found == listed->end() ? 0 : static_cast<std::uint64_t>(found - listed->begin());
    // Rounds down to the start of the page: with 16 entries to a page, index 37 gives 37 - 5 = 32.
    // Index 0, used when the preset is not listed, gives the first page.
    offset = index - index % kPresetPageEntries;
  }
  PresetResponse page;
  page.request_id = request_id;
  page.available = true;
  page.total = listed->size();
  // An offset beyond the end is cut to the total and gives an empty page. With 40 presets, offset
  // 32 yields 8 items and offset 100 yields none, reported at offset 40.
  page.offset = std::min<std::uint64_t>(offset, page.total);
  for (std::uint64_t index = page.offset; index < page.total && page.items.size() < kPresetPageEntries; ++index) {
    const auto& summary = (*listed)[static_cast<std::size_t>(index)];
    page.items.push_back(PresetEntry{summary.id, summary.name, std::nullopt, false});
  }
  page.last_applied = last_managed_;
  return page;
}

PresetProviderSession::Answer PresetProviderSession::save(const PresetRequest& request, std::string_view name,
                                                          const ProgressSink& progress) {
  // The state is captured before the library is touched, so a failed capture stores nothing.
  auto captured = plugin_state_operation_run(CaptureState{}, request.request_id, request.correlation, progress);
  if (!captured) return std::unexpected(std::move(captured.error()));
  std::optional<PluginStateBytes> version;
  if (start_.plugin_version) version = bytes_of(*start_.plugin_version);
  auto state = plugin_state_new(static_cast<PluginFormat>(start_.plugin_format), bytes_of(start_.native_plugin_id),
                                std::move(version), std::move(*captured));
  if (!state) return failed(Kind::state_record, state.error().text());
  auto saved = managed_library_save(library_, name, *state);
  if (!saved) return failed(Kind::library, saved.error().text());
  // Makes the next request sync the saved sounds without waiting out the period, so the new preset
  // can show up in the native catalogue.
  next_saved_sync_ = time_.clock->now();
  // The preset is stored: a failed confirmation must not fail the save, or a retry would store it
  // twice. The edit check then still compares against the state before the save.
  (void)plugin_state_operation_run(ConfirmSaved{}, request.request_id, request.correlation, progress);
  last_managed_ = PresetEntry{saved->id, saved->name, std::nullopt, false};
  // Answers with the page that holds the new preset, wherever the library's order has put it.
  return managed_page(request.request_id, 0, saved->id);
}

PresetProviderSession::Answer PresetProviderSession::load(const PresetRequest& request, std::string_view preset_id,
                                                          const ProgressSink& progress) {
  // The sound is about to change, so a capture pending for the former preset must not be credited
  // to it. This and the reset below happen before anything can fail, so a failed load has already
  // dropped both.
  capture_cancel();
  last_native_.reset();
  auto state = managed_library_load(library_, preset_id);
  if (!state) return failed(Kind::library, state.error().text());
  // The listing supplies the name for the reply and shows that the preset still exists. Both are
  // settled before the plugin's state is changed.
  auto listed = managed_library_list(library_);
  if (!listed) return failed(Kind::library, listed.error().text());
  const auto found = std::ranges::find_if(*listed, [&](const ManagedPresetSummary& s) { return s.id == preset_id; });
  if (found == listed->end()) return failed(Kind::preset_disappeared);
  const ManagedPresetSummary entry = *found;
  const auto& payload = state->payload();
  auto applied = plugin_state_operation_run(ApplyState{std::vector<std::uint8_t>(payload.begin(), payload.end())},
                                            request.request_id, request.correlation, progress);
  if (!applied) return std::unexpected(std::move(applied.error()));
  // Set only after the plugin confirmed the state, so a failed load leaves the former managed
  // entry in place.
  last_managed_ = PresetEntry{entry.id, entry.name, std::nullopt, false};
  return managed_page(request.request_id, 0, entry.id);
}

PresetProviderSession::Answer PresetProviderSession::native_load(const PresetRequest& request,
                                                                 std::string_view preset_id, std::string_view query,
                                                                 const ProgressSink& progress) {
  capture_cancel();
  catalogue_->native_catalog_refresh(false);
  const NativePreset* found = catalogue_entry(*catalogue_, preset_id);
  if (found == nullptr) return failed(Kind::not_in_catalogue);
  // A copy, because the entry is still needed after the job has run, for the capture, the reply
  // and the search for its page.
  const NativePreset entry = *found;
  if (auto checked = native_preset_location_check(entry.target); !checked) {
    return failed(Kind::location, checked.error().text());
  }
  // Kind 0 targets name a file, which is checked here so the user gets a clear message before a
  // job is sent. The error_code overload reports a failed lookup as "not a regular file" instead
  // of throwing.
  if (entry.target.kind == 0) {
    std::error_code error;
    const auto path = path_of(entry.target.location.value_or(""));
    if (!std::filesystem::is_regular_file(path, error)) {
      return failed(Kind::file_missing);
    }
  }
  // Taken before the job runs, so it describes the file as it stood when the load began. Without a
  // stamp the preset still loads, but no capture is armed for it.
  const std::optional<PresetIdentityStamp> stamp = knowledge_file_stamp(entry.target.location);

  // Picks how the preset reaches the plugin: a managed preset is applied from the library,
  // otherwise the factory sources may supply its content. If neither yields a job, the plugin is
  // asked to load the target itself.
  std::optional<PluginStateRequest> job;
  if (const std::optional<std::string> managed = native_preset_managed_id(entry.target)) {
    auto state = managed_library_load(library_, *managed);
    if (!state) return failed(Kind::library, state.error().text());
    const auto& payload = state->payload();
    job = ApplyState{std::vector<std::uint8_t>(payload.begin(), payload.end())};
  } else if (const auto& chain = catalogue_->factory_sources()) {
    FactoryPresetLoad loaded = factory_preset_load(*chain, entry.target);
    // A failure of the factory source ends the request; it does not fall back to the plugin's own
    // loading.
    if (auto* failure = std::get_if<FactoryLoadFailure>(&loaded)) return failed(Kind::factory_load, failure->text());
    if (auto* vital = std::get_if<VitalState>(&loaded)) job = ApplyState{std::move(vital->bytes)};
    if (auto* vst3 = std::get_if<Vst3PresetBytes>(&loaded)) job = ApplyVst3Preset{std::move(vst3->bytes)};
    if (auto* vendor = std::get_if<VendorPresetText>(&loaded)) job = ApplyVendorPreset{std::move(vendor->text)};
  }
  if (!job) job = LoadNative{entry.target};
  auto applied = plugin_state_operation_run(std::move(*job), request.request_id, request.correlation, progress);
  if (!applied) return std::unexpected(std::move(applied.error()));
  // Armed only after a confirmed load, so the capture belongs to the sound that is now in the
  // plugin.
  if (stamp) capture_arm(entry, *stamp);
  last_native_ = PresetEntry{entry.id, entry.name, entry.metadata, false};
  // Just one of the two last applied entries should describe the plugin's current preset.
  last_managed_.reset();

  // The page that shows the loaded preset among the matches of the query.
  std::uint64_t index = 0;
  bool matched = false;
  const auto& visible = catalogue_->visible();
  // Runs parallel to the visible list: the text at a position belongs to the preset at the same
  // position, so both must come from the same state of the catalogue.
  const auto& texts = catalogue_->visible_search_texts();
  for (std::size_t at = 0; at < visible.size(); ++at) {
    if (!preset_search_text_matches(texts[at], query)) continue;
    if (visible[at].id == entry.id) {
      matched = true;
      break;
    }
    ++index;
  }
  // When the query filters out the loaded preset, `index` holds the number of all matches and
  // means nothing as a position, so the first page is shown.
  const std::uint64_t offset = matched ? index - index % kPresetPageEntries : 0;
  return preset_provider_answer_native_list(request.request_id, *catalogue_, offset, query, last_native_);
}

PresetProviderSession::Answer PresetProviderSession::native_filters(std::uint32_t request_id, std::uint64_t offset,
                                                                    std::string_view query) {
  catalogue_->native_catalog_refresh(false);
  const CatalogFilterPage filters = catalogue_->native_catalog_filters_page(offset, query);
  PresetResponse response;
  // The status has to be stored first: the next line writes into the optional it fills. It also
  // marks the reply as native for the finishing step.
  response.native = catalogue_->native_catalog_status_text();
  response.native->filters = filters.names;
  response.request_id = request_id;
  response.available = true;
  response.total = filters.total;
  response.offset = std::min<std::uint64_t>(offset, filters.total);
  return response;
}

PresetProviderSession::Answer PresetProviderSession::favorite_list(std::uint32_t request_id, bool native,
                                                                   std::uint64_t offset, std::string_view query) {
  if (native) catalogue_->native_catalog_refresh(false);
  return favorites_answer(preset_provider_answer_favorites(request_id, *catalogue_, library_, *shared_.favorites,
                                                          native, offset, query, last_applied(native)));
}

PresetProviderSession::Answer PresetProviderSession::favorite_set(std::uint32_t request_id, bool native,
                                                                  std::string_view preset_id, bool favorite) {
  // Only adding a favourite requires that the preset exists. Removing skips the check, so a
  // favourite whose preset has gone can still be cleared.
  if (favorite) {
    if (native) {
      catalogue_->native_catalog_refresh(false);
      if (catalogue_entry(*catalogue_, preset_id) == nullptr) {
        return failed(Kind::no_longer_in_catalogue);
      }
    } else {
      auto listed = managed_library_list(library_);
      if (!listed) return failed(Kind::library, listed.error().text());
      if (std::ranges::none_of(*listed, [&](const ManagedPresetSummary& s) { return s.id == preset_id; })) {
        return failed(Kind::saved_no_longer_available);
      }
    }
  }
  if (auto set = shared_.favorites->preset_favorites_set(native, preset_id, favorite); !set) {
    return failed(Kind::favorites, set.error().text());
  }
  // Answers with the first page of the unfiltered favourites, whatever page the user was on.
  return favorites_answer(preset_provider_answer_favorites(request_id, *catalogue_, library_, *shared_.favorites,
                                                          native, 0, "", last_applied(native)));
}

// ---- the preview capture ----

void PresetProviderSession::capture_arm(const NativePreset& entry, PresetIdentityStamp stamp) {
  // The token ties the capture to this preset. An inspection left from an earlier capture is not
  // cleared here; capture_progress_step sees its different token and replaces it.
  const std::uint64_t token = shared_.capture->arm();
  pending_capture_ = PendingCapture{entry, stamp, time_.clock->now() + kCaptureWindow, token};
}

void PresetProviderSession::capture_cancel() {
  pending_capture_.reset();
  shared_.capture->disarm();
}

void PresetProviderSession::serve_turn() {
  std::optional<NativePresetLocation> reported;
  {
    // The lock covers only the exchange, so whoever reports a selection is not held up by the
    // catalogue work below. Emptying the slot makes sure a report is handled once; of several
    // reports between two turns, the last one stored counts.
    const std::scoped_lock hold(shared_.current_native->lock);
    reported = std::exchange(shared_.current_native->current, std::nullopt);
  }
  if (reported) host_selection_step(*reported);
  capture_progress_step();
}

void PresetProviderSession::host_selection_step(const NativePresetLocation& reported) {
  catalogue_->native_catalog_refresh(false);
  const NativePreset* match = nullptr;
  for (const NativePreset& entry : catalogue_->visible()) {
    if (!native_preset_locations_equal(entry.target, reported)) continue;
    if (match != nullptr) return;  // two entries at one location: neither is known to be it
    match = &entry;
  }
  if (match == nullptr) return;
  // Arming replaces any capture still pending. Without a stamp nothing is armed, as the
  // observation could not be tied to a state of the file.
  if (const auto stamp = knowledge_file_stamp(match->target.location)) capture_arm(*match, *stamp);
}

void PresetProviderSession::capture_progress_step() {
  // One step per call and no blocking: wait for the capture to complete, send an inspection, poll
  // for its reply, then analyse. Each unfinished stage returns and is taken up again in a later
  // turn.
  if (!pending_capture_) return;
  PresetCaptureState& capture = *shared_.capture;
  const std::uint64_t token = pending_capture_->token;
  // Both tokens are needed: the requested one shows that no later arm or disarm has replaced this
  // capture, the completed one that its recording is done.
  const bool complete = capture.requested_token() == token && capture.completed_token() == token;
  if (!complete) {
    // The deadline applies only while the recording is incomplete. Once it is complete, the
    // inspection's reply or its closed channel ends the wait.
    if (time_.clock->now() >= pending_capture_->deadline || capture.requested_token() != token) {
      pending_capture_.reset();
      inspection_.reset();
      capture.disarm();
    }
    return;
  }
  // Asks the plugin whether the preset has been edited since it was applied. The token keeps this
  // to one inspection per capture, however many turns pass before the reply.
  if (!inspection_ || inspection_->token != token) {
    auto sent = sender_.send(InspectEdits{}, PresetJobSender::Lane::inspection, time_.clock->now());
    if (!sent) {
      pending_capture_.reset();
      capture.disarm();
      return;
    }
    inspection_ = Inspection{token, sent->reply};
    return;
  }
  // A deadline in the distant past turns the wait into a mere look, so the turn does not stall
  // while the plugin is busy.
  switch (inspection_->reply.wait_until(base::MonotonicInstant::min())) {
    case PluginStateReplyReceiver::Wait::timed_out:
      return;
    case PluginStateReplyReceiver::Wait::closed:  // expired or displaced by a user's operation
      pending_capture_.reset();
      inspection_.reset();
      capture.disarm();
      return;
    case PluginStateReplyReceiver::Wait::replied:
      break;
  }
  const std::optional<PluginStateReply> reply = inspection_->reply.take();
  // Moved out and cleared before the result is judged, so that no outcome below leaves a finished
  // capture pending.
  const PendingCapture taken = std::move(*pending_capture_);
  pending_capture_.reset();
  inspection_.reset();
  // Byte 0 means unmodified. An edited sound, an error or an odd reply is dropped, since what was
  // heard may not be the stored preset.
  if (reply && *reply && (*reply)->size() == 1 && (**reply)[0] == 0) {
    const PresetAuditionAnalysis analysis = preset_audition_analyse(capture, token);
    // Only a capture the analysis claimed is this preset's; a preset change meanwhile withdrew it.
    if (analysis.consumed && knowledge_ && knowledge_->running()) {
      KnowledgeItem item{taken.entry.id, taken.entry.metadata.folder, taken.entry.target.location,
                         taken.entry.target.load_key, taken.entry.target.kind};
      (void)knowledge_->send(KnowledgeObservation{std::move(item), taken.stamp, analysis.sound_tags});
    }
  }
  // Disarming waits until now because the analysis above still reads the capture.
  capture.disarm();
}

}  // namespace brindlex::plugin_host::presets
