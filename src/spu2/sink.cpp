// The host's sound output, apart from the rest of the device: the front end installs it without
// pulling in the IOP.
#include <utility>

#include "spu2/spu2_state.h"

namespace ps2::spu2 {

AudioSink audio_sink;

void set_audio_sink(AudioSink sink) { audio_sink = std::move(sink); }

}  // namespace ps2::spu2
