// The whole-number parse (platform/int_parse.h) on any text, against a
// plain reading of its documented grammar: leading spaces, a sign, then
// decimal digits within 32 bits or a hexadecimal prefix and at most eight
// hex digits taken as the 32-bit pattern, and nothing after. The three entry
// points must agree, and every number must read back from its decimal and
// hexadecimal forms.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <QString>
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/check.h"
#include "platform/int_parse.h"

namespace {

std::optional<int32_t> byTheGrammar(const QString &text) {
    std::u16string rest = text.toStdU16String();
    rest.erase(0, std::min(rest.find_first_not_of(u' '), rest.size()));
    const bool negative = rest.starts_with(u'-');
    if (negative || rest.starts_with(u'+'))
        rest.erase(0, 1);
    int base = 10;
    for (const std::u16string_view prefix : {u"$", u"x", u"X", u"0x", u"0X"}) {
        if (rest.starts_with(prefix)) {
            base = 16;
            rest.erase(0, prefix.size());
            break;
        }
    }
    const std::u16string_view digits = base == 16 ? u"0123456789abcdefABCDEF" : u"0123456789";
    if (rest.empty() || rest.find_first_not_of(digits) != std::u16string::npos)
        return std::nullopt;
    const std::string ascii(rest.begin(), rest.end());
    if (base == 16) {
        if (ascii.size() > 8)
            return std::nullopt;
        const auto pattern = static_cast<uint32_t>(std::stoul(ascii, nullptr, 16));
        return static_cast<int32_t>(negative ? 0u - pattern : pattern);
    }
    const std::string magnitude =
        ascii.substr(std::min(ascii.find_first_not_of('0'), ascii.size()));
    if (magnitude.size() > 10)
        return std::nullopt;
    const long long value = (negative ? -1 : 1) * (magnitude.empty() ? 0 : std::stoll(magnitude));
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto number = input.ConsumeIntegral<int32_t>();
    const auto fallback = input.ConsumeIntegral<int32_t>();
    const QString text = QString::fromStdString(input.ConsumeRemainingBytesAsString());

    const std::optional<int32_t> expected = byTheGrammar(text);
    FUZZ_CHECK(platform::TryStrToInt(text) == expected);
    FUZZ_CHECK(platform::StrToIntDef(text, fallback) == expected.value_or(fallback));
    try {
        FUZZ_CHECK(platform::StrToInt(text) == expected);
    } catch (const platform::Error &error) {
        FUZZ_CHECK(!expected);
        FUZZ_CHECK(error.message() ==
                   u'\'' + text + QStringLiteral("' is not a valid integer value"));
    }

    FUZZ_CHECK(platform::TryStrToInt(QString::number(number)) == number);
    const QString hex = QString::number(static_cast<uint32_t>(number), 16);
    FUZZ_CHECK(platform::TryStrToInt(u'$' + hex) == number);
    FUZZ_CHECK(platform::TryStrToInt(QStringLiteral("0X") + hex.toUpper()) == number);
    return 0;
}
