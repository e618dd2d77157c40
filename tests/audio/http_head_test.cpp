/*
 * These tests cover the parsing of HTTP and ICY (Shoutcast) response heads. They call the free
 * helpers ParseStatusCode, ParseMetaint and MediaType directly on single strings. ResponseHead is
 * built up one line at a time through AddLine, then read back through Complete, Status, Header and
 * TagBlock.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "audio/net/http_head.h"

namespace {

using audio::ParseMetaint;
using audio::ParseStatusCode;
using audio::ResponseHead;

// A code counts only after an "HTTP/" with a version, or "ICY", then a space and exactly three
// digits of at least 100, so "HTTP/1.1 099 Low" gives nullopt.
TEST(HttpHead, StatusCodesOfHttpAndShoutcastLines) {
    const struct {
        const char *line;
        std::optional<int> code;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n", 200},
        {"HTTP/1.1 404 Not Found", 404},
        {"HTTP/2 302", 302},
        {"ICY 200 OK\r\n", 200},
        {"ICY 401 Service Unavailable", 401},
        {"ICY200 OK", std::nullopt},
        {"HTTP/1.1 20 OK", std::nullopt},
        {"HTTP/1.1 2000 OK", std::nullopt},
        {"HTTP/ 200 OK", std::nullopt},
        {"Content-Type: audio/mpeg", std::nullopt},
        {"", std::nullopt},
        {"HTTP/1.1 099 Low", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ParseStatusCode(c.line), c.code) << c.line;
}

// Surrounding whitespace is trimmed, and leading zeros are allowed. Anything that is not a plain
// decimal up to 1 << 20 yields 0, so 0 is both a legal value and the rejection result.
TEST(HttpHead, MetaintAcceptsOnlyPlausibleNumbers) {
    const struct {
        const char *value;
        std::size_t bytes;
    } cases[] = {
        {"16000", 16000},
        {" 8192 \r\n", 8192},
        {"0", 0},
        {"", 0},
        {"-1", 0},
        {"12ab", 0},
        {"1e5", 0},
        {"99999999999999999999", 0},
        {"1048576", 1 << 20},
        {"1048577", 0},
        {"000000016000", 16000},
        {"00000000000000001048577", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ParseMetaint(c.value), c.bytes) << c.value;
}

TEST(HttpHead, MediaTypeDropsParametersAndCase) {
    EXPECT_EQ(audio::MediaType("Audio/MPEG; charset=utf-8"), "audio/mpeg");
    EXPECT_EQ(audio::MediaType("  audio/aacp "), "audio/aacp");
    EXPECT_EQ(audio::MediaType(""), "");
}

// The 302 head ends at its blank line and is dropped when the next status line arrives, so
// Location is gone and only the ICY head is kept. Header lookup ignores case.
TEST(HttpHead, KeepsTheFinalResponseAfterRedirectsAsATagBlock) {
    ResponseHead head;
    for (const char *line :
         {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "\r\n", "ICY 200 OK\r\n",
          "icy-metaint:16000\r\n", "Content-Type: audio/mpeg\r\n", "\r\n"})
        ASSERT_TRUE(head.AddLine(line));
    EXPECT_TRUE(head.Complete());
    EXPECT_EQ(head.Status(), 200);
    EXPECT_EQ(head.Header("ICY-METAINT"), "16000");
    EXPECT_EQ(head.Header("location"), "");
    // The tag block holds each kept line without its CRLF and ends with a NUL, plus a final NUL.
    // Here sizeof - 1 drops the literal's own terminator.
    static constexpr char kBlock[] = "ICY 200 OK\0icy-metaint:16000\0Content-Type: audio/mpeg\0\0";
    const std::string expected(kBlock, sizeof kBlock - 1);
    EXPECT_EQ(head.TagBlock(), expected);
}

// A line is cut at its first NUL, so "A\0B" keeps only "A". A line made only of NULs is dropped
// rather than taken as the blank line ending the head, so Complete stays false.
TEST(HttpHead, ANulInALineCannotEndTheTagBlockEarly) {
    using namespace std::string_literals;
    ResponseHead head;
    for (const std::string &line :
         {"ICY 200 OK\r\n"s, "icy-name: A\0B\r\n"s, "\0\0\r\n"s, "icy-metaint: 16000\r\n"s})
        ASSERT_TRUE(head.AddLine(line));
    EXPECT_FALSE(head.Complete());
    EXPECT_EQ(head.Header("icy-metaint"), "16000");
    static constexpr char kBlock[] = "ICY 200 OK\0icy-name: A\0icy-metaint: 16000\0\0";
    EXPECT_EQ(head.TagBlock(), std::string(kBlock, sizeof kBlock - 1));
}

// Each filler line is about 1 KB, and the head's bound is expected to make AddLine return false
// within 100 of them, which ends the loop.
TEST(HttpHead, RefusesAHeadBeyondItsBound) {
    ResponseHead head;
    ASSERT_TRUE(head.AddLine("HTTP/1.0 200 OK\r\n"));
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    bool accepted = true;
    for (int i = 0; i < 100 && accepted; ++i)
        accepted = head.AddLine(line);
    EXPECT_FALSE(accepted);
}

} // namespace
