#include "audio/peaking_eq.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

namespace audio {

namespace {

constexpr double kDefaultRate = 44100.0;
// Length of the glide from old to new parameters, and how often the
// coefficients are recomputed on the way.
constexpr double kGlideSeconds = 0.02;
constexpr std::size_t kGlideStep = 32;
// Room kept for boosts is given back over this many glides.
constexpr std::size_t kGiveBackRoomGlides = 3;
// The least band-pass gain while gliding or ringing at flat: a boost or cut
// of at most some 1e-11 dB at the centre of the narrowest band, so that a
// ringing band's output comes back to its input even under a steady tone,
// while the band-pass's history ((y - x) / g) stays far below kStateLimit.
constexpr double kLeastGlideGain = 1e-15;
// A filter state beyond this is a blow-up, not audio: the band restarts.
constexpr double kStateLimit = 1e20;
// State values below this are flushed to zero so that a decaying tail never
// reaches the slow denormal range.
constexpr double kFlushBelow = 1e-25;
// A band that has glided back to flat is bypassed once its output is this
// close to its input: a step well below the least step of 24-bit audio.
constexpr double kRingingSilent = 1e-8;
constexpr float kLargestFloat = std::numeric_limits<float>::max();

// Four floats computed together, and their bits.
using FloatQuad = float __attribute__((vector_size(4 * sizeof(float))));
using UintQuad = uint32_t __attribute__((vector_size(4 * sizeof(uint32_t))));

// Replaces each of `count` samples by `f(sample)`, four at a time where it
// can: `f` takes and returns a float or a FloatQuad, using only arithmetic,
// comparisons and the conditional operator.
template <typename F> void forEachQuad(float *p, std::size_t count, F f) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        FloatQuad v;
        std::memcpy(&v, p + i, sizeof v);
        v = f(v);
        std::memcpy(p + i, &v, sizeof v);
    }
    for (; i < count; ++i)
        p[i] = f(p[i]);
}

double sanitizeRate(double rate) {
    return std::isfinite(rate) && rate > 0 ? rate : kDefaultRate;
}

float clampField(float value, float fallback, float low, float high) {
    if (std::isnan(value))
        return fallback;
    return std::clamp(value, low, high);
}

} // namespace

PeakingEqParams ClampPeakingEqParams(PeakingEqParams requested, double sampleRate) {
    const PeakingEqParams defaults;
    PeakingEqParams p;
    p.centre = clampField(requested.centre, defaults.centre, kEqMinCentre, kEqMaxCentre);
    p.centre =
        std::min(p.centre, static_cast<float>(kEqMaxCentreShareOfRate * sanitizeRate(sampleRate)));
    p.bandwidth =
        clampField(requested.bandwidth, defaults.bandwidth, kEqMinBandwidth, kEqMaxBandwidth);
    p.gain = clampField(requested.gain, defaults.gain, kEqMinGain, kEqMaxGain);
    return p;
}

PeakingEq::PeakingEq(double sampleRate, int channels)
    : sampleRate_(sanitizeRate(sampleRate)), channels_(std::clamp(channels, 1, kMaxChannels)) {
    const PeakingEqParams p = ClampPeakingEqParams(PeakingEqParams{}, sampleRate_);
    centre_.store(p.centre);
    bandwidth_.store(p.bandwidth);
    gain_.store(p.gain);
    current_ = to_ = from_ = shapeOf(p);
    coefficients_ = coefficientsOf(current_);
}

PeakingEqParams PeakingEq::SetParameters(PeakingEqParams requested) {
    const PeakingEqParams p = ClampPeakingEqParams(requested, sampleRate_);
    std::lock_guard lock(setMutex_);
    const uint32_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    centre_.store(p.centre, std::memory_order_release);
    bandwidth_.store(p.bandwidth, std::memory_order_release);
    gain_.store(p.gain, std::memory_order_release);
    sequence_.store(s + 2, std::memory_order_release);
    return p;
}

bool PeakingEq::readPublished(uint32_t &sequence, PeakingEqParams &p) const {
    sequence = sequence_.load(std::memory_order_acquire);
    p.centre = centre_.load(std::memory_order_acquire);
    p.bandwidth = bandwidth_.load(std::memory_order_acquire);
    p.gain = gain_.load(std::memory_order_acquire);
    return (sequence & 1u) == 0 && sequence_.load(std::memory_order_relaxed) == sequence;
}

PeakingEqParams PeakingEq::Parameters() const {
    uint32_t sequence = 0;
    PeakingEqParams p;
    // A read that overlaps a publication is retried.
    while (!readPublished(sequence, p)) {
    }
    return p;
}

PeakingEq::Shape PeakingEq::shapeOf(PeakingEqParams p) const {
    return Shape{std::log(static_cast<double>(p.centre)), static_cast<double>(p.bandwidth),
                 static_cast<double>(p.gain)};
}

namespace {

// The band-pass's gain and feedback of a band (see the header): `centre` in
// Hz, `bandwidth` in semitones, `gain` in dB.
struct BandCoefficients {
    double g, a1, a2;
};

BandCoefficients bandCoefficients(double centre, double bandwidth, double gain, double sampleRate) {
    const double a = std::pow(10.0, gain / 40.0);
    const double w0 = 2.0 * std::numbers::pi * centre / sampleRate;
    const double sinW = std::sin(w0);
    const double cosW = std::cos(w0);
    const double octaves = bandwidth / 12.0;
    const double alpha = sinW * std::sinh(std::numbers::ln2 / 2.0 * octaves * w0 / sinW);
    const double a0 = 1.0 + alpha / a;
    return {alpha * (a - 1.0 / a) / a0, -2.0 * cosW / a0, (1.0 - alpha / a) / a0};
}

} // namespace

PeakingEq::Coefficients PeakingEq::coefficientsOf(const Shape &s) const {
    const BandCoefficients b =
        bandCoefficients(std::exp(s.logCentre), s.bandwidth, s.gain, sampleRate_);
    return {b.g, b.a1, b.a2};
}

void PeakingEq::pickUpParameters() {
    uint32_t sequence = 0;
    PeakingEqParams p;
    if (!readPublished(sequence, p) || sequence == appliedSequence_)
        return;
    appliedSequence_ = sequence;
    from_ = current_;
    to_ = shapeOf(p);
    glideDone_ = 0;
    glideTotal_ = std::max<std::size_t>(1, static_cast<std::size_t>(kGlideSeconds * sampleRate_));
}

void PeakingEq::glide(std::size_t frames) {
    glideDone_ = std::min(glideDone_ + frames, glideTotal_);
    const double t = static_cast<double>(glideDone_) / static_cast<double>(glideTotal_);
    current_.logCentre = from_.logCentre + t * (to_.logCentre - from_.logCentre);
    current_.bandwidth = from_.bandwidth + t * (to_.bandwidth - from_.bandwidth);
    current_.gain = from_.gain + t * (to_.gain - from_.gain);
    if (glideDone_ == glideTotal_) {
        current_ = to_;
        glideTotal_ = 0;
        ringing_ = current_.gain == 0.0;
    }
    coefficients_ = coefficientsOf(current_);
    // The band-pass's history as the new coefficients would have made it
    // from the same inputs and outputs (y - x = g v), so that the change is
    // the direct form's: the outputs go on from where they were and nothing
    // clicks. That takes a g clear of 0, which a glide through 0 dB may land
    // on; so small a g changes nothing audible.
    double &g = coefficients_.g;
    if (std::fabs(g) < kLeastGlideGain)
        g = std::copysign(kLeastGlideGain, g);
    for (State &s : state_) {
        s.v1 = (s.y1 - s.x1) / g;
        s.v2 = (s.y2 - s.x2) / g;
    }
}

void PeakingEq::Process(float *interleaved, std::size_t frames) {
    PeakingEq *const self = this;
    processGroup(&self, 1, interleaved, frames);
}

namespace {

// Bands run together in one pass at most; longer cascades run in groups.
constexpr std::size_t kCascadeGroup = 8;

// The two channels of a stereo frame side by side, computed together.
using DoublePair = double __attribute__((vector_size(2 * sizeof(double))));

double load(const float *p, double) {
    return *p;
}
DoublePair load(const float *p, DoublePair) {
    return DoublePair{p[0], p[1]};
}
void store(float *p, double v) {
    *p = static_cast<float>(v);
}
void store(float *p, DoublePair v) {
    p[0] = static_cast<float>(v[0]);
    p[1] = static_cast<float>(v[1]);
}

// One band of a cascade for one channel (V = double) or a stereo pair
// (V = DoublePair): its coefficients, its last two inputs and outputs and
// its band-pass's last two values.
template <typename V> struct Stage {
    V g, a1, a2;
    V x1, x2, y1, y2, v1, v2;
};

// One stage's band-pass value for input `x`, and its output. The terms that
// do not depend on this frame are summed first: in a cascade the input is
// the previous stage's output of the same frame, so the chain from stage to
// stage is one subtraction and one multiply-add long.
template <typename V> struct Step { V v, y; };
template <typename V> Step<V> band(const Stage<V> &s, V x, V x2, V v1, V v2) {
    const V v = x - (s.a1 * v1 + (s.a2 * v2 + x2));
    return {v, x + s.g * v};
}

// The stages one after another, each with its own history in memory.
template <typename V>
void runEach(Stage<V> *stages, std::size_t count, float *p, std::size_t frames,
             std::size_t stride) {
    for (std::size_t i = 0; i < frames; ++i, p += stride) {
        V x = load(p, V{});
        for (std::size_t k = 0; k < count; ++k) {
            Stage<V> &s = stages[k];
            const Step<V> out = band(s, x, s.x2, s.v1, s.v2);
            s.x2 = s.x1;
            s.x1 = x;
            s.y2 = s.y1;
            s.y1 = out.y;
            s.v2 = s.v1;
            s.v1 = out.v;
            x = out.y;
        }
        store(p, x);
    }
}

// One frame through a chain of N stages whose input histories are their
// predecessors' output histories (true two frames into a pass): link 0 is
// the input, link k + 1 stage k's output. `newer` holds each link's value of
// the frame before and each stage's band-pass value, `older` the ones
// before that; this frame's values take the place of `older`, so the next
// frame is the same step with the two swapped and no history is ever moved.
template <std::size_t N, typename V> struct History {
    V links[N + 1];
    V bands[N];
};

template <std::size_t N, typename V>
inline __attribute__((always_inline)) void
stepLinked(const Stage<V> *stages, float *p, const History<N, V> &newer, History<N, V> &older) {
    V x = load(p, V{});
#pragma GCC unroll 16
    for (std::size_t k = 0; k < N; ++k) {
        const Step<V> out = band(stages[k], x, older.links[k], newer.bands[k], older.bands[k]);
        older.links[k] = x;
        older.bands[k] = out.v;
        x = out.y;
    }
    older.links[N] = x;
    store(p, x);
}

// The frames through such a chain, two at a time, the histories in
// registers.
template <std::size_t N, typename V>
void runLinked(Stage<V> *stages, float *p, std::size_t frames, std::size_t stride) {
    History<N, V> h1, h2;
    h1.links[0] = stages[0].x1;
    h2.links[0] = stages[0].x2;
    for (std::size_t k = 0; k < N; ++k) {
        h1.links[k + 1] = stages[k].y1;
        h2.links[k + 1] = stages[k].y2;
        h1.bands[k] = stages[k].v1;
        h2.bands[k] = stages[k].v2;
    }
    std::size_t i = 0;
    for (; i + 2 <= frames; i += 2, p += 2 * stride) {
        stepLinked<N>(stages, p, h1, h2);
        stepLinked<N>(stages, p + stride, h2, h1);
    }
    const bool odd = i < frames;
    if (odd)
        stepLinked<N>(stages, p, h1, h2);
    const History<N, V> &newest = odd ? h2 : h1;
    const History<N, V> &before = odd ? h1 : h2;
    for (std::size_t k = 0; k < N; ++k) {
        stages[k].x1 = newest.links[k];
        stages[k].x2 = before.links[k];
        stages[k].y1 = newest.links[k + 1];
        stages[k].y2 = before.links[k + 1];
        stages[k].v1 = newest.bands[k];
        stages[k].v2 = before.bands[k];
    }
}

// Runs the stages over `frames` frames `stride` floats apart, in place, on
// finite samples.
template <typename V>
void runCascade(Stage<V> *stages, std::size_t count, float *p, std::size_t frames,
                std::size_t stride) {
    const std::size_t head = std::min<std::size_t>(2, frames);
    runEach(stages, count, p, head, stride);
    p += head * stride;
    frames -= head;
    switch (count) {
    case 1:
        runLinked<1>(stages, p, frames, stride);
        break;
    case 2:
        runLinked<2>(stages, p, frames, stride);
        break;
    case 3:
        runLinked<3>(stages, p, frames, stride);
        break;
    case 4:
        runLinked<4>(stages, p, frames, stride);
        break;
    case 5:
        runLinked<5>(stages, p, frames, stride);
        break;
    case 6:
        runLinked<6>(stages, p, frames, stride);
        break;
    case 7:
        runLinked<7>(stages, p, frames, stride);
        break;
    default:
        runLinked<kCascadeGroup>(stages, p, frames, stride);
        break;
    }
}

// The largest magnitude among each channel's samples, into `peaks`. The
// magnitudes of a stereo pair are compared eight at a time, in two
// accumulators so that the comparisons do not wait on each other.
void channelPeaks(const float *block, std::size_t frames, int channels, double *peaks) {
    const std::size_t count = frames * static_cast<std::size_t>(channels);
    std::size_t i = 0;
    float highest[4] = {};
    if (channels == 2) {
        FloatQuad even{}, odd{};
        auto magnitude = [](const float *p) {
            UintQuad bits;
            std::memcpy(&bits, p, sizeof bits);
            bits &= 0x7fffffffu; // the sign bit cleared
            FloatQuad v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        };
        for (; i + 8 <= count; i += 8) {
            const FloatQuad a = magnitude(block + i), b = magnitude(block + i + 4);
            even = a > even ? a : even;
            odd = b > odd ? b : odd;
        }
        const FloatQuad both = odd > even ? odd : even;
        std::memcpy(highest, &both, sizeof both);
        highest[0] = std::max(highest[0], highest[2]);
        highest[1] = std::max(highest[1], highest[3]);
    }
    for (int c = 0; c < channels; ++c)
        peaks[c] = highest[c % 4];
    for (; i < count; ++i) {
        double &peak = peaks[i % static_cast<std::size_t>(channels)];
        peak = std::max(peak, static_cast<double>(std::fabs(block[i])));
    }
}

// A stereo cascade, as the output runs it, with all it calls inlined. One
// portable build: FMA and AVX-512 builds chosen at load time saved 0.015 %
// of one core for five bands (see bench/README.md).
__attribute__((flatten)) void runStereoCascade(Stage<DoublePair> *stages, std::size_t count,
                                               float *p, std::size_t frames) {
    runCascade(stages, count, p, frames, 2);
}

} // namespace

void PeakingEq::ProcessCascade(PeakingEq *const *bands, std::size_t count, float *interleaved,
                               std::size_t frames) {
    for (std::size_t first = 0; first < count; first += kCascadeGroup)
        processGroup(bands + first, std::min(kCascadeGroup, count - first), interleaved, frames);
}

void PeakingEq::processGroup(PeakingEq *const *bands, std::size_t count, float *interleaved,
                             std::size_t frames) {
    if (count == 0 || frames == 0)
        return;
    bool anyShapes = false;
    for (std::size_t k = 0; k < count; ++k) {
        bands[k]->pickUpParameters();
        anyShapes = anyShapes || bands[k]->shapes();
    }
    // Flat bands leave the samples alone, even ones that are not finite.
    if (!anyShapes) {
        for (std::size_t k = 0; k < count; ++k) {
            PeakingEq &band = *bands[k];
            const std::size_t ch = static_cast<std::size_t>(band.channels_);
            const std::size_t from = frames >= 2 ? frames - 2 : 0;
            for (std::size_t c = 0; c < ch; ++c) {
                State &s = band.state_[c];
                for (std::size_t i = from; i < frames; ++i) {
                    const float v = interleaved[i * ch + c];
                    const double x = std::isfinite(v) ? static_cast<double>(v) : 0.0;
                    s = State{x, s.x1, x, s.y1};
                }
            }
        }
        return;
    }
    const int channels = bands[0]->channels_;
    const auto stride = static_cast<std::size_t>(channels);
    // Samples that are not finite enter as silence.
    forEachQuad(interleaved, frames * stride, [](auto v) {
        const auto magnitude = v < 0 ? -v : v;
        return magnitude <= kLargestFloat ? v : 0;
    });

    PeakingEq *active[kCascadeGroup];
    std::size_t done = 0;
    while (done < frames) {
        // While a band glides its coefficients change every kGlideStep frames.
        bool gliding = false;
        for (std::size_t k = 0; k < count; ++k)
            gliding = gliding || bands[k]->glideTotal_ != 0;
        const std::size_t n = gliding ? std::min(kGlideStep, frames - done) : frames - done;
        float *block = interleaved + done * stride;
        // The input's last two frames: the history of flat bands before the
        // first band that shapes the sound.
        State input[kMaxChannels];
        for (int c = 0; c < channels; ++c) {
            // The first band's inputs are the cascade's.
            const State &first = bands[0]->state_[c];
            State &s = input[c];
            s = State{first.x1, first.x2, first.x1, first.x2};
            for (std::size_t i = n >= 2 ? n - 2 : 0; i < n; ++i) {
                const double x = block[i * stride + static_cast<std::size_t>(c)];
                s = State{x, s.x1, x, s.y1};
            }
        }
        std::size_t shaping = 0;
        for (std::size_t k = 0; k < count; ++k) {
            PeakingEq &band = *bands[k];
            if (band.glideTotal_ != 0)
                band.glide(n);
            else if (!band.shapes())
                continue;
            active[shaping++] = &band;
        }
        runActive(active, shaping, block, n);
        // A flat band's output is its input, the output of the band that
        // shapes the sound before it: its history follows that.
        const State *before = input;
        for (std::size_t k = 0; k < count; ++k) {
            PeakingEq &band = *bands[k];
            if (std::find(active, active + shaping, &band) != active + shaping) {
                before = band.state_.data();
                continue;
            }
            for (int c = 0; c < channels; ++c)
                band.state_[c] = State{before[c].y1, before[c].y2, before[c].y1, before[c].y2};
        }
        done += n;
    }
}

void PeakingEq::runActive(PeakingEq *const *bands, std::size_t count, float *block,
                          std::size_t frames) {
    if (count == 0)
        return;
    const int channels = bands[0]->channels_;
    if (channels == 2) {
        Stage<DoublePair> stages[kCascadeGroup]{};
        for (std::size_t k = 0; k < count; ++k) {
            const Coefficients &c = bands[k]->coefficients_;
            const State &l = bands[k]->state_[0];
            const State &r = bands[k]->state_[1];
            const DoublePair zero{};
            stages[k] = Stage<DoublePair>{zero + c.g,   zero + c.a1,  zero + c.a2,
                                          {l.x1, r.x1}, {l.x2, r.x2}, {l.y1, r.y1},
                                          {l.y2, r.y2}, {l.v1, r.v1}, {l.v2, r.v2}};
        }
        runStereoCascade(stages, count, block, frames);
        for (int c = 0; c < 2; ++c) {
            for (std::size_t k = 0; k < count; ++k) {
                const Stage<DoublePair> &s = stages[k];
                bands[k]->state_[c] = State{s.x1[c], s.x2[c], s.y1[c], s.y2[c], s.v1[c], s.v2[c]};
            }
        }
    } else {
        runEachChannel(bands, count, block, frames);
    }
    double peaks[kMaxChannels] = {};
    channelPeaks(block, frames, channels, peaks);
    // A band's state beyond the bound, or not finite, has blown up too.
    for (int c = 0; c < channels; ++c)
        for (std::size_t k = 0; k < count; ++k) {
            const State &s = bands[k]->state_[c];
            if (!(std::max({std::fabs(s.x1), std::fabs(s.x2), std::fabs(s.y1), std::fabs(s.y2),
                            std::fabs(s.v1), std::fabs(s.v2)}) < kStateLimit))
                peaks[c] = kStateLimit;
        }
    for (int c = 0; c < channels; ++c) {
        if (peaks[c] >= kStateLimit) [[unlikely]] {
            restart(bands, count, block, frames, c);
            continue;
        }
        // A state decayed to almost nothing is flushed to 0, so that the
        // tail of a sound never reaches the slow denormal range.
        for (std::size_t k = 0; k < count; ++k) {
            State &s = bands[k]->state_[c];
            for (double *v : {&s.x1, &s.x2, &s.y1, &s.y2, &s.v1, &s.v2})
                *v = std::fabs(*v) < kFlushBelow ? 0.0 : *v;
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        PeakingEq &band = *bands[k];
        if (!band.ringing_)
            continue;
        bool silent = true;
        for (int c = 0; c < channels; ++c) {
            const State &s = band.state_[c];
            silent = silent && std::fabs(s.y1 - s.x1) < kRingingSilent &&
                     std::fabs(s.y2 - s.x2) < kRingingSilent;
        }
        band.ringing_ = !silent;
    }
}

// Out of line, as is restart below, so that the stereo path the output runs
// every buffer, from caches gone cold since the last one, stays compact.
void PeakingEq::runEachChannel(PeakingEq *const *bands, std::size_t count, float *block,
                               std::size_t frames) {
    const int channels = bands[0]->channels_;
    const auto stride = static_cast<std::size_t>(channels);
    for (int c = 0; c < channels; ++c) {
        Stage<double> stages[kCascadeGroup]{};
        for (std::size_t k = 0; k < count; ++k) {
            const Coefficients &co = bands[k]->coefficients_;
            const State &s = bands[k]->state_[c];
            stages[k] = Stage<double>{co.g, co.a1, co.a2, s.x1, s.x2, s.y1, s.y2, s.v1, s.v2};
        }
        runCascade(stages, count, block + c, frames, stride);
        for (std::size_t k = 0; k < count; ++k) {
            const Stage<double> &s = stages[k];
            bands[k]->state_[c] = State{s.x1, s.x2, s.y1, s.y2, s.v1, s.v2};
        }
    }
}

// Blown up, or an input near the float range boosted beyond it: channel
// `c`'s frames are silenced and the bands start again from silence.
void PeakingEq::restart(PeakingEq *const *bands, std::size_t count, float *block,
                        std::size_t frames, int c) {
    const auto stride = static_cast<std::size_t>(bands[0]->channels_);
    for (std::size_t k = 0; k < count; ++k)
        bands[k]->state_[c] = State{};
    for (std::size_t i = 0; i < frames; ++i)
        block[i * stride + static_cast<std::size_t>(c)] = 0.0f;
}

double CascadePeakGain(const PeakingEqParams *params, std::size_t count, double sampleRate) {
    // The response on a grid of 1/24 octave, and at each band's centre,
    // where a lone band peaks.
    constexpr double kLowest_hz = 20.0;
    constexpr double kHighest_hz = 20000.0;
    const double rate = sanitizeRate(sampleRate);
    const double top = std::min(kHighest_hz, kEqMaxCentreShareOfRate * rate);
    std::vector<BandCoefficients> bands;
    std::vector<double> frequencies;
    for (std::size_t k = 0; k < count; ++k) {
        const PeakingEqParams p = ClampPeakingEqParams(params[k], rate);
        if (p.gain != 0.0f)
            bands.push_back(bandCoefficients(p.centre, p.bandwidth, p.gain, rate));
        frequencies.push_back(p.centre);
    }
    if (bands.empty())
        return 1.0;
    for (double f = kLowest_hz; f <= top; f *= std::exp2(1.0 / 24.0))
        frequencies.push_back(f);
    frequencies.push_back(top);
    double peak = 1.0;
    for (double f : frequencies) {
        // H(z) = 1 + g (1 - z^-2) / (1 + a1 z^-1 + a2 z^-2) at z = e^jw.
        const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
        const std::complex<double> z2 = z1 * z1;
        double magnitude = 1.0;
        for (const BandCoefficients &b : bands)
            magnitude *= std::abs(1.0 + b.g * (1.0 - z2) / (1.0 + b.a1 * z1 + b.a2 * z2));
        peak = std::max(peak, magnitude);
    }
    return peak;
}

Headroom::Headroom(double sampleRate)
    : makeRoomFrames_(std::max<std::size_t>(
          1, static_cast<std::size_t>(kGlideSeconds * sanitizeRate(sampleRate)))) {}

void Headroom::SetPeakGain(double peak) {
    target_.store(std::isfinite(peak) && peak > 1.0 ? 1.0 / peak : 1.0, std::memory_order_relaxed);
}

void Headroom::Process(float *interleaved, std::size_t frames, int channels) {
    const double target = target_.load(std::memory_order_relaxed);
    if (target != aimed_) {
        // A band's filter takes up a change of its coefficients with a lag:
        // room is given back more slowly than it is made, so that a falling
        // boost is never heard louder for a moment.
        left_ = target < current_ ? makeRoomFrames_ : kGiveBackRoomGlides * makeRoomFrames_;
        aimed_ = target;
        step_ = std::pow(aimed_ / current_, 1.0 / static_cast<double>(left_));
    }
    if (left_ == 0 && current_ == 1.0)
        return;
    const auto stride = static_cast<std::size_t>(channels);
    std::size_t i = 0;
    for (; i < frames && left_ > 0; ++i) {
        current_ = --left_ == 0 ? aimed_ : current_ * step_;
        for (std::size_t c = 0; c < stride; ++c)
            interleaved[i * stride + c] =
                static_cast<float>(static_cast<double>(interleaved[i * stride + c]) * current_);
    }
    if (i < frames && current_ != 1.0) {
        const auto scale = static_cast<float>(current_);
        forEachQuad(interleaved + i * stride, (frames - i) * stride,
                    [scale](auto v) { return v * scale; });
    }
}

void ClipToFullScale(float *samples, std::size_t count) {
    forEachQuad(samples, count, [](auto v) {
        v = v > 1 ? 1 : v;
        v = v < -1 ? -1 : v;
        return v == v ? v : 0; // NaN is the one value unequal to itself
    });
}

} // namespace audio
