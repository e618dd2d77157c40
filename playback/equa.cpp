/*
 * Builds the equalizer window and ties each of its five vertical sliders to one parametric-EQ
 * effect on the playing channel. A slider's valueChanged calls its own handler, which passes the
 * slider's index to setGain. setGain fills the one shared Params record from that slider's value,
 * the common bandwidth and that band's centre, then applies it to the effect handle at the same
 * index in Effects. When the stream player opens a channel, attachTo adds five new effects to it
 * and replays every slider's present value, so the sound follows the sliders across channel
 * changes.
 */
#include "playback/equa.h"

#include "platform/error_display.h"
#include "platform/form_magnet.h"
#include "platform/window_style.h"
#include "playback/stream_player.h"

TForm10 *Form10 = nullptr;

namespace {

// The slider columns are 64 pixels apart, and each label starts 8 pixels left of its slider:
// slider 2 at 144 has its label at 136.
constexpr int kSliderLeft_px[5] = {16, 80, 144, 208, 272};
constexpr int kLabelLeft_px[5] = {8, 72, 136, 200, 264};

} // namespace

TForm10::TForm10(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form10"));
    setWindowTitle(QStringLiteral("Equalizer"));
    platform::SetFixedWindow(this, platform::Border::Dialog, 322, 304);
    platform::SetBlackWindow(this);

    JvLabel1 = new platform::Label(this, 8, 8);
    JvLabel1->setFont(platform::PixelFont(16, true));
    JvLabel1->setText(QStringLiteral("Sound equalizer"));
    for (int k = 0; k < 5; ++k)
        ChannelLabels[static_cast<std::size_t>(k)] = new platform::Label(
            this, kLabelLeft_px[k], 48, QStringLiteral("Channel %1").arg(k + 1));
    const auto slider = [this](int k) {
        auto *made = new platform::Slider(this, -15, 15, 10);
        made->setGeometry(kSliderLeft_px[k], 72, 25, 217);
        // The slider starts flat. This runs before the valueChanged connections below, so no gain
        // is sent while the window is built.
        made->setValue(0);
        made->setToolTip(QString::fromLatin1(kEqualizerBands[static_cast<std::size_t>(k)].caption));
        return made;
    };
    JvxSlider1 = slider(0);
    JvxSlider2 = slider(1);
    JvxSlider3 = slider(2);
    JvxSlider4 = slider(3);
    JvxSlider5 = slider(4);
    new platform::FormMagnet(this);

    using platform::ConnectHandler;
    ConnectHandler(JvxSlider1, &QSlider::valueChanged, this, &TForm10::JvxSlider1Change);
    ConnectHandler(JvxSlider2, &QSlider::valueChanged, this, &TForm10::JvxSlider2Change);
    ConnectHandler(JvxSlider3, &QSlider::valueChanged, this, &TForm10::JvxSlider3Change);
    ConnectHandler(JvxSlider4, &QSlider::valueChanged, this, &TForm10::JvxSlider4Change);
    ConnectHandler(JvxSlider5, &QSlider::valueChanged, this, &TForm10::JvxSlider5Change);
    ConnectHandler(&playback::ChannelEvents::Instance(), &playback::ChannelEvents::ChannelOpened,
                   this, &TForm10::attachTo);
    platform::RunGuarded([this] { FormCreate(); });
}

void TForm10::FormCreate() {
    // Adds the five effects to whatever channel is current when the window is built; each later
    // channel gets its own five through attachTo.
    for (uint32_t &fx : Effects)
        fx = BASS_ChannelSetFX(CurrentChannel, BASS_FX_DX8_PARAMEQ, 1);
}

void TForm10::JvxSlider1Change() {
    setGain(0);
}

void TForm10::JvxSlider2Change() {
    setGain(1);
}

void TForm10::JvxSlider3Change() {
    setGain(2);
}

void TForm10::JvxSlider4Change() {
    setGain(3);
}

void TForm10::JvxSlider5Change() {
    setGain(4);
}

std::array<platform::Slider *, 5> TForm10::sliders() const {
    return {JvxSlider1, JvxSlider2, JvxSlider3, JvxSlider4, JvxSlider5};
}

void TForm10::setGain(int k) {
    const auto index = static_cast<std::size_t>(k);
    // The slider's value is the gain in dB as it stands, so a slider at 7 sends 7.0. Params is
    // shared by all bands, so all three fields are written again before every call.
    Params.gain = static_cast<float>(sliders()[index]->value());
    Params.bandwidth = kEqualizerBandwidth;
    Params.centre = kEqualizerBands[index].centre_hz;
    BASS_FXSetParameters(Effects[index], &Params);
}

void TForm10::attachTo(uint32_t channel) {
    // The effects of the channel before went with it. Every band gets its
    // record, flat where the slider is in the middle, so that the library
    // knows the five as one equalizer from the start.
    for (std::size_t k = 0; k < Effects.size(); ++k)
        Effects[k] = BASS_ChannelSetFX(channel, BASS_FX_DX8_PARAMEQ, 1);
    for (std::size_t k = 0; k < Effects.size(); ++k)
        setGain(static_cast<int>(k));
}
