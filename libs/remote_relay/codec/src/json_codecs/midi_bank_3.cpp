// The JSON codecs declared in midi_bank.hpp, part 3 of 9: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/midi_bank.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::bank_command::NoteContext);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::bank_command::Probe);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::bank_command::Audition);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::bank_command::Transport);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::bank_command::Status);
