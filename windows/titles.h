#pragma once

// The "Titles" window: every title heard (playback::TitleLog), newest first,
// with the time it came, its station and the title; a search field that
// narrows the list as one types (station or title, without regard to case);
// Copy (Ctrl+C, and the context menu) puts the selected titles on the
// clipboard, one a line; "Save this song" saves the selected row's song
// while the time-shift buffer still holds it. Titles heard while it is open
// come in at the top. The list is read from the log a page at a time as it
// is scrolled, never whole. Not modal: the main window answers while it is
// open. User-interface thread only.

#include <functional>
#include <optional>

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include "playback/title_log.h"

class TitleListModel;

// How the titles window reaches the songs behind its rows. The program
// decides what can be saved (the time-shift buffer and the library own
// that); the window only asks, for the selected row, when the selection
// changes, when a title comes in and when the window is shown, and again
// just before it saves.
struct SongSaving {
    // Whether the song of `row` can still be saved (it is still in the
    // time-shift buffer). Cheap: asked on the user-interface thread.
    std::function<bool(const playback::TitleRow &row)> canSave;
    // Saves the song of `row`; called only right after canSave said yes.
    // Returns what came of it for the window to show ("Saved as ...").
    std::function<QString(const playback::TitleRow &row)> save;
};

class TForm15 : public QDialog {
    Q_OBJECT

public:
    // Lists the titles of `log`, which outlives the window.
    TForm15(playback::TitleLog &log, SongSaving saving, QWidget *parent = nullptr);

    // Shows the window with the log as it is now, or raises it when it is
    // open already.
    void ShowRaised();

    // The columns of the list.
    enum Column { Time, Station, Title };

    QLineEdit *SearchEdit;
    QTableView *TitleList;
    QLabel *StatusLabel;
    QPushButton *CopyButton;
    QPushButton *SaveButton;
    QMenu *PopupMenu1;
    QAction *Copy1;
    QAction *Savethissong1;

    // Lists the titles the search field's text finds, at once.
    void SearchNow();
    void CopyClick();
    void SaveClick();

    // The row selected last (the current one), if any.
    std::optional<playback::TitleRow> SelectedRow() const;

private:
    void added(const playback::TitleRow &row);
    void showNotice(const QString &notice);
    // Enables Copy and Save for the selection as it is now.
    void selectionChanged();

    playback::TitleLog &log_;
    SongSaving saving_;
    TitleListModel *model_;
    QTimer *typingPause_;
};

extern TForm15 *Form15;
