/*
 * Holds the broadcast server form, the checks that turn refused settings into a reason for each
 * field, and the loading and saving of those settings. LoadIcecastChoice and SaveIcecastChoice map
 * an IcecastChoice to keys of one ini section. The password is kept apart, in a file beside the
 * settings, written through WritePrivateFile and read only when it is to be remembered. Show fills
 * the fields from a choice and keeps that choice. accept builds a choice from the fields, where an
 * empty password field means the kept password. It closes only when RefuseIcecastChoice finds
 * nothing; otherwise it shows each reason right of its field and focuses the first refused one.
 */
#include "windows/icecast_dialog.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIntValidator>
#include <QRegularExpression>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/window_style.h"

namespace {

// Every key of these settings lives in this one section.
const QString kSection = QStringLiteral("icecast");
// Bytes of a password file read back: far more than any password.
constexpr qint64 kMaxPasswordBytes = 4096;

// Reads errno, so it must be built right after the failing call and before any other system call.
// That is why the failure path builds it before unlinking the temporary file.
std::runtime_error WriteError(const QString &path) {
    return std::runtime_error("Cannot write " + path.toStdString() + ": " +
                              std::generic_category().message(errno));
}

// Writes `bytes` to `path` through a temporary file made with mode 0600, so
// the password is never readable by others, not even for a moment.
void WritePrivateFile(const QString &path, const QByteArray &bytes) {
    // The temporary sits beside the target, so the final rename stays within one directory and
    // replaces the file in one step.
    const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".tmp"));
    // Removes a temporary left by an earlier failed write, since O_EXCL below would refuse to
    // create over it.
    unlink(temporary.constData());
    // O_EXCL with O_NOFOLLOW refuses an existing file or a symbolic link at that name, and mode
    // 0600 applies from creation on.
    const int fd =
        open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw WriteError(path);
    qint64 written = 0;
    // write may store fewer bytes than asked. The loop goes on from where it stopped and ends on
    // an error or a zero return.
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.constData() + written,
                                static_cast<std::size_t>(bytes.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    // A short write, a failed fchmod or a failed fsync each count as failure. fchmod makes the
    // mode exactly 0600 whatever the umask took away, and fsync puts the bytes on disk before the
    // rename makes them the file's content.
    const bool ok = written == bytes.size() && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    close(fd);
    // rename is tried only when every step succeeded. On any failure the temporary is removed and
    // the error thrown, leaving an existing password file as it was.
    if (!ok || rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const auto error = WriteError(path);
        unlink(temporary.constData());
        throw error;
    }
}

// Settings the source takes, for checking one field among them.
broadcast::IcecastSettings Passing() {
    // Name, description and format keep their defaults, since RefuseIcecastChoice checks none of
    // them.
    broadcast::IcecastSettings settings;
    settings.host = "localhost";
    settings.port = 8000;
    settings.mount = "/stream";
    settings.user = "source";
    settings.password = "-";
    return settings;
}

// "Icecast: invalid mount name" as a field's reason: "Invalid mount name".
QString FieldReason(const std::string &line) {
    QString reason = QString::fromStdString(line);
    // Removes only a prefix at the very start, then upper-cases the first letter; an empty line
    // stays empty.
    reason.remove(QRegularExpression(QStringLiteral("^Icecast: ")));
    if (!reason.isEmpty())
        reason[0] = reason[0].toUpper();
    return reason;
}

// The width of the reasons' column, right of the fields.
constexpr int kReasonWidth = 176;

} // namespace

std::vector<IcecastRefusal> RefuseIcecastChoice(const IcecastChoice &choice) {
    using Field = IcecastRefusal::Field;
    std::vector<IcecastRefusal> refusals;
    // With sending off nothing is refused, whatever the fields hold.
    if (!choice.send)
        return refusals;
    const broadcast::IcecastSettings settings = choice.Settings();
    // Each field is checked alone, inside otherwise passing settings, so a bad field gives only
    // its own reason. e.g. a bad mount and a bad user give two refusals, in the order Server,
    // Port, Mount, User, Password.
    const auto check = [&](Field field, const auto &take) {
        broadcast::IcecastSettings probe = Passing();
        take(probe);
        if (std::string error = broadcast::CheckIcecastSettings(probe); !error.empty())
            refusals.push_back({field, FieldReason(error)});
    };
    // The server with a port that passes first: an address may carry its own.
    check(Field::Server, [&](broadcast::IcecastSettings &probe) { probe.host = settings.host; });
    // The port is checked only when the server passed, since the port's probe carries the host too
    // and would report a bad host a second time as a port fault.
    if (refusals.empty()) {
        check(Field::Port, [&](broadcast::IcecastSettings &probe) {
            probe.host = settings.host;
            probe.port = settings.port;
        });
    }
    check(Field::Mount, [&](broadcast::IcecastSettings &probe) { probe.mount = settings.mount; });
    check(Field::User, [&](broadcast::IcecastSettings &probe) { probe.user = settings.user; });
    check(Field::Password,
          [&](broadcast::IcecastSettings &probe) { probe.password = settings.password; });
    return refusals;
}

broadcast::IcecastSettings IcecastChoice::Settings() const {
    broadcast::IcecastSettings settings;
    // Server and mount are trimmed here as well, so a choice loaded with stray spaces checks the
    // same as one taken from the dialog.
    settings.host = server.trimmed().toStdString();
    settings.port = port;
    settings.mount = mount.trimmed().toStdString();
    settings.user = user.toStdString();
    settings.password = password.toStdString();
    settings.name = name.toStdString();
    settings.description = description.toStdString();
    settings.format = format;
    return settings;
}

QString IcecastPasswordPath(const QString &settings_path) {
    // The password file sits in the settings file's folder; e.g. settings in folder D give
    // D/icecast-password.
    return QFileInfo(settings_path).dir().filePath(QStringLiteral("icecast-password"));
}

IcecastChoice LoadIcecastChoice(const platform::IniFile &ini, const QString &password_path) {
    IcecastChoice choice;
    // Each key falls back to the IcecastChoice default, so a missing key leaves that field as
    // constructed.
    choice.send = ini.ReadBool(kSection, QStringLiteral("Send"), choice.send);
    choice.serve_locally = ini.ReadBool(kSection, QStringLiteral("Local"), choice.serve_locally);
    choice.server = ini.ReadString(kSection, QStringLiteral("Server"), choice.server);
    // The port is stored as int32_t and comes back through the same casts.
    choice.port = static_cast<uint32_t>(
        ini.ReadInteger(kSection, QStringLiteral("Port"), static_cast<int32_t>(choice.port)));
    choice.mount = ini.ReadString(kSection, QStringLiteral("Mount"), choice.mount);
    choice.user = ini.ReadString(kSection, QStringLiteral("User"), choice.user);
    choice.name = ini.ReadString(kSection, QStringLiteral("Name"), choice.name);
    choice.description =
        ini.ReadString(kSection, QStringLiteral("Description"), choice.description);
    // Any Format text other than "opus", a missing key included, gives MP3.
    choice.format = ini.ReadString(kSection, QStringLiteral("Format"), QStringLiteral("mp3")) ==
                            QStringLiteral("opus")
                        ? broadcast::IcecastFormat::OggOpus
                        : broadcast::IcecastFormat::Mp3;
    choice.remember_password =
        ini.ReadBool(kSection, QStringLiteral("RememberPassword"), choice.remember_password);
    // The password file is read only when remembering is on, and at most kMaxPasswordBytes of it.
    // A missing or unreadable file leaves the password empty.
    if (choice.remember_password) {
        QFile file(password_path);
        if (file.open(QIODevice::ReadOnly))
            choice.password = QString::fromUtf8(file.read(kMaxPasswordBytes));
    }
    return choice;
}

void SaveIcecastChoice(platform::IniFile &ini, const QString &password_path,
                       const IcecastChoice &choice) {
    ini.WriteBool(kSection, QStringLiteral("Send"), choice.send);
    ini.WriteBool(kSection, QStringLiteral("Local"), choice.serve_locally);
    ini.WriteString(kSection, QStringLiteral("Server"), choice.server);
    ini.WriteInteger(kSection, QStringLiteral("Port"), static_cast<int32_t>(choice.port));
    ini.WriteString(kSection, QStringLiteral("Mount"), choice.mount);
    ini.WriteString(kSection, QStringLiteral("User"), choice.user);
    ini.WriteString(kSection, QStringLiteral("Name"), choice.name);
    ini.WriteString(kSection, QStringLiteral("Description"), choice.description);
    ini.WriteString(kSection, QStringLiteral("Format"),
                    choice.format == broadcast::IcecastFormat::OggOpus ? QStringLiteral("opus")
                                                                       : QStringLiteral("mp3"));
    ini.WriteBool(kSection, QStringLiteral("RememberPassword"), choice.remember_password);
    // Turning remembering off deletes the stored password file. WritePrivateFile throws on
    // failure, after the ini values have already been written.
    if (choice.remember_password)
        WritePrivateFile(password_path, choice.password.toUtf8());
    else
        QFile::remove(password_path);
}

TIcecastDialog::TIcecastDialog(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("IcecastDialog"));
    setWindowTitle(QStringLiteral("Icecast server"));
    // The width adds the reasons' column to the 300 pixels that hold the fields.
    platform::SetFixedWindow(this, platform::Border::Dialog, 300 + kReasonWidth, 262);
    platform::SetBlackWindow(this);

    const auto edit = [this](int top, const QString &label) {
        new platform::Label(this, 8, top + 2, label);
        auto *field = new QLineEdit(this);
        field->setGeometry(96, top, 196, 19);
        platform::SetFlatBlack(field);
        return field;
    };
    const auto box = [this](int top, const QString &text) {
        auto *check = new QCheckBox(text, this);
        check->setGeometry(8, top, 284, 19);
        platform::CondenseToFit(check, text, 284, 20);
        return check;
    };
    SendBox = box(8, QStringLiteral("Send to this Icecast server"));
    ServerEdit = edit(32, QStringLiteral("Server:"));
    PortEdit = edit(56, QStringLiteral("Port:"));
    // The validator allows only 1 to 65535 to be typed, but an empty field can remain, and Choice
    // reads that as 0.
    PortEdit->setValidator(new QIntValidator(1, 65535, PortEdit));
    PortEdit->setGeometry(96, 56, 60, 19);
    new platform::Label(this, 164, 58, QStringLiteral("Format:"));
    FormatBox = new QComboBox(this);
    FormatBox->setGeometry(210, 56, 82, 21);
    FormatBox->addItems({QStringLiteral("MP3"), QStringLiteral("Ogg Opus")});
    platform::SetFlatBlack(FormatBox);
    MountEdit = edit(80, QStringLiteral("Mount:"));
    UserEdit = edit(104, QStringLiteral("User:"));
    PasswordEdit = edit(128, QStringLiteral("Password:"));
    PasswordEdit->setEchoMode(QLineEdit::Password);
    RememberBox = box(150, QStringLiteral("Remember password"));
    NameEdit = edit(172, QStringLiteral("Station name:"));
    DescriptionEdit = edit(196, QStringLiteral("Description:"));
    LocalBox = box(218, QStringLiteral("Also serve listeners from this computer"));
    const auto reason = [this](QLineEdit *field) {
        auto *label = new platform::Label(this, 300, field->y() + 2);
        label->setStyleSheet(QStringLiteral("color: #ff8080"));
        label->SetFitWidth(kReasonWidth - 8);
        // A reason clears as soon as the user edits its field; setting the text from code leaves
        // it.
        connect(field, &QLineEdit::textEdited, label, [label] { label->setText(QString()); });
        return label;
    };
    ServerReason = reason(ServerEdit);
    PortReason = reason(PortEdit);
    MountReason = reason(MountEdit);
    UserReason = reason(UserEdit);
    PasswordReason = reason(PasswordEdit);
    OkBtn = platform::BlackTextButton(this, QStringLiteral("OK"),
                                      QRect(136 + kReasonWidth, 238, 75, 21));
    CancelBtn = platform::BlackTextButton(this, QStringLiteral("Cancel"),
                                          QRect(217 + kReasonWidth, 238, 75, 21));
    OkBtn->setDefault(true);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

void TIcecastDialog::Show(const IcecastChoice &choice) {
    // The choice is kept so that accept can fall back to its password.
    shown_ = choice;
    clearReasons();
    SendBox->setChecked(choice.send);
    LocalBox->setChecked(choice.serve_locally);
    ServerEdit->setText(choice.server);
    PortEdit->setText(QString::number(choice.port));
    FormatBox->setCurrentIndex(choice.format == broadcast::IcecastFormat::OggOpus ? 1 : 0);
    MountEdit->setText(choice.mount);
    UserEdit->setText(choice.user);
    // The password is never put back into the field. The placeholder only says that one is kept,
    // and leaving the field empty keeps it.
    PasswordEdit->clear();
    PasswordEdit->setPlaceholderText(choice.password.isEmpty() ? QString()
                                                               : QStringLiteral("(unchanged)"));
    RememberBox->setChecked(choice.remember_password);
    NameEdit->setText(choice.name);
    DescriptionEdit->setText(choice.description);
}

void TIcecastDialog::clearReasons() {
    for (platform::Label *label :
         {ServerReason, PortReason, MountReason, UserReason, PasswordReason})
        label->setText(QString());
}

IcecastChoice TIcecastDialog::Choice(const IcecastChoice &previous) const {
    IcecastChoice choice;
    choice.send = SendBox->isChecked();
    choice.serve_locally = LocalBox->isChecked();
    choice.server = ServerEdit->text().trimmed();
    // Empty or non-numeric port text gives 0.
    choice.port = PortEdit->text().toUInt();
    choice.format = FormatBox->currentIndex() == 1 ? broadcast::IcecastFormat::OggOpus
                                                   : broadcast::IcecastFormat::Mp3;
    choice.mount = MountEdit->text().trimmed();
    choice.user = UserEdit->text();
    // An empty field takes the previous password, so leaving it empty keeps the stored one.
    choice.password = PasswordEdit->text().isEmpty() ? previous.password : PasswordEdit->text();
    choice.remember_password = RememberBox->isChecked();
    choice.name = NameEdit->text();
    choice.description = DescriptionEdit->text();
    return choice;
}

void TIcecastDialog::accept() {
    using Field = IcecastRefusal::Field;
    // Maps a refused field to its reason label and edit. Password falls through to the final
    // return.
    const auto place = [this](Field field) -> std::pair<platform::Label *, QLineEdit *> {
        switch (field) {
        case Field::Server:
            return {ServerReason, ServerEdit};
        case Field::Port:
            return {PortReason, PortEdit};
        case Field::Mount:
            return {MountReason, MountEdit};
        case Field::User:
            return {UserReason, UserEdit};
        case Field::Password:
            break;
        }
        return {PasswordReason, PasswordEdit};
    };
    clearReasons();
    // Checks the choice as it would be returned, with the kept password used for an empty field.
    const std::vector<IcecastRefusal> refusals = RefuseIcecastChoice(Choice(shown_));
    if (refusals.empty()) {
        // Only a choice with no refusals closes the dialog as accepted.
        QDialog::accept();
        return;
    }
    for (const IcecastRefusal &refusal : refusals)
        place(refusal.field).first->setText(refusal.reason);
    // Focus goes to the first refused field, in the order RefuseIcecastChoice reports them.
    place(refusals.front().field).second->setFocus();
}
