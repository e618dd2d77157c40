#include "audio/record/quiet_cut.h"

#include <algorithm>
#include <limits>

namespace audio {

namespace {

constexpr uint32_t kBlocksPerSecond = 40; // 25 ms
// Quiet runs reach up to 6 dB above the quietest block: four times its
// mean square. Digital silence would leave no room for the dither and
// codec noise around it, so the bar is at least -80 dBFS.
constexpr double kRunFactor = 4.0;
constexpr double kFloorMeanSquare = 1e-8;

double meanSquare(const float *samples, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<double>(samples[i]);
        sum += v * v;
    }
    return sum / static_cast<double>(count);
}

std::size_t distance(std::size_t a, std::size_t b) {
    return a > b ? a - b : b - a;
}

} // namespace

std::size_t QuietestCut(const float *interleaved, std::size_t frames, int channels, uint32_t rateHz,
                        std::size_t change) {
    change = std::min(change, frames);
    const std::size_t block = std::max<std::size_t>(1, rateHz / kBlocksPerSecond);
    const auto ch = static_cast<std::size_t>(std::max(1, channels));
    const std::size_t blocks = frames / block;
    if (blocks == 0)
        return change;
    const auto blockMeanSquare = [&](std::size_t i) {
        return meanSquare(interleaved + i * block * ch, block * ch);
    };
    double quietest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < blocks; ++i)
        quietest = std::min(quietest, blockMeanSquare(i));
    const double quiet = kQuietRms * kQuietRms;
    if (!(quietest < quiet))
        return change;
    const double bar = std::min(quiet, std::max(quietest * kRunFactor, kFloorMeanSquare));

    // The best run so far, in blocks [bestStart, bestStart + bestLength).
    std::size_t bestStart = 0;
    std::size_t bestLength = 0;
    const auto consider = [&](std::size_t start, std::size_t length) {
        const auto middle = [block](std::size_t s, std::size_t n) {
            return (2 * s + n) * block / 2;
        };
        if (length > bestLength ||
            (length == bestLength && distance(middle(start, length), change) <
                                         distance(middle(bestStart, bestLength), change))) {
            bestStart = start;
            bestLength = length;
        }
    };
    std::size_t runStart = 0;
    bool inRun = false;
    for (std::size_t i = 0; i < blocks; ++i) {
        const bool quietBlock = blockMeanSquare(i) <= bar;
        if (quietBlock && !inRun)
            runStart = i;
        if (!quietBlock && inRun)
            consider(runStart, i - runStart);
        inRun = quietBlock;
    }
    if (inRun)
        consider(runStart, blocks - runStart);
    return (2 * bestStart + bestLength) * block / 2;
}

} // namespace audio
