/*
 * Switches the interface captions between English and Russian from one table of setters, each
 * paired with its two texts. captionTable builds the setters as closures over the main window's
 * caption slots, two window titles, three recording-window buttons and four settings tabs.
 * ApplyLanguage runs them all, then copies the first four tab captions onto the settings window's
 * tree nodes. The codes stored in the settings file map to and from the enum here.
 */
#include "settings/language.h"

#include <functional>
#include <vector>

#include <QAbstractButton>

#include "playback/rec.h"
#include "program/main_window.h"
#include "settings/settings.h"

namespace settings {

namespace {

using MainCaption = program::MainWindow::Caption;

// One translatable caption: how to set it, and its two texts as byte strings that ApplyLanguage
// decodes as UTF-8.
struct Caption {
    std::function<void(const QString &)> set;
    const char *english;
    const char *russian; // UTF-8
};

// The table is rebuilt on every call. Form2 and Form3's widgets are taken when it is built, while
// the main window and the tab control are looked up only when each setter runs.
std::vector<Caption> captionTable() {
    const auto mainWindow = [](MainCaption caption) {
        return [caption](const QString &text) {
            // The main window is looked up at each call, so it must exist whenever ApplyLanguage
            // runs.
            program::TheMainWindow()->SetCaption(caption, text);
        };
    };
    const auto title = [](QWidget *window) {
        return [window](const QString &caption) {
            window->setWindowTitle(caption);
        };
    };
    const auto buttonText = [](QAbstractButton *button) {
        return [button](const QString &text) {
            button->setText(text);
        };
    };
    const auto page = [](int index) {
        return [index](const QString &caption) {
            // Tabs 0 to 3 are Design, Radio, Audio and Updates as created in
            // TForm2::createControls; no entry sets tab 4 (Advanced), so its caption stays as
            // created.
            Form2->JvPageControl1->setTabText(index, caption);
        };
    };
    return {
        {mainWindow(MainCaption::AddUrl), "Add URL:", "URL:"},
        {mainWindow(MainCaption::AddPlaylist), "Add Playlist:", "Плейлист:"},
        {mainWindow(MainCaption::Play), "Play", "Играть"},
        {mainWindow(MainCaption::Stop), "Stop", "Стоп"},
        {mainWindow(MainCaption::Pause), "Pause", "Пауза"},
        {mainWindow(MainCaption::Help), "Help", "Справка"},
        {mainWindow(MainCaption::CloseToTray), "Close to tray", "Свернуть в трей"},
        {mainWindow(MainCaption::Settings), "Settings...", "Настройки..."},
        {mainWindow(MainCaption::About), "About", "О программе"},
        {mainWindow(MainCaption::WhatsNew), "What's new...", "Что нового..."},
        {mainWindow(MainCaption::Record), "Record", "Запись"},
        {mainWindow(MainCaption::GoLive), "Go live", "В прямой эфир"},
        {mainWindow(MainCaption::FindStations), "Find stations...", "Найти станции..."},
        {mainWindow(MainCaption::Titles), "Titles...", "Названия..."},
        {title(Form2), "Settings", "Настройки"},
        {title(Form3), "Record Radio", "Запись радио"},
        {buttonText(Form3->AsReceivedButton), "As received", "Как есть"},
        {buttonText(Form3->JvCheckBox1), "A file per title", "Файл на каждое название"},
        {buttonText(Form3->JvCheckBox2), "Keep partial songs", "Сохранять неполные песни"},
        {mainWindow(MainCaption::FindStationsTitle), "Find stations", "Найти станции"},
        {mainWindow(MainCaption::TitlesTitle), "Titles", "Названия"},
        {page(0), "Design", "Интерфейс"},
        {page(1), "Radio", "Радио"},
        {page(2), "Audio", "Аудио"},
        {page(3), "Updates", "Обновления"},
    };
}

} // namespace

// Sets the texts in table order. The tree nodes are copied afterwards because they mirror the tab
// captions just set; copying them first would leave the tree in the previous language.
void ApplyLanguage(Language language) {
    for (const Caption &caption : captionTable())
        caption.set(
            QString::fromUtf8(language == Language::Russian ? caption.russian : caption.english));
    // Only the four translated nodes; node 4 keeps its text.
    for (int i = 0; i < 4; ++i)
        Form2->JvSettingsTreeView1->topLevelItem(i)->setText(0, Form2->JvPageControl1->tabText(i));
}

const char *LanguageCode(Language language) {
    return language == Language::Russian ? "RU" : "EN";
}

// Any code other than exactly "RU" reads as English, including an empty one from a missing key or
// a lowercase "ru".
Language LanguageFromCode(const QString &code) {
    return code == QStringLiteral("RU") ? Language::Russian : Language::English;
}

} // namespace settings
