/*
 * Follows discovery from the environment to an endpoint that the plugin may connect to. The first
 * test names the runtime folder, the second checks endpoint texts, and the last two read the
 * daemon's owner file and join the steps in daemon_owner_locate and daemon_link_discover.
 * Environment and current directory are passed in as functions, so these tests leave the process
 * environment alone. Most checks compare whole error texts, so a reworded message needs a change
 * here too.
 */
#include "brindlex/plugin_core/discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "brindlex/plugin_bridge/daemon_owner.hpp"
#include "brindlex/plugin_bridge/testing/sample_owner_metadata.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_core {
namespace {

using Host = LoopbackEndpoint::Host;

// The lookup owns its map and can outlive the caller's. It returns an empty optional for an absent
// name but an empty string for a variable set to nothing, so treating the two alike is left to the
// code under test.
platform::EnvironmentLookup environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

CurrentDirectory current(std::string path) {
  return [path]() -> base::Result<std::filesystem::path, std::string> { return std::filesystem::path(path); };
}

// Stands for a process whose working directory cannot be read, and shows which lookups depend on
// it.
CurrentDirectory unreadable_current() {
  return []() -> base::Result<std::filesystem::path, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  };
}

// Runs runtime_dir_locate for the path and its error, then checks that runtime_dir_resolve
// succeeds and fails in the same cases, and that runtime_dir_problem words the failure for the
// user.
TEST(RuntimeDirectory, NamesTheFolderTheDaemonUses) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::string expected;  // a path, or "error: " and the text
  };
  // An absolute value comes back exactly as written, dots and slashes included. A relative one is
  // joined, so "rt" under /studio/session gives /studio/session/rt and HOME plays no part.
  const std::vector<Case> cases = {
      {"absolute", {{"BRINDLEX_RUNTIME_DIR", "/rt"}}, "/rt"},
      {"absolute without a data folder", {{"BRINDLEX_RUNTIME_DIR", "/rt/./a//"}}, "/rt/./a//"},
      {"relative joins the current directory", {{"BRINDLEX_RUNTIME_DIR", "rt"}, {"HOME", "/home/u"}}, "/studio/session/rt"},
      // An empty value would be the DAW's working directory: it counts as unset.
      {"empty counts as unset", {{"BRINDLEX_RUNTIME_DIR", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/Brindlex/run"},
      {"data home", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/Brindlex/run"},
      {"nothing set", {}, "error: environment variable `HOME` is unavailable"},
  };
  for (const auto& c : cases) {
    const auto located = runtime_dir_locate(environment(c.variables), current("/studio/session"));
    const std::string outcome = located ? located->string() : "error: " + located.error().text();
    EXPECT_EQ(outcome, c.expected) << c.name;
    EXPECT_EQ(runtime_dir_resolve(environment(c.variables), current("/studio/session")).has_value(), located.has_value());
  }
  // Only a relative value needs the current directory, so its failure must surface here with its
  // own text.
  const auto unreadable = runtime_dir_locate(environment({{"BRINDLEX_RUNTIME_DIR", "rt"}}), unreadable_current());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().text(), "No such file or directory");
  // An absolute value never looks at the current directory.
  EXPECT_TRUE(runtime_dir_locate(environment({{"BRINDLEX_RUNTIME_DIR", "/rt"}}), unreadable_current()).has_value());

  // What the status line says when the folder cannot be named, and nothing when it can.
  EXPECT_EQ(runtime_dir_problem(environment({{"HOME", "/home/u"}}), current("/studio/session")), std::nullopt);
  EXPECT_EQ(runtime_dir_problem(environment({}), current("/studio/session")).value_or(""),
            "Brindlex's runtime folder cannot be named: environment variable `HOME` is unavailable. The daemon link and "
            "the hosted plugin's presets and voice service are off.");
  EXPECT_EQ(runtime_dir_problem(environment({{"BRINDLEX_RUNTIME_DIR", "rt"}}), unreadable_current()).value_or(""),
            "Brindlex's runtime folder cannot be named: the current folder for the relative BRINDLEX_RUNTIME_DIR cannot "
            "be read (No such file or directory). The daemon link and the hosted plugin's presets and voice service are off.");
}

// Two checkers share one rule and differ in the wording of their refusal, so each row goes through
// both and must give the same endpoint or the matching text.
TEST(DaemonEndpoint, AcceptsOnlyExplicitPortLoopbackWs) {
  struct Case {
    const char* endpoint;
    std::optional<LoopbackEndpoint> expected;
    std::string refusal;  // the URL reader's text, or empty for the checker's own
  };
  // The accepted rows reduce to an address family and a port: localhost becomes IPv4, and user
  // info, path and query are left out. Scheme and host are compared as written, so WS and
  // LOCALHOST are refused. Port 0 passes, while 65536, one above the largest port, fails in the
  // URL reader.
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:19840", LoopbackEndpoint{Host::ipv4, 19840}, ""},
      {"ws://localhost:19840/", LoopbackEndpoint{Host::ipv4, 19840}, ""},
      {"ws://[::1]:19840", LoopbackEndpoint{Host::ipv6, 19840}, ""},
      {"ws://user:pw@127.0.0.1:1/path?query", LoopbackEndpoint{Host::ipv4, 1}, ""},
      {"ws://127.0.0.1:0", LoopbackEndpoint{Host::ipv4, 0}, ""},
      {"ws://127.0.0.1", std::nullopt, ""},
      {"ws://127.0.0.1:", std::nullopt, ""},
      {"wss://127.0.0.1:19840", std::nullopt, ""},
      {"http://127.0.0.1:19840", std::nullopt, ""},
      {"WS://127.0.0.1:19840", std::nullopt, ""},
      {"ws://192.168.1.2:19840", std::nullopt, ""},
      {"ws://127.0.0.2:19840", std::nullopt, ""},
      {"ws://0.0.0.0:19840", std::nullopt, ""},
      {"ws://LOCALHOST:19840", std::nullopt, ""},
      {"ws://127.0.0.1:65536", std::nullopt, "invalid port number in URL"},
      {"ws://127.0.0.1:19a", std::nullopt, "invalid port number in URL"},
      {"127.0.0.1:19840", std::nullopt, "URL has no scheme"},
      {"ws://127.0.0.1 :19840", std::nullopt, "invalid character in URL"},
      {"ws://[::1:19840", std::nullopt, "invalid IPv6 address in URL"},
  };
  for (const auto& c : cases) {
    const auto link = daemon_link_endpoint_check(c.endpoint);
    const auto hosted = daemon_endpoint_check(c.endpoint);
    if (c.expected) {
      EXPECT_EQ(link.value(), *c.expected) << c.endpoint;
      EXPECT_EQ(hosted.value(), *c.expected) << c.endpoint;
      continue;
    }
    ASSERT_FALSE(link.has_value()) << c.endpoint;
    ASSERT_FALSE(hosted.has_value()) << c.endpoint;
    // An empty refusal means that the URL could be read but broke the connector's rule, so the two
    // checkers answer in their own words.
    if (c.refusal.empty()) {
      EXPECT_EQ(link.error().text(), "plugin connector requires an explicit-port loopback ws:// endpoint") << c.endpoint;
      EXPECT_EQ(hosted.error().text(), "hosted plugin connector requires an explicit-port loopback ws:// endpoint")
          << c.endpoint;
    } else {
      EXPECT_EQ(link.error().text(), c.refusal) << c.endpoint;
      EXPECT_EQ(hosted.error().text(), c.refusal) << c.endpoint;
    }
  }
}

plugin_bridge::OwnerMetadata owner_record(std::string endpoint) {
  return plugin_bridge::testing::sample_owner_metadata(std::move(endpoint));
}

// Binary mode keeps the byte count exact for the size tests, and the stream closes at the end of
// the statement, before a reader opens the file.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(DaemonOwnerFile, ReadsTheEndpointOfTheDaemonsRecord) {
  test_support::TemporaryFolder folder;
  const auto file = folder.path() / "brindlex-daemon-owner.json";
  const std::string written = plugin_bridge::owner_metadata_to_json(owner_record("ws://127.0.0.1:19840")).value();

  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;  // the endpoint, or "error: " and the text
  };
  // Pads the record with spaces, which JSON allows at the end, so only the size changes. The
  // wanted size must not be below the record's own, or the unsigned subtraction would wrap to a
  // huge count.
  auto padded = [&](std::size_t size) {
    std::string bytes = written;
    bytes.pop_back();  // the final line feed
    bytes.append(size - bytes.size(), ' ');
    return bytes;
  };
  // Changes the first match only. The text to replace must occur in the record, because a failed
  // find makes std::string::replace throw.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string bytes = written;
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes;
  };
  // The size limit includes its last byte: 16384 bytes are read and 16385 are refused. The
  // contract name must match exactly, so a trailing space or capitals count as another contract.
  const std::vector<Case> cases = {
      {"as the daemon writes it", written, "ws://127.0.0.1:19840"},
      {"exactly 16384 bytes", padded(16384), "ws://127.0.0.1:19840"},
      {"16385 bytes", padded(16385), "error: daemon owner metadata exceeds its bounded size"},
      {"version 2", replaced("\"version\": 1", "\"version\": 2"), "error: daemon owner metadata contract is unsupported"},
      {"contract with a space", replaced("brindlex.daemon.owner", "brindlex.daemon.owner "),
       "error: daemon owner metadata contract is unsupported"},
      {"contract in capitals", replaced("brindlex.daemon.owner", "BRINDLEX.daemon.owner"),
       "error: daemon owner metadata contract is unsupported"},
  };
  // The same path is rewritten for each row, and opening it for writing cuts off the longer bytes
  // of the row before.
  for (const auto& c : cases) {
    write_file(file, c.bytes);
    const auto read = daemon_owner_read_endpoint(file);
    EXPECT_EQ(read ? *read : "error: " + read.error().text(), c.expected) << c.name;
  }
  // The record reader's own texts come through unchanged.
  for (const auto& broken : {replaced("\"version\": 1", "\"version\": \"1\""), replaced("\"version\": 1", "\"version\": 1.0")}) {
    write_file(file, broken);
    const auto read = daemon_owner_read_endpoint(file);
    ASSERT_FALSE(read.has_value());
    // The expected text comes from the record parser itself, so this checks that the error is
    // passed on and does not fix its wording.
    EXPECT_EQ(read.error().text(), plugin_bridge::owner_metadata_from_json(broken).error().text());
  }
  std::filesystem::remove(file);
  EXPECT_EQ(daemon_owner_read_endpoint(file).error().text(), file.string() + ": No such file or directory");
}

// Walks one folder through several states in turn: a good record, an unsuitable endpoint, open
// permissions and a missing folder. The order matters, because each state starts from what the one
// before left.
TEST(DaemonOwnerFile, LocateAndDiscoverCheckTheDirectoryAndTheEndpoint) {
  test_support::TemporaryFolder folder;
  const auto file = folder.path() / "brindlex-daemon-owner.json";
  write_file(file, plugin_bridge::owner_metadata_to_json(owner_record("ws://localhost:19840/x?y")).value());
  // The text comes back as written, with path and query, although the check looks only at scheme,
  // host and port.
  EXPECT_EQ(daemon_owner_locate(folder.path()).value(), "ws://localhost:19840/x?y");
  EXPECT_EQ(daemon_owner_locate("relative").error().text(), "daemon runtime directory must be an existing absolute directory");
  // An absolute path that exists is not enough, since here it names a file.
  EXPECT_EQ(daemon_owner_locate(file).error().text(), "daemon runtime directory must be an existing absolute directory");

  // The folder's path is absolute, so the current directory passed below has no effect on the
  // result.
  const auto env = environment({{"BRINDLEX_RUNTIME_DIR", folder.path().string()}});
  const auto found = daemon_link_discover(env, current("/"));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  // Discovery returns both forms: the text as announced and the parsed endpoint, where localhost
  // has become IPv4.
  EXPECT_EQ(found->endpoint_text, "ws://localhost:19840/x?y");
  EXPECT_EQ(found->endpoint, (LoopbackEndpoint{Host::ipv4, 19840}));

  // A daemon bound to every address writes an endpoint that the plugin never connects to.
  write_file(file, plugin_bridge::owner_metadata_to_json(owner_record("ws://0.0.0.0:19840")).value());
  EXPECT_EQ(daemon_link_discover(env, current("/")).error().text(),
            "plugin connector requires an explicit-port loopback ws:// endpoint");
  EXPECT_EQ(daemon_owner_locate(folder.path()).error().text(),
            "hosted plugin connector requires an explicit-port loopback ws:// endpoint");

  // A folder that others may write could hold anybody's owner file.
  write_file(file, plugin_bridge::owner_metadata_to_json(owner_record("ws://127.0.0.1:19840")).value());
  // The record just written is acceptable again, so the permissions are the one thing left to
  // refuse.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  EXPECT_EQ(daemon_link_discover(env, current("/")).error().text(),
            "daemon runtime directory is not private: the directory is writable by other users (mode 0777)");
  // Takes the rights back from other users, so that the case below fails for the missing folder
  // and not for an open parent.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);

  // A missing folder shows as the open failure naming the whole path.
  const auto missing = folder.path() / "absent";
  EXPECT_EQ(daemon_link_discover(environment({{"BRINDLEX_RUNTIME_DIR", missing.string()}}), current("/")).error().text(),
            (missing / "brindlex-daemon-owner.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace brindlex::plugin_core
