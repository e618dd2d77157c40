#pragma once

// The "Find stations" window: searches the public station directory by
// name, genre, country, language, codec and bitrate, lists what it found by
// popularity, plays a station through the main window's own opening path
// (and reports the play to the directory), and adds it to the stored station
// list. Not modal: the main window answers while it is open. The searches
// run on the directory client's threads; this window, like every other, is
// used from the user-interface thread only.

#include <memory>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>

#include "platform/station_directory.h"

class TForm14 : public QDialog {
    Q_OBJECT

public:
    explicit TForm14(QWidget *parent = nullptr);
    ~TForm14() override;

    // Shows the window, or raises it when it is open already.
    void Open();

    // The columns of the result list.
    enum Column { Name, Genre, Country, Codec, Bitrate, Popularity };

    QLineEdit *SearchEdit;
    QLineEdit *GenreEdit;
    QLineEdit *CountryEdit;
    QLineEdit *LanguageEdit;
    QComboBox *CodecBox;
    QSpinBox *BitrateBox;
    QCheckBox *BrokenBox;
    QTreeWidget *ResultList;
    QPushButton *MoreButton;
    QPushButton *PlayButton;
    QPushButton *AddButton;
    QLabel *StatusLabel;

    // A new search from the first result, at once.
    void SearchNow();
    // The next page of the same search, added below.
    void MoreClick();
    void PlayClick();
    void AddClick();

    // The station of the selected row, if any.
    const platform::DirectoryStation *SelectedStation() const;

    // Closing (also by Escape) ends the searches and reports in flight.
    void reject() override;

private:
    platform::StationDirectory &directory();
    void search(const platform::DirectoryQuery &query, bool more);
    void found(int search, const std::vector<platform::DirectoryStation> &stations);
    void failed(int search, platform::DirectoryFailure failure, const QString &reason);
    void showCount();
    void selectionChanged();

    std::unique_ptr<platform::StationDirectory> directory_;
    QTimer *typingPause_;
    platform::DirectoryQuery query_; // of the search shown
    int search_ = 0;                 // the search whose answer is awaited
    bool more_ = false;              // the search awaited adds a page
    bool awaiting_ = false;          // a search is in flight
    std::vector<platform::DirectoryStation> stations_;
};

extern TForm14 *Form14;
