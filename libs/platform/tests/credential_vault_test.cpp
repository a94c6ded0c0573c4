/*
 * Checks that vault entries can be stored, read, replaced and deleted, that another program sees
 * the same entries, and how the calls fail where no service answers. The same program plays both
 * parts: kSuites.run starts it again under a wrapper for one suite, and kSuites.inside tells the
 * tests of that suite whether they are in such a run. The secret is one fixed text, so that the
 * outer tests can search the inner output for it.
 */
#include "brindlex/platform/credential_vault.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/test_support/session_bus_suites.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

// The vault is tested against a real gnome-keyring on a session bus of the test's own: the outer
// tests start `dbus-run-session`, unlock a fresh keyring in a private home, and run this program
// again inside that session, where the tests of the inner suites (skipped in an ordinary run) do
// the work. The outer test passes only when the inner run passed every one of its tests.

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInnerSuite = "BRINDLEX_VAULT_INNER_SUITE";
constexpr std::string_view kSecret = "{\"deviceId\":\"5f0c\",\"credential\":\"0123456789abcdef\"}";

// A view of the text's own bytes, not a copy: the text must live as long as the result is used.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const test_support::SessionBusSuites kSuites(kInnerSuite);

// What the inner run printed never shows the secret.
void expect_passed_without_the_secret(const test_support::InnerRun& run, int tests) {
  test_support::expect_inner_passed(run, tests);
  EXPECT_EQ(run.output.find(std::string(kSecret)), std::string::npos) << "the secret showed in the output";
}

TEST(CredentialVault, AgainstGnomeKeyring) {
  const auto wrapper = test_support::keyring_session_wrapper();
  if (!wrapper) {
    GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed "
                    "(scripts/install-deps installs them); the vault was not tested";
  }
  // The 3 is the number of VaultInSession tests below; a test added there has to be counted here.
  expect_passed_without_the_secret(kSuites.run(*wrapper, "VaultInSession"), 3);
}

TEST(CredentialVault, WithoutASecretServiceTheErrorComesAtOnce) {
  test_support::TemporaryFolder folder("vault-bus");
  const auto wrapper = test_support::serviceless_session_wrapper(folder.path());
  if (!wrapper) GTEST_SKIP() << "dbus-run-session is not installed; the vault was not tested";
  expect_passed_without_the_secret(kSuites.run(*wrapper, "VaultWithoutService"), 1);
  // env runs the command that follows it and starts no session bus for it, unlike the wrapper
  // above.
  expect_passed_without_the_secret(kSuites.run({"/usr/bin/env"}, "VaultWithoutBus"), 1);
}

class VaultInSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so an ordinary run does not touch the
    // keyring of the user who starts it.
    if (!kSuites.inside("VaultInSession")) GTEST_SKIP() << "runs inside the session of CredentialVault tests";
  }
  // The tests share this name within one keyring, so a test that stores under it also removes the
  // entry; the first one expects to find nothing.
  const VaultEntryName name_{"Brindlex/service/v1", "a1b2"};
};

TEST_F(VaultInSession, StoresReadsReplacesAndDeletes) {
  // A missing entry is a success with an empty value, so that callers can tell it from a vault
  // that failed.
  auto nothing = vault_read(name_);
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_FALSE(nothing->has_value());

  ASSERT_TRUE(vault_store(name_, "Brindlex paired device", bytes_of(kSecret)));
  auto stored = vault_read(name_);
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->text(), kSecret);

  // Shorter than the first secret, so bytes left over from it would show.
  ASSERT_TRUE(vault_store(name_, "Brindlex paired device", bytes_of("replaced")));
  auto replaced = vault_read(name_);
  ASSERT_TRUE(replaced && replaced->has_value());
  EXPECT_EQ((*replaced)->text(), "replaced") << "one entry per name, replaced in place";

  auto other = vault_read({name_.service, "other"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value()) << "the account is part of the name";

  // Deleting reports whether there was an entry: true the first time, false the second, and both
  // calls succeed.
  auto removed = vault_delete(name_);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto again = vault_delete(name_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "nothing left to delete";
  auto gone = vault_read(name_);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(VaultInSession, AnotherClientSeesTheSameEntries) {
  ASSERT_TRUE(vault_store(name_, "Brindlex paired device", bytes_of(kSecret)));
  auto tool = find_program("secret-tool");
  ASSERT_TRUE(tool);
  auto output = make_pipe();
  ASSERT_TRUE(output);
  ProgramLaunch lookup;
  lookup.program = *tool;
  // secret-tool searches by pairs of attribute and value, so this also fixes the attribute names,
  // "service" and "account", under which the vault must file its entries.
  lookup.arguments = {"lookup", "service", name_.service, "account", name_.account};
  lookup.descriptors.standard_output = StandardStream::from(output->write);
  auto child = ChildProcess::start(lookup);
  ASSERT_TRUE(child) << child.error().text();
  (void)output->write.close();
  std::string seen;
  std::vector<std::uint8_t> buffer(1024);
  // The secret may come in pieces, so read to the end of output. That end comes only once every
  // write end is closed, this process's own copy included.
  for (;;) {
    auto count = read_some(output->read, buffer, 60s);
    if (!count || *count == 0) break;
    seen.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  ASSERT_TRUE(child->wait(60s));
  EXPECT_TRUE(seen == kSecret) << "secret-tool found another secret";  // never printed: it is a secret

  ProgramLaunch clear = lookup;
  // The arguments become "clear service ... account ...", for the same entry as the lookup.
  clear.arguments[0] = "clear";
  // The copied launch still refers to the pipe's write end, which is closed by now.
  clear.descriptors = {};
  auto cleared = ChildProcess::start(clear);
  ASSERT_TRUE(cleared);
  auto status = cleared->wait(60s);
  ASSERT_TRUE(status && *status && (*status)->succeeded());
  auto gone = vault_read(name_);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value()) << "cleared by the other client";
}

TEST_F(VaultInSession, SecretsAreWipedWhenTheyGo) {
  std::vector<std::uint8_t> copy(kSecret.begin(), kSecret.end());
  wipe_bytes(copy);
  // wipe_bytes overwrites in place and keeps the size, while SecretBytes::wipe below leaves
  // nothing to read.
  EXPECT_EQ(copy, std::vector<std::uint8_t>(kSecret.size(), 0));
  SecretBytes secret(bytes_of(kSecret));
  SecretBytes moved = std::move(secret);
  // Moving empties the source, so that the secret does not stay behind in a second place.
  EXPECT_TRUE(secret.bytes().empty());
  EXPECT_EQ(moved.text(), kSecret);
  moved.wipe();
  EXPECT_TRUE(moved.bytes().empty());
}

// Each failure is the no-service error, at once (no D-Bus time-out of 25 seconds), and says
// nothing of the secret it was given.
void expect_no_service_everywhere() {
  const VaultEntryName name{"Brindlex/service/v1", "a1b2"};
  const auto start = std::chrono::steady_clock::now();
  auto stored = vault_store(name, "label", bytes_of(kSecret));
  auto read = vault_read(name);
  auto removed = vault_delete(name);
  // The limit is for the three calls together, so not one of them can have waited for a D-Bus
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // These must hold before the loop below, since error() may only be asked of a result that
  // failed.
  ASSERT_FALSE(stored);
  ASSERT_FALSE(read);
  ASSERT_FALSE(removed);
  for (const auto& error : {stored.error(), read.error(), removed.error()}) {
    EXPECT_EQ(error.kind, VaultError::Kind::no_service) << error.text();
    // rfind from position 0 can match only at the start, so this tests the beginning of the text
    // and leaves the reason in the parentheses open.
    EXPECT_EQ(error.text().rfind("no Secret Service is running (", 0), 0U) << error.text();
    EXPECT_EQ(error.text().find(kSecret), std::string::npos);
  }
}

TEST(VaultWithoutService, FailsAtOnce) {
  if (!kSuites.inside("VaultWithoutService")) GTEST_SKIP() << "runs inside the session of CredentialVault tests";
  expect_no_service_everywhere();
}

TEST(VaultWithoutBus, FailsAtOnce) {
  if (!kSuites.inside("VaultWithoutBus")) GTEST_SKIP() << "runs inside the session of CredentialVault tests";
  // The same expectations as with a bus that has no service: callers see one kind of error for
  // both.
  expect_no_service_everywhere();
}

}  // namespace
}  // namespace brindlex::platform
