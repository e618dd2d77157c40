#pragma once

// Where the web radio window sends its stream besides this computer: an
// Icecast server. The choice lives in the settings file's [icecast]
// section; the password only when "Remember password" is ticked, and then
// in a file of its own beside the settings file that only the user may read
// (mode 0600). The password is never written to the settings file or shown.
// The dialog edits a choice, in the black style of the web radio window.
// User-interface thread only.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include "broadcast/icecast_source.h"
#include "platform/controls.h"
#include "platform/ini_file.h"

struct IcecastChoice {
    bool send = false;         // [icecast] Send
    bool serve_locally = true; // [icecast] Local: also serve from this computer
    QString server;            // Server
    uint32_t port = 8000;      // Port
    QString mount = QStringLiteral("/live.mp3");
    QString user = QStringLiteral("source");
    QString name;        // Name: the station's name
    QString description; // Description
    // Format: "mp3" or "opus".
    broadcast::IcecastFormat format = broadcast::IcecastFormat::Mp3;
    bool remember_password = false; // RememberPassword
    QString password;               // never in the settings file

    // The streaming output's settings for this choice.
    broadcast::IcecastSettings Settings() const;
};

// The password file for the settings file at `settings_path`.
QString IcecastPasswordPath(const QString &settings_path);

// Reads the choice; the password from its file when remembered.
IcecastChoice LoadIcecastChoice(const platform::IniFile &ini, const QString &password_path);
// Writes the choice; writes the password file (mode 0600) when remembered,
// else removes it. Throws std::runtime_error when the file cannot be written.
void SaveIcecastChoice(platform::IniFile &ini, const QString &password_path,
                       const IcecastChoice &choice);

class TIcecastDialog : public QDialog {
    Q_OBJECT

public:
    explicit TIcecastDialog(QWidget *parent = nullptr);

    // Fills the fields from `choice`; the password field stays empty.
    void Show(const IcecastChoice &choice);
    // The fields as a choice; an empty password field keeps `previous`'s.
    IcecastChoice Choice(const IcecastChoice &previous) const;

    QCheckBox *SendBox;
    QCheckBox *LocalBox;
    QLineEdit *ServerEdit;
    QLineEdit *PortEdit;
    QComboBox *FormatBox; // "MP3", "Ogg Opus"
    QLineEdit *MountEdit;
    QLineEdit *UserEdit;
    QLineEdit *PasswordEdit;
    QCheckBox *RememberBox;
    QLineEdit *NameEdit;
    QLineEdit *DescriptionEdit;
    QPushButton *OkBtn;
    QPushButton *CancelBtn;
};
