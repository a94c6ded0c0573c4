/*
 * Checks how JSON text becomes a credential request, and which texts are turned away before any
 * operation runs. The request tests go through parse(), which calls parse_request with a workspace
 * of its own and hands back plain strings, so cases share no state. Tables of named texts cover
 * the object and array spellings, the spellings of a device id and the malformed forms. The last
 * test leaves requests aside and covers the key rule and the round trip between a device and its
 * stored record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlex/credential_store/credential_store.hpp"

namespace brindlex::credential_store {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kCredential = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
const std::string kId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// The members stand in the order write_device_record emits them, with the id lower-case and
// hyphenated, so this text serves both as input and as the expected record.
const std::string kDevice = R"({"deviceId":")" + kId + R"(","credential":")" + kCredential + R"("})";

// A refused text leaves the defaults, and the default action is read, so ok has to be checked
// before action means anything.
struct Parsed {
  bool ok = false;
  Action action = Action::read;
  std::string key;
  std::optional<std::string> id;
  std::optional<std::string> credential;
};

// Key and credential are copied into owning strings because the workspace ends with this call, and
// the decoded texts must not be needed after that.
Parsed parse(const std::string& text) {
  SecretWorkspace workspace;
  auto request = parse_request(text, workspace);
  if (!request) return {};
  Parsed parsed{true, request->action, std::string(request->service_key), std::nullopt, std::nullopt};
  if (request->device) {
    parsed.id = request->device->device_id.to_string();
    parsed.credential = std::string(request->device->credential);
  }
  return parsed;
}

TEST(CredentialRequest, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    Action action;
  };
  const std::vector<Case> cases = {
      {"read", R"({"action":"read","service_key":")" + kKey + R"("})", Action::read},
      {"members in any order", R"({"service_key":")" + kKey + R"(","action":"delete"})", Action::remove},
      {"white space around and inside", " \t\r\n{ \"action\" : \"read\" , \"service_key\" : \"" + kKey + "\" } \n\r\t ",
       Action::read},
      {"write", R"({"action":"write","service_key":")" + kKey + R"(","device":)" + kDevice + "}", Action::write},
      {"write, device first", R"({"device":)" + kDevice + R"(,"service_key":")" + kKey + R"(","action":"write"})",
       Action::write},
      {"array read", R"(["read",")" + kKey + R"("])", Action::read},
      {"array delete", R"(["delete",")" + kKey + R"("])", Action::remove},
      {"array write, device object", R"(["write",")" + kKey + R"(",)" + kDevice + "]", Action::write},
      {"array write, device array", R"(["write",")" + kKey + R"(",[")" + kId + R"(",")" + kCredential + R"("]])",
       Action::write},
      {"escaped names and texts", R"({"\u0061ction":"re\u0061d","service_key":")" + kKey + R"("})", Action::read},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text);
    // ASSERT rather than EXPECT: after a refusal the fields below would hold only defaults.
    ASSERT_TRUE(parsed.ok) << c.name;
    EXPECT_EQ(parsed.action, c.action) << c.name;
    EXPECT_EQ(parsed.key, kKey) << c.name;
    if (c.action == Action::write) {
      // Comparing the optional directly makes a missing device a plain mismatch, with nothing
      // dereferenced.
      EXPECT_EQ(parsed.id, kId) << c.name;
      EXPECT_EQ(parsed.credential, kCredential) << c.name;
    }
  }
}

TEST(CredentialRequest, DeviceIdForms) {
  const std::string plain = "6ba7b8109dad11d180b400c04fd430c8";
  // The explicit std::string around the bare literals is needed because the braced list must
  // deduce a single element type.
  for (const std::string& id :
       {kId, "{" + kId + "}", "urn:uuid:" + kId, plain, std::string("6BA7B8109DAD11D180B400C04FD430C8"),
        std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8")}) {
    const auto parsed = parse(R"(["write",")" + kKey + R"(",[")" + id + R"(",")" + kCredential + R"("]])");
    ASSERT_TRUE(parsed.ok) << id;
    EXPECT_EQ(parsed.id, kId) << "always read into one value: " << id;
  }
  // In turn: the last group one digit short, the first group alone, no text at all, and
  // parentheses where only braces are accepted.
  for (const std::string& id : {std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c"), std::string("6ba7b810"),
                                std::string(""), "(" + kId + ")"}) {
    EXPECT_FALSE(parse(R"(["write",")" + kKey + R"(",[")" + id + R"(",")" + kCredential + R"("]])").ok) << id;
  }
  // The nil id and a bad credential parse; the operation refuses them.
  const auto nil = parse(R"(["write",")" + kKey + R"(",["00000000000000000000000000000000","x"]])");
  ASSERT_TRUE(nil.ok);
  // Declared outside the expression below so that it outlives the request whose device is being
  // checked.
  SecretWorkspace workspace;
  // The credential here is well formed, so the nil id alone can be the reason for the refusal.
  // Both dereferences rely on the text parsing, which the assertion above showed for the same id.
  EXPECT_FALSE(device_is_valid(*parse_request(R"(["write",")" + kKey + R"(",["00000000000000000000000000000000",")" +
                                                  kCredential + R"("]])",
                                              workspace)
                                    ->device));
}

TEST(CredentialRequest, RefusedForms) {
  // The members of a good read request without the braces: "{" + read + "}" would be accepted, so
  // a case built on it fails only for what it adds.
  const std::string read = R"("action":"read","service_key":")" + kKey + R"(")";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"white space only", " \n\t"},
      {"a byte-order mark", "\xEF\xBB\xBF{" + read + "}"},
      {"not an object or array", R"("read")"},
      {"a number", "1"},
      {"Action capitalised", R"({"Action":"read","service_key":")" + kKey + R"("})"},
      {"action value capitalised", R"({"action":"Read","service_key":")" + kKey + R"("})"},
      {"action twice", "{" + read + R"(,"action":"read"})"},
      {"action missing", R"({"service_key":")" + kKey + R"("})"},
      {"service_key twice", "{" + read + R"(,"service_key":")" + kKey + R"("})"},
      {"service_key missing", R"({"action":"read"})"},
      {"service_key not a string", R"({"action":"read","service_key":1})"},
      {"an extra member, even null", "{" + read + R"(,"extra":null})"},
      {"a device on a read", "{" + read + R"(,"device":)" + kDevice + "}"},
      {"a write without a device", R"({"action":"write","service_key":")" + kKey + R"("})"},
      {"a second value", "{" + read + "}{}"},
      {"a stray character", "{" + read + "} x"},
      {"a trailing comma", "{" + read + ",}"},
      {"an empty object", "{}"},
      {"an empty array", "[]"},
      {"an array element missing", R"(["write",")" + kKey + R"("])"},
      {"an array element added", R"(["read",")" + kKey + R"(","x"])"},
      {"an array of an unknown action", R"(["list",")" + kKey + R"("])"},
      {"a device member twice", R"(["write",")" + kKey + R"(",{"deviceId":")" + kId + R"(","deviceId":")" + kId +
                                      R"(","credential":"x"}])"},
      {"a device member missing", R"(["write",")" + kKey + R"(",{"deviceId":")" + kId + R"("}])"},
      {"a device member unknown", R"(["write",")" + kKey + R"(",{"deviceId":")" + kId +
                                      R"(","credential":"x","name":"y"}])"},
      {"a device array of three", R"(["write",")" + kKey + R"(",[")" + kId + R"(","x","y"]])"},
      {"a device credential not a string", R"(["write",")" + kKey + R"(",[")" + kId + R"(",1]])"},
      {"a raw control character in a text", "{\"action\":\"read\",\"service_key\":\"a\tb\"}"},
      {"an unknown escape", R"({"action":"re\ad","service_key":"x"})"},
      {"a lone surrogate", R"({"action":"read","service_key":"\ud800"})"},
      {"an unterminated text", R"({"action":"read","service_key":"abc)"},
      {"invalid UTF-8", "{\"action\":\"read\",\"service_key\":\"\xff\"}"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(parse(text).ok) << name;
  }
}

TEST(CredentialRequest, HexKeysAndTheStoredRecord) {
  EXPECT_TRUE(is_hex_key(kKey));
  std::string upper = kKey;
  // Position 20 holds 'a', so only the case changes and the hexadecimal value stays the same.
  upper[20] = 'A';
  // Lengths 63 and 65 sit on either side of the required 64. The last key has 62 digits and one
  // two-byte character: 64 bytes, so length alone cannot refuse it.
  for (const std::string& key : {kKey.substr(0, 63), kKey + "0", upper, std::string(64, 'g'), std::string(),
                                 kKey.substr(0, 62) + "\xc3\xa9"}) {
    EXPECT_FALSE(is_hex_key(key)) << key;
  }
  SecretWorkspace workspace;
  const auto device = parse_device(kDevice, workspace);
  ASSERT_TRUE(device && device_is_valid(*device));
  const auto record = write_device_record(*device, workspace);
  EXPECT_EQ(record, kDevice);
  // 13 for the opening up to the id, 36 for the id, 16 up to the credential, 64 for the credential
  // and 2 to close make 131.
  EXPECT_EQ(record.size(), 131U);
  // The same workspace is used again from here on, so device and record are not read after this
  // point. White space around a record is allowed, other trailing text is not.
  EXPECT_FALSE(parse_device(kDevice + " x", workspace).has_value());
  EXPECT_TRUE(parse_device(" " + kDevice + "\n", workspace).has_value());
}

}  // namespace
}  // namespace brindlex::credential_store
