// The head of an HTTP or SHOUTcast response (audio/net/http_head.h), line by
// line as libcurl hands it over. The status line must be read as its
// grammar says, the head must keep what came since the last status line
// (within its size bound) and give it back as the tag block and by header
// name, and the icy-metaint and Content-Type readings must keep their
// promises for any value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "audio/net/http_head.h"
#include "fuzz/check.h"

namespace {

// Blanks off the front; blanks and the line end off the back.
std::string_view trimmed(std::string_view s) {
    s.remove_prefix(std::min(s.find_first_not_of(" \t"), s.size()));
    return s.substr(0, s.find_last_not_of(" \t\r\n") + 1);
}

bool allDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "HTTP/" and a version of digits and dots, or "ICY"; one space; a code of
// three digits, 100 or more; then the end or a space and a reason.
std::optional<int> statusByTheGrammar(std::string_view line) {
    line = trimmed(line);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const std::string_view protocol = line.substr(0, space);
    const bool http = protocol.starts_with("HTTP/") && protocol.size() > 5 &&
                      protocol.find_first_not_of("0123456789.", 5) == std::string_view::npos;
    if (!http && protocol != "ICY")
        return std::nullopt;
    const std::string_view rest = line.substr(space + 1);
    const std::string_view code = rest.substr(0, rest.find(' '));
    if (code.size() != 3 || !allDigits(code) || code < "100")
        return std::nullopt;
    return std::stoi(std::string(code));
}

// A plain decimal number in 1..kMaxMetaintBytes, else 0.
std::size_t metaintByTheRule(std::string_view value) {
    value = trimmed(value);
    if (!allDigits(value))
        return 0;
    value.remove_prefix(std::min(value.find_first_not_of('0'), value.size()));
    const std::string limit = std::to_string(audio::kMaxMetaintBytes);
    if (value.size() > limit.size() || (value.size() == limit.size() && value > limit))
        return 0;
    return value.empty() ? 0 : std::stoul(std::string(value));
}

// What a head holds after some lines: the lines since the last status line,
// trimmed and cut at a NUL, without the blank one that completes it.
struct Model {
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    int status = 0;
    bool complete = false;

    // False when the head would grow past its bound.
    bool Add(std::string_view raw) {
        const std::string_view line = trimmed(raw);
        if (const auto code = statusByTheGrammar(line)) {
            *this = Model{};
            status = *code;
        } else if (line.empty()) {
            complete = true;
            return true;
        }
        const std::string_view text = trimmed(line.substr(0, line.find('\0')));
        if (text.empty())
            return true;
        bytes += text.size() + 1;
        if (bytes > audio::kMaxHeadBytes)
            return false;
        lines.emplace_back(text);
        return true;
    }

    std::string Header(std::string_view name) const {
        for (std::size_t i = status != 0 ? 1 : 0; i < lines.size(); ++i) {
            const std::string_view line = lines[i];
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos &&
                fuzz::Lower(trimmed(line.substr(0, colon))) == fuzz::Lower(name))
                return std::string(trimmed(line.substr(colon + 1)));
        }
        return {};
    }
};

// The tag block read back as a reader of tags reads it: zero-terminated
// lines up to the empty one.
std::vector<std::string> tagLines(const std::string &block) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < block.size();) {
        const std::size_t end = block.find('\0', at);
        if (end == std::string::npos || end == at)
            break;
        lines.push_back(block.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

void checkValue(std::string_view value) {
    const std::size_t metaint = audio::ParseMetaint(value);
    FUZZ_CHECK(metaint == metaintByTheRule(value));
    const std::string type = audio::MediaType(value);
    FUZZ_CHECK(type == fuzz::Lower(trimmed(value.substr(0, value.find(';')))));
    FUZZ_CHECK(type.find(';') == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Now and then the lines again and again, to reach the head's size bound.
    const int rounds = input.ConsumeIntegralInRange(0, 7) == 0 ? 200 : 1;
    const std::string text = input.ConsumeRemainingBytesAsString();
    std::vector<std::string_view> raw;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        raw.push_back(std::string_view(text).substr(at, end - at));
        at = end;
    }

    for (const std::string_view line : raw) {
        FUZZ_CHECK(audio::ParseStatusCode(line) == statusByTheGrammar(line));
        checkValue(line);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            checkValue(line.substr(colon + 1));
    }

    audio::ResponseHead head;
    Model model;
    bool within = true;
    for (int round = 0; within && round < rounds; ++round) {
        for (std::size_t i = 0; within && i < raw.size(); ++i) {
            within = model.Add(raw[i]);
            FUZZ_CHECK(head.AddLine(raw[i]) == within);
        }
    }
    if (!within)
        return 0;
    FUZZ_CHECK(head.Status() == model.status);
    FUZZ_CHECK(head.Complete() == model.complete);
    const std::string block = head.TagBlock();
    FUZZ_CHECK(block.ends_with(std::string_view("\0\0", model.lines.empty() ? 1 : 2)));
    FUZZ_CHECK(tagLines(block) == model.lines);
    // Every name of the first lines, in their case and in lower case.
    for (std::size_t i = 0; i < std::min<std::size_t>(model.lines.size(), 32); ++i) {
        const std::string_view line = model.lines[i];
        const std::string name(trimmed(line.substr(0, line.find(':'))));
        FUZZ_CHECK(head.Header(name) == model.Header(name));
        FUZZ_CHECK(head.Header(fuzz::Lower(name)) == model.Header(name));
    }
    FUZZ_CHECK(head.Header("x-never-sent") == model.Header("x-never-sent"));
    return 0;
}
