/*
 * Starts and stops a private Xvfb server that admits clients by a random cookie. start writes the
 * cookie to a file in a new folder, launches the server with that file, learns the display number
 * through a pipe, and then connects on trial until the server lets it in; a failure after the
 * folder is made removes it again. The finished object owns server and folder: stop ends the
 * server before it deletes the folder, and moving hands both over.
 */
#include "brindlex/platform/private_display.hpp"

#include <stdlib.h>
#include <xcb/xcb.h>

#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brindlex/base/random.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/private_files.hpp"

namespace brindlex::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";

// Writes the length in two bytes, high one first, then the bytes: the 18 characters of the
// cookie's name are led by 00 12 in hex.
void append_counted(std::string& out, std::string_view bytes) {
  out += static_cast<char>((bytes.size() >> 8) & 0xff);
  out += static_cast<char>(bytes.size() & 0xff);
  out += bytes;
}

// One authority entry for any address and any display number: the server reads only its cookie,
// and every client of this file's display matches it.
std::string authority_entry(const PrivateDisplay::Cookie& cookie) {
  // The fields must stay in this order: family, address, display number, name, cookie. The number
  // is left empty because the server picks it only after this file is written.
  std::string entry;
  entry += '\xff';
  entry += '\xff';  // FamilyWild
  append_counted(entry, {});
  append_counted(entry, {});
  append_counted(entry, kCookieName);
  append_counted(entry, std::string_view(reinterpret_cast<const char*>(cookie.data()), cookie.size()));
  return entry;
}

PrivateDisplayError failure(PrivateDisplayError::Kind kind, std::string detail) { return {kind, std::move(detail)}; }

}  // namespace

std::string PrivateDisplayError::text() const {
  switch (kind) {
    case Kind::missing_server: return "Xvfb is not installed";
    case Kind::setup: return "private display: " + detail;
    case Kind::start: return "private display: could not start Xvfb: " + detail;
    case Kind::ended: return "private display: Xvfb ended before it served (" + detail + ")";
    case Kind::timed_out: return "private display: Xvfb did not serve in time";
  }
  return "private display failed";
}

bool x_display_admits(const std::string& display, const std::optional<PrivateDisplay::Cookie>& cookie) {
  std::string name(kCookieName);
  PrivateDisplay::Cookie data{};
  xcb_auth_info_t auth{};
  if (cookie) {
    data = *cookie;
    auth.namelen = static_cast<int>(name.size());
    auth.name = name.data();
    auth.datalen = static_cast<int>(data.size());
    auth.data = reinterpret_cast<char*>(data.data());
  }
  // An empty authorisation presents nothing; a null one would read XAUTHORITY instead.
  xcb_connection_t* connection = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
  // xcb hands back a connection object on failure too, so the error must be asked for, and the
  // object is released in either case.
  const bool admitted = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return admitted;
}

base::Result<PrivateDisplay, PrivateDisplayError> PrivateDisplay::start(const PrivateDisplayOptions& options) {
  const auto server_program = find_program("Xvfb");
  if (!server_program) return std::unexpected(failure(PrivateDisplayError::Kind::missing_server, {}));

  std::error_code error;
  const auto parent = options.parent_folder ? *options.parent_folder : std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(failure(PrivateDisplayError::Kind::setup, "no temporary folder"));
  // mkdtemp makes the folder new and 0700, so nobody else can have planted anything in it.
  std::string folder_template = (parent / "brindlex-display-XXXXXX").string();
  if (::mkdtemp(folder_template.data()) == nullptr) {
    return std::unexpected(failure(PrivateDisplayError::Kind::setup, "cannot create its folder"));
  }
  const std::filesystem::path folder(folder_template);
  const auto give_up = [&folder](PrivateDisplayError why) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return std::unexpected(std::move(why));
  };

  Cookie cookie{};
  if (auto random = base::fill_random(cookie); !random) {
    return give_up(failure(PrivateDisplayError::Kind::setup, random.error().text()));
  }
  const auto authority = folder / "authority";
  if (auto written = create_private_file(authority, authority_entry(cookie)); !written) {
    return give_up(failure(PrivateDisplayError::Kind::setup, written.error().text()));
  }

  auto announce = make_pipe();
  if (!announce) return give_up(failure(PrivateDisplayError::Kind::setup, announce.error().text()));
  ProgramLaunch launch;
  launch.program = *server_program;
  // -displayfd 3 makes the server pick a free display and write its number to descriptor 3.
  // -noreset keeps it from starting afresh when its last client leaves, as the trial connection
  // below does. The screen is spelled like 1280x800x24.
  launch.arguments = {"-displayfd", "3",         "-auth",     authority.string(), "-nolisten",
                      "tcp",        "-noreset",  "-screen",   "0",
                      std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                          std::to_string(options.depth)};
  for (const std::string& extension : options.disabled_extensions) {
    launch.arguments.insert(launch.arguments.end(), {"-extension", extension});
  }
  launch.descriptors.passed = {{announce->write.get(), 3}};
  // The result is looked at only after our write end is closed: while that stayed open, a server
  // that ended would not show as the end of the stream.
  auto server = ChildProcess::start(launch);
  (void)announce->write.close();  // the server's copy is the one that counts now
  if (!server) return give_up(failure(PrivateDisplayError::Kind::start, server.error().text()));

  // The server writes the number it picked, then a line end, once it listens.
  const auto deadline = Clock::now() + options.start_timeout;
  const auto left = [&deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  std::string number;
  for (;;) {
    PollEntry entries[2] = {{&announce->read, Interest::readable, false},
                            {&server->exit_descriptor(), Interest::readable, false}};
    auto ready = poll(entries, left());
    if (!ready) return give_up(failure(PrivateDisplayError::Kind::start, ready.error().text()));
    if (*ready == 0) return give_up(failure(PrivateDisplayError::Kind::timed_out, {}));
    // The pipe is looked at first, so a number written just before the server ended is still read.
    if (!entries[0].ready) {
      auto status = server->exit_status();
      return give_up(failure(PrivateDisplayError::Kind::ended, status && *status ? (*status)->text() : "unknown"));
    }
    std::uint8_t byte = 0;
    auto count = read_some(announce->read, {&byte, 1}, std::chrono::milliseconds(0));
    if (!count || *count == 0) {
      // The stream ended before the number was complete; the server gets the time left to exit, so
      // that its status can go into the message.
      auto status = server->wait(left());
      return give_up(failure(PrivateDisplayError::Kind::ended, status && *status ? (*status)->text() : "no number"));
    }
    // Digits gather until the line end: "99" and a line end give ":99". A line end with no digit
    // before it is refused below, as is an eleventh digit.
    if (byte == '\n' && !number.empty()) break;
    if (byte < '0' || byte > '9' || number.size() > 9) {
      return give_up(failure(PrivateDisplayError::Kind::start, "unexpected display number"));
    }
    number += static_cast<char>(byte);
  }
  const std::string name = ":" + number;
  // The number alone does not prove that the server takes our cookie, so it is tried every 20 ms
  // until it works, the server ends or the time is over.
  while (!x_display_admits(name, cookie)) {
    auto status = server->exit_status();
    if (status && *status) return give_up(failure(PrivateDisplayError::Kind::ended, (*status)->text()));
    if (left().count() == 0) return give_up(failure(PrivateDisplayError::Kind::timed_out, {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return PrivateDisplay(std::move(*server), name, folder, cookie);
}

// std::exchange and not a plain move: a moved-from optional still counts as filled, and the
// source's destructor would then stop a server it no longer has.
PrivateDisplay::PrivateDisplay(PrivateDisplay&& other) noexcept
    : server_(std::exchange(other.server_, std::nullopt)),
      name_(std::exchange(other.name_, {})),
      folder_(std::exchange(other.folder_, {})),
      authority_file_(std::exchange(other.authority_file_, {})),
      cookie_(other.cookie_) {}

PrivateDisplay& PrivateDisplay::operator=(PrivateDisplay&& other) noexcept {
  if (this != &other) {
    // Our own server and folder go first; overwriting the fields would lose the folder's name and
    // leave it on disk.
    stop();
    server_ = std::exchange(other.server_, std::nullopt);
    name_ = std::exchange(other.name_, {});
    folder_ = std::exchange(other.folder_, {});
    authority_file_ = std::exchange(other.authority_file_, {});
    cookie_ = other.cookie_;
  }
  return *this;
}

PrivateDisplay::~PrivateDisplay() { stop(); }

bool PrivateDisplay::running() {
  if (!server_) return false;
  auto status = server_->exit_status();
  // An empty status means the server has not ended; a status that cannot be read counts as not
  // running.
  return status && !*status;
}

void PrivateDisplay::stop() {
  if (server_) {
    // Asked first, so that the server removes its lock file and socket; killed if it lingers.
    (void)server_->stop(std::chrono::milliseconds(5000));
    server_.reset();
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

}  // namespace brindlex::platform
