#pragma once
// What a refused X request does to the process. Xlib's own default ends the process on any protocol
// error; a toolkit embedded in another program leaves the choice to that program (JUCE installs its
// handler only in its own applications). A program that hosts plugins' editors lets refused requests
// go, as DAWs do: a plugin asking for an atom that a bare private display lacks is harmless.

namespace brindlex::platform {

// Process-wide: Xlib's error handler from now on ignores protocol errors. A broken connection still
// ends the process, as Xlib's default has it.
void x11_tolerate_protocol_errors();

}  // namespace brindlex::platform
