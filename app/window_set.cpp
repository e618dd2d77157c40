#include "app/window_set.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <QFile>

#include "app/main.h"
#include "audio/audio.h"
#include "desktop/icy_title.h"
#include "platform/error_display.h"
#include "platform/station_text.h"
#include "playback/equa.h"
#include "playback/rec.h"
#include "playback/stream_player.h"
#include "playback/strinfo.h"
#include "program/main_window.h"
#include "settings/settings.h"
#include "updates/update.h"
#include "windows/about.h"
#include "windows/chcolor.h"
#include "windows/find_stations.h"
#include "windows/linkprop.h"
#include "windows/links.h"
#include "windows/plugin.h"
#include "windows/titles.h"
#include "windows/webstream.h"
#include "windows/whatsnew.h"

namespace {

// Titles of the time-shift buffer looked through for a song to save: an
// hour of songs, and more.
constexpr uint32_t kMaxKeptTitles = 256;

template <typename Form> void create(Form *&reference) {
    platform::RunGuarded([&reference] { reference = new Form; });
}

// The newest title the playing stream's time-shift buffer keeps whose song
// `row` names, when `row` is of the station playing.
std::optional<uint32_t> keptTitleOf(const playback::TitleRow &row) {
    if (CurrentChannel == 0 || row.address != CurrentURL)
        return std::nullopt;
    std::vector<KeptTitle> titles(kMaxKeptTitles);
    const uint32_t count = std::min<uint32_t>(
        BASS_StreamGetKeptTitles(CurrentChannel, titles.data(), kMaxKeptTitles), kMaxKeptTitles);
    for (uint32_t i = count; i-- > 0;) {
        const QString metadata = platform::DecodeStationText(CurrentURL, titles[i].text);
        if (desktop::StreamTitle(metadata) == row.title)
            return i;
    }
    return std::nullopt;
}

// The titles window saves a song while the time-shift buffer keeps it, as
// the station sent it, into the recording window's folder, cut as a
// recording of a file per title cuts.
SongSaving songSaving() {
    return SongSaving{
        [](const playback::TitleRow &row) { return keptTitleOf(row).has_value(); },
        [](const playback::TitleRow &row) {
            const std::optional<uint32_t> index = keptTitleOf(row);
            if (!index)
                return QStringLiteral("The song is no longer in the time-shift buffer");
            const QByteArray folder = QFile::encodeName(Form3->RecordingFolder());
            const QByteArray station = playback::ServerText(CurrentChannel, CurrentURL).toUtf8();
            const auto window = static_cast<float>(Form3->CutWindowSeconds());
            const EncodeSplit split{station.constData(), window, window, true};
            const char *name =
                BASS_StreamSaveTitle(CurrentChannel, *index, folder.constData(), &split);
            if (name == nullptr)
                return QStringLiteral("Cannot save the song: ") +
                       (BASS_ErrorGetCode() == BASS_ERROR_NOTAVAIL
                            ? QStringLiteral("the station is not kept as MP3, AAC or AC3")
                            : QString::fromUtf8(BASS_ErrorGetText()));
            return QStringLiteral("Saved as ") + QFile::decodeName(name);
        }};
}

template <typename Form> void destroy(Form *&reference) {
    delete reference;
    reference = nullptr;
}

} // namespace

void CreateWindowSet() {
    create(Form1);
    program::SetTheMainWindow(Form1);
    create(Form2);
    create(Form3);
    create(Form4);
    create(Form5);
    create(Form6);
    create(Form7);
    create(Form8);
    create(Form9);
    create(Form10);
    create(Form11);
    create(Form12);
    create(Form13);
    create(Form14);
    if (Form1)
        platform::RunGuarded([] { Form15 = new TForm15(*Form1->Titles(), songSaving()); });
    // The recording window keeps its options in the settings file the
    // settings window reads.
    if (Form2 && Form3 && Form2->SettingsIni)
        platform::RunGuarded([] { Form3->UseSettings(*Form2->SettingsIni); });
    // The captions it changes belong to windows created after the settings.
    if (Form2)
        platform::RunGuarded([] { Form2->ApplyStoredLanguage(); });
}

void DestroyWindowSet() {
    destroy(Form15);
    destroy(Form14);
    destroy(Form13);
    destroy(Form12);
    destroy(Form11);
    destroy(Form10);
    destroy(Form9);
    destroy(Form8);
    destroy(Form7);
    destroy(Form6);
    destroy(Form5);
    destroy(Form4);
    destroy(Form3);
    destroy(Form2);
    program::SetTheMainWindow(nullptr);
    destroy(Form1);
}
