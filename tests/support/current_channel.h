#pragma once

// The GUI tests play through the process's one audio engine, case after case.
// A fixture whose case may play frees the channel that became current when
// the case ends, so that no stream plays on into the next case, where it
// would feed that case's spectrum and levels and hold its own server.
// User-interface thread.

#include <cstdint>

#include <QTest>

#include "audio/audio.h"
#include "playback/stream_player.h"

namespace testsupport {

// Runs the event loop until every opening of `opener` has come to an end
// and its outcome was delivered (false if not after 15 s).
inline bool OpeningsEnded(const playback::StreamOpener &opener) {
    return QTest::qWaitFor([&opener] { return opener.Workers() == 0; }, 15000);
}

// Opens CurrentURL as Play does and waits until the opening has come to an
// end; CurrentChannel is then the new channel, or 0.
inline bool OpenCurrentStream(playback::StreamFormat format) {
    playback::StreamOpener opener;
    opener.Open(format);
    return OpeningsEnded(opener);
}

inline void FreeCurrentChannel() {
    BASS_StreamFree(CurrentChannel);
    CurrentChannel = 0;
}

// Runs the event loop until CurrentChannel has received `bytes` more of its
// stream (false after 10 s). The loopback station sends at its bitrate, so
// this is how a test knows that the time a playing channel needs to move on
// has passed, as when it checks that a paused one does not.
inline bool ReceiveMoreOfTheStream(uint64_t bytes) {
    const uint64_t until = BASS_StreamGetFilePosition(CurrentChannel, BASS_FILEPOS_END) + bytes;
    return QTest::qWaitFor(
        [until] { return BASS_StreamGetFilePosition(CurrentChannel, BASS_FILEPOS_END) >= until; },
        10000);
}

} // namespace testsupport
