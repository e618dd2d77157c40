#pragma once

// Audio streams for tests and benchmarks, encoded in-process with FFmpeg's
// encoders and muxed the way radio servers send them (raw frames, ADTS,
// LATM, fragmented MP4, Ogg, native FLAC). The signal is a sine on both
// channels, by default 440 Hz at half of full scale, so a decoder's output can
// be checked by its level. By default at 44100 Hz in stereo; a Tone may ask for another rate
// or channel count.

#include <string>

namespace testsupport {

enum class AudioCodec {
    Mp3,       // MPEG-1 Layer III, libmp3lame, raw frames
    Mp2,       // MPEG-1 Layer II, raw frames
    AacAdts,   // AAC-LC in ADTS frames
    AacLatm,   // AAC-LC in LOAS/LATM frames
    AacMp4,    // AAC-LC in fragmented MP4
    Ac3,       // raw AC-3 frames
    Eac3,      // raw E-AC-3 frames
    OggVorbis, // Vorbis (libvorbis) in Ogg
    OggOpus,   // Opus (libopus) in Ogg; takes a Tone at 48000 Hz (or 24000, 16000...)
    OggFlac,   // FLAC in Ogg
    Flac,      // native FLAC: "fLaC", metadata blocks, frames
};

// The Vorbis comments of an Ogg or FLAC stream's header (other codecs' streams
// carry none); empty ones are left out.
struct StreamTags {
    std::string artist;
    std::string title;
};

inline constexpr double kToneHz = 440.0;
inline constexpr double kToneAmplitude = 0.5;

struct Tone {
    double hz = kToneHz;
    double amplitude = kToneAmplitude; // of full scale
    int rate_hz = 44100;               // of the encoding
    int channels = 2;                  // of the encoding, the same tone on each
    // When not 0: second k of the stream sounds hz + k * step_hz (whole
    // hertz keep the phase whole at each step), so a stretch of the decoded
    // audio tells where in the stream it comes from.
    double step_hz = 0.0;
    // When not 0: songs with pauses between them. The tone sounds for
    // `song_s`, then `pause_s` of digital silence follow, over and over;
    // the first cycle starts `cycle_shift_s` in (so the stream may open
    // within a song).
    double song_s = 0.0;
    double pause_s = 0.0;
    double cycle_shift_s = 0.0;

    auto operator<=>(const Tone &) const = default;
};

// `seconds` of `tone` at `bitrate_kbps` (FLAC is lossless and takes none).
// Ogg and FLAC streams hold exactly `seconds` of samples, so that a whole
// number of periods makes links that join without a jump; the others end
// with a whole encoder frame.
// Throws std::runtime_error when the encoder or muxer is missing.
std::string EncodeTone(AudioCodec codec, int bitrate_kbps, double seconds, Tone tone = {},
                       const StreamTags &tags = {});

// The Content-Type a radio server sends for `codec`.
const char *ContentTypeOf(AudioCodec codec);

} // namespace testsupport
