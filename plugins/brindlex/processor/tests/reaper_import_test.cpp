// The REAPER FX import on a fake in-process REAPER and fake chain windows: its construction, its
// binding and attachment, the probe log, the review functions, the checks of a selection and
// the drag gesture.
#include "brindlex/reaper_import/import_state.hpp"
#include "brindlex/reaper_import/fx_translation.hpp"

#include "fake_reaper.hpp"
#include "reaper_import_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace brindlex::processor {
namespace {

// ---- construction ------------------------------------------------------------------------------

// A callable that counts its copies, its calls and the destruction of every live (not moved-from)
// instance.
struct Counts {
  int copies = 0;
  int calls = 0;
  // Only instances that still hold their counts add to this. A callable moved five times and then
  // destroyed therefore gives 1, not 6.
  int destroyed = 0;
};
// Copying stays possible and is counted, so a stray copy shows up as a number in a failed
// expectation and not as a compile error.
template <class Result, class... Arguments>
struct Counted {
  std::shared_ptr<Counts> counts;
  Result answer{};
  Counted(std::shared_ptr<Counts> given, Result value) : counts(std::move(given)), answer(std::move(value)) {}
  Counted(const Counted& other) : counts(other.counts), answer(other.answer) { ++counts->copies; }
  // Moving a shared_ptr leaves the source null, which is how the destructor tells a moved-from
  // shell from the instance that carries the callable on.
  Counted(Counted&& other) noexcept : counts(std::move(other.counts)), answer(std::move(other.answer)) {}
  // Assignment would replace one live callable with another without any count noticing, so it is
  // ruled out.
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    // Moved-from instances have no counts any more; without this check their destruction would
    // dereference null.
    if (counts != nullptr) ++counts->destroyed;
  }
  Result operator()(Arguments...) const {
    ++counts->calls;
    return answer;
  }
};
// A separate template for slots that return nothing, because Counted stores its answer as a member
// and a member cannot have type void.
template <class... Arguments>
struct CountedVoid {
  std::shared_ptr<Counts> counts;
  explicit CountedVoid(std::shared_ptr<Counts> given) : counts(std::move(given)) {}
  CountedVoid(const CountedVoid& other) : counts(other.counts) { ++counts->copies; }
  CountedVoid(CountedVoid&& other) noexcept : counts(std::move(other.counts)) {}
  CountedVoid& operator=(const CountedVoid&) = delete;
  CountedVoid& operator=(CountedVoid&&) = delete;
  ~CountedVoid() {
    if (counts != nullptr) ++counts->destroyed;
  }
  void operator()(Arguments...) const { ++counts->calls; }
};

struct CountedCallbacks {
  // One entry for each callback slot, in the order make() fills them. The tests report a failure
  // by this index, so a new slot needs a larger array, another line in make() and another call in
  // callEach().
  std::array<std::shared_ptr<Counts>, 11> counts;
  ReaperFxImport::HostCallbacks make() {
    // Each call of make() starts new counters. Callables of a record made earlier keep the old
    // counters through their own shared_ptr, so destroying that record later does not disturb the
    // numbers read here.
    for (auto& entry : counts) entry = std::make_shared<Counts>();
    ReaperFxImport::HostCallbacks callbacks;
    callbacks.canAcceptImport = Counted<bool>(counts[0], true);
    callbacks.destinationIsEmpty = Counted<bool>(counts[1], true);
    callbacks.destinationStamp = Counted<std::pair<uint64_t, uint64_t>>(counts[2], {3, 4});
    callbacks.checkUnchangedSound = Counted<ProcessorResult<>>(counts[3], {});
    callbacks.stageChain = Counted<ProcessorResult<>, const std::vector<NestedPluginSavedState>&>(counts[4], {});
    callbacks.stagedAudioState = Counted<ReaperFxImport::AudioState, juce::String&>(counts[5], ReaperFxImport::AudioState::ready);
    callbacks.commitChain = Counted<ProcessorResult<>>(counts[6], {});
    callbacks.cancelChain = CountedVoid<>(counts[7]);
    callbacks.isOwnBackup = Counted<bool, const juce::String&, const juce::String&>(counts[8], true);
    callbacks.recordBackups = CountedVoid<const juce::String&, const juce::StringArray&>(counts[9]);
    callbacks.setImportNotice = CountedVoid<const juce::String&>(counts[10]);
    // Building the record copies nothing that is counted from here on.
    for (auto& entry : counts) *entry = Counts{};
    // The reset wrote zeros into the shared Counts objects and did not replace them, so the
    // callables already stored in the record still report to the entries of `counts`.
    return callbacks;
  }
};

// Calls every one of the eleven slots exactly once. A callable that was lost on the way then shows
// 0 calls, and one that ended up in two slots shows 2.
void callEach(ReaperFxImport::HostCallbacks& callbacks) {
  // stagedAudioState takes its string by non-const reference, so it needs a named variable and not
  // a temporary.
  juce::String error;
  (void)callbacks.canAcceptImport();
  (void)callbacks.destinationIsEmpty();
  (void)callbacks.destinationStamp();
  (void)callbacks.checkUnchangedSound();
  (void)callbacks.stageChain({});
  (void)callbacks.stagedAudioState(error);
  (void)callbacks.commitChain();
  callbacks.cancelChain();
  (void)callbacks.isOwnBackup("a", "b");
  callbacks.recordBackups("a", {});
  callbacks.setImportNotice("a");
}

// Fails the allocation of the state and its counts.
template <class T>
struct FailingAllocator {
  using value_type = T;
  // The converting constructor below is needed because library code such as std::allocate_shared
  // rebinds an allocator to its own internal block type before it allocates.
  FailingAllocator() = default;
  template <class U>
  FailingAllocator(const FailingAllocator<U>&) {}
  // Throwing here comes before any object is constructed in the memory, so the constructor of the
  // state is not reached.
  T* allocate(size_t) { throw std::bad_alloc(); }
  // Required of an allocator, but there is nothing to release, since allocate() does not return.
  void deallocate(T*, size_t) {}
  template <class U>
  bool operator==(const FailingAllocator<U>&) const {
    // The allocator has no state, so any two instances are interchangeable, whatever type they are
    // bound to.
    return true;
  }
};

TEST(ReaperImportConstruction, TakesEveryCallbackSlotBySlotWithoutCopies) {
  // Declared first and so destroyed last: JUCE's message handling stays up until the imports made
  // in this test are gone.
  juce::ScopedJuceInitialiser_GUI juce;
  CountedCallbacks counted;
  ReaperFxImport::HostCallbacks source = counted.make();
  ReaperFxImport::HostCallbacks target;
  // Both records exist side by side here, so the test can look at what is left in the source as
  // well as at what arrived in the target.
  moveCallbacksInto(target, source);
  EXPECT_FALSE(source.canAcceptImport || source.destinationIsEmpty || source.destinationStamp || source.checkUnchangedSound ||
               source.stageChain || source.stagedAudioState || source.commitChain || source.cancelChain ||
               source.isOwnBackup || source.recordBackups || source.setImportNotice)
      << "every argument slot is left empty";
  callEach(target);
  for (size_t slot = 0; slot < counted.counts.size(); ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(counted.counts[slot]->calls, 1) << "each slot holds what the same slot of the argument held";
    EXPECT_EQ(counted.counts[slot]->copies, 0);
  }

  // Through the constructor: each callable is destroyed exactly once, with the state.
  auto made = constructReaperFxImport(counted.make(), {});
  // The argument came from a second make(), so `counted.counts` now refers to new counters. The
  // callables in `target` report to the earlier ones and may live until the end of the test.
  ASSERT_TRUE(made.has_value());
  // The construction function hands out the interface type; the cast reaches the concrete import,
  // whose state() exposes the callbacks that it stored.
  auto& import = static_cast<ReaperChainImport&>(**made);
  callEach(import.state().callbacks);
  // The temporary record passed to the constructor is already gone by now. It adds nothing to
  // `destroyed`, because its callables had been moved on and held no counts.
  for (const auto& counts : counted.counts) EXPECT_EQ(counts->destroyed, 0);
  // The state hands out shared references to itself, which outlive the import.
  std::shared_ptr<ReaperImportState> shared = import.state().shared_from_this();
  // shared_from_this() throws std::bad_weak_ptr for an object that no shared_ptr owns, so the
  // state must be held by a shared_ptr for the test to get this far.
  ASSERT_NE(shared, nullptr);
  // Destroys the import while `shared` still holds its state. The reference `import` dangles from
  // here on, so everything below goes through `shared`.
  made->reset();
  EXPECT_FALSE(shared->alive) << "torn down with the import";
  // The callbacks belong to the state and not to the import, so they live as long as the last
  // reference to the state, although `alive` is already false.
  for (const auto& counts : counted.counts) EXPECT_EQ(counts->destroyed, 0);
  // Drops the last reference, which destroys the state and with it the stored callbacks.
  shared.reset();
  for (size_t slot = 0; slot < counted.counts.size(); ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(counted.counts[slot]->destroyed, 1);
    // The one call is the one made by callEach() above; tearing down the import and destroying the
    // state call none of the callbacks.
    EXPECT_EQ(counted.counts[slot]->calls, 1);
    EXPECT_EQ(counted.counts[slot]->copies, 0);
  }

  // Empty slots stay empty.
  ReaperFxImport::HostCallbacks partial;
  partial.setImportNotice = [](const juce::String&) {};
  auto sparse = constructReaperFxImport(std::move(partial), {});
  ASSERT_TRUE(sparse.has_value());
  // A record with a single filled slot must come through unchanged: the filled slot stays usable,
  // and the others test false, so code that uses them can tell that they are absent.
  const auto& callbacks = static_cast<ReaperChainImport&>(**sparse).state().callbacks;
  EXPECT_TRUE(callbacks.setImportNotice);
  EXPECT_FALSE(callbacks.canAcceptImport || callbacks.stageChain || callbacks.recordBackups);
}

TEST(ReaperImportConstruction, AFailedAllocationLeavesNoImportAndDestroysTheArgument) {
  juce::ScopedJuceInitialiser_GUI juce;
  CountedCallbacks counted;
  auto made = constructReaperFxImport(counted.make(), {}, FailingAllocator<ReaperImportState>());
  // The std::bad_alloc must come back as a result without a value. If it escaped from the
  // construction function, the test would end with an exception instead.
  ASSERT_FALSE(made.has_value());
  for (size_t slot = 0; slot < counted.counts.size(); ++slot) {
    SCOPED_TRACE(slot);
    // The callables die exactly once on this path too: the record is a temporary of the statement
    // above, so wherever they were when the allocation failed, they are gone by its end.
    EXPECT_EQ(counted.counts[slot]->destroyed, 1);
    EXPECT_EQ(counted.counts[slot]->calls, 0);
    EXPECT_EQ(counted.counts[slot]->copies, 0);
  }
}

// ---- attach ------------------------------------------------------------------------------------

TEST_F(ReaperImportFixture, AttachRefusesEachMissingPieceWithItsProbeLineOnce) {
  // Each row spoils one condition for attaching. The fake chain has four effects and the context
  // index counts from 1, so 1 to 4 are possible and 5 is one past the end. Context index 2 means
  // the effect at index 1, which is why the identity line names index=1.
  struct Case {
    const char* label;
    std::function<void()> arrange;
    // What attach() returns: true when there is nothing more to try, also because the import has
    // given up for good; false when the situation can still change and a later call may succeed.
    bool result;
    std::string line;
  } cases[] = {
      {"take FX", [] { fake::state().takeFx = true; }, true, "attach: context unavailable or take FX"},
      {"no track", [] { fake::state().hasTrack = false; }, false, "attach: track/project not ready"},
      {"a missing function", [] { fake::state().missing.insert("Undo_CanUndo2"); }, true, "attach: missing Undo_CanUndo2"},
      {"index 0", [] { fake::state().contextIndex = 0; }, true, "attach: unsupported context index=0"},
      {"index past the chain", [] { fake::state().contextIndex = 5; }, true, "attach: unsupported context index=5"},
      {"another effect at the index", [] { fake::state().contextIndex = 2; }, true,
       "attach: identity mismatch at index=1 ident=" + zamVst3("ZamCompX2").ident},
      {"another editor shown", [] { fake::state().chainVisible = 2; }, false,
       "attach: waiting for matching embedded editor; context=0 visible=2"},
      {"no FX list", [this] { list->isFxList = false; }, false, "attach: FX chain list not found in editor ancestors"},
      {"a list of another length", [this] { list->selected.push_back(false); }, false,
       "attach: FX chain list not found in editor ancestors"},
      {"159 pixels wide", [this] { chain->rect.right = chain->rect.left + 300 + 16 + 159 + 16; }, false,
       "attach: chain editor area too small"},
      {"79 pixels high", [this] { chain->rect.bottom = chain->rect.top + 120 + 79 + 40; }, false,
       "attach: chain editor area too small"},
  };
  // The last two rows miss the smallest area by one pixel. The list ends at x=300 and the area
  // starts 16 further right, at 316. A chain window 300+16+159+16 = 491 wide leaves 16 on the
  // right, so the area ends at 475 and is 159 wide. In height, 120 above and 40 below leave 79.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    // SetUp() replaces the fake REAPER, the windows and the probe folder, so it has to run before
    // arrange(); the other way round it would wipe out what the row had arranged. The lambdas read
    // the fixture's members when called and so reach the new windows.
    SetUp();
    row.arrange();
    auto import = makeImport();
    EXPECT_EQ(import->attach(&fake::host(), editor), row.result);
    // The second call stands for the next tick of the editor with nothing changed: same answer,
    // and no second line in the log.
    EXPECT_EQ(import->attach(&fake::host(), editor), row.result);
    EXPECT_EQ(probeLines(), std::vector<std::string>{row.line}) << "a repeated situation is logged once";
    EXPECT_FALSE(windows->hooked(chain)) << "nothing of REAPER's is touched";
    EXPECT_EQ(windows->hintsAlive, 0);
  }
}

TEST_F(ReaperImportFixture, AttachesOnceTheRightEditorIsShownAndAcceptsTheSmallestArea) {
  // 160 × 80 is enough.
  chain->rect.right = chain->rect.left + 300 + 16 + 160 + 16;
  // The window is now 492 wide and 240 high. The area runs from x=316 to 492-16=476 and from y=120
  // to 240-40=200, which is the 316,120,476,200 expected in the log below.
  chain->rect.bottom = chain->rect.top + 120 + 80 + 40;
  // Another effect's editor is on show at first, so the import has to wait; setting this to 0, the
  // index of Brindlex in the chain, is what lets the same instance attach later.
  fake::state().chainVisible = 2;
  auto import = makeImport();
  EXPECT_FALSE(import->attach(&fake::host(), editor));
  fake::state().chainVisible = 0;
  EXPECT_TRUE(import->attach(&fake::host(), editor)) << "the same instance attaches once Brindlex is shown";
  EXPECT_TRUE(import->attach(&fake::host(), editor)) << "attached: nothing to repeat";
  EXPECT_EQ(probeLines(), (std::vector<std::string>{"attach: waiting for matching embedded editor; context=0 visible=2",
                                                    "attached target=0 area=316,120,476,200"}));
  EXPECT_TRUE(windows->hooked(chain));
  EXPECT_TRUE(windows->hooked(list));
  // One hint window goes with the attachment. The counter is checked again after the second
  // instance attaches, when it must still be 1: the first instance's hint has gone as the new one
  // came.
  EXPECT_EQ(windows->hintsAlive, 1);
  EXPECT_EQ(import->state().rackGuid, fake::state().fx[0].guid);

  // A second instance whose editor REAPER shows in the same chain window takes it over.
  auto second = makeImport();
  EXPECT_TRUE(second->attach(&fake::host(), editor));
  // The first instance has let go of the chain window, so that one window is not served by two
  // imports at a time.
  EXPECT_EQ(import->state().chainWindow, nullptr);
  EXPECT_EQ(windows->hintsAlive, 1);
  // The chain window closed: nothing stays attached, and the next tick attaches again.
  windows->send(chain, eventOf(reaper::ChainEventKind::destroyed));
  EXPECT_EQ(second->state().chainWindow, nullptr);
  EXPECT_FALSE(windows->hooked(chain));
  EXPECT_TRUE(second->attach(&fake::host(), editor));
  EXPECT_TRUE(windows->hooked(chain));
}

TEST_F(ReaperImportFixture, AHostThatIsNotREAPERCostsOneQuery) {
  auto import = makeImport();
  // True although nothing was attached: the answer cannot change for this host, so the caller need
  // not ask again.
  EXPECT_TRUE(import->attach(&fake::otherHost(), editor));
  EXPECT_TRUE(import->attach(&fake::otherHost(), editor));
  // The second call returned without querying the host; the import remembers that it has given up.
  EXPECT_EQ(fake::state().extensionQueries, 1);
  EXPECT_EQ(probeLines(), std::vector<std::string>{"attach: host API unavailable; version=-1"});
  // And a REAPER of another version is given up on the same way.
  auto old = makeImport();
  // 0x20D is 2*256 + 13 = 525, the number that the probe line shows in decimal.
  fake::state().version = 0x20D;
  EXPECT_TRUE(old->attach(&fake::host(), editor));
  EXPECT_TRUE(old->attach(&fake::host(), editor));
  // One query by the first import and one by this one; the repeated attach() adds none here
  // either.
  EXPECT_EQ(fake::state().extensionQueries, 2);
  EXPECT_EQ(probeLines().back(), "attach: host API unavailable; version=525");
  // A missing host is treated as not ready yet, so the answer is false and not the final true
  // given for a host without the API.
  EXPECT_FALSE(makeImport()->attach(nullptr, editor));
  EXPECT_EQ(probeLines().back(), "attach: host or editor not ready");
  editor->visible = false;
  EXPECT_FALSE(makeImport()->attach(&fake::host(), editor)) << "a hidden editor waits";
}

TEST_F(ReaperImportFixture, TheReviewFunctionsAreRegisteredOnceWhileAnInstanceThatRegisteredLives) {
  // Only the exact text "1" switches the review functions on; "true" and "01" leave them off.
  struct Case {
    const char* value;
    bool registers;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.value);
    SetUp();
    ::setenv("BRINDLEX_REAPER_FX_IMPORT_REVIEW", row.value, 1);
    auto first = makeImport();
    ASSERT_TRUE(first->attach(&fake::host(), editor));
    auto second = makeImport();
    ASSERT_TRUE(second->attach(&fake::host(), editor));
    ASSERT_TRUE(first->attach(&fake::host(), editor)) << "attaching again registers nothing more";
    // Two functions with three entries each, following REAPER's naming for script functions: API_
    // for the plain pointer, APIdef_ for the description and APIvararg_ for the form that takes an
    // argument array.
    const std::vector<std::string> names{"API_Brindlex_ReviewImportFX",    "APIdef_Brindlex_ReviewImportFX",
                                         "APIvararg_Brindlex_ReviewImportFX", "API_Brindlex_ReviewImportChain",
                                         "APIdef_Brindlex_ReviewImportChain", "APIvararg_Brindlex_ReviewImportChain"};
    EXPECT_EQ(fake::state().registered, row.registers ? names : std::vector<std::string>{});
    first.reset();
    // Six entries still: the instance that goes first withdraws nothing while another is alive,
    // since scripts could still call the functions.
    EXPECT_EQ(fake::state().registered.size(), row.registers ? 6u : 0u) << "the other instance still lives";
    second.reset();
    // The fake keeps a running record of registrations, and REAPER takes a name with a leading
    // minus as its withdrawal. After the last instance the record therefore holds the six names
    // followed by the same six with a minus, in the same order.
    std::vector<std::string> both = names;
    for (const std::string& name : names) both.push_back("-" + name);
    EXPECT_EQ(fake::state().registered, row.registers ? both : std::vector<std::string>{});
  }
  ::unsetenv("BRINDLEX_REAPER_FX_IMPORT_REVIEW");
}

TEST_F(ReaperImportFixture, TheProbeLogEndsLinesWithCrLfAndStopsAtItsCap) {
  writeProbeEvent("first");
  writeProbeEvent(juce::String::fromUTF8("zweite Zeile \xc3\xa4"));
  EXPECT_EQ(probeText(), "first\r\nzweite Zeile \xc3\xa4\r\n");
  // Lines go on until the file has reached the cap, then nothing is added.
  const std::string filler(1000, 'x');
  while (probeFile().getSize() < kProbeLogLimit) writeProbeEvent(filler);
  // The size at which the log stopped growing; it may lie above the cap, since a line that was
  // begun below it is written whole.
  const int64_t full = probeFile().getSize();
  // A filler line takes 1000 characters plus CR and LF, 1002 bytes. The last one starts at no more
  // than kProbeLogLimit - 1, so the file ends below kProbeLogLimit + 1002.
  EXPECT_LT(full, kProbeLogLimit + 1002);
  writeProbeEvent("more");
  EXPECT_EQ(probeFile().getSize(), full);
  // A folder that does not exist, or no folder: nothing, and no failure.
  ::setenv("BRINDLEX_REAPER_FX_PROBE_DIR", probeFile().getParentDirectory().getChildFile("absent").getFullPathName().toRawUTF8(), 1);
  writeProbeEvent("lost");
  ::unsetenv("BRINDLEX_REAPER_FX_PROBE_DIR");
  writeProbeEvent("lost");
  // probeFile() goes by the fixture's own folder and not by the environment variable, so it still
  // leads to the right place after the variable is unset. Writing must not create the folder that
  // was named.
  EXPECT_FALSE(probeFile().getParentDirectory().getChildFile("absent").exists());
}

// ---- validation ----------------------------------------------------------------------------------

TEST_F(ReaperImportFixture, ValidationKeepsOutWhatWouldChangeTheSound) {
  const char* notAfter = "Select consecutive FX immediately after the rack (its own bypassed backups may precede them).";
  const char* separated = "An unrelated, re-enabled or automated FX separates the rack from this selection.";
  struct Case {
    const char* label;
    std::function<void(fake::Reaper&)> arrange;
    // Positions in the chain from 0, where 0 is the rack, in the order of selection. The messages
    // count from 1, so a fault at position 1 is reported as "FX 2".
    std::vector<int> selected;
    const char* error;  // null: passes
  } cases[] = {
      {"the run after the rack", [](fake::Reaper&) {}, {1, 2}, nullptr},
      {"the rack itself", [](fake::Reaper&) {}, {0, 1}, notAfter},
      {"not adjacent", [](fake::Reaper&) {}, {1, 3}, notAfter},
      {"back to an earlier effect", [](fake::Reaper&) {}, {1, 2, 1}, notAfter},
      {"ten effects", [](fake::Reaper& r) { r.fx.resize(12); }, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       "Use a contiguous selection in this rack's regular track FX list."},
      {"a container in the chain", [](fake::Reaper& r) { r.fx[3].config["container_count"] = "2"; }, {1},
       "Use a contiguous selection in this rack's regular track FX list."},
      {"recording", [](fake::Reaper& r) { r.playState = 5; }, {1},
       "Recording is in progress. The take and FX chain have not been changed."},
      {"a mono track", [](fake::Reaper& r) { r.channels = 1; }, {1}, "This import requires standard stereo track routing."},
      {"the rack offline", [](fake::Reaper& r) { r.fx[0].offline = true; }, {1}, "The destination rack is offline."},
      {"the rack automated", [](fake::Reaper& r) { r.fx[0].envelopes.insert(1); }, {1}, "The FX has a DAW automation envelope."},
      {"a recorded, bypassed backup first", [](fake::Reaper& r) { r.fx[1].enabled = false; }, {2, 3}, nullptr},
      {"an enabled effect first", [](fake::Reaper&) {}, {2, 3}, separated},
      {"a bypassed effect that is no backup", [this](fake::Reaper& r) { r.fx[1].enabled = false, backups.clear(); }, {2, 3}, separated},
      {"a parallel backup", [](fake::Reaper& r) { r.fx[1].enabled = false, r.fx[1].config["parallel"] = "1"; }, {2, 3}, separated},
      {"a modulated backup", [](fake::Reaper& r) { r.fx[1].enabled = false, r.fx[1].config["param.3.lfo.active"] = "1"; }, {2, 3},
       separated},
      {"a bypassed selection", [](fake::Reaper& r) { r.fx[2].enabled = false; }, {1, 2}, "FX 3 is bypassed or offline."},
      {"an offline selection", [](fake::Reaper& r) { r.fx[1].offline = true; }, {1}, "FX 2 is bypassed or offline."},
      {"linking", [](fake::Reaper& r) { r.fx[1].config["param.2.plink.active"] = "1"; }, {1},
       "FX 2 (Comp): The FX has active parameter modulation or linking."},
      {"inactive modulation", [](fake::Reaper& r) { r.fx[1].config["param.2.mod.active"] = "0"; }, {1}, nullptr},
      {"too many parameters", [](fake::Reaper& r) { r.fx[1].parameters = 32769; }, {1}, "FX 2 (Comp): Unsupported parameter count."},
      {"oversampled", [](fake::Reaper& r) { r.fx[1].config["chain_oversample_shift"] = "1"; }, {1},
       "FX 2 (Comp): Parallel or oversampled REAPER routing cannot be moved unchanged."},
      {"wet 0.9999995", [](fake::Reaper& r) { r.fx[1].wetParameter = 3, r.fx[1].wet = 0.9999995; }, {1}, nullptr},
      {"wet 0.99999", [](fake::Reaper& r) { r.fx[1].wetParameter = 3, r.fx[1].wet = 0.99999; }, {1},
       "FX 2 (Comp): The REAPER FX wet mix must be 100%."},
      {"no input pins", [](fake::Reaper& r) { r.fx[1].inputPins = 0; }, {1}, nullptr},
      {"no output pins", [](fake::Reaper& r) { r.fx[1].outputPins = 0; }, {1}, "FX 2 (Comp): Cannot verify the audio buses."},
      {"no pin sizes", [](fake::Reaper& r) { r.fx[1].ioFails = true; }, {1}, "FX 2 (Comp): Cannot verify the audio buses."},
      {"input pin 0 on both channels", [](fake::Reaper& r) { r.fx[1].pinMasks[{0, 0}] = 3; }, {1},
       "FX 2 (Comp): Custom audio pin mappings cannot be moved unchanged."},
      {"a third output pin on channel 1", [](fake::Reaper& r) { r.fx[1].outputPins = 3, r.fx[1].pinMasks[{1, 2}] = 1; }, {1},
       "FX 2 (Comp): Custom audio pin mappings cannot be moved unchanged."},
      {"channels above 2 are not looked at", [](fake::Reaper& r) { r.fx[1].pinMasks[{1, 0}] = 1 | 4; }, {1}, nullptr},
  };
  // Some values in the table: REAPER's play state 5 is playing (1) plus recording (4). A pin mask
  // has one bit for each channel, so 3 puts a pin on channels 1 and 2, while 1 | 4 adds channel 3,
  // which is ignored. The wet mix has a small tolerance: 0.9999995 passes and 0.99999 does not.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    SetUp();
    row.arrange(fake::state());
    // A row may have changed the length of the chain, and attach() does not accept a list whose
    // row count differs from the number of effects.
    list->selected.assign(fake::state().fx.size(), false);
    // Effects added by resize() have no GUID of their own yet. A selection names its effects by
    // GUID, so they need distinct ones to be found at the right positions.
    for (size_t fx = 4; fx < fake::state().fx.size(); ++fx) fake::state().fx[fx].guid = fake::guidOf(static_cast<int>(fx));
    auto import = makeImport();
    // Attaching succeeds in every row, even while recording or with the rack offline: these
    // conditions are judged when a selection is validated, not when the import attaches.
    ASSERT_TRUE(import->attach(&fake::host(), editor));
    auto& state = import->state();
    const auto validated = state.validateSelection(selectionOf(row.selected), state.findFxByGuid(state.rackGuid), true);
    if (row.error == nullptr) {
      ASSERT_TRUE(validated.has_value()) << validated.error().text();
      // The GUIDs of the selection come back as chain positions, in the order in which they were
      // selected.
      EXPECT_EQ(*validated, row.selected);
    } else {
      ASSERT_FALSE(validated.has_value());
      EXPECT_EQ(validated.error().text(), row.error);
    }
  }
}

TEST_F(ReaperImportFixture, DescribingAnEffectGivesTheRecordOrTheReason) {
  auto import = makeImport();
  ASSERT_TRUE(import->attach(&fake::host(), editor));
  auto& state = import->state();
  const auto described = state.describeFx(1);
  ASSERT_TRUE(described.has_value()) << described.error().text();
  EXPECT_EQ(described->format, kNestedFormatVst3);
  // The part of the identity before the "<"; the fixture put the bundle's path there and the class
  // id in braces after it.
  EXPECT_EQ(described->bundlePath, "/usr/lib/vst3/ZamCompX2.vst3");
  EXPECT_TRUE(described->pluginId.isNotEmpty());
  EXPECT_EQ(described->pluginName, "Comp");
  EXPECT_EQ(described->opaqueState, *convertChunk(juce::String(fake::state().fx[1].config["vst_chunk"]), true));

  const char* stateError = "The complete FX state could not be captured or its envelope is unsupported (8 MiB limit).";
  // Two records of exactly 8 MiB together: 11,184,812 characters of base-64.
  juce::MemoryOutputStream full;
  const size_t controller = 64;
  // Each record has a header of two 4-byte integers, its length and its kind, so two records need
  // 16 bytes. With 64 bytes for the second, the first gets the rest, and the whole comes to
  // exactly kReaperStateByteLimit.
  full.writeInt(static_cast<int>(kReaperStateByteLimit - 16 - controller));
  full.writeInt(1);
  full.writeRepeatedByte(7, kReaperStateByteLimit - 16 - controller);
  full.writeInt(static_cast<int>(controller));
  full.writeInt(0);
  full.writeRepeatedByte(9, controller);
  const std::string fullText = reaperBase64(full.getMemoryBlock());
  // 8 MiB are 8,388,608 bytes, or 2,796,203 groups of three with the last one padded. At four
  // characters each that makes 11,184,812, so the text limit and the byte limit meet at the same
  // state.
  ASSERT_EQ(fullText.size(), static_cast<size_t>(kReaperChunkTextLimit));
  struct Case {
    const char* label;
    std::map<std::string, std::string> edits;  // an empty value: the value is missing
    const char* error;                         // null: described
  } cases[] = {
      {"a JS effect", {{"fx_type", "JS"}}, "Only CLAP and VST3 instance imports are supported."},
      {"a type in lower case", {{"fx_type", "vst3"}}, "Only CLAP and VST3 instance imports are supported."},
      {"an instrument", {{"fx_type", "VST3i"}}, nullptr},
      {"no identity", {{"fx_ident", ""}}, "Unrecognized REAPER VST3 class identity."},
      {"Brindlex by its CLAP id", {{"fx_type", "CLAPi"}, {"fx_ident", kBrindlexClapId}}, "Recursive Brindlex imports are not supported."},
      {"no chunk", {{"vst_chunk", ""}}, stateError},
      {"one record only", {{"vst_chunk", "AAAAAAEAAAA="}}, stateError},
      {"a state of exactly 8 MiB", {{"vst_chunk", fullText}}, nullptr},
      {"one character more", {{"vst_chunk", fullText + "A"}}, stateError},
  };
  // The rows share one attached import and edit a single effect in place, without a new SetUp().
  // The format check is case-sensitive, and the text limit is exact: fullText passes and one
  // character more is refused.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    // A full copy, put back at the end of the row, so the edits of one row do not leak into the
    // next.
    const fake::Fx saved = fake::state().fx[1];
    fake::Fx& fx = fake::state().fx[1];
    for (const auto& [key, value] : row.edits) {
      if (value.empty()) {
        // Removing the key makes the fake answer as if REAPER had no such value, which is not the
        // same as a value that is present but empty.
        fx.config.erase(key);
      } else {
        fx.config[key] = value;
      }
    }
    const auto result = state.describeFx(1);
    if (row.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(result->opaqueState, *convertChunk(juce::String(fx.config["vst_chunk"]), true));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), row.error);
    }
    fake::state().fx[1] = saved;
  }
}


// ---- the gesture -------------------------------------------------------------------------------

// Rows are 20 pixels high in the fake list, which sits at (10, 10) in the chain window; the drop
// area is 316,120 to 784,460 there.
constexpr reaper::WindowPoint kRow1{50, 30};
// kRow1 is in the list's coordinates: y=30 at 20 pixels a row falls in row 1. kInside is in the
// chain window's coordinates and lies well within the drop area. Events carry points relative to
// the window that they are sent to.
constexpr reaper::WindowPoint kInside{400, 200};

TEST_F(ReaperImportFixture, ADragOfTheRowsAfterTheRackOntoTheHintPostsOneRequest) {
  soundError = "checked";  // the request's import stops at its first check, which is counted
  auto import = makeImport();
  ASSERT_TRUE(import->attach(&fake::host(), editor));
  select({1, 2});
  using Kind = reaper::ChainEventKind;
  // The press is only observed and passed on, so REAPER's list still handles the click. The
  // selection at this moment is what the start of the drag is compared with.
  EXPECT_EQ(windows->send(list, eventOf(Kind::left_button_down, kRow1)), reaper::ChainEventAnswer::pass_on);
  auto drag = eventOf(Kind::begin_drag);
  // The row under the mouse when the drag begins; it has to be one of the selected rows for the
  // gesture to arm.
  drag.item = 1;
  EXPECT_EQ(windows->send(chain, drag), reaper::ChainEventAnswer::pass_on) << "REAPER runs its own drag";
  EXPECT_TRUE(import->state().dragArmed);
  EXPECT_EQ(windows->send(list, eventOf(Kind::mouse_move, {20, 20})), reaper::ChainEventAnswer::pass_on);
  // The chain window is 800 by 500, so the area reaches 800-16=784 and 500-40=460. The hint is
  // placed by the first move after arming, although the pointer is still over the list.
  EXPECT_EQ(windows->hintMoves, (std::vector<reaper::WindowRect>{{316, 120, 784, 460}}));
  EXPECT_TRUE(fake::ChainWindows::of(import->state().hintWindow)->visible);
  // Consumed, so that REAPER does not also carry out its own drop and reorder the chain.
  EXPECT_EQ(windows->send(chain, eventOf(Kind::left_button_up, kInside)), reaper::ChainEventAnswer::consumed);
  EXPECT_EQ(windows->cancelledDrags, std::vector<reaper::WindowHandle>{chain}) << "REAPER's drop is abandoned";
  EXPECT_FALSE(import->state().dragArmed);
  EXPECT_FALSE(fake::ChainWindows::of(import->state().hintWindow)->visible);
  EXPECT_EQ(soundChecks, 0) << "the import runs after the window procedure returned";
  deliverPostedMessages();
  EXPECT_EQ(soundChecks, 1);
  // The text that the sound check failed with reaches the user as the notice and the log as the
  // "rejected:" line.
  EXPECT_EQ(notices, std::vector<std::string>{"checked"});
  const std::string selection = "track=" + guidText(fake::state().trackGuid).toStdString() + " rack=" +
                                guidText(fake::guidOf(0)).toStdString() + " ordered_fx=" + guidText(fake::guidOf(1)).toStdString() +
                                "," + guidText(fake::guidOf(2)).toStdString();
  EXPECT_EQ(probeLines(), (std::vector<std::string>{"attached target=0 area=316,120,784,460", "drag start " + selection,
                                                    "drag release inside=1 same_selection=1 " + selection, "rejected: checked"}));
}

TEST_F(ReaperImportFixture, TheGestureArmsOnlyForAnUnchangedSelectionAndDropsOnlyInsideTheHint) {
  using Kind = reaper::ChainEventKind;
  struct Case {
    const char* label;
    // The selection when the button goes down and the one when the drag begins are given
    // separately, because REAPER can reduce a multi-selection to one row in between.
    std::vector<int> selectedAtPress;
    std::vector<int> selectedAtDrag;
    int dragged;
    reaper::WindowPoint release;  // in the chain window
    bool armed;
    reaper::ChainEventAnswer answer;
    const char* notice;  // null: none
    bool posts;
  } cases[] = {
      {"inside", {1, 2}, {1, 2}, 1, kInside, true, reaper::ChainEventAnswer::consumed, "checked", true},
      {"the last pixel inside", {1}, {1}, 1, {783, 459}, true, reaper::ChainEventAnswer::consumed, "checked", true},
      {"one pixel outside", {1}, {1}, 1, {784, 200}, true, reaper::ChainEventAnswer::pass_on, nullptr, false},
      {"REAPER collapsed the selection", {1, 2}, {1}, 1, kInside, false, reaper::ChainEventAnswer::pass_on,
       "REAPER changed the multi-selection before dragging. No FX were moved.", false},
      {"a row outside the selection", {2}, {2}, 1, kInside, false, reaper::ChainEventAnswer::pass_on, nullptr, false},
      {"with Brindlex's own row", {0, 1}, {0, 1}, 1, kInside, false, reaper::ChainEventAnswer::pass_on, nullptr, false},
  };
  // The drop area excludes its right and bottom edges: 783,459 is still inside, while x=784 is
  // outside and leaves the release to REAPER without a notice. Only a collapsed selection is
  // explained to the user; the other drags that do not arm stay silent.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    SetUp();
    soundError = "checked";
    auto import = makeImport();
    ASSERT_TRUE(import->attach(&fake::host(), editor));
    select(row.selectedAtPress);
    // The middle of the first selected row: row 1 gives y=30 and row 0 gives y=10.
    windows->send(list, eventOf(Kind::left_button_down, {50, 20 * row.selectedAtPress[0] + 10}));
    select(row.selectedAtDrag);
    auto drag = eventOf(Kind::begin_drag);
    drag.item = row.dragged;
    windows->send(list, drag);
    EXPECT_EQ(import->state().dragArmed, row.armed);
    windows->send(chain, eventOf(Kind::mouse_move, {500, 300}));
    // A move shows the hint only after arming, so an ordinary drag within REAPER's list looks as
    // it always does.
    EXPECT_EQ(windows->hintMoves.size(), row.armed ? 1u : 0u);
    EXPECT_EQ(windows->send(chain, eventOf(Kind::left_button_up, row.release)), row.answer);
    // The request is posted and not run inside the release, so the count is meaningful only once
    // the messages have been delivered.
    deliverPostedMessages();
    EXPECT_EQ(soundChecks, row.posts ? 1 : 0);
    EXPECT_EQ(notices, row.notice != nullptr ? std::vector<std::string>{row.notice} : std::vector<std::string>{});
  }
  // A selection that changed between the drag and the release imports nothing.
  SetUp();
  auto import = makeImport();
  ASSERT_TRUE(import->attach(&fake::host(), editor));
  select({1});
  auto drag = eventOf(Kind::begin_drag);
  drag.item = 1;
  // No press was sent before this one. The drag still arms, with the selection as it is now, row 1
  // alone.
  windows->send(list, drag);
  select({1, 2});
  // Released over the list's own window: its point is in the list's coordinates.
  EXPECT_EQ(windows->send(list, eventOf(Kind::left_button_up, {kInside.x - 10, kInside.y - 10})), reaper::ChainEventAnswer::consumed);
  deliverPostedMessages();
  // The release was consumed because it fell on the hint, yet the import did not start: importing
  // the new selection would move an effect that was not part of the drag.
  EXPECT_EQ(soundChecks, 0);
  EXPECT_EQ(notices, std::vector<std::string>{"The selected FX changed before release. Nothing was imported."});
  // Cancel mode disarms.
  windows->send(list, drag);
  // The selection now holds rows 1 and 2, and the same drag arms again; the release before it left
  // nothing behind that would prevent this.
  ASSERT_TRUE(import->state().dragArmed);
  windows->send(chain, eventOf(Kind::cancel_mode));
  EXPECT_FALSE(import->state().dragArmed);
  // The chain window closed during a drag: nothing stays attached or armed, and the next editor
  // tick attaches again once it is back.
  windows->send(list, drag);
  ASSERT_TRUE(import->state().dragArmed);
  list->alive = false;
  windows->send(list, eventOf(Kind::destroyed));
  // Losing the list alone already ends the drag, since its selection can no longer be compared at
  // the release.
  EXPECT_EQ(import->state().fxList, nullptr);
  EXPECT_FALSE(import->state().dragArmed);
  chain->alive = false;
  windows->send(chain, eventOf(Kind::destroyed));
  EXPECT_EQ(import->state().chainWindow, nullptr);
  EXPECT_FALSE(windows->hooked(chain) || windows->hooked(list));
  // With the hooks gone, a late release finds no import to act on and goes through to REAPER.
  EXPECT_EQ(windows->send(chain, eventOf(Kind::left_button_up, kInside)), reaper::ChainEventAnswer::pass_on);
  chain = windows->make(mainWindow, {100, 100, 900, 600});
  list = windows->make(chain, {10, 10, 300, 490}, true);
  list->selected.assign(fake::state().fx.size(), false);
  // The import looks for the chain window among the editor's ancestors, so the editor's parent has
  // to hang under the new window before attach() can find it.
  editorArea->parent = chain;
  EXPECT_TRUE(import->attach(&fake::host(), editor));
  EXPECT_EQ(import->state().chainWindow, chain);
}

TEST_F(ReaperImportFixture, TheReviewFunctionsPostOnlyForAnAttachedIdleRackAndAValidRange) {
  soundError = "checked";
  auto import = makeImport();
  ASSERT_TRUE(import->attach(&fake::host(), editor));
  struct Case {
    int first;
    int count;
    int destination;
    bool posts;
  } cases[] = {{1, 2, 0, true}, {1, 10, 0, false}, {-1, 1, 0, false}, {2, 3, 0, false}, {1, 1, 1, false}, {3, 1, 0, true}};
  // With four effects the last position is 3. A range of 3 from position 2 would need position 4,
  // and destination 1 is not the rack, so both are refused at once. Position 3 alone is posted
  // although it does not follow the rack: adjacency is not looked at before posting.
  for (const Case& row : cases) {
    SCOPED_TRACE(testing::Message() << row.first << "," << row.count << "," << row.destination);
    // The import is the same for all rows, so the counter starts again from zero and the messages
    // are delivered within the row.
    soundChecks = 0;
    EXPECT_EQ(ReaperImportState::reviewImportChain(fake::track(), row.first, row.count, row.destination), row.posts);
    deliverPostedMessages();
    EXPECT_EQ(soundChecks, row.posts ? 1 : 0);
  }
  EXPECT_FALSE(ReaperImportState::reviewImportChain(nullptr, 1, 1, 0)) << "another track";

  // As REAPER's scripts reach them: through the registered pointers, plain or with an argument array.
  ::setenv("BRINDLEX_REAPER_FX_IMPORT_REVIEW", "1", 1);
  // A further instance, because the environment variable was not set when the first one attached.
  // It takes over the chain window, and the calls below reach it through the registered pointers.
  auto registering = makeImport();
  ASSERT_TRUE(registering->attach(&fake::host(), editor));
  ::unsetenv("BRINDLEX_REAPER_FX_IMPORT_REVIEW");
  auto& pointers = fake::state().registeredPointers;
  const auto definition = [&](const char* name) {
    // REAPER's description of a script function is one block of four zero-terminated strings in a
    // row: return type, argument types, argument names and help text.
    const char* block = static_cast<const char*>(pointers[name]);
    std::vector<std::string> fields;
    for (int field = 0; field < 4; ++field) {
      fields.emplace_back(block);
      // Steps over the string and its terminator: after "bool", 4 characters, the next field
      // starts 5 bytes further on.
      block += fields.back().size() + 1;
    }
    return fields;
  };
  EXPECT_EQ(definition("APIdef_Brindlex_ReviewImportFX"),
            (std::vector<std::string>{"bool", "MediaTrack*,int,int", "track,sourceFx,destinationFx",
                                      "Isolated native import review; requires an armed empty Brindlex."}));
  EXPECT_EQ(definition("APIdef_Brindlex_ReviewImportChain"),
            (std::vector<std::string>{"bool", "MediaTrack*,int,int,int", "track,firstFx,numberOfFx,destinationFx",
                                      "Private test profile only; exercises the production group transaction, not the hardware gesture."}));
  using Vararg = void* (*)(void**, int);
  const auto chainVararg = reinterpret_cast<Vararg>(pointers["APIvararg_Brindlex_ReviewImportChain"]);
  const auto fxVararg = reinterpret_cast<Vararg>(pointers["APIvararg_Brindlex_ReviewImportFX"]);
  const auto fx = reinterpret_cast<bool (*)(reaper::MediaTrack*, int, int)>(pointers["API_Brindlex_ReviewImportFX"]);
  // The integers travel in the low 32 bits of their entries.
  void* chainArguments[] = {fake::track(), reinterpret_cast<void*>(uintptr_t{0xffffffff00000001}), reinterpret_cast<void*>(intptr_t{2}),
                            nullptr};
  // The array stands for first=1, taken from the low half of its entry, count=2 and destination=0,
  // the null pointer in the last entry.
  soundChecks = 0;
  EXPECT_EQ(chainVararg(chainArguments, 4), reinterpret_cast<void*>(intptr_t{1}));
  // Three entries are too few for the chain function, so it returns null without posting a
  // request.
  EXPECT_EQ(chainVararg(chainArguments, 3), nullptr);
  // The single-effect function reads the same array as track, source 1 and destination 2.
  EXPECT_EQ(fxVararg(chainArguments, 3), reinterpret_cast<void*>(intptr_t{0})) << "destination 2 is not the rack";
  EXPECT_TRUE(fx(fake::track(), 2, 0));
  deliverPostedMessages();
  // Of the four calls, the full chain call and the plain one posted. Both requests were waiting
  // together, and each made its own sound check when delivered.
  EXPECT_EQ(soundChecks, 2);
}

}  // namespace
}  // namespace brindlex::processor
