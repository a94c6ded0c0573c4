#pragma once
// The parameter catalogue that guests page through: one plugin instance's parameter manifest, cut
// once into pages of encoded manifests when it is built, and never changed afterwards (a new
// catalogue replaces it as a whole and draws a new revision). Every refusal is RelayError.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/remote_relay/records.hpp"
#include "brindlex/remote_relay/relay_error.hpp"

namespace brindlex::remote_relay {

inline constexpr std::size_t kMaxCatalogueChunks = 4096;
inline constexpr std::size_t kMaxCatalogueChunkCharacters = 16384;
inline constexpr std::size_t kMaxCatalogueChunkDescriptors = 16;
inline constexpr std::size_t kMaxCatalogueDescriptors = 4096;
// Bounds both the decoded chunk bytes and the encoded page manifests.
inline constexpr std::size_t kMaxCatalogueBytes = 2097152;
inline constexpr std::size_t kMaxCataloguePageDescriptors = 16;
inline constexpr std::size_t kMaxCataloguePageBytes = 8192;
inline constexpr std::size_t kMaxCatalogueLabelBytes = 256;
inline constexpr std::size_t kMaxParameterStateLabelBytes = 512;

// The published instance the catalogue describes.
struct CatalogueIdentity {
  base::Uuid source;
  base::Uuid instance;
  base::Uuid runtime;
  friend bool operator==(const CatalogueIdentity&, const CatalogueIdentity&) = default;
};

class ParameterCatalogue {
 public:
  // Sorted by (instance id, parameter id); every descriptor is of the catalogue's instance.
  [[nodiscard]] const protocol::ParameterManifest& manifest() const { return manifest_; }
  // In ascending cursor order; the first starts at 0 and each next one at its predecessor's next.
  [[nodiscard]] const std::vector<CataloguePage>& pages() const { return pages_; }
  [[nodiscard]] const CatalogueIdentity& identity() const { return identity_; }
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] const base::Uuid& revision() const { return revision_; }

 private:
  friend base::Result<ParameterCatalogue, RelayError> catalogue_build(const CatalogueIdentity&, std::string,
                                                                      protocol::ParameterManifest);
  ParameterCatalogue(protocol::ParameterManifest manifest, CatalogueIdentity identity, std::string label,
                     base::Uuid revision, std::vector<CataloguePage> pages)
      : manifest_(std::move(manifest)),
        identity_(identity),
        label_(std::move(label)),
        revision_(revision),
        pages_(std::move(pages)) {}

  protocol::ParameterManifest manifest_;
  CatalogueIdentity identity_;
  std::string label_;
  base::Uuid revision_;
  std::vector<CataloguePage> pages_;
};

// Assembles the local side's lower-case hex chunks (upper case is refused), each one encoded manifest of 1 to 16 descriptors of one
// protocol version, checking the chunk limits in order; the chunks may come in any order but must
// not repeat a parameter. Ends in catalogue_build.
base::Result<ParameterCatalogue, RelayError> catalogue_from_chunks(const CatalogueIdentity& identity, std::string label,
                                                                   std::span<const std::string> chunks);

// Checks the label (1 to 256 bytes of UTF-8, no control character), at most 4,096 descriptors, all
// of the identity's instance, draws a random revision and cuts the pages greedily: as many
// descriptors as fit in 8,192 encoded bytes, at most 16 a page, at most 2 MiB of pages in all.
base::Result<ParameterCatalogue, RelayError> catalogue_build(const CatalogueIdentity& identity, std::string label,
                                                             protocol::ParameterManifest manifest);

// The page that starts at `cursor`. Without a revision only the first page (cursor 0) is served: a
// guest learns the revision from it. A revision must be the catalogue's.
base::Result<CataloguePage, RelayError> catalogue_page(const ParameterCatalogue& catalogue,
                                                       const std::optional<base::Uuid>& revision,
                                                       std::uint32_t cursor);

// The descriptors of the page at `cursor`, for a request that must name the revision. The view
// lives as long as the catalogue.
base::Result<std::span<const protocol::ParameterDescriptor>, RelayError> catalogue_page_entries(
    const ParameterCatalogue& catalogue, const base::Uuid& revision, std::uint32_t cursor);

// The descriptor with that parameter id, or none (null).
[[nodiscard]] const protocol::ParameterDescriptor* catalogue_find_parameter(const ParameterCatalogue& catalogue,
                                                                            const base::Uuid& parameter);

// Non-nil ids, a label of 1 to 512 bytes of UTF-8 without control characters, a value within
// 0.0..1.0. Whether the state is writable is not looked at.
[[nodiscard]] bool parameter_state_is_valid(const ParameterState& state);

// A valid state of the catalogue's source, instance and runtime, naming a parameter of the
// catalogue that is readable.
[[nodiscard]] bool catalogue_parameter_readable(const ParameterCatalogue& catalogue, const ParameterState& state);

}  // namespace brindlex::remote_relay
