#include "app/window_set.h"

#include "app/main.h"
#include "platform/error_display.h"
#include "playback/equa.h"
#include "playback/rec.h"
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

template <typename Form> void create(Form *&reference) {
    platform::RunGuarded([&reference] { reference = new Form; });
}

// What the titles window may save of a song heard: nothing yet, so no row
// can be saved.
SongSaving songSaving() {
    return SongSaving{[](const playback::TitleRow &) { return false; }, nullptr};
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
