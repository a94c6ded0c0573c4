#include "brindlex/reaper_import/reaper_fx_import.hpp"

namespace brindlex::processor {

void writeProbeEvent(const juce::String& text) {
  // Read on every call, so that a test or a user can switch the log on while REAPER runs.
  const juce::String folder = juce::SystemStats::getEnvironmentVariable("BRINDLEX_REAPER_FX_PROBE_DIR", {});
  if (folder.isEmpty() || !juce::File::isAbsolutePath(folder)) return;
  const juce::File directory(folder);
  if (!directory.isDirectory()) return;
  const juce::File log = directory.getChildFile("import-events.txt");
  if (log.existsAsFile() && log.getSize() >= kProbeLogLimit) return;
  juce::FileOutputStream out(log);
  if (!out.openedOk()) return;
  const juce::String line = text + "\r\n";
  (void)out.write(line.toRawUTF8(), line.getNumBytesAsUTF8());
}

}  // namespace brindlex::processor
