/*
 * Turns the audio library's answers about a channel into the once-a-second status figures: elapsed
 * time, whether anything has played, bitrate and CPU load. The channel overloads ask the library
 * and treat its all-ones position as "no figure". They pass plain numbers to the numeric
 * overloads, which do the rounding and the range checks.
 */
#include "playback/status_figures.h"

#include <cmath>

#include "audio/audio.h"
#include "playback/timeshift.h"

namespace playback {

QString ElapsedText(double seconds, const QString &separator) {
    constexpr int64_t kDay_ms = 24LL * 60 * 60 * 1000;
    int64_t ms = 0;
    // Taking the remainder before rounding keeps llround within range for any finite input, and a
    // non-finite one stays 0; for example, -3725.4996 s becomes 3725500 ms and then "01:02:05".
    if (std::isfinite(seconds))
        ms = std::llround(std::fmod(std::fabs(seconds) * 1000.0, static_cast<double>(kDay_ms)));
    // Rounding can land exactly on a whole day (86399999.6 rounds to 86400000), which would
    // otherwise show "24:00:00".
    ms %= kDay_ms;
    const int64_t total_s = ms / 1000;
    const auto field = [](int64_t v) {
        return QStringLiteral("%1").arg(v, 2, 10, QChar(u'0'));
    };
    return field(total_s / 3600) + separator + field(total_s / 60 % 60) + separator +
           field(total_s % 60);
}

QString ElapsedText(uint32_t channel, const QString &separator) {
    const uint64_t position = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
    // The library answers all ones when it has no position, for instance for channel 0, and that
    // shows as zero time.
    if (position == static_cast<uint64_t>(-1))
        return ElapsedText(0.0, separator);
    return ElapsedText(BASS_ChannelBytes2Seconds(channel, position), separator);
}

bool HasPlayed(uint32_t channel) {
    const uint64_t played = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
    // Moved back to the start of its time-shift buffer, it has played all
    // the same.
    return (played != 0 && played != static_cast<uint64_t>(-1)) ||
           SecondsBehind(channel) >= kLiveSlack_s;
}

int BitrateKbps(uint64_t audio_bytes, double decoded_seconds) {
    if (audio_bytes == 0 || !(decoded_seconds > 0.0) || !std::isfinite(decoded_seconds))
        return 0;
    // For example, 240000 bytes decoded to 15 s give 8 × 240000 / 1000 / 15 = 128 kbps.
    const double kbps = 8.0 * static_cast<double>(audio_bytes) / 1000.0 / decoded_seconds;
    // Written as a negated comparison so that NaN fails it too, and results too large to convert
    // to int come back as 0.
    if (!(kbps < 1e6))
        return 0;
    return static_cast<int>(std::lround(kbps));
}

int BitrateKbps(uint32_t channel) {
    // The bytes first: taken before the duration, they never run ahead of it.
    const uint64_t bytes = BASS_StreamGetFilePosition(channel, BASS_FILEPOS_CURRENT);
    const uint64_t decoded = BASS_ChannelGetPosition(channel, BASS_POS_DECODE);
    if (bytes == static_cast<uint64_t>(-1) || decoded == static_cast<uint64_t>(-1))
        return 0;
    return BitrateKbps(bytes, BASS_ChannelBytes2Seconds(channel, decoded));
}

QString LoadText(float load) {
    // A negative, NaN or infinite load shows as 0.0; a load of 0.004 shows as 0.4.
    const double percent = std::isfinite(load) && load > 0 ? static_cast<double>(load) * 100 : 0.0;
    return QStringLiteral("CPU Using: ") + QString::number(percent, 'f', 1) + u'%';
}

} // namespace playback
