/*
 * Offers a fixed list of twenty colours, each with a small swatch, applies the chosen one to the
 * main window's spectrum and keeps it in the settings file as "#RRGGBB" text. On creation the
 * dialog reads the stored text and applies it if it parses. It then selects the list entry that
 * matches the colour the main window reports, so the list opens on the colour in use. ColourText
 * and ColourFromText are the two halves of that stored form.
 */
#include "windows/chcolor.h"

#include <QPainter>
#include <QRegularExpression>

#include "platform/error_display.h"
#include "platform/window_style.h"
#include "program/main_window.h"
#include "settings/settings_file.h"

TForm7 *Form7 = nullptr;

namespace {

struct NamedColour {
    const char *name;
    int red, green, blue;
};

// Each entry's colour is also the item data of its row. That is why SelectColour's findData
// matches only a colour equal to one of these.
constexpr NamedColour kColours[] = {
    {"Black", 0, 0, 0},       {"Maroon", 128, 0, 0},         {"Green", 0, 128, 0},
    {"Olive", 128, 128, 0},   {"Navy", 0, 0, 128},           {"Purple", 128, 0, 128},
    {"Teal", 0, 128, 128},    {"Gray", 128, 128, 128},       {"Silver", 192, 192, 192},
    {"Red", 255, 0, 0},       {"Lime", 0, 255, 0},           {"Yellow", 255, 255, 0},
    {"Blue", 0, 0, 255},      {"Fuchsia", 255, 0, 255},      {"Aqua", 0, 255, 255},
    {"White", 255, 255, 255}, {"MoneyGreen", 192, 220, 192}, {"SkyBlue", 166, 202, 240},
    {"Cream", 255, 251, 240}, {"MedGray", 160, 160, 164},
};

// Fills a 21 by 14 pixel icon, the size the combo box is set to show, and frames it in black. The
// frame ends at width-1 and height-1 so its last column and row fall inside the pixmap.
QIcon swatch(const QColor &colour) {
    QPixmap image(21, 14);
    image.fill(colour);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.drawRect(0, 0, image.width() - 1, image.height() - 1);
    return QIcon(image);
}

} // namespace

QString ColourText(const QColor &colour) {
    // Upper-case hex without alpha; e.g. red (255, 0, 0) gives "#FF0000".
    return colour.name(QColor::HexRgb).toUpper();
}

QColor ColourFromText(const QString &text) {
    // Only "#" with exactly six hex digits is accepted. Texts such as "red" or "#FFF", which
    // QColor would also parse, give an invalid colour instead.
    static const QRegularExpression pattern(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
    return pattern.match(text).hasMatch() ? QColor(text) : QColor();
}

TForm7::TForm7(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form7"));
    setWindowTitle(QStringLiteral("Change visualize color"));
    platform::SetFixedWindow(this, platform::Border::Dialog, 284, 139);
    setFont(platform::PixelFont(11));

    JvLabel1 = new platform::Label(this, 48, 16);
    JvLabel1->setFont(platform::PixelFont(13, true));
    JvLabel1->setText(QStringLiteral("Change color visualization"));
    JvColorComboBox1 = new QComboBox(this);
    JvColorComboBox1->setGeometry(40, 56, 201, 22);
    JvColorComboBox1->setIconSize(QSize(21, 14));
    for (const NamedColour &c : kColours) {
        const QColor colour(c.red, c.green, c.blue);
        JvColorComboBox1->addItem(swatch(colour), QString::fromLatin1(c.name), colour);
    }
    JvColorComboBox1->setCurrentIndex(0);
    JvBitBtn1 = new QPushButton(QStringLiteral("OK"), this);
    JvBitBtn1->setGeometry(88, 96, 105, 25);
    platform::ConnectHandler(JvBitBtn1, &QPushButton::clicked, this, &TForm7::JvBitBtn1Click);

    // FormCreate runs only after the list is filled, since it selects an entry in it.
    platform::RunGuarded([this] { FormCreate(); });
}

// Applies the stored colour to the spectrum and opens the list on the colour
// in use, so that OK without a choice changes nothing.
void TForm7::FormCreate() {
    const QColor stored = ColourFromText(settings::OpenSettingsFile().ReadString(
        QStringLiteral("design"), QStringLiteral("color"), QString()));
    program::MainWindow *main = program::TheMainWindow();
    // An absent or malformed stored value leaves the spectrum's current colour as it is.
    if (stored.isValid())
        main->SetSpectrumColour(stored);
    SelectColour(main->SpectrumColour());
}

void TForm7::SelectColour(const QColor &colour) {
    // findData gives -1 when no row holds this colour, and then the current selection stays.
    const int index = JvColorComboBox1->findData(colour);
    if (index >= 0)
        JvColorComboBox1->setCurrentIndex(index);
}

void TForm7::JvBitBtn1Click() {
    close();
    // The colour comes from the current row's data, so it is always one of the listed colours.
    const QColor chosen = JvColorComboBox1->currentData().value<QColor>();
    program::TheMainWindow()->SetSpectrumColour(chosen);
    // This is the text FormCreate parses the next time the dialog is created.
    settings::OpenSettingsFile().WriteString(QStringLiteral("design"), QStringLiteral("color"),
                                             ColourText(chosen));
}
