/*
 * Turns the parameter descriptors of one plugin instance into a catalogue of pages encoded in
 * advance, and answers lookups in it. Hexadecimal chunks are decoded and merged into one sorted
 * manifest, which is then cut into pages under a fresh revision. Page lookups go by revision and
 * cursor, parameter lookups by a binary search that relies on the manifest's order. Building is
 * all or nothing: the first breach of a limit rejects the whole catalogue, with the same error
 * whatever the cause.
 */
#include "brindlex/remote_relay/catalogue.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "brindlex/base/hex.hpp"
#include "brindlex/base/text.hpp"

namespace brindlex::remote_relay {

namespace {

std::unexpected<RelayError> rejected() { return std::unexpected(RelayError{}); }

// The limit counts bytes, not characters, and an empty text fails.
bool text_within(std::string_view text, std::size_t maximum_bytes) {
  return !text.empty() && text.size() <= maximum_bytes && base::is_valid_utf8(text) && !base::contains_control(text);
}

// Descriptors of one instance are ordered by parameter id alone, so the search needs no instance.
const protocol::ParameterDescriptor* find_parameter(std::span<const protocol::ParameterDescriptor> descriptors,
                                                    const base::Uuid& parameter) {
  const auto found = std::lower_bound(
      descriptors.begin(), descriptors.end(), parameter,
      [](const protocol::ParameterDescriptor& descriptor, const base::Uuid& id) { return descriptor.parameter_id().uuid() < id; });
  // The search stops at the first id not below the wanted one, so equality still has to be tested.
  if (found == descriptors.end() || found->parameter_id().uuid() != parameter) return nullptr;
  return &*found;
}

const CataloguePage* find_page(const ParameterCatalogue& catalogue, const std::optional<base::Uuid>& revision,
                               std::uint32_t cursor) {
  // Without a revision only the first page can be asked for. Later pages need the revision, so a
  // reader cannot mix pages of two builds.
  if (revision ? *revision != catalogue.revision() : cursor != 0) return nullptr;
  const auto& pages = catalogue.pages();
  const auto found = std::lower_bound(pages.begin(), pages.end(), cursor,
                                      [](const CataloguePage& page, std::uint32_t start) { return page.cursor < start; });
  // A cursor must be the exact start of a page: with pages at 0 and 40, cursor 10 finds the page
  // at 40 and is refused.
  if (found == pages.end() || found->cursor != cursor) return nullptr;
  return &*found;
}

}  // namespace

base::Result<ParameterCatalogue, RelayError> catalogue_from_chunks(const CatalogueIdentity& identity, std::string label,
                                                                   std::span<const std::string> chunks) {
  if (chunks.empty() || chunks.size() > kMaxCatalogueChunks) return rejected();
  std::optional<protocol::ProtocolVersion> version;
  std::vector<protocol::ParameterDescriptor> descriptors;
  std::size_t decoded_bytes = 0;
  for (const auto& chunk : chunks) {
    if (chunk.empty() || chunk.size() % 2 != 0 || chunk.size() > kMaxCatalogueChunkCharacters) return rejected();
    // Two hexadecimal characters make one byte; the running sum is tested before the chunk is
    // decoded.
    decoded_bytes += chunk.size() / 2;
    if (decoded_bytes > kMaxCatalogueBytes) return rejected();
    auto bytes = base::hex_decode(chunk, base::HexCase::lower_only);
    if (!bytes) return rejected();
    auto manifest = protocol::protocol_decode_parameter_manifest(*bytes);
    if (!manifest) return rejected();
    // The first chunk sets the version that the others must share. As there is at least one chunk,
    // `version` holds a value after the loop.
    if (!version) version = manifest->protocol_version();
    if (manifest->protocol_version() != *version) return rejected();
    auto parameters = std::move(*manifest).take_parameters();
    if (parameters.empty() || parameters.size() > kMaxCatalogueChunkDescriptors) return rejected();
    if (descriptors.size() + parameters.size() > kMaxCatalogueDescriptors) return rejected();
    // An estimate from the first chunk: 3 chunks, the first with 50 descriptors, reserve 150, up
    // to the limit. Larger later chunks still fit, as the vector grows.
    if (descriptors.empty()) descriptors.reserve(std::min(kMaxCatalogueDescriptors, chunks.size() * parameters.size()));
    descriptors.insert(descriptors.end(), std::make_move_iterator(parameters.begin()),
                       std::make_move_iterator(parameters.end()));
  }
  // One manifest of all chunks sorts them, so their order does not matter, and refuses a parameter
  // that two chunks both carry.
  auto manifest = protocol::parameter_manifest_new(*version, std::move(descriptors));
  if (!manifest) return rejected();
  return catalogue_build(identity, std::move(label), std::move(*manifest));
}

// Takes ownership of the manifest and requires each descriptor to belong to the identity's
// instance. A manifest without descriptors gives a catalogue without pages, in which every page
// lookup fails.
base::Result<ParameterCatalogue, RelayError> catalogue_build(const CatalogueIdentity& identity, std::string label,
                                                             protocol::ParameterManifest manifest) {
  if (!text_within(label, kMaxCatalogueLabelBytes)) return rejected();
  const auto& descriptors = manifest.parameters();
  if (descriptors.size() > kMaxCatalogueDescriptors) return rejected();
  for (const auto& descriptor : descriptors) {
    if (descriptor.instance_id().uuid() != identity.instance) return rejected();
  }
  // Drawn anew for each build, so even an unchanged manifest gets another revision and cursors
  // held from the earlier build are refused.
  auto revision = base::Uuid::random_v4();
  if (!revision) return rejected();

  // A page's encoding is its version field plus each descriptor's record, so its size is known
  // before it is written: the greedy cut needs no trial encodings.
  auto empty = protocol::parameter_manifest_new(manifest.protocol_version(), {});
  if (!empty) return rejected();
  const std::size_t header_bytes = protocol::protocol_encoded_parameter_manifest_size(*empty);
  const auto total = static_cast<std::uint32_t>(descriptors.size());

  std::vector<CataloguePage> pages;
  // Rounds up: at 10 descriptors a page, 25 reserve 3 pages. The byte limit may cut pages shorter
  // and so make more of them.
  pages.reserve((descriptors.size() + kMaxCataloguePageDescriptors - 1) / kMaxCataloguePageDescriptors);
  std::size_t page_bytes_total = 0;
  std::uint32_t cursor = 0;
  while (cursor < total) {
    std::size_t page_bytes = header_bytes;
    std::uint32_t end = cursor;
    // Fills the page until the next record would pass either limit. With a header of 10 bytes,
    // records of 40 and a limit of 100, two records give 90 and the third is left for the next
    // page.
    while (end < total && end - cursor < kMaxCataloguePageDescriptors) {
      const std::size_t record = protocol::protocol_encoded_descriptor_record_size(descriptors[end]);
      if (page_bytes + record > kMaxCataloguePageBytes) break;
      page_bytes += record;
      ++end;
    }
    // A descriptor that does not fit a page alone can never be served.
    if (end == cursor) return rejected();
    // The header counts again for each page, so the cut itself adds to the total that is limited
    // here.
    page_bytes_total += page_bytes;
    if (page_bytes_total > kMaxCatalogueBytes) return rejected();

    const auto encoded = protocol::protocol_encode_parameter_manifest_run(manifest, cursor, end - cursor);
    // The limits were tested on the computed size, so they hold for the real bytes only if both
    // agree.
    if (encoded.size() != page_bytes) return rejected();

    CataloguePage page;
    page.source = identity.source;
    page.instance = identity.instance;
    page.runtime = identity.runtime;
    page.revision = *revision;
    page.label = label;
    page.total = total;
    page.cursor = cursor;
    // With 25 descriptors in pages of 10, the cursors 0, 10 and 20 get the next values 10, 20 and
    // none.
    if (end < total) page.next = end;
    page.manifest = base::hex_encode(encoded);
    pages.push_back(std::move(page));
    cursor = end;
  }
  // `descriptors` refers into the manifest, so the manifest may be moved away only after the last
  // page is cut.
  return ParameterCatalogue(std::move(manifest), identity, std::move(label), *revision, std::move(pages));
}

base::Result<CataloguePage, RelayError> catalogue_page(const ParameterCatalogue& catalogue,
                                                       const std::optional<base::Uuid>& revision,
                                                       std::uint32_t cursor) {
  const CataloguePage* page = find_page(catalogue, revision, cursor);
  if (page == nullptr) return rejected();
  return *page;
}

// Gives the descriptors behind a page as a view into the catalogue's manifest, not a copy, so the
// catalogue must outlive the result. Unlike the page lookup, it needs a revision even for cursor
// 0.
base::Result<std::span<const protocol::ParameterDescriptor>, RelayError> catalogue_page_entries(
    const ParameterCatalogue& catalogue, const base::Uuid& revision, std::uint32_t cursor) {
  const CataloguePage* page = find_page(catalogue, revision, cursor);
  if (page == nullptr) return rejected();
  const std::span<const protocol::ParameterDescriptor> descriptors = catalogue.manifest().parameters();
  // The last page has no next cursor and runs to the total: cursor 20 of 25 gives 5 entries.
  const std::uint32_t end = page->next.value_or(page->total);
  return descriptors.subspan(page->cursor, end - page->cursor);
}

// Gives null for an unknown id; a found descriptor stays owned by the catalogue.
const protocol::ParameterDescriptor* catalogue_find_parameter(const ParameterCatalogue& catalogue,
                                                              const base::Uuid& parameter) {
  return find_parameter(catalogue.manifest().parameters(), parameter);
}

bool parameter_state_is_valid(const ParameterState& state) {
  if (state.source().is_nil() || state.instance().is_nil() || state.runtime().is_nil() || state.parameter().is_nil()) {
    return false;
  }
  if (!text_within(state.label(), kMaxParameterStateLabelBytes)) return false;
  const double value = state.value();
  // Both ends, 0 and 1, are allowed.
  return std::isfinite(value) && value >= 0.0 && value <= 1.0;
}

// Compares the three identities, then needs a descriptor flagged readable. The state's label and
// writable flag are not compared with the catalogue's.
bool catalogue_parameter_readable(const ParameterCatalogue& catalogue, const ParameterState& state) {
  if (!parameter_state_is_valid(state)) return false;
  const auto& identity = catalogue.identity();
  if (state.source() != identity.source || state.instance() != identity.instance || state.runtime() != identity.runtime) {
    return false;
  }
  const auto* descriptor = catalogue_find_parameter(catalogue, state.parameter());
  return descriptor != nullptr && descriptor->flags().readable;
}

}  // namespace brindlex::remote_relay
