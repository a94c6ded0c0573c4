#pragma once
// Why one of Murmelin's file flows (save, open, export, import) failed: what happened, and the
// sentence the editor shows for it.

#include <juce_core/juce_core.h>

#include <cstdint>

namespace brindlex::murmelin {

struct MurmelinFileError {
  enum class Kind : std::uint8_t {
    bank_too_large,       // the bank does not fit an instrument file
    write_failed,         // a file or folder could not be written: its sentence in `detail`
    read_failed,          // the file could not be read as an instrument or as audio: its sentence in `detail`
    restore_refused,      // the instrument's samples or settings were refused
    nothing_to_export,    // no take yet
    no_export_folder,     // the chosen folder does not exist
    engine_not_ready,     // no engine to export from
    bank_changed,         // a take changed length during the export
    copy_failed,          // a take's samples could not be copied
    analysis_unavailable, // no engine, or the engine refused the imported audio
  };
  Kind kind = Kind::write_failed;
  juce::String detail;

  [[nodiscard]] juce::String text() const;
};

}  // namespace brindlex::murmelin
