#pragma once

// The five-band equalizer of the playing channel. (unit equa)
// User-interface thread only.
//
// Slider k sets the gain of band k, in dB: +15 at the top, 0 (flat) in the
// middle, -15 at the bottom. The bands lie across the range a listener
// hears, low to high, each about two octaves wide (kEqualizerBands). The
// library solves the five as one graphic equalizer, so that a band at the
// top lifts its centre by 15 dB and leaves the others' centres where they
// were, and all five at the top lift the whole sound evenly (the outer bands
// are shelves); its limiter keeps a boost from clipping. The five effects
// belong to CurrentChannel: they are added to every channel the stream
// player opens, each with the record of its slider's present value (flat
// in the middle). Nothing is stored.

#include <array>
#include <cstdint>

#include <QDialog>

#include "audio/audio.h"
#include "platform/controls.h"

struct EqualizerBand {
    float centre_hz;
    const char *caption; // the centre as its slider's tooltip shows it
};

// Slider order, low to high.
inline constexpr std::array<EqualizerBand, 5> kEqualizerBands{{
    {80.0f, "80 Hz"},
    {300.0f, "300 Hz"},
    {1000.0f, "1 kHz"},
    {3500.0f, "3.5 kHz"},
    {12000.0f, "12 kHz"},
}};
// Each band's width, in semitones: two octaves, so that the five together
// cover the range without gaps.
inline constexpr float kEqualizerBandwidth = 24.0f;

class TForm10 : public QDialog {
    Q_OBJECT

public:
    explicit TForm10(QWidget *parent = nullptr);

    platform::Label *JvLabel1;
    std::array<platform::Label *, 5> ChannelLabels; // JvLabel2 .. JvLabel6
    platform::Slider *JvxSlider1;
    platform::Slider *JvxSlider2;
    platform::Slider *JvxSlider3;
    platform::Slider *JvxSlider4;
    platform::Slider *JvxSlider5;

    // The effect handles, slider order, and the record the sliders fill.
    std::array<uint32_t, 5> Effects{};
    ParamEq Params{};

    void FormCreate();
    void JvxSlider1Change();
    void JvxSlider2Change();
    void JvxSlider3Change();
    void JvxSlider4Change();
    void JvxSlider5Change();

private:
    std::array<platform::Slider *, 5> sliders() const;
    void setGain(int k);
    void attachTo(uint32_t channel);
};

extern TForm10 *Form10;
