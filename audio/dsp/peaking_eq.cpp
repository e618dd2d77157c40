#include "audio/dsp/peaking_eq.h"

#include <algorithm>
#include <cmath>
#include <complex>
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
// Bands run together in one pass at most; longer cascades run in groups.
constexpr std::size_t kCascadeGroup = 8;
// A filter state beyond this is a blow-up, not audio: the band restarts.
constexpr double kStateLimit = 1e20;
// State values below this are flushed to zero so that a decaying tail never
// reaches the slow denormal range.
constexpr double kFlushBelow = 1e-25;
// A band that has glided back to flat is bypassed once its output is this
// close to its input: a step well below the least step of 24-bit audio.
constexpr double kRingingSilent = 1e-8;
// Bands of a graphic equalizer lie at least this far apart (a factor of
// frequency), and its gains are solved in this many rounds: each round
// corrects every band by what its centre still misses, which shrinks the
// error by about the share of a neighbour's skirt at that centre (a quarter
// or less), far below 0.01 dB in the end.
constexpr double kGraphicEqSpacing = 2.0;
constexpr int kSolveRounds = 24;
// The lowest frequency a high shelf turns at.
constexpr double kLowestShelf_hz = 10.0;

double sanitizeRate(double rate) {
    return std::isfinite(rate) && rate > 0 ? rate : kDefaultRate;
}

float clampField(float value, float fallback, float low, float high) {
    if (std::isnan(value))
        return fallback;
    return std::clamp(value, low, high);
}

// A band's coefficients (direct form I, a0 = 1): `centre` in Hz,
// `bandwidth` in semitones, `gain` in dB.
struct Biquad {
    double b0, b1, b2, a1, a2;
};

Biquad biquadOf(EqBandKind kind, double centre, double bandwidth, double gain, double rate) {
    const double a = std::pow(10.0, gain / 40.0);
    const double octaves = bandwidth / 12.0;
    if (kind == EqBandKind::kPeaking) {
        const double w0 = 2.0 * std::numbers::pi * centre / rate;
        const double sinW = std::sin(w0);
        const double cosW = std::cos(w0);
        const double alpha = sinW * std::sinh(std::numbers::ln2 / 2.0 * octaves * w0 / sinW);
        const double a0 = 1.0 + alpha / a;
        return {(1.0 + alpha * a) / a0, -2.0 * cosW / a0, (1.0 - alpha * a) / a0, -2.0 * cosW / a0,
                (1.0 - alpha / a) / a0};
    }
    // A shelf turns half a bandwidth beyond its centre, as steeply as it can
    // without overshooting (the cookbook's slope 1).
    const bool low = kind == EqBandKind::kLowShelf;
    const double turn = std::clamp(centre * std::exp2((low ? 0.5 : -0.5) * octaves),
                                   kLowestShelf_hz, kEqMaxCentreShareOfRate * rate);
    const double w0 = 2.0 * std::numbers::pi * turn / rate;
    const double cosW = std::cos(w0);
    const double root = 2.0 * std::sqrt(a) * std::sin(w0) / std::numbers::sqrt2;
    const double sign = low ? 1.0 : -1.0;
    const double a0 = (a + 1.0) + sign * (a - 1.0) * cosW + root;
    return {a * ((a + 1.0) - sign * (a - 1.0) * cosW + root) / a0,
            sign * 2.0 * a * ((a - 1.0) - sign * (a + 1.0) * cosW) / a0,
            a * ((a + 1.0) - sign * (a - 1.0) * cosW - root) / a0,
            -sign * 2.0 * ((a - 1.0) + sign * (a + 1.0) * cosW) / a0,
            ((a + 1.0) + sign * (a - 1.0) * cosW - root) / a0};
}

Biquad biquadOf(const PeakingEqParams &p, double rate) {
    return biquadOf(p.kind, static_cast<double>(p.centre), static_cast<double>(p.bandwidth),
                    static_cast<double>(p.gain), rate);
}

// The gain of `b` at `frequency`, in dB.
double responseDb(const Biquad &b, double frequency, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency / rate);
    const std::complex<double> z2 = z1 * z1;
    return 20.0 *
           std::log10(std::abs((b.b0 + b.b1 * z1 + b.b2 * z2) / (1.0 + b.a1 * z1 + b.a2 * z2)));
}

} // namespace

PeakingEqParams ClampPeakingEqParams(PeakingEqParams requested, double sampleRate,
                                     float gainLimit) {
    const PeakingEqParams defaults;
    PeakingEqParams p;
    p.centre = clampField(requested.centre, defaults.centre, kEqMinCentre, kEqMaxCentre);
    p.centre =
        std::min(p.centre, static_cast<float>(kEqMaxCentreShareOfRate * sanitizeRate(sampleRate)));
    p.bandwidth =
        clampField(requested.bandwidth, defaults.bandwidth, kEqMinBandwidth, kEqMaxBandwidth);
    p.gain = clampField(requested.gain, defaults.gain, -gainLimit, gainLimit);
    switch (requested.kind) {
    case EqBandKind::kLowShelf:
    case EqBandKind::kHighShelf:
        p.kind = requested.kind;
        break;
    default:
        p.kind = EqBandKind::kPeaking;
        break;
    }
    return p;
}

void SolveGraphicEq(const PeakingEqParams *requested, std::size_t count, double sampleRate,
                    PeakingEqParams *filters) {
    const double rate = sanitizeRate(sampleRate);
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < count; ++k) {
        filters[k] = ClampPeakingEqParams(requested[k], rate);
        order.push_back(k);
    }
    if (count < 2)
        return;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return filters[a].centre < filters[b].centre; });
    for (std::size_t i = 1; i < count; ++i)
        if (static_cast<double>(filters[order[i]].centre) <
            kGraphicEqSpacing * static_cast<double>(filters[order[i - 1]].centre))
            return;
    for (std::size_t k = 0; k < count; ++k)
        filters[k].kind = EqBandKind::kPeaking;
    filters[order.front()].kind = EqBandKind::kLowShelf;
    filters[order.back()].kind = EqBandKind::kHighShelf;
    std::vector<Biquad> biquads(count);
    std::vector<double> missing(count);
    for (int round = 0; round < kSolveRounds; ++round) {
        for (std::size_t k = 0; k < count; ++k)
            biquads[k] = biquadOf(filters[k], rate);
        for (std::size_t m = 0; m < count; ++m) {
            double db = 0;
            for (const Biquad &b : biquads)
                db += responseDb(b, static_cast<double>(filters[m].centre), rate);
            missing[m] = static_cast<double>(ClampPeakingEqParams(requested[m], rate).gain) - db;
        }
        for (std::size_t k = 0; k < count; ++k)
            filters[k].gain = std::clamp(filters[k].gain + static_cast<float>(missing[k]),
                                         -kEqMaxSolvedGain, kEqMaxSolvedGain);
    }
}

PeakingEq::PeakingEq(double sampleRate, int channels)
    : sampleRate_(sanitizeRate(sampleRate)), channels_(std::clamp(channels, 1, kMaxChannels)) {
    const PeakingEqParams p = ClampPeakingEqParams(PeakingEqParams{}, sampleRate_);
    centre_.store(p.centre);
    bandwidth_.store(p.bandwidth);
    gain_.store(p.gain);
    kind_.store(p.kind);
    current_ = to_ = from_ = shapeOf(p);
    coefficients_ = coefficientsOf(current_);
}

PeakingEqParams PeakingEq::SetParameters(PeakingEqParams requested) {
    return publish(ClampPeakingEqParams(requested, sampleRate_));
}

PeakingEqParams PeakingEq::SetFilter(PeakingEqParams filter) {
    return publish(ClampPeakingEqParams(filter, sampleRate_, kEqMaxSolvedGain));
}

PeakingEqParams PeakingEq::publish(PeakingEqParams p) {
    std::lock_guard lock(setMutex_);
    const uint32_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    centre_.store(p.centre, std::memory_order_release);
    bandwidth_.store(p.bandwidth, std::memory_order_release);
    gain_.store(p.gain, std::memory_order_release);
    kind_.store(p.kind, std::memory_order_release);
    sequence_.store(s + 2, std::memory_order_release);
    return p;
}

bool PeakingEq::readPublished(uint32_t &sequence, PeakingEqParams &p) const {
    sequence = sequence_.load(std::memory_order_acquire);
    p.centre = centre_.load(std::memory_order_acquire);
    p.bandwidth = bandwidth_.load(std::memory_order_acquire);
    p.gain = gain_.load(std::memory_order_acquire);
    p.kind = kind_.load(std::memory_order_acquire);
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
                 static_cast<double>(p.gain), p.kind};
}

PeakingEq::Coefficients PeakingEq::coefficientsOf(const Shape &s) const {
    const Biquad b = biquadOf(s.kind, std::exp(s.logCentre), s.bandwidth, s.gain, sampleRate_);
    return {b.b0, b.b1, b.b2, b.a1, b.a2};
}

void PeakingEq::pickUpParameters() {
    uint32_t sequence = 0;
    PeakingEqParams p;
    if (!readPublished(sequence, p) || sequence == appliedSequence_)
        return;
    appliedSequence_ = sequence;
    to_ = shapeOf(p);
    // Interpolated parameters of one kind are a filter of that kind; from
    // one kind to another, or from a blend, the coefficients are blended:
    // the feedback pairs of two stable filters, and every pair between
    // them, are stable.
    blending_ = blending_ || current_.kind != to_.kind;
    fromCoefficients_ = coefficients_;
    from_ = current_;
    glideDone_ = 0;
    glideTotal_ = std::max<std::size_t>(1, static_cast<std::size_t>(kGlideSeconds * sampleRate_));
}

void PeakingEq::glide(std::size_t frames) {
    glideDone_ = std::min(glideDone_ + frames, glideTotal_);
    const double t = static_cast<double>(glideDone_) / static_cast<double>(glideTotal_);
    current_.logCentre = from_.logCentre + t * (to_.logCentre - from_.logCentre);
    current_.bandwidth = from_.bandwidth + t * (to_.bandwidth - from_.bandwidth);
    current_.gain = from_.gain + t * (to_.gain - from_.gain);
    current_.kind = to_.kind;
    if (glideDone_ == glideTotal_) {
        current_ = to_;
        glideTotal_ = 0;
        blending_ = false;
        ringing_ = current_.gain == 0.0;
    }
    // The history of inputs and outputs goes on as it is, so the output
    // goes on from where it was and nothing clicks.
    if (!blending_) {
        coefficients_ = coefficientsOf(current_);
        return;
    }
    const Coefficients &f = fromCoefficients_;
    const Coefficients to = coefficientsOf(to_);
    const auto mix = [t](double from, double next) {
        return from + t * (next - from);
    };
    coefficients_ = {mix(f.b0, to.b0), mix(f.b1, to.b1), mix(f.b2, to.b2), mix(f.a1, to.a1),
                     mix(f.a2, to.a2)};
}

void PeakingEq::Process(float *interleaved, std::size_t frames) {
    PeakingEq *const self = this;
    processGroup(&self, 1, interleaved, frames);
}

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
    for (std::size_t i = 0; i < frames * stride; ++i)
        if (!std::isfinite(interleaved[i]))
            interleaved[i] = 0.0f;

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
                const auto x = static_cast<double>(block[i * stride + static_cast<std::size_t>(c)]);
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
    const auto stride = static_cast<std::size_t>(channels);
    // The channels side by side, frame by frame: their recursions do not
    // wait on one another.
    Coefficients co[kCascadeGroup];
    State st[kCascadeGroup][kMaxChannels];
    for (std::size_t k = 0; k < count; ++k) {
        co[k] = bands[k]->coefficients_;
        for (int c = 0; c < channels; ++c)
            st[k][c] = bands[k]->state_[c];
    }
    double peak[kMaxChannels] = {};
    for (std::size_t i = 0; i < frames; ++i) {
        float *frame = block + i * stride;
        double x[kMaxChannels];
        for (std::size_t c = 0; c < stride; ++c)
            x[c] = static_cast<double>(frame[c]);
        for (std::size_t k = 0; k < count; ++k) {
            const Coefficients &f = co[k];
            for (std::size_t c = 0; c < stride; ++c) {
                State &s = st[k][c];
                const double y =
                    f.b0 * x[c] + f.b1 * s.x1 + f.b2 * s.x2 - f.a1 * s.y1 - f.a2 * s.y2;
                s = State{x[c], s.x1, y, s.y1};
                x[c] = y;
            }
        }
        for (std::size_t c = 0; c < stride; ++c) {
            peak[c] = std::max(peak[c], std::fabs(x[c]));
            frame[c] = static_cast<float>(x[c]);
        }
    }
    for (int c = 0; c < channels; ++c) {
        // Blown up, or an input near the float range boosted beyond it (a
        // NaN fails the comparison too).
        bool blownUp = !(peak[c] < kStateLimit);
        for (std::size_t k = 0; k < count; ++k) {
            State &s = st[k][c];
            for (double *v : {&s.x1, &s.x2, &s.y1, &s.y2}) {
                blownUp = blownUp || !(std::fabs(*v) < kStateLimit);
                // A state decayed to almost nothing is flushed to 0, so that
                // the tail of a sound never reaches the slow denormal range.
                *v = std::fabs(*v) < kFlushBelow ? 0.0 : *v;
            }
            bands[k]->state_[c] = s;
        }
        if (blownUp) [[unlikely]]
            restart(bands, count, block, frames, c);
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

// Channel `c`'s frames are silenced and the bands start again from silence.
void PeakingEq::restart(PeakingEq *const *bands, std::size_t count, float *block,
                        std::size_t frames, int c) {
    const auto stride = static_cast<std::size_t>(bands[0]->channels_);
    for (std::size_t k = 0; k < count; ++k)
        bands[k]->state_[c] = State{};
    for (std::size_t i = 0; i < frames; ++i)
        block[i * stride + static_cast<std::size_t>(c)] = 0.0f;
}

} // namespace audio
