// The INI reader and writer (platform/ini_file.h) on a file of any bytes:
// one value written with WriteString or WriteEntries must read back as
// stored (line breaks dropped, blanks and matching quotes around it dropped,
// at most 2047 bytes), every other value must read back whatever the file
// held before, and the write must change the bytes of one line only (or add
// lines where none was).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/check.h"
#include "platform/ini_file.h"

namespace {

// Names listed from the file, at most this many of each kind: the checks
// read the file once per section.
constexpr qsizetype kMaxNames = 16;

QByteArray blanksTrimmed(QByteArray text) {
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove(0, 1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// The section and key names the file's lines hold, after the written ones.
std::pair<QStringList, QStringList> namesIn(const QByteArray &file, const QString &section,
                                            const QString &key) {
    QStringList sections{section};
    QStringList keys{key};
    for (const QByteArray &raw : file.split('\n')) {
        const QByteArray line = blanksTrimmed(raw.endsWith('\r') ? raw.chopped(1) : raw);
        QStringList &names = line.startsWith('[') ? sections : keys;
        const qsizetype end = line.startsWith('[') ? line.indexOf(']') : line.indexOf('=');
        const QByteArray name =
            line.startsWith('[') ? line.mid(1, end < 0 ? -1 : end - 1) : line.left(end);
        if ((end >= 0 || line.startsWith('[')) && names.size() < kMaxNames)
            names.append(QString::fromUtf8(name));
    }
    return {sections, keys};
}

// A name the format can hold: text that survives UTF-8, not blank, without
// a line break, an "=" (which ends a key) or brackets (which make a section
// line).
bool storable(const std::string &name) {
    const QString text = QString::fromStdString(name);
    return text.toStdString() == name && !text.trimmed().isEmpty() &&
           name.find_first_of("\r\n=[]") == std::string::npos;
}

// A value as a read gives it back: line breaks dropped by the write, then
// blanks and one pair of matching quotes around it dropped by the read.
QByteArray asRead(QByteArray value) {
    value.replace('\r', QByteArray()).replace('\n', QByteArray());
    value = blanksTrimmed(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    return value;
}

using Values = std::vector<std::optional<QByteArray>>;

Values everyValue(const platform::IniFile &ini, const QStringList &sections,
                  const QStringList &keys) {
    Values values;
    for (const QString &section : sections) {
        const platform::IniSection read = ini.ReadSection(section);
        for (const QString &key : keys)
            values.push_back(read.Value(key));
    }
    return values;
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// Whether `after` is `before` with one stretch replaced that holds no line
// end of `before`: one line's text changed, or lines added at one place.
bool oneLineChanged(const QByteArray &before, const QByteArray &after) {
    const auto size = std::min(before.size(), after.size());
    qsizetype head = 0;
    while (head < size && before[head] == after[head])
        ++head;
    qsizetype tail = 0;
    while (tail < size - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    return !before.mid(head, before.size() - head - tail).contains('\n');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // On tmpfs where there is one: the writer syncs every file to disk.
    static const QTemporaryDir folder((QDir(QStringLiteral("/dev/shm")).exists()
                                           ? QStringLiteral("/dev/shm")
                                           : QDir::tempPath()) +
                                      QStringLiteral("/velotune-ini-fuzz-XXXXXX"));
    static const QString path = folder.filePath(QStringLiteral("fuzz.ini"));

    FuzzedDataProvider input(data, size);
    const std::string section = input.ConsumeRandomLengthString(40);
    const std::string key = input.ConsumeRandomLengthString(40);
    const bool asEntries = input.ConsumeBool();
    // Repeated to pass the 2047-byte limit now and then.
    const int repeat = input.ConsumeBool() ? 1 : input.ConsumeIntegralInRange(1, 300);
    const std::string piece = input.ConsumeRandomLengthString(64);
    const QByteArray file = QByteArray::fromStdString(input.ConsumeRemainingBytesAsString());
    if (!storable(section) || !storable(key))
        return 0;
    QByteArray value = QByteArray::fromStdString(piece).repeated(repeat);
    const QString sectionName = QString::fromStdString(section);
    const QString keyName = QString::fromStdString(key);
    // As text, the value is what UTF-8 decoding makes of it (a leading
    // byte-order mark, for one, is no part of it).
    const QString text = QString::fromUtf8(value);
    if (!asEntries)
        value = text.toUtf8();

    {
        QFile out(path);
        FUZZ_CHECK(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(out.write(file) == file.size());
    }
    const auto [sections, keys] = namesIn(file, sectionName, keyName);
    platform::IniFile ini(path);
    const Values before = everyValue(ini, sections, keys);

    if (asEntries)
        ini.WriteEntries(sectionName, {{keyName, value}});
    else
        ini.WriteString(sectionName, keyName, text);

    const QByteArray written = asRead(value);
    FUZZ_CHECK(ini.ReadSection(sectionName).Value(keyName) == written.left(2047));
    // As text, when the value is UTF-8: at most 2047 bytes of it, cut only
    // to keep a character whole.
    if (QString::fromUtf8(written).toUtf8() == written) {
        const QByteArray read = ini.ReadString(sectionName, keyName, QString()).toUtf8();
        FUZZ_CHECK(written.startsWith(read) && read.size() <= 2047 &&
                   read.size() >= std::min<qsizetype>(written.size(), 2044));
    }

    const Values after = everyValue(ini, sections, keys);
    const QString wantedSection = sectionName.trimmed().toCaseFolded();
    const QString wantedKey = keyName.trimmed().toCaseFolded();
    for (qsizetype s = 0; s < sections.size(); ++s) {
        for (qsizetype k = 0; k < keys.size(); ++k) {
            const std::size_t i = static_cast<std::size_t>(s * keys.size() + k);
            if (sections[s].trimmed().toCaseFolded() == wantedSection &&
                keys[k].trimmed().toCaseFolded() == wantedKey)
                FUZZ_CHECK(after[i] == written.left(2047));
            else
                FUZZ_CHECK(after[i] == before[i]);
        }
    }
    FUZZ_CHECK(oneLineChanged(file, readFile(path)));
    return 0;
}
