// The JSON codecs declared in guest_request.hpp, part 3 of 4: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/guest_request.hpp"

// Instantiates the codecs of ten guest_request types that deal with input, audio windows,
// acknowledgements and editor frames. Dropping a line would take away the definition made here for
// that type, which tends to surface when the program is linked rather than when this file is
// compiled.
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Input);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SubscribeAudioWindow);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SubscribeOpusWindow);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::AudioAck);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::AudioWindowAck);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::EditorFrame);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Subscribe);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::PauseEditor);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::FrameAck);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::NativeInput);
