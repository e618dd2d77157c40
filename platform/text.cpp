#include "platform/text.h"

#include <QStringConverter>
#include <QStringDecoder>
#include <QStringList>

namespace platform {

namespace {

// A letter in Windows-1251: А..я, Ё and ё.
bool cyrillicLetter(unsigned char byte) {
    return byte >= 0xC0 || byte == 0xA8 || byte == 0xB8;
}

// Whether 8-bit text reads as Cyrillic words in Windows-1251: most of its
// bytes above ASCII are letters there, in runs of three or more. Latin-1
// text has its accented letters alone or in pairs ("ç" "ã", "ö" "ß"), while
// a Russian word is all such bytes.
bool looksCyrillic(const QByteArray &bytes) {
    qsizetype high = 0;
    qsizetype inWords = 0;
    qsizetype run = 0;
    for (qsizetype i = 0; i <= bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(i < bytes.size() ? bytes[i] : '\0');
        if (byte >= 0x80)
            ++high;
        if (cyrillicLetter(byte)) {
            ++run;
            continue;
        }
        if (run >= 3)
            inWords += run;
        run = 0;
    }
    return high > 0 && 2 * inWords > high;
}

} // namespace

QString DecodeText(const QByteArray &bytes) {
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    if (looksCyrillic(bytes)) {
        QStringDecoder cp1251("windows-1251", QStringConverter::Flag::Stateless);
        if (cp1251.isValid())
            return cp1251.decode(bytes);
    }
    return QString::fromLatin1(bytes);
}

QString QtFileFilter(const QString &filter) {
    const QStringList parts = filter.split(u'|');
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(u';', Qt::SkipEmptyParts);
        for (QString &pattern : patterns) {
            if (pattern == QLatin1String("*.*"))
                pattern = QStringLiteral("*");
        }
        QString name = parts[i];
        if (name.endsWith(u')') && name.contains(QLatin1String(" (")))
            name.truncate(name.lastIndexOf(QLatin1String(" (")));
        filters << QStringLiteral("%1 (%2)").arg(name, patterns.join(u' '));
    }
    return filters.join(QStringLiteral(";;"));
}

} // namespace platform
