// The share registration's project context against a stand-in for REAPER's CLAP host extension:
// the MIDI bank identifier in the project, the display name, and the plain host's own identifier.
#include "brindlex/processor/chain_transfer.hpp"
#include "brindlex/processor/share_registration.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace brindlex::processor {
namespace {

// One REAPER project: its extension state, its name and how SetProjExtState answers.
struct FakeProject {
  // Keyed by section and key joined with a slash, so the identifier is found under
  // "Brindlex/MidiBankId".
  std::map<std::string, std::string> state;
  std::string name;
  // Returned as is by setProjExtState; a value of 0 or less also keeps the write out of `state`.
  int setAnswer = 1;
  int sets = 0;
};
// The callbacks are plain functions without a user pointer, so they reach the running test's fake
// through this global. Its address doubles as the project handle they compare with. It is valid
// only between SetUp and TearDown.
FakeProject* project = nullptr;
bool projectFound = true;

int getProjExtState(void* target, const char* section, const char* key, char* value, int size) {
  if (target != project) return 0;
  const auto found = project->state.find(std::string(section) + "/" + key);
  if (found == project->state.end()) return 0;
  // Copies at most size - 1 bytes and zero-fills the rest of that span. A value that fills it
  // leaves the buffer's last byte as the caller had it.
  std::strncpy(value, found->second.c_str(), static_cast<size_t>(size - 1));
  return 1;
}
int setProjExtState(void* target, const char* section, const char* key, const char* value) {
  if (target != project) return 0;
  // Counted before the answer is looked at, so refused attempts show up in `sets` too.
  ++project->sets;
  if (project->setAnswer > 0) project->state[std::string(section) + "/" + key] = value;
  return project->setAnswer;
}
void getProjectName(void* target, char* name, int size) {
  if (target == project) std::strncpy(name, project->name.c_str(), static_cast<size_t>(size - 1));
}
void* reaperContext(const clap_host_t*, int selector) { return selector == 3 && projectFound ? project : nullptr; }
void* getFunction(const char* name) {
  const std::string wanted = name;
  if (wanted == "clap_get_reaper_context") return reinterpret_cast<void*>(&reaperContext);
  if (wanted == "GetProjExtState") return reinterpret_cast<void*>(&getProjExtState);
  if (wanted == "SetProjExtState") return reinterpret_cast<void*>(&setProjExtState);
  if (wanted == "GetProjectName") return reinterpret_cast<void*>(&getProjectName);
  return nullptr;
}

// Not const, because a test changes callerVersion to make the lookup fail.
ReaperPluginInfo reaperInfo{kReaperPluginInfoVersion, nullptr, nullptr, &getFunction};
const void* extension(const clap_host_t*, const char* id) {
  return std::strcmp(id, kReaperExtensionId) == 0 ? &reaperInfo : nullptr;
}
clap_host_t reaperHost{CLAP_VERSION_INIT, nullptr, "REAPER", "Cockos", "", "7", &extension, nullptr, nullptr, nullptr};

class ReaperProject : public ::testing::Test {
 protected:
  // The globals outlive each test, so whatever an earlier one changed is put back here.
  void SetUp() override {
    project = &fake;
    projectFound = true;
    reaperInfo.callerVersion = kReaperPluginInfoVersion;
  }
  void TearDown() override { project = nullptr; }
  // Each call starts from an empty state tree, so an identifier that comes back a second time can
  // only have come from the fake project.
  ProjectBankContext read() {
    juce::ValueTree state("PARAMETERS");
    return readProjectBankContext(findReaperContext(&reaperHost), state);
  }
  FakeProject fake;
};

TEST_F(ReaperProject, AMalformedIdentifierIsReplacedAndKept) {
  // In turn: the right length but upper case, one digit short, and empty.
  for (const std::string& stored : {std::string(32, 'A'), std::string(31, 'a'), std::string()}) {
    fake.state["Brindlex/MidiBankId"] = stored;
    const ProjectBankContext first = read();
    EXPECT_TRUE(first.inReaper);
    ASSERT_EQ(first.midiBankId.length(), 32) << stored;
    EXPECT_TRUE(first.midiBankId.containsOnly("0123456789abcdef"));
    EXPECT_EQ(juce::String(fake.state["Brindlex/MidiBankId"]), first.midiBankId);
    EXPECT_EQ(read().midiBankId, first.midiBankId) << "found again, not made again";
  }
}

TEST_F(ReaperProject, TheDisplayName) {
  const std::string threeBytes = "\xe2\x82\xac";  // the euro sign
  std::string hundred;
  // 100 characters of 3 bytes make 300 bytes. The limit of 160 falls inside the 54th character, so
  // 53 whole ones remain, which is 159 bytes.
  for (int index = 0; index < 100; ++index) hundred += threeBytes;
  const struct {
    std::string name;
    juce::String shown;
  } cases[] = {
      {"Song\n", "Song"},
      {"", "Untitled REAPER project"},
      {std::string(200, 'x'), juce::String::repeatedString("x", 160)},
      {hundred, juce::String::fromUTF8(hundred.substr(0, 53 * 3).c_str())},
  };
  for (const auto& c : cases) {
    fake.name = c.name;
    const ProjectBankContext context = read();
    EXPECT_EQ(context.displayName, c.shown) << c.name;
    EXPECT_LE(context.displayName.getNumBytesAsUTF8(), 160u);
  }
}

TEST_F(ReaperProject, ARefusedStoreMakesNoBindingAndIsTriedAgainASecondLater) {
  fake.setAnswer = 0;
  EXPECT_TRUE(read().midiBankId.isEmpty());
  ShareRegistrationService service;
  ShareRegistrationInputs inputs;
  inputs.host = &reaperHost;
  inputs.instanceIdentity = juce::Uuid().toDashedString();
  inputs.state = juce::ValueTree("PARAMETERS");
  inputs.now = 1000;
  // The read() above has already tried to store once; from here only the service's attempts count.
  fake.sets = 0;
  service.service(inputs);
  ASSERT_NE(service.registration(), nullptr);
  EXPECT_EQ(fake.sets, 1);
  // The refused attempt was at 1000, so 1999 is 999 later and still too early, while 2000 below is
  // exactly 1000 later and tries again.
  inputs.now = 1999;
  service.service(inputs);
  EXPECT_EQ(fake.sets, 1) << "not before a second has passed";
  fake.setAnswer = 1;
  inputs.now = 2000;
  service.service(inputs);
  EXPECT_EQ(fake.sets, 2);
  EXPECT_EQ(juce::String(fake.state["Brindlex/MidiBankId"]).length(), 32);
}

TEST_F(ReaperProject, OutsideReaperTheIdentifierLivesInTheStateTree) {
  reaperInfo.callerVersion = 0x20D;
  EXPECT_EQ(findReaperContext(&reaperHost).project, nullptr) << "another plug-in info version";
  // With the version valid again, the missing project alone must account for the next null.
  reaperInfo.callerVersion = kReaperPluginInfoVersion;
  projectFound = false;
  EXPECT_EQ(findReaperContext(&reaperHost).project, nullptr);
  juce::ValueTree state("PARAMETERS");
  // An empty context stands for a host without a project; the new identifier is written into
  // `state`, which the XML round trip below relies on.
  const ProjectBankContext first = readProjectBankContext({}, state);
  EXPECT_FALSE(first.inReaper);
  EXPECT_EQ(first.displayName, "This plug-in " + first.midiBankId.substring(0, 6));
  juce::ValueTree restored = juce::ValueTree::fromXml(*state.createXml());
  EXPECT_EQ(readProjectBankContext({}, restored).midiBankId, first.midiBankId);
  EXPECT_EQ(findReaperContext(nullptr).project, nullptr);
}

}  // namespace
}  // namespace brindlex::processor
