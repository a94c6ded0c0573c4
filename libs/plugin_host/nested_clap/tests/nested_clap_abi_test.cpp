/*
 * Exercises the C interface to a nested instance as a foreign caller would, from opening a bundle
 * to processing, saving and freeing. A context is opened first; processors, parameter senders and
 * receivers, and owned byte buffers are then taken from it, and each is handed back through its
 * own function. Most calls answer with a status number, 0 for success, and leave a text in the
 * caller's buffer or in the context's last error. The capture test also looks behind the handles
 * to switch on a part that the C interface does not show here.
 */
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
// The records behind the handles, to switch the outbound capture on as the sharing side would.
#include "../src/abi_handles.hpp"

extern "C" bool brindlex_nested_clap_abi_checked_as_c(brindlex_nested_param_sender* sender);

namespace {

constexpr char kEffect[] = "org.brindlex.test.effect";
constexpr char kUnnamedEffect[] = "org.brindlex.test.effect-b";

// Opens a context and frees it at the end of the scope, also when a test stops early at a failed
// ASSERT. Copying is ruled out because two copies would free the same context.
struct Context {
  explicit Context(const char* plugin_id, uint32_t mode = 0, const char* runtime_directory = nullptr) {
    // The member initialisers below run before this body, so context is null and status is -1
    // until open writes them. After a failed open the destructor passes null to free.
    status = brindlex_nested_clap_open(BRINDLEX_TEST_PLUGINS_BUNDLE, plugin_id, "abi-test", runtime_directory, nullptr,
                                       0, &context, error, sizeof(error), mode);
  }
  ~Context() { brindlex_nested_clap_free(context); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  brindlex_nested_clap_context* context = nullptr;
  int32_t status = -1;
  char error[2048] = {};
};

// Reads the context's last error. The buffer is filled with x first, so a call that wrote nothing
// could not pass for an empty text.
std::string last_error(const brindlex_nested_clap_context* context) {
  char text[512];
  std::memset(text, 'x', sizeof(text));
  brindlex_nested_clap_last_error(context, text, sizeof(text));
  return text;
}

// A valid transport for blocks that do not test it: 120 BPM in 4/4, with the remaining fields at
// zero.
brindlex_block_transport default_transport() {
  brindlex_block_transport transport{};
  transport.tempo = 120.0;
  transport.time_signature_numerator = 4;
  transport.time_signature_denominator = 4;
  return transport;
}

TEST(NestedClapAbi, OpenChecksItsArgumentsAndReportsFailuresInTheBuffer) {
  // Starts as a non-null value that points nowhere. The check for null further down then proves
  // that open cleared it, not that it was null all along.
  brindlex_nested_clap_context* context = reinterpret_cast<brindlex_nested_clap_context*>(1);
  char error[10];
  // Mode 3 is refused with 1, as is a missing bundle path in the next call. Failures found later,
  // while loading, give 4 together with a text.
  EXPECT_EQ(brindlex_nested_clap_open(BRINDLEX_TEST_PLUGINS_BUNDLE, nullptr, "k", nullptr, nullptr, 0, &context, error,
                                      sizeof(error), 3),
            1);
  EXPECT_EQ(brindlex_nested_clap_open(nullptr, nullptr, "k", nullptr, nullptr, 0, &context, error, sizeof(error), 0), 1);
  // The byte 0xff cannot occur in UTF-8, so the runtime directory is refused. The message is
  // longer than the buffer and is cut to fit, still with its terminator.
  EXPECT_EQ(brindlex_nested_clap_open(BRINDLEX_TEST_PLUGINS_BUNDLE, nullptr, "k", "\xff", nullptr, 0, &context, error,
                                      sizeof(error), 0),
            4);
  EXPECT_EQ(context, nullptr);
  EXPECT_STREQ(error, "nested ru") << "a 10-byte buffer takes 9 bytes and the NUL";
  char full[2048];
  // A length of 3 with a null pointer contradicts itself. The saved identities are optional, so
  // null with a length of 0 is accepted in the other calls.
  EXPECT_EQ(brindlex_nested_clap_open(BRINDLEX_TEST_PLUGINS_BUNDLE, nullptr, "k", nullptr, nullptr, 3, &context, full,
                                      sizeof(full), 0),
            4);
  EXPECT_STREQ(full, "non-empty nested payload has a null pointer");
  EXPECT_EQ(brindlex_nested_clap_open("/nonexistent.clap", nullptr, "k", nullptr, nullptr, 0, &context, full,
                                      sizeof(full), 0),
            4);
  EXPECT_STREQ(full, "could not inspect bundle: No such file or directory");
  // Mode 2 opens the bundle as an insert. No plugin id is given and the bundle holds several
  // effects, so the loader refuses to pick one.
  EXPECT_EQ(brindlex_nested_clap_open(BRINDLEX_TEST_PLUGINS_BUNDLE, nullptr, "k", nullptr, nullptr, 0, &context, full,
                                      sizeof(full), 2),
            4);
  EXPECT_STREQ(full, "Ambiguous CLAP effect bundle; select a single-effect bundle.");
  // Outside brindlex-native-host (no native owner recorded) nothing is made for a shared editor.
  EXPECT_EQ(brindlex_nested_clap_open(BRINDLEX_TEST_PLUGINS_BUNDLE, nullptr, "k", nullptr, nullptr, 0, &context, full,
                                      sizeof(full), BRINDLEX_NESTED_CLAP_MODE_SHARED_EDITOR),
            4);
  EXPECT_STREQ(full, "Shared editor requires its isolated native host process");
  EXPECT_EQ(context, nullptr);
}

TEST(NestedClapAbi, TextsAndBytesFollowTheLengthRule) {
  Context opened(kUnnamedEffect);
  ASSERT_EQ(opened.status, 0) << opened.error;
  const std::string id = kUnnamedEffect;
  // Each call returns the room the text needs with its terminator, whether or not it was written.
  // The id has 26 characters, so the answer is 27, and a null buffer serves to ask for the size.
  EXPECT_EQ(brindlex_nested_clap_info_text(opened.context, 1, nullptr, 0), id.size() + 1);
  // One byte too short. The text is not cut but left out entirely, unlike the error text of open,
  // which is cut to fit.
  std::vector<char> short_buffer(id.size(), '#');
  EXPECT_EQ(brindlex_nested_clap_info_text(opened.context, 1, short_buffer.data(), short_buffer.size()), id.size() + 1);
  EXPECT_EQ(std::string(short_buffer.begin(), short_buffer.end()), std::string(id.size(), '#')) << "nothing written";
  std::vector<char> exact(id.size() + 1);
  EXPECT_EQ(brindlex_nested_clap_info_text(opened.context, 1, exact.data(), exact.size()), id.size() + 1);
  EXPECT_STREQ(exact.data(), kUnnamedEffect);
  char version[4] = {'#', '#', '#', '#'};
  // This effect has no version, which reads as an empty text and needs 1 byte for the terminator.
  // The 0 returned below for an unknown field or a null context is therefore a different answer.
  EXPECT_EQ(brindlex_nested_clap_info_text(opened.context, 3, version, sizeof(version)), 1U);
  EXPECT_STREQ(version, "");
  EXPECT_EQ(brindlex_nested_clap_info_text(opened.context, 6, exact.data(), exact.size()), 0U);
  char identity[40];
  // The identity is 32 hexadecimal digits and a terminator. Field 5 needs 37 bytes, which the same
  // 40-byte buffer can still hold.
  EXPECT_EQ(brindlex_nested_clap_info_text(opened.context, 4, identity, sizeof(identity)), 33U);
  EXPECT_EQ(std::string(identity).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(brindlex_nested_clap_info_text(opened.context, 5, identity, sizeof(identity)), 37U);
  EXPECT_EQ(brindlex_nested_clap_info_text(nullptr, 1, exact.data(), exact.size()), 0U);

  // The saved bytes belong to the caller, who asks for their length, copies them out and then
  // frees them.
  brindlex_owned_bytes* state = brindlex_nested_clap_save_state(opened.context);
  ASSERT_NE(state, nullptr);
  const uint64_t length = brindlex_bytes_len(state);
  ASSERT_EQ(length, 56U);
  std::vector<uint8_t> bytes(length);
  // A buffer one byte short is refused with 3, and the next call shows that the bytes can still be
  // fetched with enough room. A null handle gives 1 instead.
  EXPECT_EQ(brindlex_bytes_copy(state, bytes.data(), length - 1), 3);
  EXPECT_EQ(brindlex_bytes_copy(state, bytes.data(), length), 0);
  EXPECT_EQ(brindlex_bytes_copy(nullptr, bytes.data(), length), 1);
  brindlex_bytes_free(state);
  brindlex_bytes_free(nullptr);
  EXPECT_EQ(brindlex_nested_clap_restore_state(opened.context, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(brindlex_nested_clap_restore_state(opened.context, nullptr, 1), 1);
  // An audition blob is bounded by clap.state's own bound.
  EXPECT_EQ(brindlex_nested_clap_load_state(opened.context, bytes.data(), bytes.size()), 0);
  // An empty blob is refused here with 1, as is a null pointer with a length in the restore call
  // above.
  EXPECT_EQ(brindlex_nested_clap_load_state(opened.context, bytes.data(), 0), 1);
  // One byte more than 8 MiB, as 8 x 1024 x 1024 = 8388608.
  const std::vector<uint8_t> oversize(8388609, 0);
  EXPECT_EQ(brindlex_nested_clap_load_state(opened.context, oversize.data(), oversize.size()), 1);
  EXPECT_EQ(brindlex_bytes_len(nullptr), 0U);
}

// Fetches the saved favourites as text and frees the buffer. A null result becomes the word
// "null", so that tests can tell it from an empty document, which comes back as "".
std::string saved_favorites(brindlex_nested_clap_context* context) {
  brindlex_owned_bytes* bytes = brindlex_nested_clap_save_favorites(context);
  if (bytes == nullptr) {
    return "null";
  }
  std::vector<uint8_t> data(brindlex_bytes_len(bytes));
  // An empty vector may have a null data pointer, so nothing is copied for an empty document.
  if (!data.empty()) {
    EXPECT_EQ(brindlex_bytes_copy(bytes, data.data(), data.size()), 0);
  }
  brindlex_bytes_free(bytes);
  return std::string(data.begin(), data.end());
}

// Passes the text as bytes with its length and without the terminator, so an empty string arrives
// with a length of 0.
int32_t restore_favorites(brindlex_nested_clap_context* context, const std::string& document) {
  return brindlex_nested_clap_restore_favorites(context, reinterpret_cast<const uint8_t*>(document.data()),
                                                document.size());
}

TEST(NestedClapAbi, FavouritesTravelWithTheProjectOnlyWithAPresetService) {
  brindlex::test_support::TemporaryFolder runtime;
  // The runtime directory makes the difference in this test: with it the context has a preset
  // service, while the context opened without one further down does not.
  Context served(kEffect, 0, runtime.path().c_str());
  ASSERT_EQ(served.status, 0) << served.error;
  EXPECT_EQ(saved_favorites(served.context), R"({"native":[],"managed":[]})");
  const std::string favourite(64, 'c');
  // A favourite that the service accepts is 64 characters long here. The refused document below
  // has the single letter "C" in its place.
  const std::string document = R"({"native":[")" + favourite + R"("],"managed":[]})";
  EXPECT_EQ(restore_favorites(served.context, document), 0);
  EXPECT_EQ(saved_favorites(served.context), document);
  EXPECT_FALSE(brindlex_nested_clap_take_dirty(served.context)) << "restoring is not an edit";
  // A document that is refused is saved back as it came, so the project keeps the user's favourites.
  EXPECT_EQ(restore_favorites(served.context, R"({"native":["C"],"managed":[]})"), 1);
  EXPECT_EQ(saved_favorites(served.context), R"({"native":["C"],"managed":[]})");
  // 40961 spaces are one byte more than 40 KiB. The document is refused, yet it is given back
  // unchanged, byte for byte.
  EXPECT_EQ(restore_favorites(served.context, std::string(40961, ' ')), 1);
  EXPECT_EQ(saved_favorites(served.context), std::string(40961, ' '));
  EXPECT_EQ(brindlex_nested_clap_restore_favorites(served.context, nullptr, 2), 1);
  // An accepted document replaces the refused one that was being kept, so the next save gives the
  // new favourites and not the old text.
  EXPECT_EQ(restore_favorites(served.context, document), 0);
  EXPECT_EQ(saved_favorites(served.context), document);
  // An empty document is accepted and clears the favourites. Saving then gives empty lists rather
  // than an empty text.
  EXPECT_EQ(restore_favorites(served.context, ""), 0);
  EXPECT_EQ(saved_favorites(served.context), R"({"native":[],"managed":[]})");
  EXPECT_EQ(brindlex_nested_clap_preset_state(served.context), 0);
  EXPECT_EQ(brindlex_nested_clap_apply_preset(served.context), 0) << "nothing pending";

  Context bare(kEffect);
  ASSERT_EQ(bare.status, 0) << bare.error;
  EXPECT_EQ(saved_favorites(bare.context), "") << "empty, not null, without a service";
  EXPECT_EQ(restore_favorites(bare.context, ""), 0);
  // Without a service an empty document has nothing to lose and is accepted, but one with content
  // is refused, so the caller learns that the favourites were not taken up.
  EXPECT_EQ(restore_favorites(bare.context, document), 1);
  EXPECT_FALSE(brindlex_nested_clap_take_dirty(bare.context));
  // A null context gives null from the save, which the helper turns into the word "null".
  EXPECT_EQ(saved_favorites(nullptr), "null");
  EXPECT_EQ(restore_favorites(nullptr, ""), 1);
  EXPECT_EQ(brindlex_nested_clap_preset_state(nullptr), 0);
  EXPECT_EQ(brindlex_nested_clap_apply_preset(nullptr), 1);
}

TEST(NestedClapAbi, TheSavedIdentityDocumentKeepsTheIdentitiesOnReopen) {
  Context first(kEffect);
  ASSERT_EQ(first.status, 0) << first.error;
  // The identity document is separate from the plugin's state. It is handed to open, not to a
  // restore call, because the identities are settled while the instance is made.
  brindlex_owned_bytes* document = brindlex_nested_clap_save_identities(first.context);
  ASSERT_NE(document, nullptr);
  std::vector<uint8_t> bytes(brindlex_bytes_len(document));
  ASSERT_EQ(brindlex_bytes_copy(document, bytes.data(), bytes.size()), 0);
  brindlex_bytes_free(document);
  char first_identity[40];
  ASSERT_EQ(brindlex_nested_clap_info_text(first.context, 4, first_identity, sizeof(first_identity)), 33U);

  brindlex_nested_clap_context* reopened = nullptr;
  char error[256];
  // Opens the same plugin with the same key while the first context is still open, this time with
  // the saved document. The identity must be the same 32 digits.
  ASSERT_EQ(brindlex_nested_clap_open(BRINDLEX_TEST_PLUGINS_BUNDLE, kEffect, "abi-test", nullptr, bytes.data(),
                                      bytes.size(), &reopened, error, sizeof(error), 0),
            0)
      << error;
  char second_identity[40];
  ASSERT_EQ(brindlex_nested_clap_info_text(reopened, 4, second_identity, sizeof(second_identity)), 33U);
  EXPECT_STREQ(first_identity, second_identity);
  // Freed by hand because this context is not held by the helper type, and before the pointer is
  // used again for the broken document below.
  brindlex_nested_clap_free(reopened);
  // The same plugin and key without the document give a different identity, so the key alone does
  // not fix it.
  Context fresh(kEffect);
  char fresh_identity[40];
  ASSERT_EQ(brindlex_nested_clap_info_text(fresh.context, 4, fresh_identity, sizeof(fresh_identity)), 33U);
  EXPECT_STRNE(first_identity, fresh_identity) << "without the document the instance is a new one";
  const std::string broken = "{";
  // A document that does not parse fails the whole open with 4. It is not quietly replaced by new
  // identities.
  EXPECT_EQ(brindlex_nested_clap_open(BRINDLEX_TEST_PLUGINS_BUNDLE, kEffect, "abi-test", nullptr,
                                      reinterpret_cast<const uint8_t*>(broken.data()), broken.size(), &reopened, error,
                                      sizeof(error), 0),
            4);
}

TEST(NestedClapAbi, ProcessRefusesBadArgumentsBeforeThePlugin) {
  Context opened(kEffect);
  ASSERT_EQ(opened.status, 0) << opened.error;
  // Blocks of 1 to 64 frames at 48000 Hz with two channels each way, not offline. The cases below
  // stay at 64 frames, so the frame count is not what gets them refused.
  brindlex_nested_activation activation{48000.0, 1, 64, 2, 2, 0};
  brindlex_nested_clap_processor* processor = nullptr;
  ASSERT_EQ(brindlex_nested_clap_activate(opened.context, &activation, &processor), 0);
  // More channels than the largest count tried below, 65, so there is a real pointer behind each
  // channel that is counted.
  std::vector<std::vector<float>> samples(66, std::vector<float>(64, 0.5F));
  std::vector<float*> channels;
  for (auto& channel : samples) {
    channels.push_back(channel.data());
  }
  const brindlex_block_transport transport = default_transport();
  // 257 events for the case that is one too many. The last case passes the first 256 of them and
  // is accepted.
  std::vector<brindlex_block_midi_event> events(257, brindlex_block_midi_event{0, 3, {0xB0, 1, 1}, 0});
  uint8_t status = 0;
  struct Case {
    uint32_t inputs;
    uint32_t outputs;
    uint32_t events;
    int32_t denominator;
    int32_t result;
  };
  // Each refused row has one value out of range and the rest in order. The denominator 65536 is
  // one more than a 16-bit field can hold, and CLAP keeps the time signature in 16 bits. The last
  // row is accepted, which shows that the refusals before it did the processor no harm.
  const Case cases[] = {{65, 2, 0, 4, 1}, {2, 0, 0, 4, 1}, {2, 65, 0, 4, 1}, {2, 2, 257, 4, 1}, {2, 2, 0, 65536, 1},
                        {2, 2, 256, 4, 0}};
  for (const Case& test : cases) {
    brindlex_block_transport odd = transport;
    odd.time_signature_denominator = test.denominator;
    // Inputs and outputs are the same buffers, so the accepted case processes in place.
    EXPECT_EQ(brindlex_nested_clap_process(processor, channels.data(), test.inputs, channels.data(), test.outputs, 64,
                                           events.data(), test.events, &odd, &status),
              test.result)
        << test.inputs << " " << test.outputs << " " << test.events << " " << test.denominator;
  }
  EXPECT_EQ(brindlex_nested_clap_process(processor, channels.data(), 2, channels.data() + 2, 2, 64, nullptr, 1,
                                         &transport, &status),
            1)
      << "events counted but missing";
  ASSERT_EQ(brindlex_nested_clap_deactivate(opened.context, processor), 0);
}

// Copies the context's state into a vector. A failed save gives an empty vector, because the
// length of null is 0 and freeing null is allowed.
std::vector<uint8_t> saved_state(brindlex_nested_clap_context* context) {
  brindlex_owned_bytes* state = brindlex_nested_clap_save_state(context);
  std::vector<uint8_t> bytes(brindlex_bytes_len(state));
  if (state != nullptr) {
    EXPECT_EQ(brindlex_bytes_copy(state, bytes.data(), bytes.size()), 0);
  }
  brindlex_bytes_free(state);
  return bytes;
}

// The first parameter's value in a fresh instance restored from `state`.
float restored_first_value(const std::vector<uint8_t>& state) {
  Context fresh(kEffect);
  EXPECT_EQ(fresh.status, 0) << fresh.error;
  EXPECT_EQ(brindlex_nested_clap_restore_state(fresh.context, state.data(), state.size()), 0);
  float value = -1.0F;
  // The outputs that are not wanted are passed as null. The value starts at -1, outside the
  // normalised range, so one that was not written would show.
  brindlex_nested_clap_param_info(fresh.context, 0, &value, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
  return value;
}

// A value pushed while the instance is inactive waits in the mailbox until the inactive flush
// hands it to the plugin, which then saves it.
TEST(NestedClapAbi, TheInactiveFlushHandsPushedValuesToThePlugin) {
  Context opened(kEffect);
  ASSERT_EQ(opened.status, 0) << opened.error;
  float initial = -1.0F;
  brindlex_nested_clap_param_info(opened.context, 0, &initial, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
  // Picks a target at least 0.25 away from the initial value whatever that is, so a flush that did
  // nothing cannot pass. An initial 0.8 gives 0.25, and an initial 0.3 gives 0.75.
  const float wanted = initial < 0.5F ? 0.75F : 0.25F;
  EXPECT_EQ(brindlex_nested_clap_flush_inactive(opened.context), 0) << "nothing waits";
  EXPECT_EQ(brindlex_nested_clap_flush_inactive(nullptr), 1);
  brindlex_nested_param_sender* sender = brindlex_nested_clap_param_sender(opened.context);
  ASSERT_NE(sender, nullptr);
  ASSERT_TRUE(brindlex_nested_clap_param_push(sender, 0, wanted, brindlex::GesturePhase::update));
  // The saved state comes from the plugin itself, which has not heard of the change yet. Restoring
  // it in a fresh instance therefore still gives the initial value.
  EXPECT_NEAR(restored_first_value(saved_state(opened.context)), initial, 1e-6) << "pushed, not yet flushed";
  ASSERT_EQ(brindlex_nested_clap_flush_inactive(opened.context), 0) << last_error(opened.context);
  EXPECT_NEAR(restored_first_value(saved_state(opened.context)), wanted, 1e-6);
  // Taken once: an activation that follows does not send it again, and a flush while active
  // leaves the changes to the processor.
  brindlex_nested_activation activation{48000.0, 1, 64, 2, 2, 0};
  brindlex_nested_clap_processor* processor = nullptr;
  ASSERT_EQ(brindlex_nested_clap_activate(opened.context, &activation, &processor), 0);
  // Pushes the initial value back while a processor exists. The two flushes that follow show which
  // side delivers it.
  ASSERT_TRUE(brindlex_nested_clap_param_push(sender, 0, initial, brindlex::GesturePhase::update));
  EXPECT_EQ(brindlex_nested_clap_flush_inactive(opened.context), 0);
  // This is the call that hands the change over. The inactive flush before it reported success
  // without taking anything.
  EXPECT_EQ(brindlex_nested_clap_flush_parameters(processor), 0);
  ASSERT_EQ(brindlex_nested_clap_deactivate(opened.context, processor), 0);
  EXPECT_NEAR(restored_first_value(saved_state(opened.context)), initial, 1e-6) << "the processor delivered the second";
  brindlex_nested_clap_param_sender_free(sender);
}

TEST(NestedClapAbi, TheFirstBlockErrorIsKeptUntilTheNextActivation) {
  Context opened(kEffect);
  ASSERT_EQ(opened.status, 0) << opened.error;
  brindlex_nested_activation activation{48000.0, 1, 64, 2, 2, 0};
  brindlex_nested_clap_processor* processor = nullptr;
  ASSERT_EQ(brindlex_nested_clap_activate(opened.context, &activation, &processor), 0);
  EXPECT_EQ(last_error(opened.context), "");
  // The buffers hold 128 frames although the activation allows 64, so the oversized block below is
  // backed by real memory and is refused for its size alone.
  std::vector<std::vector<float>> samples(4, std::vector<float>(128, 0.5F));
  float* in[2] = {samples[0].data(), samples[1].data()};
  float* out[2] = {samples[2].data(), samples[3].data()};
  const brindlex_block_transport transport = default_transport();
  // Starts at a value the test does not expect, so the 0 checked below must have been written by
  // the call.
  uint8_t status = 9;
  ASSERT_EQ(brindlex_nested_clap_process(processor, in, 2, out, 2, 64, nullptr, 0, &transport, &status), 0);
  EXPECT_EQ(status, 0);
  // 128 frames exceed the 64 of the activation. Here the status is 4 with a text kept in the
  // context, not the 1 given for arguments that are malformed in themselves.
  EXPECT_EQ(brindlex_nested_clap_process(processor, in, 2, out, 2, 128, nullptr, 0, &transport, &status), 4);
  EXPECT_EQ(last_error(opened.context), "nested CLAP block violates its activation bounds");
  // One output channel would be a valid count in itself but does not match the two that were
  // activated, so it breaks the same rule.
  EXPECT_EQ(brindlex_nested_clap_process(processor, in, 2, out, 1, 64, nullptr, 0, &transport, &status), 4);
  EXPECT_EQ(last_error(opened.context), "nested CLAP block violates its activation bounds") << "the first stays";
  ASSERT_EQ(brindlex_nested_clap_deactivate(opened.context, processor), 0);
  ASSERT_EQ(brindlex_nested_clap_activate(opened.context, &activation, &processor), 0);
  // The new activation starts with an empty error text, so a caller has to read the error of a run
  // before activating again.
  EXPECT_EQ(last_error(opened.context), "");
  brindlex_nested_activation twice = activation;
  brindlex_nested_clap_processor* second = nullptr;
  // An instance has one processor at a time. The second request fails and leaves its pointer null,
  // while the first processor stays valid and is handed back below.
  EXPECT_EQ(brindlex_nested_clap_activate(opened.context, &twice, &second), 4);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(last_error(opened.context), "Audio activation failed: nested CLAP instance is already active");
  ASSERT_EQ(brindlex_nested_clap_deactivate(opened.context, processor), 0);
}

TEST(NestedClapAbi, ParametersTravelBothWays) {
  Context opened(kEffect);
  ASSERT_EQ(opened.status, 0) << opened.error;
  // Five parameters are exposed, so the valid indices are 0 to 4. Index 5 below is the first one
  // past the end and gives 0.
  ASSERT_EQ(brindlex_nested_clap_param_count(opened.context), 5U);
  float value = -1.0F;
  float default_value = -1.0F;
  int32_t id = -1;
  int32_t steps = -1;
  char name[16];
  // Filled in advance, so the empty text checked below shows that the call cleared the label.
  char label[8] = "label";
  // The return value is the room the name needs: "Steps" has 5 characters and a terminator makes
  // 6.
  EXPECT_EQ(brindlex_nested_clap_param_info(opened.context, 1, &value, &default_value, &id, &steps, name, sizeof(name),
                                            label, sizeof(label)),
            6U);
  EXPECT_STREQ(name, "Steps");
  EXPECT_STREQ(label, "");
  EXPECT_EQ(id, 2);
  EXPECT_EQ(steps, 8);
  EXPECT_EQ(default_value, 0.25F);
  EXPECT_EQ(brindlex_nested_clap_param_info(opened.context, 5, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0),
            0U);

  brindlex_nested_param_sender* sender = brindlex_nested_clap_param_sender(opened.context);
  // The receiver is handed out once per context. The second request gives null, so two readers
  // cannot split the events between them.
  brindlex_nested_param_receiver* receiver = brindlex_nested_clap_param_receiver(opened.context);
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(brindlex_nested_clap_param_receiver(opened.context), nullptr) << "taken once";
  // A number from C that names no phase is refused.
  EXPECT_FALSE(brindlex_nested_clap_param_push(sender, 0, 0.5F, static_cast<brindlex_gesture_phase>(0)));
  EXPECT_FALSE(brindlex_nested_clap_param_push(sender, 0, 0.5F, static_cast<brindlex_gesture_phase>(5)));
  EXPECT_FALSE(brindlex_nested_clap_param_push(nullptr, 0, 0.5F, brindlex::GesturePhase::update));
  EXPECT_TRUE(brindlex_nested_clap_param_push(sender, 0, 0.5F, brindlex::GesturePhase::update));
  EXPECT_TRUE(brindlex_nested_clap_abi_checked_as_c(sender)) << "a record C built with its names is taken";
  // The plugin hears it in the flush; its own restore reports the state's values back.
  brindlex_nested_activation activation{48000.0, 1, 64, 2, 2, 0};
  brindlex_nested_clap_processor* processor = nullptr;
  ASSERT_EQ(brindlex_nested_clap_activate(opened.context, &activation, &processor), 0);
  EXPECT_EQ(brindlex_nested_clap_flush_parameters(processor), 0);
  EXPECT_EQ(brindlex_nested_clap_reset(processor), 0);
  ASSERT_EQ(brindlex_nested_clap_deactivate(opened.context, processor), 0);
  brindlex_hosted_parameter_event event{};
  // The changes came from this side of the mailbox. They must not turn up at the receiver as if
  // the plugin had made them.
  EXPECT_FALSE(brindlex_nested_clap_param_pop(receiver, &event)) << "the plugin reported nothing back yet";
  brindlex_nested_clap_param_sender_free(sender);
  brindlex_nested_clap_param_receiver_free(receiver);
  brindlex_nested_clap_param_sender_free(nullptr);
  // A null processor is refused with 1. Freeing a null sender, in the line before, is allowed.
  EXPECT_EQ(brindlex_nested_clap_deactivate(opened.context, nullptr), 1);
  // Starts at 9, so the 0 read below is an answer from the call and not a leftover.
  uint8_t changed = 9;
  EXPECT_EQ(brindlex_nested_clap_metadata_changed(opened.context, &changed), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_FALSE(brindlex_nested_clap_needs_refresh(opened.context));
}

TEST(NestedClapAbi, PollingServesTheInstanceAndReportsGuiRequests) {
  Context opened(kEffect);
  ASSERT_EQ(opened.status, 0) << opened.error;
  EXPECT_EQ(brindlex_nested_clap_poll_requests(opened.context, nullptr), 1);
  // All fields start at 99. With nothing requested the call must still overwrite them, as a caller
  // might otherwise take old contents for a request.
  brindlex_nested_host_requests requests{99, 99, 99};
  ASSERT_EQ(brindlex_nested_clap_poll_requests(opened.context, &requests), 0);
  EXPECT_EQ(requests.bits, 0U);
  EXPECT_EQ(requests.width, 0U);
}

TEST(NestedClapAbi, PublishedOutputReachesTheOutboundCaptureOfARealtimeActivation) {
  Context opened(kEffect);
  ASSERT_EQ(opened.status, 0) << opened.error;
  struct Case {
    const char* name;
    double rate;
    uint32_t offline;
    bool capture;
  };
  // Each of the three refused cases differs from the first in one respect: offline, a rate that is
  // not a whole number, or a rate above the limit. The activation itself succeeds in all four, so
  // the lack of a capture is not an error.
  for (const Case& c : {Case{"realtime", 48000.0, 0, true}, Case{"offline", 48000.0, 1, false},
                        Case{"fractional rate", 44100.5, 0, false}, Case{"rate too high", 192001.0, 0, false}}) {
    brindlex_nested_activation activation{c.rate, 1, 64, 2, 2, c.offline};
    brindlex_nested_clap_processor* processor = nullptr;
    ASSERT_EQ(brindlex_nested_clap_activate(opened.context, &activation, &processor), 0) << c.name;
    EXPECT_EQ(processor->outbound_capture.has_value(), c.capture) << c.name;
    EXPECT_EQ(brindlex_nested_clap_deactivate(opened.context, processor), 0);
  }

  brindlex_nested_activation activation{48000.0, 1, 64, 2, 2, 0};
  brindlex_nested_clap_processor* processor = nullptr;
  // Opens in mode 2, as an insert. The activation settings are those of the realtime case that did
  // get a capture, so only the mode makes the difference.
  Context insert(kEffect, 2);
  ASSERT_EQ(insert.status, 0) << insert.error;
  ASSERT_EQ(brindlex_nested_clap_activate(insert.context, &activation, &processor), 0);
  EXPECT_FALSE(processor->outbound_capture.has_value()) << "a rack insert is not the instance's output";
  EXPECT_EQ(brindlex_nested_clap_deactivate(insert.context, processor), 0);

  ASSERT_EQ(brindlex_nested_clap_activate(opened.context, &activation, &processor), 0);
  ASSERT_TRUE(processor->outbound_capture.has_value());
  const brindlex::plugin_host::outbound::OutboundCaptureReader& reader = processor->outbound_capture->reader();
  // Marks the capture as wanted, as the sharing side would. This comes before the refused blocks,
  // so the count of 0 below is not simply due to a capture that is switched off.
  brindlex::plugin_host::outbound::outbound_audio_set_active(reader, true);
  std::vector<float> left(64, 0.25F);
  std::vector<float> right(64, -0.5F);
  const float* stereo[] = {left.data(), right.data()};
  const float* mono[] = {left.data()};
  const float* missing[] = {left.data(), nullptr};
  // Refused before the capture sees them.
  brindlex_nested_clap_publish_output(processor, stereo, 3, 64);
  // The refused calls cover a channel count of 3, no frames, 8193 frames, a null channel, a null
  // channel list and a null processor. The function returns nothing, so the counter is the only
  // sign that they were dropped.
  brindlex_nested_clap_publish_output(processor, stereo, 2, 0);
  brindlex_nested_clap_publish_output(processor, stereo, 2, 8193);
  brindlex_nested_clap_publish_output(processor, missing, 2, 64);
  brindlex_nested_clap_publish_output(processor, nullptr, 2, 64);
  brindlex_nested_clap_publish_output(nullptr, stereo, 2, 64);
  EXPECT_EQ(reader.state().pushed_frames.load(), 0U);
  // 20 stereo blocks, then 20 mono ones: a packet (992 frames with the look-ahead) of each.
  for (int block = 0; block < 20; ++block) brindlex_nested_clap_publish_output(processor, stereo, 2, 64);
  for (int block = 0; block < 20; ++block) brindlex_nested_clap_publish_output(processor, mono, 1, 64);
  // 40 blocks of 64 frames make 2560. That is enough for two packets, 2 x 960 frames plus the
  // look-ahead of 32, but not for a third.
  EXPECT_EQ(reader.state().captured_frames.load(), 2560U);
  std::vector<std::int16_t> samples;
  std::uint64_t cursor = 0;
  (void)brindlex::test_support::eventually([&] {
    // What is there is taken at once; the step waits only when nothing came.
    while (auto chunk = brindlex::plugin_host::outbound::outbound_audio_read_after(reader, cursor, {}, {})) {
      samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
      cursor = chunk->cursor;
      // Leaves the loop once both packets are in. 1920 is the number of samples in a packet, 960
      // frames of two channels.
      if (samples.size() >= 2 * 1920) break;
    }
    return samples.size() >= 2 * 1920;
  });
  // The outcome of the wait is not looked at above, so this is where a timeout shows. It also
  // guards the fixed positions read below.
  ASSERT_EQ(samples.size(), 2U * 1920U) << "two packets of 960 stereo frames";
  // Past the filter's start, full-scale fractions to within a step of rounding.
  EXPECT_NEAR(samples[2 * 500], 8192, 1);
  EXPECT_NEAR(samples[2 * 500 + 1], -16384, 1);
  // Frame 900 of the second packet is frame 1860 overall. The stereo part ends after 20 x 64 =
  // 1280 frames, so this lies well inside the mono part, and the right side now carries 0.25 too.
  EXPECT_NEAR(samples[1920 + 2 * 900], 8192, 1) << "mono goes out on both sides";
  EXPECT_NEAR(samples[1920 + 2 * 900 + 1], 8192, 1);
  EXPECT_EQ(brindlex_nested_clap_deactivate(opened.context, processor), 0);
}

// Debug builds report, once per context, an entry that calls the plugin's main-thread interface
// from another thread than the one that opened the context; the call itself still runs.
TEST(NestedClapAbi, DebugBuildsReportAMainThreadEntryCalledFromAnotherThread) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  Context opened(kEffect);
  ASSERT_EQ(opened.status, 0) << opened.error;
  // One capture spans the two calls from the other thread and the one from this thread, so a
  // single line must account for all three.
  testing::internal::CaptureStderr();
  brindlex_owned_bytes* first = nullptr;
  brindlex_owned_bytes* second = nullptr;
  // Joined at once, so the calls do not overlap with the one below. What is tested is the wrong
  // thread, not access from two threads at the same time.
  std::thread([&] {
    first = brindlex_nested_clap_save_state(opened.context);
    second = brindlex_nested_clap_save_state(opened.context);
  }).join();
  brindlex_owned_bytes* owner = brindlex_nested_clap_save_state(opened.context);
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported, "brindlex: brindlex_nested_clap_save_state called off the nested instance's thread\n");
  // The report changes nothing about the result: the calls from the other thread return their
  // bytes as well, and the caller has to free them.
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(owner, nullptr);
  brindlex_bytes_free(first);
  brindlex_bytes_free(second);
  brindlex_bytes_free(owner);
#endif
}

// The processor's entries belong to the thread that processes after activation. Debug builds
// report one from elsewhere once, at deactivation (never from the audio thread); the call runs, and
// the next activation follows whichever thread processes it.
TEST(NestedClapAbi, DebugBuildsReportAProcessorEntryOffTheThreadThatProcesses) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  Context opened(kEffect);
  ASSERT_EQ(opened.status, 0) << opened.error;
  brindlex_nested_activation activation{48000.0, 1, 64, 2, 2, 0};
  brindlex_nested_clap_processor* processor = nullptr;
  ASSERT_EQ(brindlex_nested_clap_activate(opened.context, &activation, &processor), 0);
  std::vector<std::vector<float>> samples(4, std::vector<float>(64, 0.5F));
  float* in[2] = {samples[0].data(), samples[1].data()};
  float* out[2] = {samples[2].data(), samples[3].data()};
  const brindlex_block_transport transport = default_transport();
  uint8_t status = 9;
  testing::internal::CaptureStderr();
  int32_t processed = -1;
  // The first block is processed on another thread, which makes that one the processor's thread
  // for this activation. The calls below, from the thread that activated, are then the misplaced
  // ones.
  std::thread([&] { processed = brindlex_nested_clap_process(processor, in, 2, out, 2, 64, nullptr, 0, &transport, &status); })
      .join();
  EXPECT_EQ(brindlex_nested_clap_reset(processor), 0) << "a misplaced call still runs";
  EXPECT_EQ(brindlex_nested_clap_flush_parameters(processor), 0);
  // Ends the first capture before deactivation. Two misplaced calls have been made by now, and
  // neither may have written anything.
  const std::string while_active = testing::internal::GetCapturedStderr();
  EXPECT_EQ(processed, 0);
  EXPECT_EQ(while_active, "") << "the audio path writes nothing";
  testing::internal::CaptureStderr();
  ASSERT_EQ(brindlex_nested_clap_deactivate(opened.context, processor), 0);
  // Only the reset is named, although the parameter flush came from the wrong thread as well. One
  // report per activation names the first misplaced entry.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brindlex: brindlex_nested_clap_reset called off the nested processor's thread\n");

  ASSERT_EQ(brindlex_nested_clap_activate(opened.context, &activation, &processor), 0);
  testing::internal::CaptureStderr();
  // After a new activation this thread processes first and becomes the processor's thread. The
  // same reset that was reported before is now in its place, and the capture runs past
  // deactivation to show that nothing is reported late.
  EXPECT_EQ(brindlex_nested_clap_process(processor, in, 2, out, 2, 64, nullptr, 0, &transport, &status), 0);
  EXPECT_EQ(brindlex_nested_clap_reset(processor), 0);
  ASSERT_EQ(brindlex_nested_clap_deactivate(opened.context, processor), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
#endif
}

}  // namespace
