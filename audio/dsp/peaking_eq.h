#pragma once

// An equalizer band: a biquad after the Audio EQ Cookbook, a peaking filter
// or a shelf, processing interleaved float frames in place; and the solver
// that makes a row of bands one graphic equalizer.
//
// Threads: Process and ProcessCascade run on one thread (the output
// callback) and never allocate, lock or wait. SetParameters and SetFilter
// may be called from any other thread at any time: they publish the new
// parameters through a sequence counter (odd while a publication is under
// way; the parameters stored with release after the odd count, loaded with
// acquire before the count is read again, so a read that overlaps a
// publication sees the count move), and Process picks them up at the start
// of its next buffer (a publication that overlaps the read is picked up one
// buffer later). A change glides from the old to the new parameters over
// about 20 ms, recomputing the coefficients every few samples, so it never
// clicks.
//
// The filter runs in direct form I on double state: at 80 Hz the poles lie
// within about 0.1 % of the unit circle, and the float samples between
// bands of a cascade would add their rounding to every band's recursion.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace audio {

// A peaking band raises or lowers its centre by the gain, less and less
// further away; `bandwidth` spans its skirt between the frequencies where
// the change is half the gain (in dB). A low shelf changes everything below
// its centre by the gain and turns back to flat above it, reaching half the
// gain half a bandwidth above the centre; a high shelf is its mirror image.
enum class EqBandKind : uint8_t { kPeaking, kLowShelf, kHighShelf };

struct PeakingEqParams {
    float centre = 80.0f;    // Hz
    float bandwidth = 12.0f; // semitones
    float gain = 0.0f;       // dB
    EqBandKind kind = EqBandKind::kPeaking;
};

// Bounds of the accepted parameters.
inline constexpr float kEqMinCentre = 80.0f;
inline constexpr float kEqMaxCentre = 16000.0f;
// The centre also stays below this share of the sample rate, where the band
// is still a band.
inline constexpr double kEqMaxCentreShareOfRate = 0.45;
inline constexpr float kEqMinBandwidth = 1.0f;
inline constexpr float kEqMaxBandwidth = 36.0f;
inline constexpr float kEqMinGain = -15.0f;
inline constexpr float kEqMaxGain = 15.0f;
// The gain a band of a graphic equalizer may run with, beyond the one asked
// of it, to make up for its neighbours' skirts (SolveGraphicEq).
inline constexpr float kEqMaxSolvedGain = 24.0f;

// The parameters a band really uses for `requested` at `sampleRate`: each
// value clamped to its range (infinities to the nearer bound), a NaN replaced
// by that field's default; the gain to +-`gainLimit` dB.
PeakingEqParams ClampPeakingEqParams(PeakingEqParams requested, double sampleRate,
                                     float gainLimit = kEqMaxGain);

// Any thread. What `count` bands with the parameters `requested` (clamped,
// as a band clamps them) run with, into `filters`. Bands whose centres lie
// at least an octave from one another make one graphic equalizer, as a
// listener expects of a row of sliders: each band's gain is what the sound
// gets at its centre, the other centres staying where they were, so that a
// boost rises above the rest without taking it along; the lowest band is a
// low shelf and the highest a high shelf, so that all bands alike change the
// whole range alike. The gains the filters run with are solved for that
// (within kEqMaxSolvedGain): each band's skirt reaches its neighbours'
// centres, and those run a little lower or higher to make up for it. Fewer
// than two bands, or bands closer than that, run as asked.
void SolveGraphicEq(const PeakingEqParams *requested, std::size_t count, double sampleRate,
                    PeakingEqParams *filters);

class PeakingEq {
public:
    static constexpr int kMaxChannels = 8;

    // `sampleRate` in Hz (a rate that is not positive and finite counts as
    // 44100); `channels` from 1 to kMaxChannels (clamped). Starts flat with
    // the default parameters.
    PeakingEq(double sampleRate, int channels);

    PeakingEq(const PeakingEq &) = delete;
    PeakingEq &operator=(const PeakingEq &) = delete;

    // Any thread. Returns the parameters as clamped and to be applied.
    PeakingEqParams SetParameters(PeakingEqParams requested);
    // Any thread: the same for a band of a graphic equalizer, its gain
    // clamped to +-kEqMaxSolvedGain (see SolveGraphicEq).
    PeakingEqParams SetFilter(PeakingEqParams filter);

    // Any thread: the last parameters set (clamped).
    PeakingEqParams Parameters() const;

    // Output thread: filters `frames` interleaved frames in place. A flat
    // band (gain 0, not gliding) is the identity and leaves the samples
    // untouched; otherwise samples that are NaN or infinite enter as silence
    // and the output is always finite.
    void Process(float *interleaved, std::size_t frames);

    // Output thread: the same as calling Process of each of `count` bands in
    // turn, in one pass over the frames, with the signal kept in double
    // from band to band. The bands have the same channel count.
    static void ProcessCascade(PeakingEq *const *bands, std::size_t count, float *interleaved,
                               std::size_t frames);

private:
    // Direct form I, a0 = 1.
    struct Coefficients {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    };
    // The last two inputs and outputs.
    struct State {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    // The parameters as the glide interpolates them: frequency on a log scale.
    struct Shape {
        double logCentre = 0, bandwidth = 0, gain = 0;
        EqBandKind kind = EqBandKind::kPeaking;
    };

    PeakingEqParams publish(PeakingEqParams p);
    // The published parameters and their sequence count; false when the read
    // overlapped a publication.
    bool readPublished(uint32_t &sequence, PeakingEqParams &p) const;
    Shape shapeOf(PeakingEqParams p) const;
    Coefficients coefficientsOf(const Shape &s) const;
    void pickUpParameters();
    // Moves the glide on by `frames` and brings the coefficients up to date.
    void glide(std::size_t frames);
    // Whether the band changes the sound (or is on its way to or from doing
    // so): a band that has glided back to flat still rings until its output
    // has come back to its input, and is run until then, or bypassing it
    // would cut the ringing off with a click.
    bool shapes() const { return glideTotal_ != 0 || current_.gain != 0.0 || ringing_; }
    static void processGroup(PeakingEq *const *bands, std::size_t count, float *interleaved,
                             std::size_t frames);
    // Runs bands that shape the sound over finite samples with their
    // present coefficients.
    static void runActive(PeakingEq *const *bands, std::size_t count, float *block,
                          std::size_t frames);
    [[gnu::noinline, gnu::cold]] static void restart(PeakingEq *const *bands, std::size_t count,
                                                     float *block, std::size_t frames, int c);

    const double sampleRate_;
    const int channels_;

    // Published by SetParameters: odd sequence while a write is under way.
    std::mutex setMutex_; // serialises writers only; Process never takes it
    std::atomic<uint32_t> sequence_{0};
    std::atomic<float> centre_;
    std::atomic<float> bandwidth_;
    std::atomic<float> gain_;
    std::atomic<EqBandKind> kind_;

    // Output thread only.
    uint32_t appliedSequence_ = 0;
    Shape from_, to_, current_;
    // A glide between kinds blends the coefficients, from these, rather than
    // the parameters; so does any glide that begins during one.
    bool blending_ = false;
    Coefficients fromCoefficients_;
    std::size_t glideDone_ = 0;  // samples of the glide done
    std::size_t glideTotal_ = 0; // 0 when not gliding
    bool ringing_ = false;       // flat, but the output not yet back to the input
    Coefficients coefficients_;
    std::array<State, kMaxChannels> state_{};
};

} // namespace audio
