#include "platform/text.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include <QByteArrayView>
#include <QStringConverter>
#include <QStringDecoder>
#include <QStringList>
#include <uchardet/uchardet.h>

namespace platform {

namespace {

// A letter in Windows-1251: А..я, Ё and ё.
bool cyrillicLetter(unsigned char byte) {
    return byte >= 0xC0 || byte == 0xA8 || byte == 0xB8;
}

// Whether 8-bit text reads as Cyrillic words: most of its bytes above ASCII
// are letters in Windows-1251 (and so in KOI8-R), in runs of three or more.
// Latin-1 text has its accented letters alone or in pairs ("ç" "ã", "ö"
// "ß"), while a Russian word is all such bytes.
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

// Whether Cyrillic words read as KOI8-R rather than Windows-1251: the
// lower-case letters are 0xC0..0xDF in KOI8-R and 0xE0..0xFF in
// Windows-1251, and most letters of a title are lower-case.
bool lowerCaseInKoi8Half(const QByteArray &bytes) {
    qsizetype koi8Lower = 0;
    qsizetype cp1251Lower = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0xE0)
            ++cp1251Lower;
        else if (byte >= 0xC0)
            ++koi8Lower;
    }
    return koi8Lower > cp1251Lower;
}

qsizetype bytesAboveAscii(const QByteArray &bytes) {
    return std::count_if(bytes.begin(), bytes.end(),
                         [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The charset libuchardet names for `bytes`, upper-case; empty when it has
// no answer.
QByteArray uchardetAnswer(const QByteArray &bytes) {
    const std::unique_ptr<uchardet, void (*)(uchardet_t)> detector(uchardet_new(), uchardet_delete);
    if (!detector || uchardet_handle_data(detector.get(), bytes.constData(),
                                          static_cast<std::size_t>(bytes.size())) != 0)
        return QByteArray();
    uchardet_data_end(detector.get());
    return QByteArray(uchardet_get_charset(detector.get())).toUpper();
}

// The charsets stations write titles in that libuchardet tells apart once
// it has enough bytes; its other answers (Mac and DOS code pages, UTF-16)
// are what it says for short Western text it cannot place.
bool stationCharset(const QByteArray &name) {
    for (const char *family : {"ISO-8859-", "WINDOWS-125", "KOI8-"}) {
        if (name.startsWith(family))
            return true;
    }
    for (const char *multibyte : {"SHIFT_JIS", "EUC-JP", "EUC-KR", "GB18030", "BIG5"}) {
        if (name == multibyte)
            return true;
    }
    return false;
}

bool qtDecodes(const QByteArray &charset) {
    return QStringDecoder(charset.constData()).isValid();
}

// `text` with its C0 controls and DEL escaped as EscapeControls says; NUL
// left as it is when `keep_nul`.
QString escaped(const QString &text, bool keep_nul) {
    const auto control = [keep_nul](QChar c) {
        return (c.unicode() < 0x20 && !(keep_nul && c.unicode() == 0)) || c.unicode() == 0x7F;
    };
    if (std::none_of(text.begin(), text.end(), control))
        return text;
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (!control(c)) {
            out += c;
            continue;
        }
        switch (c.unicode()) {
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        default:
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0'));
        }
    }
    return out;
}

// C1 controls as U+FFFD (the bytes a charset leaves undefined decode to
// them, and show as what they are), the other controls but NUL escaped: a
// label shows no line break and a terminal no escape sequence from a server.
QString withoutControls(QString text) {
    for (QChar &c : text) {
        if (c.unicode() >= 0x80 && c.category() == QChar::Other_Control)
            c = QChar::ReplacementCharacter;
    }
    return escaped(text, true);
}

} // namespace

QByteArray DetectCharset(const QByteArray &bytes) {
    QByteArray named = uchardetAnswer(bytes);
    if (bytesAboveAscii(bytes) >= kTellingBytes && stationCharset(named) && qtDecodes(named))
        return named == "ISO-8859-1" ? QByteArray("WINDOWS-1252") : named;
    if (looksCyrillic(bytes)) {
        if (named == "WINDOWS-1251" || named == "KOI8-R")
            return named;
        return lowerCaseInKoi8Half(bytes) ? QByteArray("KOI8-R") : QByteArray("WINDOWS-1251");
    }
    return QByteArray("WINDOWS-1252");
}

QString DecodeAs(const QByteArray &charset, const QByteArray &bytes) {
    QStringDecoder decoder(charset.constData(), QStringConverter::Flag::Stateless);
    if (!decoder.isValid())
        decoder = QStringDecoder("WINDOWS-1252", QStringConverter::Flag::Stateless);
    if (!decoder.isValid())
        return withoutControls(QString::fromLatin1(bytes));
    return withoutControls(decoder.decode(bytes));
}

QString EscapeControls(const QString &text) {
    return escaped(text, false);
}

QString DecodeText(const QByteArray &bytes) {
    if (QByteArrayView(bytes).isValidUtf8())
        return withoutControls(QString::fromUtf8(bytes));
    return DecodeAs(DetectCharset(bytes), bytes);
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
