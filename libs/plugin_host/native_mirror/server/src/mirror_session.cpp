/*
 * Starts and stops local mirror sessions and writes the descriptor file that holds their links.
 * The three starters put together an identity and a file path and hand them to
 * mirror_session_start, which binds loopback listeners, makes tokens, writes the descriptor and
 * then runs one or two listener threads. Those threads share one state and one stop signal with
 * the session object, which also owns the descriptor. Stopping raises the signal and joins the
 * threads; the descriptor goes later, with the object. The last part forwards capture calls to
 * functions working on the shared state and the session's capture timing, and an adapter
 * translates them into the editor's types.
 */
#include "brindlex/plugin_host/native_mirror/mirror_session.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "brindlex/json/writer.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/thread_name.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_listeners.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_pages.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/base/text.hpp"

namespace brindlex::plugin_host::native_mirror {

namespace {

constexpr std::string_view kScopeReadOnly =
    "this DAW-owned editor image and separately approved output audio; no native input or host shutdown";
constexpr std::string_view kScopeInput =
    "this exact DAW-owned editor with separate opt-in input and output audio; no host shutdown";
constexpr std::string_view kScopeStandalone = "this standalone owned editor only";

// 64 lower-case hexadecimal digits: two random version-4 UUIDs without hyphens.
using Kind = MirrorSessionError::Kind;

// Returns the bare unexpected value, so one helper serves functions whose results hold different
// types.
std::unexpected<MirrorSessionError> failure(Kind kind, std::string detail) {
  return std::unexpected(MirrorSessionError::of(kind, std::move(detail)));
}

// Each UUID's text is 32 digits and 4 hyphens, so two rounds leave 64 characters. Version 4 fixes
// 6 of the 128 bits, which leaves 122 random bits in each half. If either id fails, no partial
// token is returned.
base::Result<std::string, MirrorSessionError> make_token() {
  std::string token;
  for (int i = 0; i < 2; ++i) {
    auto id = base::Uuid::random_v4();
    if (!id) return failure(Kind::random_unavailable, id.error().text());
    for (const char c : id->to_string()) {
      if (c != '-') token += c;
    }
  }
  return token;
}

// The socket and the name it is reached by travel together: host is the bound address with its
// port, used both in the links and in the listener's settings.
struct BoundListener {
  net::TcpListener listener;
  std::string host;
};

// Port 0 lets the system choose a free port, so the address can be read back only after the bind.
// Two sessions, or the two listeners of one session, therefore never need to agree on a port.
base::Result<BoundListener, MirrorSessionError> bind_loopback() {
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
  if (!listener) return failure(Kind::listener_refused, listener.error().text());
  if (auto made = listener->set_nonblocking(true); !made) return failure(Kind::listener_refused, made.error().text());
  auto address = listener->local_address();
  if (!address) return failure(Kind::listener_refused, address.error().text());
  return BoundListener{std::move(*listener), address->to_string()};
}

// Gives three answers: true or false when the identity holds a boolean "audio_only", and nothing
// when there is no identity, no such member or a member of another type. Callers compare with
// true, so a missing member counts as not audio-only.
std::optional<bool> audio_only_of(const std::optional<MirrorSessionIdentity>& identity) {
  if (!identity) return std::nullopt;
  const json::Value* member = identity->identity.find("audio_only");
  if (member == nullptr || member->if_bool() == nullptr) return std::nullopt;
  return *member->if_bool();
}

// The token stands after '#', in the URL's fragment. Browsers keep the fragment to themselves, so
// the page request does not carry the token; it is checked later, in the first WebSocket message.
std::string link(const std::string& host, const std::string& token) { return "http://" + host + "/#" + token; }

// What a starter needs to go on to mirror_session_start. The runtime id is also inside the
// identity and the file name, so the three have to stay in step.
struct StarterIdentity {
  base::Uuid runtime;
  json::Value identity;
  std::filesystem::path path;
};

// The shared steps of the three starters: the folder, a runtime id, the identity and the path.
base::Result<StarterIdentity, MirrorSessionError> starter_identity(const std::filesystem::path& runtime_directory,
                                                           std::string_view folder_name, std::string_view label,
                                                           const base::Uuid& source, const base::Uuid& instance,
                                                           std::optional<std::string_view> container_instance,
                                                           bool audio_only) {
  // The folder has to exist as a private one before the descriptor is written, because
  // private_session_file_create checks it again and refuses the file otherwise.
  const std::filesystem::path folder = runtime_directory / folder_name;
  if (auto made = platform::ensure_private_folder(folder); !made) return failure(Kind::folder_refused, made.error().text());
  auto runtime = base::Uuid::random_v4();
  if (!runtime) return failure(Kind::random_unavailable, runtime.error().text());
  json::Value identity = json::Value::object();
  identity.set("source", source.to_string());
  identity.set("instance", instance.to_string());
  identity.set("runtime", runtime->to_string());
  // This process's id is the fallback. A session with an editor image names the native owner's
  // process instead when there is one; an audio-only session keeps its own id.
  std::uint32_t process_id = platform::current_process_id();
  if (!audio_only) process_id = native_owner().value_or(process_id);
  identity.set("process_id", process_id);
  identity.set("standalone", false);
  identity.set("label", std::string(label));
  // The two optional members are left out rather than written as null or false. audio_only_of
  // reads a missing "audio_only" as nothing, which mirror_session_start treats like false.
  if (container_instance) identity.set("container_instance", std::string(*container_instance));
  if (audio_only) identity.set("audio_only", true);
  // The runtime id is new on each call, so starting the same instance again yields another file
  // name and does not collide with a descriptor that is still in place.
  const std::filesystem::path path = folder / (instance.to_string() + "-" + runtime->to_string() + ".json");
  return StarterIdentity{*runtime, std::move(identity), path};
}

}  // namespace

// Only a refused session file gets a prefix before its detail, and a missing owner has a fixed
// text that ignores detail. The return after the switch covers a value outside the enumerators.
std::string MirrorSessionError::text() const {
  switch (kind) {
    case Kind::session_file_refused: return std::string(kSessionFileFailure) + detail;
    case Kind::needs_owner: return std::string(kDawInputNeedsOwner);
    case Kind::folder_refused:
    case Kind::random_unavailable:
    case Kind::listener_refused:
    case Kind::stop_signal_refused:
    case Kind::thread_refused: return detail;
  }
  return detail;
}

base::Result<platform::LiveSessionFile, MirrorSessionError> private_session_file_create(const std::filesystem::path& path,
                                                                                        std::string_view content) {
  // Owner-only access means little in a folder others can write: a planted file or link could
  // take the file's place.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A bare name such as "a.json" has no parent path, so the current folder is the one checked. The
  // check comes before the create, so nothing is written into a folder that is refused.
  if (auto checked = platform::check_private_folder(folder); !checked) {
    return failure(Kind::session_file_refused, checked.error().text());
  }
  auto file = platform::LiveSessionFile::create(path, content);
  if (!file) {
    // The failure carries a numeric code; the generic category turns it into readable text for the
    // detail.
    return failure(Kind::session_file_refused, std::error_code(file.error().code, std::generic_category()).message());
  }
  return std::move(*file);
}

namespace {

// The descriptor's text, its keys in ascending order.
std::string mirror_descriptor_text(MirrorSessionKind kind, std::string_view label,
                                   const std::optional<MirrorSessionIdentity>& identity, bool isolated, bool until_stopped,
                                   const std::optional<std::string>& control_url,
                                   const std::optional<std::string>& observer_url, const std::string& url) {
  json::Writer writer;
  writer.begin_object();
  writer.key("audio_supported");
  writer.boolean(kind != MirrorSessionKind::standalone);
  writer.key("control_url");
  if (control_url) {
    writer.string(*control_url);
  } else {
    writer.null();
  }
  writer.key("expires_after_seconds");
  // The lifetime is written only for a standalone session that may expire. mirror_session_start
  // sets until_stopped for both DAW kinds, so theirs is null.
  if (until_stopped) {
    writer.null();
  } else {
    writer.integer(kMirrorStandaloneLifetime.count());
  }
  writer.key("identity");
  if (identity) {
    json::write_value(writer, identity->identity);
  } else {
    writer.null();
  }
  writer.key("isolated_ui");
  writer.boolean(isolated);
  writer.key("label");
  writer.string(label);
  writer.key("max_fps");
  // These rates belong to the capture intervals in mirror_session_start: 67 ms is about 15 frames
  // a second and 100 ms is 10. Change both places together.
  writer.integer(kind == MirrorSessionKind::standalone ? 15 : 10);
  writer.key("max_height");
  writer.integer(kMirrorMaxHeight);
  writer.key("max_width");
  writer.integer(kMirrorMaxWidth);
  writer.key("observer_url");
  if (observer_url) {
    writer.string(*observer_url);
  } else {
    writer.null();
  }
  writer.key("read_only");
  writer.boolean(kind == MirrorSessionKind::daw_read_only);
  writer.key("schema_version");
  writer.integer(1);
  writer.key("scope");
  writer.string(kind == MirrorSessionKind::daw_read_only ? kScopeReadOnly
                : kind == MirrorSessionKind::daw_input   ? kScopeInput
                                                          : kScopeStandalone);
  writer.key("url");
  writer.string(url);
  writer.end_object();
  return writer.text();
}

}  // namespace

// Each step can fail and return early, so the order matters: sockets and tokens first, as the
// descriptor's links contain them, then the file, then the session that owns it, and the threads
// last. A failure before the file is written leaves nothing on disk from this function.
base::Result<std::unique_ptr<MirrorSession>, MirrorSessionError> mirror_session_start(
    const std::filesystem::path& descriptor_path, std::string_view label, std::optional<MirrorSessionIdentity> identity,
    const MirrorSessionOptions& options) {
  // No identity means standalone; with one, its input flag alone separates daw_input from
  // daw_read_only.
  const MirrorSessionKind kind = !identity          ? MirrorSessionKind::standalone
                                 : identity->input ? MirrorSessionKind::daw_input
                                                   : MirrorSessionKind::daw_read_only;
  const std::shared_ptr<const base::MonotonicClock> clock = options.clock ? options.clock : base::steady_clock();
  const std::span<const MirrorResource> resources = options.resources.value_or(mirror_pages());

  // 1-2.
  auto media = bind_loopback();
  if (!media) return std::unexpected(std::move(media.error()));
  auto media_token = make_token();
  if (!media_token) return std::unexpected(std::move(media_token.error()));
  // 3-5.
  const std::optional<bool> audio_only = audio_only_of(identity);
  // With the desktop flag set, an audio-only session is still not isolated, while a standalone
  // session or one with an editor image is. With the flag clear, none is.
  const bool isolated = mirror_desktop_active_flag() && (kind == MirrorSessionKind::standalone || audio_only != true);
  std::optional<BoundListener> observer;
  // The second listener exists only for DAW sessions that show an image. Standalone and audio-only
  // sessions run with the media listener alone, and their observer and control links are null.
  if (kind != MirrorSessionKind::standalone && audio_only != true) {
    auto bound = bind_loopback();
    if (!bound) return std::unexpected(std::move(bound.error()));
    observer.emplace(std::move(*bound));
  }
  auto observer_token = make_token();
  if (!observer_token) return std::unexpected(std::move(observer_token.error()));
  std::optional<std::string> control_token;
  // Input needs both the daw_input kind and an isolated editor. Without a control token the
  // descriptor offers no control link, even though its kind is still daw_input.
  if (kind == MirrorSessionKind::daw_input && isolated) {
    auto made = make_token();
    if (!made) return std::unexpected(std::move(made.error()));
    control_token = std::move(*made);
  }
  // 6.
  const char* until_variable = std::getenv("BRINDLEX_LOCAL_UNTIL_STOPPED");
  // DAW sessions ignore the variable. A standalone one outlives its time limit only if the value
  // is exactly "1"; "true" or "01" leave the limit in force. The null test must come first, since
  // a string_view cannot be built from a null pointer.
  const bool until_stopped = kind != MirrorSessionKind::standalone ||
                             (until_variable != nullptr && std::string_view(until_variable) == "1");

  // 7.
  const std::optional<std::string> control_url =
      control_token && observer ? std::optional<std::string>(link(observer->host, *control_token)) : std::nullopt;
  // The control and observer links share one host and port and differ only in the token, so the
  // token decides what a connection to that listener may do.
  const std::optional<std::string> observer_url =
      observer ? std::optional<std::string>(link(observer->host, *observer_token)) : std::nullopt;
  // Built from the full label; the shortened one made below goes to the session and its listeners.
  const std::string descriptor_text = mirror_descriptor_text(kind, label, identity, isolated, until_stopped, control_url,
                                                             observer_url, link(media->host, *media_token));

  // 8.
  auto descriptor = private_session_file_create(descriptor_path, descriptor_text);
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));

  // 9.
  auto state = mirror_state_new();
  if (!state) return failure(Kind::random_unavailable, state.error().text());
  (*state)->lock()->audio_enabled = audio_only.value_or(false);
  // One signal serves the session and its listener threads, so a single request reaches them all.
  auto stop = net::StopSignal::make();
  if (!stop) return failure(Kind::stop_signal_refused, stop.error().text());

  const std::string short_label(base::first_characters(label, kMirrorLabelCharacters));
  // 1000 / 15 is 66.7, rounded up to 67 ms for standalone; the DAW kinds use 100 ms, which is 10
  // frames a second.
  const std::chrono::milliseconds interval(kind == MirrorSessionKind::standalone ? 67 : 100);
  // The session now owns the descriptor, so an early return from here on destroys both. The first
  // capture timing starts from the clock's present reading.
  std::unique_ptr<MirrorSession> session(new MirrorSession(kind, short_label, std::move(*descriptor), *state, *stop,
                                                           clock, mirror_capture_timing(interval, clock->now())));
  std::optional<MirrorIdentity> connection_identity;
  if (identity) connection_identity = MirrorIdentity{identity->identity, kind};

  // 10.
  MirrorMediaListenerSettings media_settings(std::move(media->listener));
  // Only the listener member was moved out above, so the host text is still there to copy.
  media_settings.host = media->host;
  media_settings.media_token = *media_token;
  media_settings.label = short_label;
  media_settings.isolated_ui = isolated;
  media_settings.identity = connection_identity;
  media_settings.state = session->state_;
  media_settings.stop = session->stop_;
  media_settings.until_stopped = until_stopped;
  media_settings.audio_only = audio_only == true;
  media_settings.clock = clock;
  media_settings.resources = resources;
  // The thread's function owns its settings, so it does not depend on this call's locals. The
  // lambda is mutable because the settings are moved on into the listener; a const capture could
  // not give up its socket.
  auto media_thread = platform::start_named_thread(
      "native-mirror-media",
      [settings = std::move(media_settings)]() mutable { mirror_media_listener(std::move(settings)); });
  if (!media_thread) {
    session->stopped_ = true;  // nothing to join; the descriptor goes with the session
    return failure(Kind::thread_refused, media_thread.error().text());
  }
  session->media_thread_ = std::move(*media_thread);

  // 11.
  if (observer) {
    MirrorObserverListenerSettings observer_settings(std::move(observer->listener));
    observer_settings.host = observer->host;
    observer_settings.observer_token = *observer_token;
    observer_settings.label = short_label;
    observer_settings.control_token = control_token;
    // An observer is bound only for a DAW kind, which implies an identity was given, so
    // connection_identity holds a value here.
    observer_settings.identity = *connection_identity;
    observer_settings.isolated_ui = isolated;
    observer_settings.state = session->state_;
    observer_settings.stop = session->stop_;
    observer_settings.clock = clock;
    observer_settings.resources = resources;
    auto observer_thread = platform::start_named_thread(
        "native-mirror-observers",
        [settings = std::move(observer_settings)]() mutable { mirror_observer_listener(std::move(settings)); });
    if (!observer_thread) {
      // The media thread is already running by now. It is told to stop and joined before the error
      // goes back to the caller.
      mirror_session_stop(*session);
      return failure(Kind::thread_refused, observer_thread.error().text());
    }
    session->observer_thread_ = std::move(*observer_thread);
  }
  return session;
}

// The destructor's body runs before the members are destroyed, so the threads have ended by the
// time the descriptor and the session's share of the state go.
MirrorSession::~MirrorSession() { mirror_session_stop(*this); }

// The flag is set first, so a later call, such as the destructor's after an explicit stop, returns
// at once. The stop has to be requested before the joins, which would otherwise wait on threads
// nobody told to end. A thread that was never started is not joinable and is skipped.
void mirror_session_stop(MirrorSession& session) {
  if (session.stopped_) return;
  session.stopped_ = true;
  session.stop_->request_stop();
  if (session.media_thread_.joinable()) session.media_thread_.join();
  if (session.observer_thread_.joinable()) session.observer_thread_.join();
  // The descriptor goes when the session object does (only while it still holds our text).
}

// The identity says audio_only and input is false, which yields a daw_read_only session with one
// listener, no isolated editor and audio enabled in the state from the start.
base::Result<std::unique_ptr<MirrorSession>, MirrorSessionError> mirror_start_daw_audio_session(
    const std::filesystem::path& runtime_directory, const base::Uuid& source, const base::Uuid& instance,
    const MirrorSessionOptions& options) {
  const std::string label = "Brindlex broadcast " + instance.to_string();
  auto made = starter_identity(runtime_directory, "daw-audio", label, source, instance, std::nullopt, true);
  if (!made) return std::unexpected(std::move(made.error()));
  return mirror_session_start(made->path, label, MirrorSessionIdentity{std::move(made->identity), false}, options);
}

// Leaves audio_only out and input false, so the session is daw_read_only with an observer listener
// but no control token.
base::Result<std::unique_ptr<MirrorSession>, MirrorSessionError> mirror_start_container_session(
    const std::filesystem::path& runtime_directory, std::string_view label, const base::Uuid& source,
    const base::Uuid& instance, std::string_view container_instance, const MirrorSessionOptions& options) {
  auto made = starter_identity(runtime_directory, "daw-mirrors", label, source, instance, container_instance, false);
  if (!made) return std::unexpected(std::move(made.error()));
  return mirror_session_start(made->path, label, MirrorSessionIdentity{std::move(made->identity), false}, options);
}

base::Result<std::unique_ptr<MirrorSession>, MirrorSessionError> mirror_start_daw_mirror_session(
    const std::filesystem::path& runtime_directory, std::string_view label, const base::Uuid& source,
    const base::Uuid& instance, std::string_view container_instance, const MirrorSessionOptions& options) {
  // Tested before a folder or id is made, so a refusal leaves nothing behind. The empty detail is
  // enough because text() has a fixed message for this kind. mirror_session_start reads the flag
  // again when it decides on the control token.
  if (!mirror_desktop_active_flag()) return failure(Kind::needs_owner, {});
  auto made = starter_identity(runtime_directory, "daw-mirrors", label, source, instance, container_instance, false);
  if (!made) return std::unexpected(std::move(made.error()));
  return mirror_session_start(made->path, label, MirrorSessionIdentity{std::move(made->identity), true}, options);
}

// ---- the capture side ----------------------------------------------------------------------------------

MirrorPendingWork mirror_take_pending_work(MirrorSession& session, base::MonotonicInstant now) {
  return mirror_take_pending_work(*session.state(), session.capture_timing(), now);
}
MirrorCaptureWanted mirror_capture_wanted(MirrorSession& session) { return mirror_capture_wanted(*session.state()); }
std::uint32_t mirror_geometry_generation(MirrorSession& session) { return mirror_geometry_generation(*session.state()); }
base::Result<void, MirrorPublishError> mirror_publish_frame(MirrorSession& session, std::uint32_t width, std::uint32_t height,
                                                     std::span<const std::uint8_t> pixels) {
  return mirror_publish_frame(*session.state(), session.capture_timing(), width, height, pixels);
}
// Unlike the other capture calls, this one needs only the session's timing and does not touch the
// shared state.
bool mirror_capture_retry_take(MirrorSession& session, base::MonotonicInstant now) {
  return mirror_capture_retry_take(session.capture_timing(), now);
}
void mirror_set_audio_source(MirrorSession& session, std::optional<outbound::OutboundCaptureReader> source) {
  mirror_set_audio_source(*session.state(), std::move(source));
}

// The native_mirror:: prefix is required in these methods: an unqualified name would find the
// adapter's own member first and not the function of the same name in the namespace. The time
// comes from the session's clock, as this interface passes none.
editor::MirrorPendingWork NestedMirrorSessionAdapter::mirror_take_pending_work() {
  const MirrorPendingWork work = native_mirror::mirror_take_pending_work(*session_, session_->clock().now());
  return editor::MirrorPendingWork{work.reset_changed, work.capture_due};
}

// The busy case leaves the switch, so the final return serves it and also any value outside the
// enumerators.
editor::MirrorCaptureWanted NestedMirrorSessionAdapter::mirror_capture_wanted() {
  switch (native_mirror::mirror_capture_wanted(*session_)) {
    case MirrorCaptureWanted::wanted:
      return editor::MirrorCaptureWanted::wanted;
    case MirrorCaptureWanted::not_wanted:
      return editor::MirrorCaptureWanted::not_wanted;
    case MirrorCaptureWanted::busy:
      break;
  }
  return editor::MirrorCaptureWanted::busy;
}

base::Result<void, editor::MirrorPublishRefusal> NestedMirrorSessionAdapter::mirror_publish_frame(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint32_t> pixels) {
  // Views the 32-bit pixels as bytes without copying, in the machine's own byte order. The length
  // grows fourfold: a 2 by 2 frame has 4 pixels and passes 16 bytes.
  const auto bytes = std::as_bytes(pixels);
  auto published = native_mirror::mirror_publish_frame(
      *session_, width, height, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!published) {
    // The only refusal here is the frame's size: a frame over the capture's budget is the capture's to report.
    return std::unexpected(editor::MirrorPublishRefusal{editor::MirrorPublishRefusal::Kind::refused, published.error().text()});
  }
  return {};
}

void NestedMirrorSessionAdapter::mirror_capture_failed(std::string message) {
  native_mirror::mirror_capture_failed(*session_->state(), message);
}

// Reads the same clock that set up the capture timing, so the two instants can be compared.
bool NestedMirrorSessionAdapter::mirror_capture_retry_take() {
  return native_mirror::mirror_capture_retry_take(*session_, session_->clock().now());
}

}  // namespace brindlex::plugin_host::native_mirror
