#pragma once

// Where the web radio window sends its stream besides this computer: an
// Icecast server. The choice lives in the settings file's [icecast]
// section; the password only when "Remember password" is ticked, and then
// in a file of its own beside the settings file that only the user may read
// (mode 0600). The password is never written to the settings file or shown.
// The dialog edits a choice, in the black style of the web radio window.
// With "Send" ticked, OK refuses what the Icecast source would refuse (by
// the source's own CheckIcecastSettings): the reason stands beside each
// field at fault, and the dialog stays open. User-interface thread only.

#include <vector>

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

// A field of the dialog the Icecast source would refuse, and why
// ("Invalid mount name").
struct IcecastRefusal {
    enum class Field { Server, Port, Mount, User, Password };
    Field field;
    QString reason;
};

// What CheckIcecastSettings refuses in `choice`, field by field: each field
// is checked among values that pass, so every field at fault is named.
// None when `choice` does not send to Icecast.
std::vector<IcecastRefusal> RefuseIcecastChoice(const IcecastChoice &choice);

class TIcecastDialog : public QDialog {
    Q_OBJECT

public:
    explicit TIcecastDialog(QWidget *parent = nullptr);

    // Fills the fields from `choice`; the password field stays empty.
    void Show(const IcecastChoice &choice);
    // The fields as a choice; an empty password field keeps `previous`'s.
    IcecastChoice Choice(const IcecastChoice &previous) const;

    // OK: closes the dialog when RefuseIcecastChoice finds nothing in the
    // fields; else shows each reason beside its field and puts the cursor
    // in the first.
    void accept() override;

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
    // Beside Server, Port, Mount, User and Password: why OK refused it.
    platform::Label *ServerReason;
    platform::Label *PortReason;
    platform::Label *MountReason;
    platform::Label *UserReason;
    platform::Label *PasswordReason;

private:
    void clearReasons();

    IcecastChoice shown_; // what Show filled in, for the password kept
};
