/*
 * The start-up update check runs on a worker thread, and the update window shows its result.
 * FormCreate starts the thread, which fetches the published version text through IdHTTP1. The
 * thread then queues a Finding back to the window's thread. There, checked joins the thread, lists
 * any offered version, enables Install and announces it. StopCheck, also run by the destructor,
 * aborts IdHTTP1's fetch and joins the thread. Install fetches the version again and hands the
 * installer address to the browser.
 */
#include "updates/update.h"

#include <QPointer>
#include <QUrl>

#include "platform/error_display.h"
#include "platform/shell_open.h"
#include "platform/window_style.h"
#include "program/identity.h"
#include "program/main_window.h"
#include "program/version.h"
#include "settings/settings_file.h"

TForm12 *Form12 = nullptr;

// For example, the version "1.2/x" becomes "1.2%2Fx", so a slash in the text cannot add a path
// segment.
QString InstallerAddress(const QString &serverRoot, const QByteArray &version) {
    // "~" is unreserved for URLs but not in the set the address keeps.
    return serverRoot + QStringLiteral("Velotune_") +
           QString::fromLatin1(version.toPercentEncoding(QByteArray(), "~")) +
           QStringLiteral("_Setup.exe");
}

TForm12::TForm12(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form12"));
    setWindowTitle(QStringLiteral("Check updates"));
    platform::SetFixedWindow(this, platform::Border::SingleFixed, 463, 423);
    setFont(platform::PixelFont(11));

    JvLabel1 = new platform::Label(this, 8, 8);
    JvLabel1->setFont(platform::PixelFont(16, true));
    JvLabel1->setText(QStringLiteral("Install updates for Velotune's and components"));
    JvLabel2 = new platform::Label(
        this, 8, 40,
        QStringLiteral("To install the update, select one or more items from the list below"));
    JvLabel3 = new platform::Label(this, 8, 64);
    JvLabel3->setFont(platform::PixelFont(13, true));
    JvLabel3->setText(QStringLiteral("Orvanta update center detected"));
    JvCheckListBox1 = new QListWidget(this);
    JvCheckListBox1->setGeometry(8, 88, 449, 161);
    JvCheckListBox1->setFont(platform::PixelFont(16));
    JvCheckListBox1->setSortingEnabled(true);
    JvCheckListBox1->setStyleSheet(QStringLiteral("QListWidget::item { height: 20px; }"));
    JvLabel4 = new platform::Label(this, 8, 256, QStringLiteral("What's new:"));
    JvMemo1 = new QPlainTextEdit(this);
    JvMemo1->setGeometry(8, 272, 449, 105);
    JvMemo1->setReadOnly(true);
    JvBitBtn1 = new QPushButton(QStringLiteral("Install"), this);
    JvBitBtn1->setGeometry(240, 392, 105, 25);
    JvBitBtn1->setEnabled(false);
    JvBitBtn2 = new QPushButton(QStringLiteral("Cancel"), this);
    JvBitBtn2->setGeometry(352, 392, 105, 25);

    CoolTrayIcon1 = new platform::TrayIcon(this, program::Icon());

    using platform::ConnectHandler;
    ConnectHandler(JvBitBtn1, &QPushButton::clicked, this, &TForm12::JvBitBtn1Click);
    ConnectHandler(JvBitBtn2, &QPushButton::clicked, this, &TForm12::JvBitBtn2Click);
    ConnectHandler(CoolTrayIcon1, &platform::TrayIcon::BalloonClick, this,
                   &TForm12::CoolTrayIcon1BalloonHintClick);

    platform::RunGuarded([this] { FormCreate(); });
}

QString TForm12::ServerRoot() const {
    QString root = settings::OpenSettingsFile().ReadString(
        QStringLiteral("updates"), QStringLiteral("Server"), QString::fromLatin1(kUpdateServer));
    if (!root.endsWith(u'/'))
        root += u'/';
    return root;
}

TForm12::~TForm12() {
    StopCheck();
}

// The abort comes first so that a Get blocked in the thread returns and the join ends. joinable is
// false when no check started or when it has already been joined.
void TForm12::StopCheck() {
    IdHTTP1.Abort();
    if (checker_.joinable())
        checker_.join();
}

QByteArray TForm12::fetchVersion(const QString &root, std::chrono::milliseconds timeout) {
    // At most kMaxVersionText_bytes are read.
    return IdHTTP1.Get(root + QStringLiteral("velotunever.txt"), timeout, kMaxVersionText_bytes);
}

// When AutoUpdate is false, no thread starts, so Checking() stays false and checked never runs.
void TForm12::FormCreate() {
    if (!settings::OpenSettingsFile().ReadBool(QStringLiteral("main"), QStringLiteral("AutoUpdate"),
                                               true))
        return;
    // The root is read here on the window's thread and captured by value, so the worker never
    // touches the settings file.
    checker_ = std::thread([this, root = ServerRoot()] {
        const QByteArray running(kRunningVersion);
        // Both fetches share one deadline. remaining never drops below 1 ms. For example, if the
        // first fetch takes 2.5 s, the second gets 500 ms.
        const auto deadline = std::chrono::steady_clock::now() + kStartCheckTimeout;
        const auto remaining = [deadline] {
            return std::max(std::chrono::milliseconds(1),
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()));
        };
        Finding finding;
        try {
            // A text equal to the running version means Current. Any other text is fetched again,
            // and that second reply is what gets offered.
            if (fetchVersion(root, remaining()) == running) {
                finding.kind = Finding::Current;
            } else {
                finding.offered = fetchVersion(root, remaining());
                finding.kind = Finding::Update;
            }
        } catch (...) {
            // A failed check is silent: the program runs as if no update existed.
        }
        // Dropped unread if the window has gone by then.
        QMetaObject::invokeMethod(
            this, [this, finding] { platform::RunGuarded([&] { checked(finding); }); },
            Qt::QueuedConnection);
    });
}

void TForm12::checked(const Finding &finding) {
    if (checker_.joinable())
        checker_.join(); // its last act was to send this, unless StopCheck already waited
    // Failed is left only when a fetch threw.
    if (finding.kind == Finding::Failed)
        return;
    if (finding.kind == Finding::Current) {
        JvCheckListBox1->clear();
        return;
    }
    // Each Update finding adds one checkable entry, and the count label is rebuilt from the list's
    // size.
    auto *entry = new QListWidgetItem(QStringLiteral("Velotune Player ") +
                                      QString::fromUtf8(finding.offered));
    entry->setFlags(entry->flags() | Qt::ItemIsUserCheckable);
    entry->setCheckState(Qt::Unchecked);
    JvCheckListBox1->addItem(entry);
    JvLabel3->setText(QStringLiteral("Orvanta update center detected ") +
                      QString::number(JvCheckListBox1->count()) + QStringLiteral(" updates."));
    JvBitBtn1->setEnabled(true);
    CoolTrayIcon1->SetVisible(true);
    announce({QStringLiteral("There are updates."),
              QStringLiteral("You can received one or more updates. Install them"),
              QSystemTrayIcon::Warning, 11 * 1000});
}

// A desktop notification whose click shows this window as the balloon's
// does; the balloon itself where no notification server takes it.
void TForm12::announce(const platform::Balloon &notice) {
    // The QPointer becomes null if the window is destroyed before a notification callback runs;
    // both callbacks check it.
    const QPointer<TForm12> self(this);
    auto balloon = [self, notice] {
        if (self)
            self->CoolTrayIcon1->ShowBalloon(notice);
    };
    program::MainWindow *main = program::TheMainWindow();
    // With no main window, the tray balloon is shown at once. Otherwise the main window gets the
    // notice, the action label, the click callback and the balloon as its fallback.
    if (!main) {
        balloon();
        return;
    }
    main->Announce(
        notice, QStringLiteral("Show updates"),
        [self] {
            if (self)
                platform::RunGuarded([&self] { self->CoolTrayIcon1BalloonHintClick(); });
        },
        balloon);
}

void TForm12::JvBitBtn1Click() {
    // The early return makes a direct call do nothing before an update has been found.
    if (!JvBitBtn1->isEnabled())
        return;
    // The version is fetched again rather than reused from the check, and it is percent-encoded
    // into the installer's file name.
    const QString address =
        InstallerAddress(ServerRoot(), fetchVersion(ServerRoot(), kInstallFetchTimeout));
    const QString scheme = QUrl(address).scheme();
    // Only http and https addresses are handed to the shell; a server root of any other scheme
    // opens nothing.
    if (scheme == QStringLiteral("http") || scheme == QStringLiteral("https"))
        platform::ShellOpen(address);
}

void TForm12::JvBitBtn2Click() {
    close();
}

void TForm12::CoolTrayIcon1BalloonHintClick() {
    // Centred first, then shown, raised and activated, so the window appears in front even after
    // it was hidden.
    platform::CenterOnScreen(this);
    show();
    raise();
    activateWindow();
}
