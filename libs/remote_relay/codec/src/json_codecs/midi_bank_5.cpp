// The JSON codecs declared in midi_bank.hpp, part 5 of 9: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/midi_bank.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::MidiBankEntry);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::NoteLabel);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::RecentNotes);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::NoteObservation);
