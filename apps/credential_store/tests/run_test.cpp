// One run over a scripted vault and scripted streams: the replies, the statuses, the limits, which
// calls reach the vault, and that nothing of the request or the record is left in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "brindlex/credential_store/credential_store.hpp"

namespace brindlex::credential_store {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The name an entry is filed under: a fixed prefix followed by the service key, so each key has
// its own entry.
const std::string kTarget = "Brindlex/service/v1/" + kKey;
const std::string kCredential = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
const std::string kId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kRecord = R"({"deviceId":")" + kId + R"(","credential":")" + kCredential + R"("})";

// An in-memory vault that counts a call before it can fail, so a count of zero proves that a
// request was refused before the vault was asked.
class ScriptedVault final : public DeviceVault {
 public:
  std::map<std::string, std::string> entries;
  std::optional<platform::VaultError> failure;  // every call fails with it
  int calls = 0;
  std::string last_label;
  // Where the record handed to write() lay, and what it held then.
  const std::uint8_t* written_at = nullptr;
  std::size_t written_size = 0;

  base::Result<std::optional<platform::SecretBytes>, platform::VaultError> read(std::string_view target) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    const auto found = entries.find(std::string(target));
    // A missing entry is a success holding an empty optional, distinct from a vault failure. The
    // program answers it with {"device":null}.
    if (found == entries.end()) return std::optional<platform::SecretBytes>{};
    return std::optional<platform::SecretBytes>(platform::SecretBytes(
        {reinterpret_cast<const std::uint8_t*>(found->second.data()), found->second.size()}));
  }
  base::Result<void, platform::VaultError> write(std::string_view target, std::string_view label,
                                                 std::span<const std::uint8_t> record) override {
    ++calls;
    // Noted before the failure check, so a failing write also leaves its address and size behind.
    written_at = record.data();
    written_size = record.size();
    last_label = label;
    if (failure) return std::unexpected(*failure);
    // Assigning through the index replaces an entry already stored under the target.
    entries[std::string(target)] = std::string(reinterpret_cast<const char*>(record.data()), record.size());
    return {};
  }
  base::Result<bool, platform::VaultError> remove(std::string_view target) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    // False means there was nothing to delete; the program still replies ok.
    return entries.erase(std::string(target)) > 0;
  }
};

// Hands out the input in small pieces and collects what is written. By default a read gives at
// most 7 bytes, so the 98-byte read request needs at least 14 reads and the program has to
// assemble it.
class ScriptedStreams final : public StandardStreams {
 public:
  explicit ScriptedStreams(std::string input, std::size_t chunk = 7) : input_(std::move(input)), chunk_(chunk) {}
  std::string output;
  std::string error;
  // Both the read position and the figure the limit test checks.
  std::size_t consumed = 0;
  bool output_fails = false;
  bool input_fails = false;

  std::optional<std::size_t> read_input(std::span<char> into) override {
    if (input_fails) return std::nullopt;
    // The smallest of the room offered, the chunk and what is left. Once the input is used up this
    // is 0, which means the end of input; a failed read is nullopt instead.
    const std::size_t count = std::min({into.size(), chunk_, input_.size() - consumed});
    std::copy_n(input_.data() + consumed, count, into.data());
    consumed += count;
    return count;
  }
  bool write_output(std::string_view reply) override {
    // Refuses before appending, so a failed reply leaves output empty.
    if (output_fails) return false;
    output += reply;
    return true;
  }
  void write_error(std::string_view line) override { error += line; }

 private:
  std::string input_;
  std::size_t chunk_;
};

struct Outcome {
  int status;
  std::string output;
  std::string error;
};

// Streams and workspace are new for each run while the vault belongs to the caller, so only stored
// entries carry over from one run to the next. An argument count of 1 stands for the program name
// alone.
Outcome run(const std::string& request, ScriptedVault& vault, int arguments = 1) {
  ScriptedStreams streams(request);
  SecretWorkspace workspace;
  const int status = credential_store_run(arguments, streams, vault, workspace);
  return {status, streams.output, streams.error};
}

// Comparing whole outcomes with this also proves that a failed run wrote no reply and gave no
// reason.
const Outcome kFailed{2, "", "credential operation unavailable\n"};

bool operator==(const Outcome& left, const Outcome& right) {
  return left.status == right.status && left.output == right.output && left.error == right.error;
}
// GoogleTest finds this through the namespace of Outcome and uses it to print a readable mismatch.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << outcome.status << " [" << outcome.output << "] [" << outcome.error << "]";
}

// Read and write use the object form and delete the array form, so whole runs cover both. The
// write puts credential before deviceId, the reverse of the stored record, so storing the request
// text unchanged would be noticed.
std::string read_request(const std::string& key = kKey) { return R"({"action":"read","service_key":")" + key + R"("})"; }
std::string delete_request(const std::string& key = kKey) { return R"(["delete",")" + key + R"("])"; }
std::string write_request(const std::string& id = kId, const std::string& key = kKey,
                          const std::string& credential = kCredential) {
  return R"({"action":"write","service_key":")" + key + R"(","device":{"credential":")" + credential +
         R"(","deviceId":")" + id + R"("}})";
}

// The steps share one vault and depend on their order: read and delete on nothing, write, read
// back, replace, delete.
TEST(CredentialStoreRun, RepliesOfEachOperation) {
  ScriptedVault vault;
  // The reply names credential first and deviceId second, while the stored record has them the
  // other way round.
  const std::string found = R"({"device":{"credential":")" + kCredential + R"(","deviceId":")" + kId + "\"}}\n";
  EXPECT_EQ(run(read_request(), vault), (Outcome{0, "{\"device\":null}\n", ""}));
  EXPECT_EQ(run(delete_request(), vault), (Outcome{0, "{\"ok\":true}\n", ""})) << "nothing to delete is done too";
  EXPECT_EQ(run(write_request("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"), vault), (Outcome{0, "{\"ok\":true}\n", ""}));
  EXPECT_EQ(vault.entries.at(kTarget), kRecord) << "stored in its one form";
  EXPECT_EQ(vault.last_label, "Brindlex paired device");
  EXPECT_EQ(run(read_request(), vault), (Outcome{0, found, ""}));
  // The 131 bytes of the device object, 10 for the opening {"device":, one closing brace and the
  // newline make 143.
  EXPECT_EQ(found.size(), 143U);
  const std::string other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  ASSERT_EQ(run(write_request(kId, kKey, other), vault).status, 0);
  EXPECT_NE(run(read_request(), vault).output.find(other), std::string::npos) << "a write replaces";
  EXPECT_EQ(run(delete_request(), vault), (Outcome{0, "{\"ok\":true}\n", ""}));
  EXPECT_TRUE(vault.entries.empty());
}

TEST(CredentialStoreRun, EveryFailureIsTheOneLine) {
  ScriptedVault vault;
  std::string upper = kKey;
  // The key keeps its 64 characters, so the upper-case letter is all that is wrong with it.
  upper[0] = 'A';
  // The nil identifier and the 63-character credential belong to requests that parse; it is the
  // check of the device that has to stop them before the vault is called.
  for (const auto& [name, request] : std::vector<std::pair<const char*, std::string>>{
           {"not a request", "{"},
           {"upper-case key, read", read_request(upper)},
           {"63-character key, read", read_request(kKey.substr(1))},
           {"65-character key, delete", delete_request(kKey + "0")},
           {"upper-case key, write", write_request(kId, upper)},
           {"nil identifier", write_request("00000000000000000000000000000000")},
           {"credential not a hex key", write_request(kId, kKey, kCredential.substr(1))},
       }) {
    EXPECT_EQ(run(request, vault), kFailed) << name;
  }
  EXPECT_EQ(vault.calls, 0) << "nothing refused reaches the vault";
  EXPECT_EQ(run(read_request(), vault, 2), kFailed) << "an argument";

  // The detail "no bus" must not show: the expected outcome has only the fixed line.
  vault.failure = platform::VaultError{platform::VaultError::Kind::no_service, "no bus"};
  EXPECT_EQ(run(read_request(), vault), kFailed);
  EXPECT_EQ(run(write_request(), vault), kFailed);
  EXPECT_EQ(run(delete_request(), vault), kFailed);

  // A second vault, because the first now fails every call. The streams are built by hand since
  // run() gives no way to make them fail.
  ScriptedVault healthy;
  ScriptedStreams streams(write_request());
  streams.output_fails = true;
  SecretWorkspace workspace;
  EXPECT_EQ(credential_store_run(1, streams, healthy, workspace), 2);
  EXPECT_EQ(streams.error, "credential operation unavailable\n");
  // The vault is written before the reply is sent, and a reply that cannot be delivered does not
  // undo it. Status 2 therefore does not prove that nothing was stored.
  EXPECT_EQ(healthy.entries.size(), 1U) << "the write had taken effect";
  ScriptedStreams unreadable(read_request());
  unreadable.input_fails = true;
  EXPECT_EQ(credential_store_run(1, unreadable, healthy, workspace), 2);
}

TEST(CredentialStoreRun, InputLimit) {
  ScriptedVault vault;
  const std::string request = read_request();
  // The request is 98 bytes, so 3,998 spaces bring it to 4,096, the largest input accepted.
  const std::string exactly = request + std::string(4096 - request.size(), ' ');
  EXPECT_EQ(run(exactly, vault).status, 0);
  EXPECT_EQ(run(exactly + " ", vault), kFailed) << "one byte more, even white space";

  // The program reads no further than the byte past the limit; an argument stops it reading at all.
  ScriptedStreams flood(exactly + std::string(100000, ' '), 1000);
  SecretWorkspace workspace;
  EXPECT_EQ(credential_store_run(1, flood, vault, workspace), 2);
  EXPECT_EQ(flood.consumed, 4097U);
  ScriptedStreams unread(request);
  EXPECT_EQ(credential_store_run(3, unread, vault, workspace), 2);
  // The argument count is checked before the first read.
  EXPECT_EQ(unread.consumed, 0U);
}

TEST(CredentialStoreRun, StoredEntriesThatFailARead) {
  ScriptedVault vault;
  // The 1,025-byte entry is a good record followed by 894 spaces, so its length is the only thing
  // wrong with it.
  for (const auto& [name, stored] : std::vector<std::pair<const char*, std::string>>{
           {"empty", ""},
           {"1,025 bytes", kRecord + std::string(1025 - kRecord.size(), ' ')},
           {"an unknown member", R"({"deviceId":")" + kId + R"(","credential":")" + kCredential + R"(","x":1})"},
           {"a missing member", R"({"deviceId":")" + kId + R"("})"},
           {"trailing text", kRecord + "x"},
           {"the nil identifier", R"({"deviceId":"00000000-0000-0000-0000-000000000000","credential":")" +
                                      kCredential + R"("})"},
           {"a short credential", R"({"deviceId":")" + kId + R"(","credential":"abc"})"},
       }) {
    // Put straight into the map, because the program's own write would never store such a record.
    vault.entries[kTarget] = stored;
    EXPECT_EQ(run(read_request(), vault), kFailed) << name;
    // A read that fails neither deletes nor repairs the entry.
    EXPECT_EQ(vault.entries.at(kTarget), stored) << name << ": left in place";
  }
  // 1,024 bytes with trailing white space is still a record.
  vault.entries[kTarget] = kRecord + std::string(1024 - kRecord.size(), ' ');
  EXPECT_EQ(run(read_request(), vault).status, 0);
}

// One workspace, owned by the test, serves all three runs, so its memory can still be inspected
// after each of them.
TEST(CredentialStoreRun, NothingSecretIsLeftInTheWorkspace) {
  ScriptedVault vault;
  SecretWorkspace workspace;
  const auto all_zero = [&] {
    const auto bytes = workspace.all();
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
  };
  ScriptedStreams write(write_request());
  ASSERT_EQ(credential_store_run(1, write, vault, workspace), 0);
  // The record handed to the vault lay in the workspace and was zeroed as soon as the call returned.
  ASSERT_EQ(vault.written_size, 131U);
  const auto* base = reinterpret_cast<const std::uint8_t*>(workspace.all().data());
  // The whole record must lie inside the workspace; this also makes it valid to follow the saved
  // pointer below, as the workspace is still alive.
  ASSERT_TRUE(vault.written_at >= base && vault.written_at + vault.written_size <= base + workspace.all().size());
  EXPECT_TRUE(std::all_of(vault.written_at, vault.written_at + vault.written_size, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(all_zero()) << "the request, its decoded texts and the reply are gone";

  ScriptedStreams read(read_request());
  ASSERT_EQ(credential_store_run(1, read, vault, workspace), 0);
  // The credential did pass through this run, so the zeros checked next are the result of
  // clearing.
  EXPECT_NE(read.output.find(kCredential), std::string::npos);
  EXPECT_TRUE(all_zero());
  // The 65-character key is refused, yet the request carries a full credential, so the failure
  // path has to clear the workspace as well.
  ScriptedStreams refused(write_request(kId, kKey + "0"));
  ASSERT_EQ(credential_store_run(1, refused, vault, workspace), 2);
  EXPECT_TRUE(all_zero()) << "also after a failure";
}

}  // namespace
}  // namespace brindlex::credential_store
