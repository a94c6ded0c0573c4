// The JSON codecs declared in midi_bank.hpp, part 9 of 9: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/midi_bank.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::MidiBankReply);
