/*
 * Wraps the audio library's time-shift buffer for the interface. Most functions first ask SpanOf
 * for the buffer's span, its live and oldest byte positions. When the channel is 0 or has no
 * buffer, they give a neutral result: 0, empty text or false. Seeks are given in bytes of the
 * output format, converted from seconds by Bytes. SeekBy pauses a playing channel around its move
 * and then resumes it.
 */
#include "playback/timeshift.h"

#include <algorithm>
#include <cmath>

#include "audio/audio.h"
#include "playback/status_figures.h"

namespace playback {

namespace {

bool SpanOf(uint32_t channel, TimeShiftInfo &span) {
    return channel != 0 && BASS_StreamGetTimeShift(channel, &span);
}

uint64_t Position(uint32_t channel) {
    return BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
}

// Bytes of the library's output format (float stereo, 44100 Hz) for
// `seconds`, whole frames.
uint64_t Bytes(double seconds) {
    // Truncates to whole frames before multiplying by the 8 bytes of a stereo float frame. For
    // example, 1.5 s gives 66150 frames, which is 529200 bytes; negative seconds give 0.
    return static_cast<uint64_t>(std::max(seconds, 0.0) * 44100.0) * 2 * sizeof(float);
}

} // namespace

void ApplyShiftMinutes(int minutes) {
    // Out-of-range minutes are held to the bounds: -5 sets 0 and 2000 sets 1440.
    BASS_SetConfig(BASS_CONFIG_TIMESHIFT_MINUTES,
                   static_cast<uint32_t>(std::clamp(minutes, 0, 1440)));
}

double SecondsBehind(uint32_t channel) {
    TimeShiftInfo span;
    if (!SpanOf(channel, span))
        return 0.0;
    const uint64_t position = Position(channel);
    // A position of all ones is taken as no position. A position at or past live counts as live,
    // which also keeps the unsigned subtraction below from wrapping.
    if (position == static_cast<uint64_t>(-1) || span.live <= position)
        return 0.0;
    return BASS_ChannelBytes2Seconds(channel, span.live - position);
}

QString BehindText(uint32_t channel, const QString &separator) {
    const double behind = SecondsBehind(channel);
    // Anything under kLiveSlack_s, for example 1.5 s behind, reads as live and shows nothing.
    if (behind < kLiveSlack_s)
        return {};
    return u'-' + ElapsedText(behind, separator);
}

QString ShiftLine(uint32_t channel) {
    const QString head = QStringLiteral("Time-shift: ");
    // Trimming drops the trailing blank and leaves the bare label.
    if (channel == 0)
        return head.trimmed();
    TimeShiftInfo span;
    const bool kept = SpanOf(channel, span);
    const QString fault = QString::fromUtf8(span.fault);
    if (!kept)
        return head + (fault.isEmpty() ? QStringLiteral("off") : fault);
    const QString line = head +
                         ElapsedText(BASS_ChannelBytes2Seconds(channel, span.live - span.oldest),
                                     QStringLiteral(":")) +
                         QStringLiteral(" kept");
    return fault.isEmpty() ? line : line + QStringLiteral("; ") + fault;
}

bool ResumesWhereHeld(uint32_t channel) {
    TimeShiftInfo span;
    return BASS_ChannelIsActive(channel) == BASS_ACTIVE_PAUSED && SpanOf(channel, span);
}

bool CanSeek(uint32_t channel) {
    TimeShiftInfo span;
    return SpanOf(channel, span) && span.seekable;
}

bool SeekTo(uint32_t channel, double seconds) {
    return channel != 0 && BASS_ChannelSetPosition(channel, Bytes(seconds), BASS_POS_BYTE);
}

bool SeekBy(uint32_t channel, double seconds) {
    // Held first: a sound server holds what it was given ahead of what is
    // heard, and the hold takes that back, so that the move counts from
    // what was heard.
    const bool playing = BASS_ChannelIsActive(channel) == BASS_ACTIVE_PLAYING;
    if (playing && !BASS_ChannelPause(channel))
        return false;
    const uint64_t position = Position(channel);
    // Moves from the held position converted to seconds: held at 300 s and moved by -30, it asks
    // SeekTo for 270 s.
    const bool moved = position != static_cast<uint64_t>(-1) &&
                       SeekTo(channel, BASS_ChannelBytes2Seconds(channel, position) + seconds);
    if (playing)
        BASS_ChannelPlay(channel, false);
    return moved;
}

bool GoLive(uint32_t channel) {
    TimeShiftInfo span;
    // Aims one second past the live edge, counted in output bytes.
    return SpanOf(channel, span) &&
           BASS_ChannelSetPosition(channel, span.live + Bytes(1.0), BASS_POS_BYTE);
}

} // namespace playback
