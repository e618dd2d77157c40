// The station's title out of ICY metadata bytes (desktop/icy_title.h), the
// bytes decoded as the player decodes them (platform/text.h). The title must
// come trimmed, without NUL, from the text, and only when the text has a
// StreamTitle key; and a title without "';" put into a metadata text, with
// the key in any case and padding after it, must come back as it was. The
// decoded text holds no control character but NUL.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <QString>
#include <fuzzer/FuzzedDataProvider.h>

#include "desktop/icy_title.h"
#include "fuzz/check.h"
#include "platform/text.h"

namespace {

QString decoded(const std::string &bytes) {
    QString text = platform::DecodeText(QByteArray::fromStdString(bytes));
    FUZZ_CHECK(std::none_of(text.begin(), text.end(), [](QChar c) {
        return c.category() == QChar::Other_Control && c != QChar(0);
    }));
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const QString title = decoded(input.ConsumeRandomLengthString(200));
    const bool lowerKey = input.ConsumeBool();
    const auto padding = input.ConsumeIntegralInRange<qsizetype>(0, 32);
    const QString metadata = decoded(input.ConsumeRemainingBytesAsString());

    const QString found = desktop::StreamTitle(metadata);
    FUZZ_CHECK(found == found.trimmed());
    FUZZ_CHECK(!found.contains(QChar(0)));
    FUZZ_CHECK(QString(metadata).remove(QChar(0)).contains(found));
    if (!metadata.contains(QStringLiteral("StreamTitle='"), Qt::CaseInsensitive))
        FUZZ_CHECK(found.isEmpty());

    if (title != title.trimmed() || title.contains(QChar(0)) ||
        title.contains(QStringLiteral("';")))
        return 0;
    const QString key =
        lowerKey ? QStringLiteral("streamtitle='") : QStringLiteral("StreamTitle='");
    const QString sent = key + title + QStringLiteral("';StreamUrl='") + metadata +
                         QStringLiteral("';") + QString(padding, QChar(0));
    FUZZ_CHECK(desktop::StreamTitle(sent) == title);
    return 0;
}
