/*
 * Stores a preset as one file: a 4-byte little-endian length, that many bytes of JSON metadata,
 * then the state bytes up to the end of the file. Reading starts with the header read, which
 * checks sizes, metadata and file name and hands back the still open file, placed at the first
 * state byte. The full open goes on from that same handle, so header and state come from one file.
 * The id in the metadata must equal the file's stem, which means a renamed preset no longer opens.
 */
#include "brindlex/plugin_host/presets/managed_preset.hpp"

#include <array>
#include <system_error>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/private_files.hpp"

namespace brindlex::plugin_host::presets {
namespace {

using Kind = ManagedPresetError::Kind;

std::unexpected<ManagedPresetError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(ManagedPresetError{kind, std::move(detail)});
}

// The code is turned into text here, so the resulting error keeps only the message and callers
// can't test for a particular system code.
std::unexpected<ManagedPresetError> io_failure(const base::SystemError& error) {
  return fail(Kind::io, std::error_code(error.code, std::generic_category()).message());
}

}  // namespace

std::string ManagedPresetError::text() const {
  switch (kind) {
    case Kind::invalid_identity:
      return "invalid managed preset identity";
    case Kind::invalid_name:
      return "preset name must contain 1\u201396 UTF-8 bytes and no control characters";
    case Kind::not_regular:
      return "preset must be a regular local file";
    case Kind::too_large:
      return "preset file exceeds its byte limit";
    case Kind::io:
      return "managed preset I/O failed: " + detail;
    case Kind::truncated:
      return "managed preset I/O failed: unexpected end of file";
    case Kind::invalid_metadata_size:
      return "invalid preset metadata size";
    case Kind::metadata:
      return detail;
    case Kind::unsupported_schema:
      return "unsupported preset schema";
    case Kind::identity_mismatch:
      return "preset metadata identity does not match its filename";
    case Kind::header_too_large:
      return "managed preset library byte limit reached";
  }
  return detail;
}

std::string preset_library_document_to_json(const Header& header) { return json::to_json(header); }

base::Result<Header, json::DecodeError> preset_library_document_from_json(std::string_view text) {
  return json::from_json<Header>(text);
}

// Neither id nor name is checked here. A value that fails the two checks below still encodes, but
// the reader will refuse the file made from it.
base::Result<std::string, ManagedPresetError> managed_preset_header_encode(std::string_view id, std::string_view name) {
  std::string encoded = preset_library_document_to_json(Header{1, {std::string(id), std::string(name)}});
  // Measured after JSON encoding, where a quote in the name takes two bytes. The reader applies
  // the same limit to the length prefix, so a header accepted here isn't refused there for its
  // size.
  if (encoded.size() > kManagedPresetMetadataBytes) return fail(Kind::header_too_large);
  return encoded;
}

base::Result<void, ManagedPresetError> managed_preset_identity_check(std::string_view id) {
  if (!base::is_hex_text(id, 64)) {
    return fail(Kind::invalid_identity);
  }
  return {};
}

base::Result<void, ManagedPresetError> managed_preset_name_check(std::string_view name) {
  // The limit counts bytes, not characters: 32 characters of three bytes each fill it exactly. A
  // name made only of white space is refused too.
  if (name.size() > 96 || !base::is_valid_utf8(name) || base::is_blank(name) || base::contains_control(name)) {
    return fail(Kind::invalid_name);
  }
  return {};
}

// The metadata goes in as given, so it must be the output of managed_preset_header_encode for the
// reader to accept the file.
base::Result<void, ManagedPresetError> managed_preset_file_write(const std::filesystem::path& final_path,
                                                            std::string_view metadata,
                                                            std::span<const std::uint8_t> state) {
  std::array<std::uint8_t, 4> prefix{};
  // For 300 bytes of metadata the prefix is 2C 01 00 00 and the state starts at offset 304.
  base::write_le(prefix, 0, static_cast<std::uint32_t>(metadata.size()));
  std::string content(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  content.append(metadata);
  content.append(reinterpret_cast<const char*>(state.data()), state.size());
  // The whole content is joined in memory first because the atomic write takes it in one piece; a
  // failed write must not leave half a preset under the final name.
  if (auto written = platform::write_file_atomically(final_path, content); !written) {
    return io_failure(written.error());
  }
  return {};
}

base::Result<ManagedPresetHeaderRead, ManagedPresetError> managed_preset_header_read(
    const std::filesystem::path& path) {
  auto file = platform::RegularFileReader::open(path);
  if (!file) {
    if (file.error().kind == platform::RegularFileReader::OpenFailure::not_regular) return fail(Kind::not_regular);
    return io_failure(file.error().system);
  }
  // The size belongs to the opened handle rather than to the path, so it describes the file that
  // is read below.
  if (file->status().bytes > kManagedPresetFileBytes) return fail(Kind::too_large);
  std::array<std::uint8_t, 4> prefix{};
  auto got = file->read(prefix);
  if (!got) return io_failure(got.error());
  // A short read isn't an I/O error: a file of three bytes ends here as truncated.
  if (*got < prefix.size()) return fail(Kind::truncated);
  const auto length = base::read_le<std::uint32_t>(prefix, 0);
  // Must come before the slice below, since asking for more than the header array holds is
  // undefined behaviour.
  if (length < 1 || length > kManagedPresetMetadataBytes) return fail(Kind::invalid_metadata_size);
  std::array<std::uint8_t, kManagedPresetMetadataBytes> header{};
  got = file->read(std::span(header).first(length));
  if (!got) return io_failure(got.error());
  if (*got < length) return fail(Kind::truncated);
  auto metadata =
      preset_library_document_from_json(std::string_view(reinterpret_cast<const char*>(header.data()), length));
  if (!metadata) return fail(Kind::metadata, metadata.error().text());
  // Only the schema number that the encoder writes is accepted.
  if (metadata->schema != 1) return fail(Kind::unsupported_schema);
  const std::string& id = metadata->preset.id;
  if (auto checked = managed_preset_identity_check(id); !checked) return std::unexpected(checked.error());
  if (auto checked = managed_preset_name_check(metadata->preset.name); !checked) {
    return std::unexpected(checked.error());
  }
  // The stem is copied from char8_t to char because the two string types can't be compared
  // directly. File names on some platforms may hold bytes that aren't UTF-8, hence the check
  // before the comparison.
  const std::u8string stem = path.stem().u8string();
  const std::string stem_text(stem.begin(), stem.end());
  if (!base::is_valid_utf8(stem_text) || stem_text != id) return fail(Kind::identity_mismatch);
  // The reference id points into the metadata moved here, so it can't be used after this.
  return ManagedPresetHeaderRead{std::move(*file), std::move(*metadata), 4 + std::uint64_t{length}};
}

base::Result<ManagedPresetFile, ManagedPresetError> managed_preset_file_open(const std::filesystem::path& path) {
  auto opened = managed_preset_header_read(path);
  if (!opened) return std::unexpected(opened.error());
  // The size checked at opening bounds the rest; a file grown since then is read no further.
  const std::uint64_t bytes = opened->file.status().bytes;
  // With 1000 bytes in the file and the state at 304, this makes room for 696. The comparison
  // keeps the unsigned subtraction from wrapping, and a file that ends with its metadata gives an
  // empty state.
  std::vector<std::uint8_t> state(bytes > opened->state_offset ? bytes - opened->state_offset : 0);
  auto got = opened->file.read(state);
  if (!got) return io_failure(got.error());
  // If the file shrank after opening, the state is cut to the bytes that were read.
  state.resize(*got);
  return ManagedPresetFile{std::move(opened->metadata), std::move(state)};
}

}  // namespace brindlex::plugin_host::presets
