#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broadcast/packet_log.h"
#include "broadcast/request.h"

namespace {

using broadcast::ClassifyRequest;
using broadcast::Reply;

TEST(ClassifyRequest, ChoosesFramingAndReply) {
    struct Case {
        const char *name;
        const char *method;
        const char *agent;
        std::vector<std::string> pragmas;
        Reply reply;
    };
    const Case cases[] = {
        {"browser", "GET", "Mozilla/5.0", {}, Reply::PlainStream},
        {"mpv", "GET", "libmpv", {"no-cache"}, Reply::PlainStream},
        {"no agent", "GET", "", {}, Reply::PlainStream},
        {"head", "HEAD", "curl/7.88", {}, Reply::PlainHead},
        {"post", "POST", "curl/7.88", {}, Reply::MethodNotAllowed},
        {"lower-case get", "get", "curl/7.88", {}, Reply::MethodNotAllowed},
        {"options", "OPTIONS", "", {}, Reply::MethodNotAllowed},
        {"wmp describe",
         "GET",
         "NSPlayer/12.00.19041 WMFSDK/12.00",
         {"no-cache,rate=1.000000"},
         Reply::MmsDescribe},
        {"agent case", "GET", "nsplayer/4.1.0.3856", {}, Reply::MmsDescribe},
        {"wmp play",
         "GET",
         "NSPlayer/4.1.0.3856",
         {"no-cache,rate=1.000000,request-context=2", "xPlayStrm=1"},
         Reply::MmsStream},
        {"glued pragma lines",
         "GET",
         "NSPlayer/4.1.0.3856",
         {"no-cache,rate=1.000000,stream-time=0Connection: Close xPlayStrm=1"},
         Reply::MmsStream},
        {"play without agent", "GET", "", {"xPlayStrm=1"}, Reply::MmsStream},
        {"play flag off", "GET", "", {"xPlayStrm=0"}, Reply::MmsDescribe},
        {"play flag 12", "GET", "NSPlayer/9", {"xPlayStrm=12"}, Reply::MmsDescribe},
        {"agent elsewhere", "GET", "Mozilla NSPlayer/9", {}, Reply::PlainStream},
        {"wmp head", "HEAD", "NSPlayer/9", {"xPlayStrm=1"}, Reply::MmsHead},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ClassifyRequest(c.method, c.agent, c.pragmas), c.reply) << c.name;
}

TEST(ResourceFor, ListenPathsSidePathsAndTheWindowsMediaStreamOnEveryOther) {
    using broadcast::Resource;
    struct Case {
        const char *path;
        const char *fetch_dest;
        Resource resource;
    };
    // Only "/" or empty, "/listen" and "/listen.mp3" select by exact path. Case, trailing slashes,
    // dot segments and doubled slashes are not normalised, so those variants fall to the Windows
    // Media stream. The same holds for the last two cases, which only resemble browser side files.
    const Case cases[] = {
        {"/", "", Resource::WindowsMedia},
        {"", "", Resource::WindowsMedia},
        {"/stream.asf", "", Resource::WindowsMedia},
        {"/listen", "", Resource::ListenPage},
        {"/listen.mp3", "", Resource::ListenMp3},
        {"/listen/", "", Resource::WindowsMedia},
        {"/LISTEN", "", Resource::WindowsMedia},
        {"/listen.mp3/../listen", "", Resource::WindowsMedia},
        {"/listen.mp3x", "", Resource::WindowsMedia},
        {"//listen", "", Resource::WindowsMedia},
        // What a browser asks for beside the page it shows.
        {"/favicon.ico", "", Resource::NotFound},
        {"/favicon-32x32.png", "", Resource::NotFound},
        {"/robots.txt", "", Resource::NotFound},
        {"/apple-touch-icon.png", "", Resource::NotFound},
        {"/apple-touch-icon-precomposed.png", "", Resource::NotFound},
        {"/apple-touch-icon-120x120-precomposed.png", "", Resource::NotFound},
        {"/site.webmanifest", "", Resource::NotFound},
        {"/.well-known/traffic-advice", "", Resource::NotFound},
        {"/stream.asf", "image", Resource::NotFound},
        {"/", "Script", Resource::NotFound},
        {"/", "manifest", Resource::NotFound},
        // A tab, a media element, a fetch and players keep the stream.
        {"/", "document", Resource::WindowsMedia},
        {"/", "audio", Resource::WindowsMedia},
        {"/", "video", Resource::WindowsMedia},
        {"/", "empty", Resource::WindowsMedia},
        {"/", "images", Resource::WindowsMedia},
        {"/listen.mp3", "image", Resource::ListenMp3},
        {"/listen", "document", Resource::ListenPage},
        {"/robots.txt.asf", "", Resource::WindowsMedia},
        {"/live/favicon.ico", "", Resource::WindowsMedia},
    };
    // The destinations image, Script (despite its capital) and manifest turn the stream path into
    // NotFound, while images and empty do not. The listen paths keep their resource whatever the
    // destination.
    for (const Case &c : cases)
        EXPECT_EQ(broadcast::ResourceFor(c.path, c.fetch_dest), c.resource)
            << '"' << c.path << "\" as " << c.fetch_dest;
}

using broadcast::PacketLog;

TEST(PacketLog, ReadersFollowTheLiveEdgeAndFallBehind) {
    // The log keeps 3 packets, so after 5 appends p0 and p1 are dropped. Oldest is then 2, End
    // (one past the newest) is 5, and Recent(1) is 5 - 1 = 4.
    PacketLog log("header", 3);
    EXPECT_EQ(log.Header(), "header");
    EXPECT_EQ(log.Recent(1), 0u);
    EXPECT_EQ(log.End(), 0u);
    std::shared_ptr<const std::string> packet;
    EXPECT_EQ(log.Read(0, packet), PacketLog::Result::Pending);
    for (int i = 0; i < 5; ++i)
        log.Append("p" + std::to_string(i));
    EXPECT_EQ(log.Oldest(), 2u);
    EXPECT_EQ(log.Recent(1), 4u);
    EXPECT_EQ(log.End(), 5u);
    // Index 1 is older than anything kept, so the result is Behind. Index 5 equals End and is not
    // yet written, so it is Pending.
    EXPECT_EQ(log.Read(1, packet), PacketLog::Result::Behind);
    ASSERT_EQ(log.Read(2, packet), PacketLog::Result::Packet);
    EXPECT_EQ(*packet, "p2");
    EXPECT_EQ(log.Read(5, packet), PacketLog::Result::Pending);
    // After Close, stored packets stay readable; only a read at End turns from Pending into
    // Closed.
    log.Close();
    ASSERT_EQ(log.Read(4, packet), PacketLog::Result::Packet);
    EXPECT_EQ(*packet, "p4");
    EXPECT_EQ(log.Read(5, packet), PacketLog::Result::Closed);
}

TEST(PacketLog, RecentStartsABurstWithinWhatIsKept) {
    PacketLog log("", 4);
    // Recent(n) is End - n, clamped to Oldest. With End 1, Recent(2) would be -1 and gives 0. With
    // End 6 and p2 the oldest kept, Recent(4) is 2 and Recent(100) stays 2.
    EXPECT_EQ(log.Recent(2), 0u);
    log.Append("p0");
    EXPECT_EQ(log.Recent(2), 0u);
    for (int i = 1; i < 6; ++i)
        log.Append("p" + std::to_string(i));
    // Kept: p2..p5.
    EXPECT_EQ(log.Recent(0), 6u);
    EXPECT_EQ(log.Recent(2), 4u);
    EXPECT_EQ(log.Recent(4), 2u);
    EXPECT_EQ(log.Recent(100), 2u);
}

// The worker stops feeding a log nobody reads; a reader who then joins
// waits for the next packet appended, never starting with an older one.
TEST(PacketLog, AReaderOfAStoppedLogStartsWithTheNextPacket) {
    PacketLog log("", 4);
    for (int i = 0; i < 3; ++i)
        log.Append("p" + std::to_string(i));
    // Join(n) counts a reader in and returns where its burst starts, here End 3 minus 1.
    // StopIfUnheard refuses while any joined reader has not left.
    EXPECT_EQ(log.Join(1), 2u);
    EXPECT_FALSE(log.StopIfUnheard());
    EXPECT_EQ(log.Join(2), 1u);
    log.Leave();
    EXPECT_FALSE(log.StopIfUnheard());
    log.Leave();

    // With both readers gone the log stops. The next Join returns End, 3, whatever burst it asks
    // for, so the new reader skips everything from before the stop.
    EXPECT_TRUE(log.StopIfUnheard());
    EXPECT_EQ(log.Join(1), 3u);
    EXPECT_FALSE(log.StopIfUnheard());
    // Heard again, but nothing appended since it stopped.
    EXPECT_EQ(log.Join(4), 3u);
    std::shared_ptr<const std::string> packet;
    EXPECT_EQ(log.Read(3, packet), PacketLog::Result::Pending);
    log.Append("p3");
    ASSERT_EQ(log.Read(3, packet), PacketLog::Result::Packet);
    EXPECT_EQ(*packet, "p3");
    // Once a packet has been appended after the stop, Join goes back to End - n: 4 - 2 = 2.
    EXPECT_EQ(log.Join(2), 2u);
}

} // namespace
