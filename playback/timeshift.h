#pragma once

// The time-shift buffer as the main window and the desktop link use it:
// resuming a paused live station where it was held, moving back and forth
// within what the buffer keeps, going back to live, and how far behind live
// the listener is. User-interface thread only.

#include <cstdint>

#include <QString>

namespace playback {

// The settings file's [timeshift] Minutes when it has none; 0 keeps no
// buffer.
inline constexpr int kDefaultShiftMinutes = 60;

// The buffer's minutes for the streams opened from now on, held within
// 0..1440.
void ApplyShiftMinutes(int minutes);

// Behind live by less than this is live: what playing live keeps in hand
// (a station's opening burst, the network's batches) varies by about that.
inline constexpr double kLiveSlack_s = 2.0;

// Seconds `channel` plays behind live; 0 at live or without a buffer.
double SecondsBehind(uint32_t channel);

// "-hh:mm:ss" for how far `channel` plays behind live, with `separator`
// between the fields; "" at live or without a buffer.
QString BehindText(uint32_t channel, const QString &separator);

// The stream info's line on `channel`'s buffer: "Time-shift: 00:12:34
// kept", then why it stopped growing, if it did; or why there is none
// ("Time-shift: off" when none was asked for); "Time-shift:" without a
// channel.
QString ShiftLine(uint32_t channel);

// Whether Play should resume `channel` where Pause held it: it is paused
// and its buffer kept listening meanwhile.
bool ResumesWhereHeld(uint32_t channel);

// Whether `channel` can move within its buffer.
bool CanSeek(uint32_t channel);

// Moves `channel` by `seconds` (negative: back) within its buffer, or to
// the time line's `seconds`; past live goes to live, before the oldest to
// the oldest. False when it cannot move.
bool SeekBy(uint32_t channel, double seconds);
bool SeekTo(uint32_t channel, double seconds);

// Back to live. False when `channel` has no buffer to move in.
bool GoLive(uint32_t channel);

} // namespace playback
