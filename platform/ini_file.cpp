#include "platform/ini_file.h"

#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>

#include "platform/error.h"
#include "platform/int_parse.h"

namespace platform {

namespace {

constexpr qsizetype kMaxValueBytes = 2047;

// The UTF-8 byte-order mark some editors put at the start of a file. It is
// no part of the first line (which would then never be a section header) and
// stays where it is on writes.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// One line of the file: [begin, contentEnd) is its text without the line end,
// [contentEnd, end) the line end ("\n", "\r\n" or nothing on the last line).
struct Line {
    qsizetype begin;
    qsizetype contentEnd;
    qsizetype end;
};

std::vector<Line> splitLines(const QByteArray &data) {
    std::vector<Line> lines;
    qsizetype begin =
        data.startsWith(kByteOrderMark) ? static_cast<qsizetype>(sizeof kByteOrderMark) - 1 : 0;
    while (begin < data.size()) {
        qsizetype newline = data.indexOf('\n', begin);
        const qsizetype end = newline < 0 ? data.size() : newline + 1;
        qsizetype contentEnd = newline < 0 ? data.size() : newline;
        if (contentEnd > begin && data[contentEnd - 1] == '\r')
            --contentEnd;
        lines.push_back({begin, contentEnd, end});
        begin = end;
    }
    return lines;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

QByteArray trimmed(QByteArray text) {
    qsizetype b = 0;
    qsizetype e = text.size();
    while (b < e && isBlank(text[b]))
        ++b;
    while (e > b && isBlank(text[e - 1]))
        --e;
    return text.mid(b, e - b);
}

// UTF-8 text whole: QString::fromUtf8 drops a leading U+FEFF, which at the
// start of a name or value is no byte-order mark but part of the text.
QString fromUtf8(const QByteArray &bytes) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

// Section and key names as compared: without regard to case or blanks.
QString foldedName(const QString &name) {
    return name.trimmed().toCaseFolded();
}

QString foldedName(const QByteArray &name) {
    return foldedName(fromUtf8(name));
}

// The section name of a "[name]" line, if it is one.
std::optional<QByteArray> sectionName(const QByteArray &content) {
    const QByteArray line = trimmed(content);
    if (!line.startsWith('['))
        return std::nullopt;
    qsizetype close = line.indexOf(']');
    if (close < 0)
        close = line.size();
    return trimmed(line.mid(1, close - 1));
}

struct KeyValue {
    QByteArray key;
    QByteArray value;
};

std::optional<KeyValue> keyValue(const QByteArray &content) {
    const qsizetype equals = content.indexOf('=');
    if (equals < 0)
        return std::nullopt;
    return KeyValue{trimmed(content.left(equals)), trimmed(content.mid(equals + 1))};
}

// What a line needs so that another can follow it: nothing when it ends in
// "\n", "\n" when it ends in a lone "\r" (which reads as its end but breaks
// no line), else the file's line end.
QByteArray breakAfter(const QByteArray &data, const Line &line, const QByteArray &eol) {
    if (line.end == line.contentEnd)
        return eol;
    return data[line.end - 1] == '\n' ? QByteArray() : QByteArray("\n");
}

QByteArray contentOf(const QByteArray &data, const Line &line) {
    return data.mid(line.begin, line.contentEnd - line.begin);
}

// Where the keys of a section live in the file.
struct SectionLayout {
    std::optional<std::size_t> headerLine; // of the first matching section
    std::size_t lastLine = 0;              // last non-blank line of the first matching section
    // The line of each key's first appearance in a matching section, by
    // case-folded name.
    QHash<QString, std::size_t> keyLines;
    // Every key line of a matching section, with its key as written.
    std::vector<std::pair<std::size_t, QString>> allKeyLines;
};

SectionLayout scan(const QByteArray &data, const std::vector<Line> &lines, const QString &section) {
    const QString wanted = foldedName(section);
    SectionLayout layout;
    bool inSection = false;
    bool inFirstSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const QByteArray content = contentOf(data, lines[i]);
        if (const auto name = sectionName(content)) {
            inSection = foldedName(*name) == wanted;
            inFirstSection = inSection && !layout.headerLine;
            if (inFirstSection) {
                layout.headerLine = i;
                layout.lastLine = i;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (inFirstSection && !trimmed(content).isEmpty())
            layout.lastLine = i;
        if (const auto kv = keyValue(content)) {
            const QString key = foldedName(kv->key);
            if (!layout.keyLines.contains(key))
                layout.keyLines.insert(key, i);
            layout.allKeyLines.emplace_back(i, QString::fromUtf8(trimmed(kv->key)));
        }
    }
    return layout;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QByteArray unquoted(const QByteArray &value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

// The value of the key on `line`, unquoted, at any length.
QByteArray valueOf(const QByteArray &data, const Line &line) {
    return unquoted(keyValue(contentOf(data, line))->value);
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
QByteArray limited(QByteArray value, qsizetype limit) {
    if (value.size() <= limit)
        return value;
    qsizetype cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
        --cut;
    value.truncate(cut);
    return value;
}

bool isDecimal(const QString &text) {
    qsizetype i = (text.startsWith(u'-') || text.startsWith(u'+')) ? 1 : 0;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return false;
    }
    return true;
}

} // namespace

IniFile::IniFile(QString path) : path_(std::move(path)) {}

std::optional<QByteArray> IniSection::Value(const QString &key) const {
    const auto found = values_.constFind(foldedName(key));
    if (found == values_.constEnd())
        return std::nullopt;
    return *found;
}

QString IniFile::ReadString(const QString &section, const QString &key,
                            const QString &fallback) const {
    const QByteArray data = readAll(path_);
    const std::vector<Line> lines = splitLines(data);
    const SectionLayout layout = scan(data, lines, section);
    const auto found = layout.keyLines.constFind(foldedName(key));
    if (found == layout.keyLines.constEnd())
        return fallback;
    return fromUtf8(limited(valueOf(data, lines[*found]), kMaxValueBytes));
}

IniSection IniFile::ReadSection(const QString &section) const {
    const QByteArray data = readAll(path_);
    const std::vector<Line> lines = splitLines(data);
    const SectionLayout layout = scan(data, lines, section);
    IniSection values;
    for (auto it = layout.keyLines.constBegin(); it != layout.keyLines.constEnd(); ++it)
        values.values_.insert(it.key(), valueOf(data, lines[it.value()]).left(kMaxValueBytes));
    return values;
}

int32_t IniFile::ReadInteger(const QString &section, const QString &key, int32_t fallback) const {
    const QString text = ReadString(section, key, QString());
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X'))
        return StrToIntDef(u'$' + text.mid(2), fallback);
    if (!isDecimal(text))
        return fallback;
    return StrToIntDef(text, fallback);
}

bool IniFile::ReadBool(const QString &section, const QString &key, bool fallback) const {
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void IniFile::WriteString(const QString &section, const QString &key, const QString &value) {
    WriteEntries(section, {{key, value.toUtf8()}});
}

void IniFile::WriteEntries(const QString &section, const std::vector<IniEntry> &entries,
                           const std::function<bool(const QString &key)> &drop) {
    const QByteArray data = readAll(path_);
    const std::vector<Line> lines = splitLines(data);
    const SectionLayout layout = scan(data, lines, section);
    const bool crlf = !lines.empty() && lines.front().end - lines.front().contentEnd == 2;
    const QByteArray eol = crlf ? "\r\n" : "\n";

    // Each entry replaces its key's line, or joins the new lines that go
    // after the section's last line (or into a new section at the end).
    QHash<std::size_t, QByteArray> replaced;
    QByteArray added;
    for (const IniEntry &entry : entries) {
        QByteArray value = entry.value;
        value.replace('\r', QByteArray()).replace('\n', QByteArray());
        const QByteArray line = entry.key.toUtf8() + '=' + value;
        const auto found = layout.keyLines.constFind(foldedName(entry.key));
        if (found != layout.keyLines.constEnd())
            replaced.insert(*found, line);
        else
            added += line + eol;
    }

    QSet<std::size_t> dropped;
    if (drop) {
        for (const auto &[index, key] : layout.allKeyLines) {
            if (!replaced.contains(index) && drop(key))
                dropped.insert(index);
        }
    }

    QByteArray text = data.left(lines.empty() ? data.size() : lines.front().begin);
    text.reserve(data.size() + added.size() + section.size() + 4);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line &line = lines[i];
        const auto replacement = replaced.constFind(i);
        const bool kept = !dropped.contains(i);
        if (replacement != replaced.constEnd())
            text += *replacement + data.mid(line.contentEnd, line.end - line.contentEnd);
        else if (kept)
            text += data.mid(line.begin, line.end - line.begin);
        if (!added.isEmpty() && layout.headerLine && i == layout.lastLine) {
            text += (kept ? breakAfter(data, line, eol) : QByteArray()) + added;
        }
    }
    if (!added.isEmpty() && !layout.headerLine) {
        if (!lines.empty())
            text += breakAfter(data, lines.back(), eol);
        text += '[' + section.toUtf8() + ']' + eol + added;
    }

    const QString failure = QStringLiteral("Unable to write to %1").arg(path_);
    if (!QDir().mkpath(QFileInfo(path_).absolutePath()))
        throw Error(failure);
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw Error(failure);
}

void IniFile::WriteInteger(const QString &section, const QString &key, int32_t value) {
    WriteString(section, key, QString::number(value));
}

void IniFile::WriteBool(const QString &section, const QString &key, bool value) {
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

} // namespace platform
