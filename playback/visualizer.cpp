#include "playback/visualizer.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

namespace playback {

int32_t SpectrumLevel(float value, int height_px) {
    const float scaled = std::fabs(value) * 500.0f;
    if (std::isnan(scaled))
        return 0;
    if (scaled >= static_cast<float>(height_px))
        return height_px;
    return static_cast<int32_t>(scaled);
}

QColor PeakMarkColour(const QColor &colour) {
    // Below this in every channel (of 255) a colour is lost on black.
    constexpr int kVisibleOnBlack = 0x40;
    if (std::max({colour.red(), colour.green(), colour.blue()}) >= kVisibleOnBlack)
        return colour;
    return QColor(0x60, 0x60, 0x60);
}

void SpectrumLevels::Update(const float *data, int height_px) {
    for (int i = 0; i < kSpectrumBars; ++i) {
        const int32_t level = SpectrumLevel(data[i], height_px);
        PeakLevels[i] = level >= PeakLevels[i] ? level : PeakLevels[i] - 1;
        BarLevels[i] = level >= BarLevels[i] ? level : BarLevels[i] - 3;
    }
}

void DrawSpectrum(QImage &canvas, const SpectrumLevels &levels, int x_px, int y_px,
                  const QColor &colour) {
    QPainter painter(&canvas);
    painter.fillRect(canvas.rect(), Qt::black);
    const int base = y_px + canvas.height();
    const QColor mark = PeakMarkColour(colour);
    for (int i = 0; i < kSpectrumBars; ++i) {
        const int left = x_px + kBarPitch_px * i;
        // A bar that fell below 0 for one call has nothing to show.
        if (levels.BarLevels[i] > 0)
            painter.fillRect(left, base - levels.BarLevels[i], kBarWidth_px, levels.BarLevels[i],
                             colour);
        // Over the bar, which may reach it, so that a mark of its own colour
        // stays in view.
        painter.fillRect(left, base - levels.PeakLevels[i], kBarWidth_px, 1, mark);
    }
}

} // namespace playback
