/*
 * Finds the factory presets installed on disk for a plugin, and later reads one of them back from
 * its stored location. A chain of sources is first selected from the plugin format and native id,
 * then given its cache folder and class identity; without that identity a vstpreset source has no
 * roots. The scan walks the roots of each source, reuses cached metadata for unchanged files, and
 * merges everything into one sorted and checked catalogue. Each entry carries its source's id as
 * load key, and loading uses that key to find the source, works out the roots again and checks the
 * path against them before it reads the file.
 */
#include "brindlex/plugin_host/presets/factory_sources.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <istream>
#include <streambuf>
#include <system_error>
#include <thread>

#include "brindlex/base/text.hpp"
#include "brindlex/platform/directory_entries.hpp"
#include "brindlex/platform/document_folders.hpp"
#include "brindlex/platform/file_status.hpp"
#include "brindlex/plugin_host/presets/factory_scan_cache.hpp"
#include "brindlex/plugin_host/presets/preset_text.hpp"
#include "brindlex/plugin_host/presets/vst3_preset_file.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVitalPluginId = "audio.vital.synth";
// Compared together with the plugin name in the native id, so neither the name nor the number
// alone selects a vendor source.
constexpr std::uint32_t kSupermassiveId = 0x7E8FE5D5;
constexpr std::uint32_t kSpaceModulatorId = 0x96350AF5;

// Given without the dot, because the scan compares it with the text after a file name's last dot.
std::string_view extension_of(FactoryFormat format) {
  switch (format) {
    case FactoryFormat::vstpreset:
      return "vstpreset";
    case FactoryFormat::vital:
      return "vital";
    case FactoryFormat::valhalla:
      return "vpreset";
  }
  return "";
}

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

// The limit is tested after each digit, so the 64-bit value cannot wrap however long the text is.
// Leading zeros are accepted: "00000000F" gives 15, while "1FFFFFFFF" is refused at its ninth
// digit.
std::optional<std::uint32_t> hex_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<fs::path> vst3_roots_of(const FactoryFolders& folders) {
  std::vector<fs::path> roots;
  if (folders.program_data) roots.push_back(*folders.program_data / "VST3 Presets");
  if (folders.documents) roots.push_back(*folders.documents / "VST3 Presets");
  roots.insert(roots.end(), folders.more_vst3_roots.begin(), folders.more_vst3_roots.end());
  return roots;
}

// A failed status counts as no folder, so a root that does not exist is passed over without
// marking the scan partial.
bool is_plain_folder(const fs::path& path) {
  auto status = platform::file_status(path, false);
  return status && status->kind == platform::PathKind::directory;
}

// A seekable input stream over a file opened by the scan, for the VST3 chunk reader.
class ReaderBuffer : public std::streambuf {
 public:
  // Borrows the reader, which must outlive this buffer and any stream built on it.
  explicit ReaderBuffer(platform::RegularFileReader& file) : file_(file) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto got = file_.read_at(position_, std::span(reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size()));
    // A failed read and the end of the file look the same to the stream: both end it.
    if (!got || *got == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + *got);
    position_ += *got;
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override {
    // The stream's own position is the file offset less the bytes still unread in the buffer.
    // After a refill of 8192 bytes with 100 consumed, that is 8192 - 8092 = 100.
    const auto current = static_cast<off_type>(position_) - (egptr() - gptr());
    off_type target = offset;
    if (direction == std::ios_base::cur) target += current;
    if (direction == std::ios_base::end) target += static_cast<off_type>(file_.status().bytes);
    return seekpos(target, std::ios_base::in);
  }
  pos_type seekpos(pos_type target, std::ios_base::openmode) override {
    if (target < 0) return pos_type(off_type(-1));
    position_ = static_cast<std::uint64_t>(target);
    // Emptying the get area forces the next read to refill from the new position; otherwise bytes
    // of the old one would be served.
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return target;
  }

 private:
  platform::RegularFileReader& file_;
  // The file offset just after the bytes held in `buffer_`, not the offset of the next byte the
  // stream will give.
  std::uint64_t position_ = 0;
  std::array<char, 8192> buffer_{};
};

// The relative path of a file below its root, or nothing when a component is not a plain name.
std::optional<fs::path> below_root(const fs::path& root, const fs::path& file) {
  auto root_part = root.begin();
  auto file_part = file.begin();
  // Compares whole components, so "/a/bank" is not taken as the parent of "/a/bank2/x", as a plain
  // text prefix would be.
  for (; root_part != root.end(); ++root_part, ++file_part) {
    if (file_part == file.end() || *root_part != *file_part) return std::nullopt;
  }
  fs::path relative;
  for (; file_part != file.end(); ++file_part) {
    const std::string part = file_part->string();
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    relative /= *file_part;
  }
  // A file path equal to the root itself leaves nothing to open and is refused.
  if (relative.empty()) return std::nullopt;
  return relative;
}

// Allocates the full limit before reading, then shrinks to what arrived. A short file is therefore
// a shorter string, and only a failed read gives nothing. The Vital branch below calls this twice
// on one reader and joins the parts, so the second call has to continue where the first stopped.
std::optional<std::string> read_up_to(platform::RegularFileReader& file, std::size_t limit) {
  std::string bytes(limit, '\0');
  auto got = file.read(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  if (!got) return std::nullopt;
  bytes.resize(*got);
  return bytes;
}

// The metadata of one preset file, opened from its root: none when the file is not a usable preset
// of this plugin.
std::optional<PresetMetadata> read_metadata(const FactorySource& source, const fs::path& root,
                                            const fs::path& relative) {
  auto file = platform::RegularFileReader::open_beneath(root, relative);
  if (!file) return std::nullopt;
  switch (source.format) {
    case FactoryFormat::vstpreset: {
      const auto first = read_up_to(*file, kVstPresetHeaderBytes);
      if (!first || first->size() < kVstPresetHeaderBytes) return std::nullopt;
      const auto header = vstpreset_header_parse(*first);
      const auto class_id = source.class_identity ? source.class_identity->vst3_class_identity() : std::nullopt;
      // A preset of another plugin class is refused here. With no known class id nothing can
      // match, so the file is refused as well.
      if (!header || !class_id || !vst3_class_id_matches(header->class_id, *class_id)) return std::nullopt;
      // This buffer reads by absolute position starting at 0, so the header bytes already taken
      // from the reader do not shift it.
      ReaderBuffer buffer(*file);
      std::istream stream(&buffer);
      // Once the class matches, missing meta info does not drop the preset; it is listed with
      // default metadata.
      return vst3_meta_info_read(stream, *header).value_or(PresetMetadata{});
    }
    case FactoryFormat::vital: {
      auto first = read_up_to(*file, kVitalFirstReadBytes);
      if (!first) return std::nullopt;
      bool both = false;
      PresetMetadata metadata = vital_metadata_parse(*first, &both);
      // A first read shorter than its limit was already the whole file, so a second read is made
      // only when the buffer came back full and the parser did not set the flag. The joined text
      // is then parsed from the start. If the second read fails, the result of the first parse
      // stands.
      if (!both && first->size() == kVitalFirstReadBytes) {
        auto rest = read_up_to(*file, kFactoryPresetBytes - kVitalFirstReadBytes);
        if (rest) metadata = vital_metadata_parse(*first + *rest);
      }
      return metadata;
    }
    case FactoryFormat::valhalla:
      // The content is not examined here; being able to open the file below its root is enough.
      return PresetMetadata{};
  }
  return std::nullopt;
}

// The folder of the presets in one directory: the directories between the root and it, then the
// label rule.
std::string folder_of(const std::string& relative, const std::string& label) {
  // With the label "Factory", an empty relative folder gives "Factory", "Bass / Deep" gives
  // "Factory / Bass / Deep", and "Factory / Bass" stays as it is, so the label is not doubled.
  std::string folder = relative;
  if (!label.empty()) {
    const std::string first = relative.substr(0, relative.find(" / "));
    if (relative.empty()) {
      folder = label;
    } else if (first != label) {
      folder = label + " / " + relative;
    }
  }
  return preset_text_sanitize(folder);
}

struct SourceScan {
  std::vector<NativePreset> items;
  // Set when a limit, the size rule or a failed status or listing leaves something out. A file
  // that read_metadata refuses does not set it.
  bool partial = false;
};

// Totals over all sources at which the progress sink is called. They are few and spaced out
// because each call copies all the presets found so far.
constexpr std::array<std::size_t, 4> kProgressCounts{1, 7, 32, 128};

// Paths are carried as text with their place below the root, so that no file costs a parse of its
// path into components.
struct Waiting {
  std::string path;
  std::string relative_path;  // below the root, '/'-separated; empty for the root
  std::string relative_folder;  // the same joined with " / "
  std::size_t depth = 0;
};

// Puts the entries of the directory `current` on `waiting`, in the order they are to be visited;
// marks the scan partial where a limit or a failed read leaves some out.
void queue_directory_children(const Waiting& current, std::vector<Waiting>& waiting, bool& partial) {
  // A directory exactly at the limit is still listed. Its children lie one deeper, and those of
  // them that are directories stop here.
  if (current.depth > kFactoryDepthLimit) {
    partial = true;
    return;
  }
  auto entries = platform::DirectoryEntries::open(current.path, false);
  if (!entries) {
    partial = true;
    return;
  }
  std::vector<std::string> children;
  while (auto entry = entries->next()) {
    if (!*entry) {
      partial = true;
      continue;
    }
    // Counts the new children together with what already waits, so the stack stays within the
    // limit. The sort comes only after this loop, so which entries are cut off depends on the
    // order the directory returns them in.
    if (children.size() + waiting.size() >= kFactoryPendingLimit) {
      partial = true;
      break;
    }
    children.push_back(std::move(**entry));
  }
  // Names of one folder, compared bytewise, order its paths component by component.
  std::ranges::sort(children, std::greater<>());
  const bool at_root = current.depth == 0;
  // The children carry this directory in their folder (a file's folder is its directory's).
  std::string child_folder;
  // Leaves the root's own name out of the folder. For the directory "A/B" below the root, the held
  // folder is "A" and its own name "B", so its files get "A / B".
  if (!at_root) {
    const std::string own = current.relative_path.substr(current.relative_path.rfind('/') + 1);
    child_folder = current.relative_folder.empty() ? own : current.relative_folder + " / " + own;
  }
  // The names are in descending order and the walk takes from the back, so the smallest name is
  // visited first and a directory's whole subtree comes before its next sibling.
  for (auto& child : children) {
    Waiting next;
    next.path = current.path + "/" + child;
    next.relative_path = at_root ? child : current.relative_path + "/" + child;
    next.relative_folder = child_folder;
    next.depth = current.depth + 1;
    waiting.push_back(std::move(next));
  }
}

// Walks the roots of one source depth first with an explicit stack. `before` holds the presets of
// earlier sources and serves only the progress reports; the result contains this source's items
// alone. A stop request gives an error, which drops the items found and also skips saving the
// cache.
base::Result<SourceScan, CatalogError> scan_source(const FactorySource& source, const std::atomic<bool>& cancel,
                                                   const FactoryProgressSink& progress, FactoryScanCounters* counters,
                                                   const std::vector<NativePreset>& before) {
  const std::string class_id =
      source.class_identity ? source.class_identity->vst3_class_identity().value_or("") : std::string();
  const std::string_view source_id = factory_source_id(source.format);
  FactoryScanCacheHandle cache = factory_scan_cache_load(source.cache_folder, source.native_plugin_id, source_id, class_id);
  SourceScan result;
  std::size_t visits = 0;
  const std::string_view extension = extension_of(source.format);
  for (const FactoryScanRoot& root : factory_source_roots(source)) {
    if (!is_plain_folder(root.path)) continue;
    std::error_code failed;
    (void)fs::canonical(root.path, failed);
    // Only the error of the resolution matters. A root that is a folder but cannot be resolved
    // makes the scan partial, unlike a root that is absent.
    if (failed) {
      result.partial = true;
      continue;
    }
    // Children are joined with "/", so "/p/" would give "/p//x", a different text and so a
    // different cache key and location. A lone "/" is left alone.
    std::string root_text = root.path.string();
    while (root_text.size() > 1 && root_text.ends_with('/')) root_text.pop_back();
    std::vector<Waiting> waiting{{root_text, "", "", 0}};
    // Files of one directory often follow each other, so the built and sanitized folder text is
    // kept until the relative folder changes. It starts out valid for files directly in the root.
    std::string folder_source;  // the relative folder whose folder text is held
    std::string folder_text = folder_of("", root.label);
    while (!waiting.empty()) {
      if (cancel.load(std::memory_order_acquire)) {
        return std::unexpected(CatalogError{CatalogError::Kind::scan_stopped, {}});
      }
      // Every entry taken from the stack counts as a visit, directories and links included, and
      // the count runs on across the roots of the source. The break leaves only this root; later
      // roots then stop at their first entry. Reaching the item limit with entries still waiting
      // marks the scan partial even if none of them is a preset.
      if (++visits > kFactoryVisitLimit || result.items.size() > kNativeCatalogItemLimit - 1) {
        result.partial = true;
        break;
      }
      Waiting current = std::move(waiting.back());
      waiting.pop_back();
      auto status = platform::file_status(current.path, false);
      if (!status) {
        result.partial = true;
        continue;
      }
      // Links are not followed, so a link back to a parent folder cannot make the walk loop. They
      // do not mark the scan partial.
      if (status->kind == platform::PathKind::link) continue;
      if (status->kind == platform::PathKind::directory) {
        queue_directory_children(current, waiting, result.partial);
        continue;
      }
      if (status->kind != platform::PathKind::regular_file) continue;
      const std::size_t slash = current.path.rfind('/');
      const std::string_view name = std::string_view(current.path).substr(slash + 1);
      const std::size_t dot = name.rfind('.');
      // Only the last dot counts: "Pad.1.vital" has the stem "Pad.1". A name such as ".vital" has
      // no stem and is skipped.
      if (dot == std::string_view::npos || dot == 0) continue;
      const std::string_view file_extension = name.substr(dot + 1);
      if (!base::is_valid_utf8(file_extension) || !equal_ignoring_ascii_case(file_extension, extension)) continue;
      if (status->bytes < 1 || status->bytes > kFactoryPresetBytes) {
        result.partial = true;
        continue;
      }
      const std::string display = preset_display_text(name.substr(0, dot));
      if (display.empty() || !base::is_valid_utf8(current.path)) continue;
      std::optional<PresetMetadata> metadata;
      // Path, size and modification time go into the lookup. A hit may hold no metadata, which
      // means the file was refused before, and it is then skipped without being opened again. A
      // file with no modification time is read on each scan and never recorded.
      const auto reuse = status->modified_nanoseconds
                             ? factory_scan_cache_take(cache, current.path, status->bytes, *status->modified_nanoseconds)
                             : std::nullopt;
      if (reuse) {
        metadata = reuse->metadata;
      } else {
        metadata = read_metadata(source, root.path, current.relative_path);
        if (counters != nullptr) ++counters->metadata_reads;
      }
      // Recorded before the test for missing metadata below, so that refusals are remembered too.
      // Reused results are recorded again as well.
      if (status->modified_nanoseconds) {
        factory_scan_cache_record(cache, current.path, {status->bytes, *status->modified_nanoseconds, metadata});
      }
      if (!metadata) continue;
      if (current.relative_folder != folder_source) {
        folder_source = current.relative_folder;
        folder_text = folder_of(folder_source, root.label);
      }
      NativePreset entry;
      // `name` is a view into the path moved here and must not be used afterwards. The id is
      // computed from the finished target, so the target has to be set first.
      entry.target = NativePresetLocation{0, std::move(current.path), std::string(source_id)};
      entry.id = native_preset_id(source.native_plugin_id, entry.target);
      entry.name = display;
      entry.metadata = std::move(*metadata);
      // The folder comes from the file's place on disk and replaces whatever the metadata, read or
      // cached, had in that field.
      entry.metadata.folder = folder_text;
      entry.metadata.sound_tags = 0;
      result.items.push_back(std::move(entry));
      const std::size_t count = before.size() + result.items.size();
      // The total grows by one per item, so no mark is stepped over inside a source: with 5
      // presets from earlier sources, the second one here reaches 7. The sink gets a copy in walk
      // order, before the final sort.
      if (progress && std::ranges::find(kProgressCounts, count) != kProgressCounts.end()) {
        std::vector<NativePreset> so_far = before;
        so_far.insert(so_far.end(), result.items.begin(), result.items.end());
        progress(so_far);
      }
    }
  }
  // Reached also after a limit was hit, so the results of a partial scan are kept for the next
  // one.
  factory_scan_cache_save(cache);
  return result;
}

}  // namespace

// These texts are the load keys inside preset locations and are also handed to the cache. If one
// changes, locations made with the old text no longer find their source in factory_preset_load.
std::string_view factory_source_id(FactoryFormat format) {
  switch (format) {
    case FactoryFormat::vstpreset:
      return "qx:factory:vstpreset:1";
    case FactoryFormat::vital:
      return "qx:factory:vital-json:1";
    case FactoryFormat::valhalla:
      return "qx:factory:valhalla-xml:1";
  }
  return "";
}

FactoryFolders FactoryFolders::of_process() {
  FactoryFolders folders;
  folders.documents = platform::documents_folder();
  folders.program_data = platform::program_data_folder();
  folders.shared_data = platform::shared_data_folders();
  // A relative HOME is ignored, since it would make the preset root depend on the working
  // directory.
  if (const auto home = platform::read_process_environment("HOME"); home && fs::path(*home).is_absolute()) {
    folders.more_vst3_roots.push_back(fs::path(*home) / ".vst3" / "presets");
  }
  folders.more_vst3_roots.emplace_back("/usr/share/vst3/presets");
  folders.more_vst3_roots.emplace_back("/usr/local/share/vst3/presets");
  return folders;
}

// Accepts only names that add exactly one step when joined to a folder: no separators, no colon,
// no "." or "..". The limit of 128 counts bytes, not characters.
bool safe_path_component(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  if (!base::is_valid_utf8(name) || base::contains_control(name)) return false;
  return name.find_first_of("/:\\") == std::string_view::npos;
}

// Reads the two hexadecimal fields from the right, so the name may itself contain hyphens:
// "VST3-My-Synth-1A-2B" gives the name "My-Synth" and the unique id 0x2B. The field before it must
// also be valid hexadecimal, but its value is not kept.
std::optional<Vst3NativeId> vst3_native_id_parse(std::string_view id) {
  if (!id.starts_with("VST3-")) return std::nullopt;
  const std::size_t last = id.rfind('-');
  if (last == std::string_view::npos || last < 5) return std::nullopt;
  const std::size_t middle = id.rfind('-', last - 1);
  // Index 4 is the hyphen of the prefix itself, so "VST3-1-2", which has one field too few, is
  // refused here.
  if (middle == std::string_view::npos || middle < 5) return std::nullopt;
  const auto first_number = hex_u32(id.substr(middle + 1, last - middle - 1));
  const auto unique = hex_u32(id.substr(last + 1));
  if (!first_number || !unique) return std::nullopt;
  return Vst3NativeId{std::string(id.substr(5, middle - 5)), *unique};
}

// A CLAP plugin gets a source only for the one known id and only when there is a documents folder.
// A VST3 plugin gets the general preset folders whether or not its id can be parsed; the parsed id
// only decides if a vendor source is added.
std::optional<FactorySourceChain> factory_source_select(PluginFormat format, std::string_view native_plugin_id,
                                                        const FactoryFolders& folders) {
  if (!base::is_valid_utf8(native_plugin_id)) return std::nullopt;
  FactorySourceChain chain;
  if (format == PluginFormat::Clap) {
    if (native_plugin_id != kVitalPluginId || !folders.documents) return std::nullopt;
    FactorySource vital;
    vital.native_plugin_id = std::string(native_plugin_id);
    vital.format = FactoryFormat::vital;
    vital.vendor_folders = {*folders.documents / "Vital"};
    chain.sources.push_back(std::move(vital));
    return chain;
  }
  if (format != PluginFormat::Vst3) return std::nullopt;
  FactorySource roots;
  roots.native_plugin_id = std::string(native_plugin_id);
  roots.format = FactoryFormat::vstpreset;
  roots.vst3_roots = vst3_roots_of(folders);
  const auto parsed = vst3_native_id_parse(native_plugin_id);
  const bool valhalla = parsed && ((parsed->name == "ValhallaSpaceModulator" && parsed->unique_id == kSpaceModulatorId) ||
                                   (parsed->name == "ValhallaSupermassive" && parsed->unique_id == kSupermassiveId)) &&
                        safe_path_component(parsed->name);
  if (valhalla) {
    FactorySource vendor;
    vendor.native_plugin_id = std::string(native_plugin_id);
    vendor.format = FactoryFormat::valhalla;
    const auto vendor_folder = [&](const fs::path& parent) { return parent / "Valhalla DSP, LLC" / parsed->name / "Presets"; };
    // The shared data folders are consulted only when there is no program data folder; the two are
    // not combined.
    if (folders.program_data) {
      vendor.vendor_folders = {vendor_folder(*folders.program_data)};
    } else {
      for (const auto& shared : folders.shared_data) vendor.vendor_folders.push_back(vendor_folder(shared));
    }
    if (vendor.vendor_folders.empty()) return std::nullopt;
    // Goes in ahead of the general folders, so its presets are gathered first and are the last to
    // be cut by the item limit.
    chain.sources.push_back(std::move(vendor));
  }
  chain.sources.push_back(std::move(roots));
  return chain;
}

// Run this before scanning or loading. A null identity leaves the one a source already has in
// place.
void factory_source_attach(FactorySourceChain& chain, const fs::path& base_folder,
                           std::shared_ptr<Vst3ClassIdentity> class_identity) {
  for (auto& source : chain.sources) {
    source.cache_folder = base_folder / "preset-index-v2";
    if (class_identity) source.class_identity = class_identity;
  }
}

namespace {

// Treats each plain folder directly below the vendor folder as a bank and uses its name as label.
// For Vital the presets lie one level further down, so "Vital/Factory/Presets" becomes a root
// labelled "Factory". Folders that cannot be read are left out without marking the scan partial.
void append_bank_roots(FactoryFormat format, const fs::path& vendor_folder, std::vector<FactoryScanRoot>& roots) {
  if (!is_plain_folder(vendor_folder)) return;
  auto entries = platform::DirectoryEntries::open(vendor_folder, false);
  if (!entries) return;
  std::size_t examined = 0;
  while (auto entry = entries->next()) {
    // Counts each entry seen, including files and failed reads, so a crowded folder can use up the
    // limit before all its banks are found.
    if (++examined > kFactoryBankLimit) break;
    if (!*entry || !safe_path_component(**entry)) continue;
    const fs::path bank = vendor_folder / **entry;
    if (!is_plain_folder(bank)) continue;
    const fs::path root = format == FactoryFormat::vital ? bank / "Presets" : bank;
    if (is_plain_folder(root)) roots.push_back({root, **entry});
  }
}

}  // namespace

// Shared by the scan and the load, so a location is checked against roots found by the same rules
// that listed it. The result reflects the disk at the time of the call.
std::vector<FactoryScanRoot> factory_source_roots(const FactorySource& source) {
  std::vector<FactoryScanRoot> roots;
  if (source.format == FactoryFormat::vstpreset) {
    if (!source.class_identity || !source.class_identity->vst3_class_identity()) return roots;
    for (const auto& path : source.vst3_roots) roots.push_back({path, ""});
  } else {
    for (const auto& vendor_folder : source.vendor_folders) append_bank_roots(source.format, vendor_folder, roots);
  }
  // Puts the label "Factory" first, in exactly that spelling, and orders the rest bytewise. The
  // vstpreset roots all have an empty label, so the stable sort keeps them in the order the source
  // lists them.
  std::ranges::stable_sort(roots, [](const FactoryScanRoot& left, const FactoryScanRoot& right) {
    const bool left_factory = left.label == "Factory";
    const bool right_factory = right.label == "Factory";
    if (left_factory != right_factory) return left_factory;
    return left.label < right.label;
  });
  return roots;
}

CatalogOutcome factory_source_scan(const FactorySourceChain& chain, const std::atomic<bool>& cancel,
                                   const FactoryProgressSink& progress, FactoryScanCounters* counters) {
  if (chain.sources.empty()) return std::unexpected(CatalogError{CatalogError::Kind::no_source, {}});
  std::vector<NativePreset> items;
  bool partial = false;
  for (std::size_t index = 0; index < chain.sources.size(); ++index) {
    auto scanned = scan_source(chain.sources[index], cancel, progress, counters, items);
    // An error from one source ends the whole scan, and presets already gathered from earlier
    // sources are discarded.
    if (!scanned) return std::unexpected(scanned.error());
    partial = partial || scanned->partial;
    // Taking the minimum first keeps the unsigned subtraction from wrapping. Each source may fill
    // the limit by itself, so the merged list has to be cut again here.
    const std::size_t room = kNativeCatalogItemLimit - std::min(kNativeCatalogItemLimit, items.size());
    if (scanned->items.size() > room) {
      partial = true;
      scanned->items.resize(room);
    }
    items.insert(items.end(), std::make_move_iterator(scanned->items.begin()),
                 std::make_move_iterator(scanned->items.end()));
  }
  // The id is the last key, so presets with the same folder and name still come out in a fixed
  // order that does not depend on the walk.
  std::ranges::sort(items, [](const NativePreset& left, const NativePreset& right) {
    return std::tie(left.metadata.folder, left.name, left.id) < std::tie(right.metadata.folder, right.name, right.id);
  });
  // Braced initializers are evaluated from left to right, so the list is tested for emptiness
  // before it is moved.
  NativePresetCatalog catalog{chain.sources.front().native_plugin_id, !items.empty(), partial, std::move(items)};
  // Every id was derived above from its item's target.
  if (auto checked = native_preset_catalog_check(catalog, catalog.native_id, CatalogIds::derived); !checked) {
    return std::unexpected(CatalogError{CatalogError::Kind::refused, checked.error().text()});
  }
  return catalog;
}

FactoryFileScan factory_source_file_scan(FactorySourceChain chain, FactoryProgressSink progress) {
  // The closure owns its copies of the chain and the sink, so it can run after the caller's
  // objects are gone. The cancel flag is passed in on each run.
  return [chain = std::move(chain), progress = std::move(progress)](const std::atomic<bool>& cancel) {
    return factory_source_scan(chain, cancel, progress);
  };
}

std::string FactoryLoadFailure::text() const {
  switch (kind) {
    case Kind::missing_location: return "Missing preset file.";
    case Kind::library_changed: return "Preset library changed.";
    case Kind::location_changed: return "Preset location changed.";
    case Kind::library_missing: return "Preset library is missing.";
    case Kind::file_missing: return "Preset file is missing.";
    case Kind::outside_library: return "Preset is outside its registered library.";
    case Kind::not_a_file:
    case Kind::empty_or_oversized: return "Preset is empty or exceeds the supported size.";
    case Kind::unopenable: return "Preset file could not be opened.";
    case Kind::read_failed: return "Preset read failed.";
    case Kind::oversized: return "Preset exceeds the supported size.";
    case Kind::class_mismatch: return "The preset class no longer matches this plug-in.";
    case Kind::invalid_vendor_document: return "Invalid vendor preset document.";
    case Kind::invalid_vital_document: return "Invalid Vital preset document.";
    case Kind::not_vital: return "This file is not a Vital preset.";
    case Kind::unknown_loader: return "Unrecognized preset loader.";
  }
  // Reached only when `kind` holds a value outside its enumerators.
  return "Unrecognized preset loader.";
}

// NotFactoryPreset means that no source of this chain claims the location. Once the load key has
// matched a source, each problem is reported as a FactoryLoadFailure instead.
FactoryPresetLoad factory_preset_load(const FactorySourceChain& chain, const NativePresetLocation& location) {
  if (location.kind != 0 || !location.load_key) return NotFactoryPreset{};
  const auto found = std::ranges::find_if(
      chain.sources, [&](const FactorySource& source) { return factory_source_id(source.format) == *location.load_key; });
  if (found == chain.sources.end()) return NotFactoryPreset{};
  const FactorySource& source = *found;
  if (!location.location) return FactoryLoadFailure{FactoryLoadFailure::Kind::missing_location};
  const fs::path file(*location.location);
  const auto roots = factory_source_roots(source);
  // Finds the first root whose components all begin the file's path. If none does, for instance
  // because a bank folder was removed since the scan, the library counts as changed.
  const auto root = std::ranges::find_if(roots, [&](const FactoryScanRoot& candidate) {
    auto candidate_part = candidate.path.begin();
    auto file_part = file.begin();
    for (; candidate_part != candidate.path.end(); ++candidate_part, ++file_part) {
      if (file_part == file.end() || *candidate_part != *file_part) return false;
    }
    return true;
  });
  if (root == roots.end()) return FactoryLoadFailure{FactoryLoadFailure::Kind::library_changed};
  const auto relative = below_root(root->path, file);
  if (!relative) return FactoryLoadFailure{FactoryLoadFailure::Kind::location_changed};
  fs::path walked = root->path;
  // Checks each step below the root, the file itself included, and stops at the first that is a
  // link or has no status.
  for (const auto& part : *relative) {
    walked /= part;
    auto status = platform::file_status(walked, false);
    if (!status || status->kind == platform::PathKind::link) return FactoryLoadFailure{FactoryLoadFailure::Kind::location_changed};
  }
  // Opened from the root's own descriptor with no link and no step outside it taken on the way: a
  // link swapped in after the checks above cannot lead the read anywhere else.
  auto opened = platform::RegularFileReader::open_beneath(root->path, *relative);
  if (!opened) {
    using Failure = platform::RegularFileReader::BeneathFailure;
    switch (opened.error().kind) {
      case Failure::root:
        return FactoryLoadFailure{FactoryLoadFailure::Kind::library_missing};
      case Failure::missing:
        return FactoryLoadFailure{FactoryLoadFailure::Kind::file_missing};
      case Failure::escapes:
        return FactoryLoadFailure{FactoryLoadFailure::Kind::outside_library};
      case Failure::not_regular:
        return FactoryLoadFailure{FactoryLoadFailure::Kind::not_a_file};
      case Failure::io:
        break;
    }
    return FactoryLoadFailure{FactoryLoadFailure::Kind::unopenable};
  }
  const std::uint64_t size = opened->status().bytes;
  if (size == 0 || size > kFactoryPresetBytes) return FactoryLoadFailure{FactoryLoadFailure::Kind::empty_or_oversized};
  // Asks for one byte more than allowed, so a file that grew after its size was taken shows up as
  // longer than the limit and is not silently cut.
  auto bytes = read_up_to(*opened, kFactoryPresetBytes + 1);
  if (!bytes) return FactoryLoadFailure{FactoryLoadFailure::Kind::read_failed};
  if (bytes->size() > kFactoryPresetBytes) return FactoryLoadFailure{FactoryLoadFailure::Kind::oversized};
  switch (source.format) {
    case FactoryFormat::vstpreset: {
      const auto header = vstpreset_header_parse(*bytes);
      const auto class_id = source.class_identity ? source.class_identity->vst3_class_identity() : std::nullopt;
      // Checked again on the bytes just read, because the file may have been replaced since the
      // scan listed it.
      if (!header || !class_id || !vst3_class_id_matches(header->class_id, *class_id)) {
        return FactoryLoadFailure{FactoryLoadFailure::Kind::class_mismatch};
      }
      return Vst3PresetBytes{std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
    }
    case FactoryFormat::valhalla:
      // Vendor text has a byte limit of its own and must be valid UTF-8 throughout, since it is
      // handed on as text; the vstpreset bytes go out as raw data.
      if (bytes->size() > kVendorPresetTextBytes || !base::is_valid_utf8(*bytes)) {
        return FactoryLoadFailure{FactoryLoadFailure::Kind::invalid_vendor_document};
      }
      return VendorPresetText{std::move(*bytes)};
    case FactoryFormat::vital: {
      // The name is derived from the file's stem through the same text rule as the listed name, so
      // both agree.
      auto state = vital_state_of(*bytes, preset_display_text(file.stem().string()));
      if (auto* failure = std::get_if<FactoryLoadFailure>(&state)) return std::move(*failure);
      return std::move(std::get<VitalState>(state));
    }
  }
  return FactoryLoadFailure{FactoryLoadFailure::Kind::unknown_loader};
}

}  // namespace brindlex::plugin_host::presets
