#pragma once

// The "Find stations" window: searches the public station directory by
// name, genre, country, language, codec and bitrate, lists what it found by
// popularity, plays a station through the main window's own opening path
// (and reports the play to the directory), and adds it to the stored station
// list. Station logos are fetched for the rows in view only, a few at a time,
// and kept in $XDG_CACHE_HOME/velotune/logos/. Not modal: the main window answers while it is open.
// The searches run on the directory client's threads; this window, like every other, is used from
// the user-interface thread only.

#include <deque>
#include <memory>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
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
    void ShowRaised();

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
    const platform::DirectoryStation *stationOf(const QTreeWidgetItem *row) const;
    // Queues the logos of the rows in view that are not known yet.
    void requestVisibleLogos();
    void pumpLogos();
    void logoReady(const QString &address, const QImage &logo);
    void forgetQueuedLogos();
    void selectionChanged();

    std::unique_ptr<platform::StationDirectory> directory_;
    QTimer *typingPause_;
    platform::DirectoryQuery query_; // of the search shown
    int search_ = 0;                 // the search whose answer is awaited
    bool more_ = false;              // the search awaited adds a page
    bool awaiting_ = false;          // a search is in flight
    std::vector<platform::DirectoryStation> stations_;
    QHash<QString, QIcon> logos_;   // by address; a null icon: none to be had
    QSet<QString> logosWanted_;     // queued or being fetched
    std::deque<QString> logoQueue_; // in the order of the rows
    int logosInFlight_ = 0;
};

extern TForm14 *Form14;
