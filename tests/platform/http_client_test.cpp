// The update check's HTTP client against loopback servers: the bound on
// the body, and Abort from another thread while a server keeps it waiting.

#include <algorithm>
#include <chrono>
#include <future>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/http_client.h"
#include "tests/support/loopback_server.h"

namespace {

using namespace std::chrono_literals;

// Most body bytes Get may read; the AtTheBound and OneOver cases sit on either side of it.
constexpr qsizetype kBound_bytes = 4096;

// Builds the one URL every test fetches from the given server.
QString url(const testsupport::LoopbackServer &server) {
    return QString::fromStdString(server.Url("/velotunever.txt"));
}

struct BodyCase {
    const char *name;
    std::size_t served_bytes;
};

void PrintTo(const BodyCase &c, std::ostream *out) {
    *out << c.name;
}

class BoundedBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BoundedBodyTest, ReadsAtMostTheBoundAndSucceeds) {
    testsupport::HttpResponse response;
    // The body cycles through a to z, so a prefix that is cut or shifted wrongly differs in
    // content, not only in length.
    for (std::size_t i = 0; i < GetParam().served_bytes; ++i)
        response.body += static_cast<char>('a' + i % 26);
    testsupport::LoopbackServer server(response);
    platform::HttpClient client;
    const QByteArray body = client.Get(url(server), 10s, kBound_bytes);
    // For OneOver, 4097 bytes are served and min(4097, 4096) = 4096, so the first 4096 letters
    // must come back; Empty expects an empty body.
    const std::size_t expected = std::min<std::size_t>(response.body.size(), kBound_bytes);
    EXPECT_EQ(body.toStdString(), response.body.substr(0, expected));
    // Stopping at the bound is not an abort, even when 20 MiB were offered.
    EXPECT_FALSE(client.Aborted());
}

INSTANTIATE_TEST_SUITE_P(Sizes, BoundedBodyTest,
                         ::testing::Values(BodyCase{"Empty", 0}, BodyCase{"Short", 8},
                                           BodyCase{"AtTheBound", 4096}, BodyCase{"OneOver", 4097},
                                           BodyCase{"TwentyMegabytes", 20u << 20}),
                         [](const ::testing::TestParamInfo<BodyCase> &param) {
                             return param.param.name;
                         });

// A 404 with a 100000-byte body, far over the bound: the status decides, and Get throws
// platform::Error although only part of the body is read.
TEST(HttpClient, AnErrorStatusStillFailsWhateverTheBodySize) {
    testsupport::HttpResponse missing;
    missing.status = 404;
    missing.reason = "Not Found";
    missing.body = std::string(100000, 'x');
    testsupport::LoopbackServer server(missing);
    platform::HttpClient client;
    EXPECT_THROW(client.Get(url(server), 10s, kBound_bytes), platform::Error);
}

TEST(HttpClient, AbortEndsAGetThatAServerKeepsWaitingAndEveryLaterOne) {
    testsupport::LoopbackServer server(
        [](const testsupport::HttpRequest &, testsupport::Connection &c) {
            // The handler keeps the connection open, pausing 100 ms at a time while Pause returns
            // true, so no response ever comes.
            while (c.Pause(100ms)) {
            }
        });
    platform::HttpClient client;
    // A time-out far beyond the deadline below: only Abort can end it in time.
    auto fetch = std::async(std::launch::async, [&] { return client.Get(url(server), 60s, 16); });
    // Abort is sent only after the request has reached the server, so it ends a Get that is under
    // way rather than one not yet started.
    ASSERT_TRUE(server.WaitForRequests(1, 10s));
    client.Abort();
    ASSERT_EQ(fetch.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(fetch.get(), platform::Error);
    EXPECT_TRUE(client.Aborted());

    // Aborting lasts: a later Get on the same client throws as well.
    EXPECT_THROW(client.Get(url(server), 60s, 16), platform::Error);
    EXPECT_EQ(server.Requests().size(), 1u); // the later one never connected
}

} // namespace
