#pragma once

// The GUI tests play through the process's one audio engine, case after case.
// A fixture whose case may play frees the channel that became current when
// the case ends, so that no stream plays on into the next case, where it
// would feed that case's spectrum and levels and hold its own server.
// User-interface thread.

#include "audio/audio.h"
#include "playback/stream_player.h"

namespace testsupport {

inline void FreeCurrentChannel() {
    BASS_StreamFree(CurrentChannel);
    CurrentChannel = 0;
}

} // namespace testsupport
