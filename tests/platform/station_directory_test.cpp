// The station directory client: what it makes of the directory's answers
// (case tables), and its searches against loopback stand-ins of the
// directory: filters, bad answers, a search cancelled by the next, the
// failover to a second server, click reports, cancelling a hanging search.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QTest>
#include <gtest/gtest.h>

#include "platform/station_directory.h"
#include "tests/support/directory_server.h"

namespace {

using platform::DirectoryFailure;
using platform::DirectoryQuery;
using platform::DirectoryStation;
using platform::StationDirectory;
using testsupport::DirectoryEntry;
using testsupport::DirectoryFault;
using testsupport::DirectoryServer;

// Fixed ids that the reading tests compare against and that the click test uses to count clicks on
// the server.
constexpr char kUuidJazz[] = "96062a7b-0601-11e8-ae97-52543be04c81";
constexpr char kUuidRock[] = "9617a958-0601-11e8-ae97-52543be04c81";
constexpr char kUuidNews[] = "a1f2c3d4-0601-11e8-ae97-52543be04c81";
constexpr char kUuidBroken[] = "b0b0b0b0-0601-11e8-ae97-52543be04c81";

// Votes are 500, 2000, 10 and 9000. The 9000-vote entry has 0 where the others have 1, and the
// searches below leave it out unless includeBroken is set.
std::vector<DirectoryEntry> sampleStations() {
    return {
        {kUuidJazz, "Smooth Jazz Lounge", "http://jazz.example/listen.pls",
         "http://jazz.example:8000/stream", "jazz,smooth jazz", "US", "english", "MP3", 128, 500, 1,
         "http://jazz.example/logo.png"},
        {kUuidRock, "Rock Antenne", "http://rock.example/stream", "http://rock.example/stream",
         "rock,classic rock", "DE", "german", "AAC", 96, 2000, 1, ""},
        {kUuidNews, "Radio Nachrichten", "https://news.example/live", "", "news", "DE", "german",
         "MP3", 64, 10, 1, ""},
        {kUuidBroken, "Jazz Gone", "http://gone.example/", "", "jazz", "FR", "french", "MP3", 128,
         9000, 0, ""},
    };
}

// What the client reported, in order.
struct Reports {
    // The directory is the context object of both connections, so they are dropped when the
    // directory is destroyed.
    explicit Reports(StationDirectory &directory) {
        QObject::connect(&directory, &StationDirectory::Found, &directory,
                         [this](int search, const std::vector<DirectoryStation> &stations) {
                             found.emplace_back(search, stations);
                         });
        QObject::connect(&directory, &StationDirectory::Failed, &directory,
                         [this](int search, DirectoryFailure failure, const QString &reason) {
                             failed.push_back({search, failure, reason});
                         });
    }
    // Count adds up reports of both kinds.
    std::size_t Count() const { return found.size() + failed.size(); }
    // Spins the event loop for up to 10 s and returns false on timeout, so a test fails its ASSERT
    // instead of hanging.
    bool WaitForCount(std::size_t count) const {
        return QTest::qWaitFor([this, count] { return Count() >= count; }, 10000);
    }

    struct Failure {
        int search;
        DirectoryFailure failure;
        QString reason;
    };
    // Each Found keeps the search id it answered together with the stations in the order the
    // client gave them.
    std::vector<std::pair<int, std::vector<DirectoryStation>>> found;
    std::vector<Failure> failed;
};

// A server list with this one server's root as its only entry.
QStringList servers(const DirectoryServer &server) {
    return {QString::fromStdString(server.Root())};
}

QStringList names(const std::vector<DirectoryStation> &stations) {
    QStringList result;
    for (const DirectoryStation &station : stations)
        result.append(station.name);
    return result;
}

// A root address where nothing listens any more.
QString closedRoot() {
    // The server is built only to get a loopback address and is destroyed on return, so the URL
    // names a port nobody listens on and connecting to it is refused.
    const testsupport::LoopbackServer gone(testsupport::HttpResponse{});
    return QString::fromStdString(gone.Url(""));
}

// The name becomes gtest's parameter name and is what PrintTo shows.
struct SearchCase {
    const char *name;
    DirectoryQuery query;
    QStringList expected; // by votes, most first
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const SearchCase &c, std::ostream *out) {
    *out << c.name;
}

class DirectorySearchTest : public ::testing::TestWithParam<SearchCase> {};

// Each case gets a fresh server and runs one search. It expects exactly one Found carrying that
// search's id, the names in the expected order, and exactly one HTTP request with the User-Agent
// given to the constructor.
TEST_P(DirectorySearchTest, FindsTheStationsTheFiltersName) {
    DirectoryServer server(sampleStations());
    StationDirectory directory(servers(server), "Velotune/9.9");
    Reports reports(directory);
    const int search = directory.Search(GetParam().query);
    ASSERT_TRUE(reports.WaitForCount(1));
    ASSERT_EQ(reports.found.size(), 1u) << reports.failed.front().reason.toStdString();
    EXPECT_EQ(reports.found.front().first, search);
    EXPECT_EQ(names(reports.found.front().second), GetParam().expected);
    // A single request shows that one search costs one round trip.
    const std::vector<testsupport::HttpRequest> requests = server.Loopback().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().Header("User-Agent"), "Velotune/9.9");
}

// Sets only the name, tag and country filters. The Empty case shows that all three left empty
// match every station that is not marked broken.
DirectoryQuery query(const char *name, const char *tag, const char *country) {
    DirectoryQuery q;
    q.name = QString::fromUtf8(name);
    q.tag = QString::fromUtf8(tag);
    q.countryCode = QString::fromUtf8(country);
    return q;
}

// With no filter the expected order follows votes: Rock Antenne (2000), Smooth Jazz Lounge (500),
// Radio Nachrichten (10). With includeBroken, Jazz Gone (9000) comes first among the jazz names.
// Country "de" finds the DE stations. "Jazz & Blues" finds nothing, so the ampersand and spaces
// reach the server as one name value.
INSTANTIATE_TEST_SUITE_P(
    Filters, DirectorySearchTest,
    ::testing::Values(SearchCase{"EmptyShowsThePopularOnesWithoutTheBroken",
                                 query("", "", ""),
                                 {"Rock Antenne", "Smooth Jazz Lounge", "Radio Nachrichten"}},
                      SearchCase{"ByName", query("jazz", "", ""), {"Smooth Jazz Lounge"}},
                      SearchCase{"ByGenre", query("", "rock", ""), {"Rock Antenne"}},
                      SearchCase{
                          "ByCountry", query("", "", "de"), {"Rock Antenne", "Radio Nachrichten"}},
                      SearchCase{"NameWithSpacesAndAmpersand", query("Jazz & Blues", "", ""), {}},
                      SearchCase{"BrokenOnRequest",
                                 [] {
                                     // An immediately invoked lambda lets a case set a field that
                                     // query() has no argument for.
                                     DirectoryQuery q = query("jazz", "", "");
                                     q.includeBroken = true;
                                     return q;
                                 }(),
                                 {"Jazz Gone", "Smooth Jazz Lounge"}}),
    [](const ::testing::TestParamInfo<SearchCase> &param) { return param.param.name; });

// Traces the encoding. "Jazz & Blues" becomes Jazz%20%26%20Blues, "us" becomes US, "English"
// becomes english, and AAC is kept as given. Order by votes, reverse, limit 100 and
// hidebroken=true are added even though the query does not set them.
TEST(StationDirectory, ThePathCarriesEveryFilterEncoded) {
    DirectoryQuery q;
    q.name = QStringLiteral("Jazz & Blues");
    q.tag = QStringLiteral("smooth jazz");
    q.countryCode = QStringLiteral("us");
    q.language = QStringLiteral("English");
    q.codec = QStringLiteral("AAC");
    q.minBitrate_kbps = 64;
    q.offset = 200;
    EXPECT_EQ(platform::DirectorySearchPath(q),
              QStringLiteral("/json/stations/search?name=Jazz%20%26%20Blues&tag=smooth%20jazz"
                             "&countrycode=US&language=english&codec=AAC&bitrateMin=64"
                             "&order=votes&reverse=true&offset=200&limit=100&hidebroken=true"));
}

// The expected count of stations, or nullopt when the whole answer must be rejected.
struct AnswerCase {
    const char *name;
    const char *json;
    std::optional<std::size_t> stations; // nullopt: unreadable
};

void PrintTo(const AnswerCase &c, std::ostream *out) {
    *out << c.name;
}

class DirectoryAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// The answer must be a top-level JSON array. Entries that are not objects are dropped rather than
// failing the answer, but an empty object still counts, so the five mixed entries yield 1.
TEST_P(DirectoryAnswerTest, ReadsWhatIsSoundAndNothingElse) {
    const std::optional<std::vector<DirectoryStation>> stations =
        platform::ReadDirectoryStations(QByteArray(GetParam().json));
    ASSERT_EQ(stations.has_value(), GetParam().stations.has_value());
    if (stations) {
        EXPECT_EQ(stations->size(), *GetParam().stations);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DirectoryAnswerTest,
    ::testing::Values(AnswerCase{"EmptyList", "[]", 0},
                      AnswerCase{"EntriesThatAreNoObjectsAreLeftOut", R"([1,"a",null,{},[]])", 1},
                      AnswerCase{"Html", "<html><body>Welcome</body></html>", std::nullopt},
                      AnswerCase{"Truncated", R"([{"name":"a","url":"http://a/"},{"na)",
                                 std::nullopt},
                      AnswerCase{"AnObjectNotAList", R"({"name":"a"})", std::nullopt},
                      AnswerCase{"Nothing", "", std::nullopt}),
    [](const ::testing::TestParamInfo<AnswerCase> &param) { return param.param.name; });

TEST(StationDirectory, DeepNestingIsUnreadableNotACrash) {
    // 200000 opening brackets followed by as many closing ones. Reading must return and must yield
    // nullopt.
    const QByteArray nested = QByteArray(200000, '[') + QByteArray(200000, ']');
    EXPECT_FALSE(platform::ReadDirectoryStations(nested).has_value());
}

TEST(StationDirectory, AbsurdFieldsAreBoundedAndBadAddressesNotPlayable) {
    // The name is 10000 characters, bitrate and votes are negative, and the favicon is a file:
    // URL.
    DirectoryEntry longName{kUuidJazz,
                            std::string(10000, 'x'),
                            "http://a.example/",
                            "",
                            "jazz",
                            "US",
                            "english",
                            "MP3",
                            -128,
                            -5,
                            1,
                            "file:///etc/passwd"};
    // An id that is not a uuid, a javascript: address and a three-letter country code.
    DirectoryEntry script{
        "not a uuid", "Script", "javascript:alert(1)", "", "", "USA", "", "", 0, 0, 1, ""};
    DirectoryEntry file{kUuidRock, "File", "file:///etc/passwd", "", "", "", "", "", 0, 0, 1, ""};
    // A name with control characters and an address with CR LF and a second header inside it.
    DirectoryEntry control{
        kUuidNews, "Control\x01Name\n", "http://a.example/\r\nHost: b", "", "", "", "", "", 0, 0, 1,
        ""};
    // The fourth field holds a javascript: address; the expectations below show that the listed
    // third-field address is kept as the playable one.
    DirectoryEntry resolvedBad{kUuidBroken,
                               "Playlist",
                               "http://pls.example/listen.pls",
                               "javascript:x",
                               "",
                               "",
                               "",
                               "",
                               0,
                               0,
                               1,
                               ""};
    const std::optional<std::vector<DirectoryStation>> stations =
        platform::ReadDirectoryStations(QByteArray::fromStdString(
            DirectoryServer::StationsJson({longName, script, file, control, resolvedBad})));
    ASSERT_TRUE(stations);
    ASSERT_EQ(stations->size(), 5u);
    const DirectoryStation &first = (*stations)[0];
    // Text fields are cut to kMaxStationTextChars, negative numbers become 0, and the file:
    // favicon is dropped while the station stays playable.
    EXPECT_EQ(first.name.size(), platform::kMaxStationTextChars);
    EXPECT_EQ(first.bitrate_kbps, 0);
    EXPECT_EQ(first.votes, 0);
    EXPECT_TRUE(first.playable);
    EXPECT_TRUE(first.favicon.isEmpty());
    EXPECT_EQ(first.uuid, QString::fromLatin1(kUuidJazz));
    EXPECT_FALSE((*stations)[1].playable);
    // The bad id and the three-letter country are emptied rather than kept.
    EXPECT_TRUE((*stations)[1].uuid.isEmpty());
    EXPECT_TRUE((*stations)[1].countryCode.isEmpty());
    EXPECT_FALSE((*stations)[2].playable);
    EXPECT_FALSE((*stations)[3].playable);
    // Control characters are removed from the name, not escaped, and an address that contains them
    // is not playable.
    EXPECT_EQ((*stations)[3].name, QStringLiteral("ControlName"));
    EXPECT_TRUE((*stations)[4].playable);
    EXPECT_EQ((*stations)[4].address, QStringLiteral("http://pls.example/listen.pls"));
}

struct FaultCase {
    const char *name;
    DirectoryFault fault;
    DirectoryFailure failure;
    // The exact reason text expected in the Failed report; it is empty for unreadable answers.
    const char *reason;
};

void PrintTo(const FaultCase &c, std::ostream *out) {
    *out << c.name;
}

class DirectoryFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Search({}) runs the default query against a server set to misbehave. Exactly one Failed report
// must come back, with the case's failure kind and reason.
TEST_P(DirectoryFaultTest, ABadAnswerFailsTheSearchWithItsReason) {
    DirectoryServer server(sampleStations());
    server.SetFault(GetParam().fault);
    StationDirectory directory(servers(server), "Velotune/9.9");
    Reports reports(directory);
    directory.Search({});
    ASSERT_TRUE(reports.WaitForCount(1));
    ASSERT_EQ(reports.failed.size(), 1u);
    EXPECT_EQ(reports.failed.front().failure, GetParam().failure);
    EXPECT_EQ(reports.failed.front().reason, QString::fromUtf8(GetParam().reason));
}

// A 500 status counts as Unreachable, with the status line as its reason. Answers that arrive but
// cannot be read (HTML, cut off, deeply nested, too large) count as Unreadable with an empty
// reason.
INSTANTIATE_TEST_SUITE_P(
    Faults, DirectoryFaultTest,
    ::testing::Values(
        FaultCase{"Refuses500", DirectoryFault::Refuse500, DirectoryFailure::Unreachable,
                  "HTTP/1.1 500 Internal Server Error"},
        FaultCase{"Html", DirectoryFault::Html, DirectoryFailure::Unreadable, ""},
        FaultCase{"Truncated", DirectoryFault::Truncated, DirectoryFailure::Unreadable, ""},
        FaultCase{"DeepNested", DirectoryFault::DeepNested, DirectoryFailure::Unreadable, ""},
        FaultCase{"Huge", DirectoryFault::Huge, DirectoryFailure::Unreadable, ""}),
    [](const ::testing::TestParamInfo<FaultCase> &param) { return param.param.name; });

TEST(StationDirectory, AServerThatRefusesTheConnectionIsUnreachable) {
    StationDirectory directory({closedRoot()}, "Velotune/9.9");
    Reports reports(directory);
    directory.Search({});
    ASSERT_TRUE(reports.WaitForCount(1));
    ASSERT_EQ(reports.failed.size(), 1u);
    EXPECT_EQ(reports.failed.front().failure, DirectoryFailure::Unreachable);
    EXPECT_EQ(reports.failed.front().reason, QStringLiteral("Cannot connect"));
}

// Two short limits make the hanging server fail well inside the 10 s wait. Alone, it fails as
// Unreachable with "No answer in time". Listed before a working server, the timeout moves the
// search on to that server, which answers.
TEST(StationDirectory, AServerThatKeepsSilentRunsOutOfTimeThenTheNextIsAsked) {
    DirectoryServer silent(sampleStations());
    silent.SetFault(DirectoryFault::Hang);
    StationDirectory alone({QString::fromStdString(silent.Root())}, "Velotune/9.9");
    alone.SetTimeouts(std::chrono::milliseconds(200), std::chrono::milliseconds(300));
    Reports reports(alone);
    alone.Search({});
    ASSERT_TRUE(reports.WaitForCount(1));
    ASSERT_EQ(reports.failed.size(), 1u);
    EXPECT_EQ(reports.failed.front().failure, DirectoryFailure::Unreachable);
    EXPECT_EQ(reports.failed.front().reason, QStringLiteral("No answer in time"));

    DirectoryServer second(sampleStations());
    StationDirectory both(
        {QString::fromStdString(silent.Root()), QString::fromStdString(second.Root())},
        "Velotune/9.9");
    both.SetTimeouts(std::chrono::milliseconds(200), std::chrono::milliseconds(300));
    Reports found(both);
    both.Search(query("rock", "", ""));
    ASSERT_TRUE(found.WaitForCount(1));
    ASSERT_EQ(found.found.size(), 1u);
    EXPECT_EQ(names(found.found.front().second), QStringList{QStringLiteral("Rock Antenne")});
}

// Servers are tried in list order: refused, then 500, then working. The first search reaches the
// third server. The second search starts at the server that last answered, so the failing server
// still shows one search and the working one two.
TEST(StationDirectory, FailsOverToTheNextServerAndStaysWithIt) {
    DirectoryServer failing(sampleStations());
    failing.SetFault(DirectoryFault::Refuse500);
    DirectoryServer second(sampleStations());
    StationDirectory directory({closedRoot(), QString::fromStdString(failing.Root()),
                                QString::fromStdString(second.Root())},
                               "Velotune/9.9");
    Reports reports(directory);
    directory.Search(query("jazz", "", ""));
    ASSERT_TRUE(reports.WaitForCount(1));
    ASSERT_EQ(reports.found.size(), 1u);
    EXPECT_EQ(names(reports.found.front().second),
              QStringList{QStringLiteral("Smooth Jazz Lounge")});
    EXPECT_EQ(failing.Searches().size(), 1u);

    directory.Search(query("rock", "", ""));
    ASSERT_TRUE(reports.WaitForCount(2));
    ASSERT_EQ(reports.found.size(), 2u);
    EXPECT_EQ(failing.Searches().size(), 1u); // the server that answered is asked first
    EXPECT_EQ(second.Searches().size(), 2u);
}

// The first search hangs. Once the server holds its request, the fault is cleared so that the
// second search can be answered.
TEST(StationDirectory, ANewSearchCancelsTheOneInFlight) {
    DirectoryServer server(sampleStations());
    server.SetFault(DirectoryFault::Hang);
    StationDirectory directory(servers(server), "Velotune/9.9");
    Reports reports(directory);
    const int first = directory.Search(query("jazz", "", ""));
    ASSERT_TRUE(server.Loopback().WaitForRequests(1, std::chrono::seconds(5)));
    server.SetFault(DirectoryFault::None);
    const int second = directory.Search(query("rock", "", ""));
    ASSERT_TRUE(reports.WaitForCount(1));
    // Gives the first search time to report, so a Count of 1 shows it ended silently.
    QTest::qWait(100); // the first search, had it not ended, would report meanwhile
    ASSERT_EQ(reports.Count(), 1u);
    ASSERT_EQ(reports.found.size(), 1u);
    EXPECT_NE(first, second);
    // Search ids differ per call, and the only report belongs to the newer search.
    EXPECT_EQ(reports.found.front().first, second);
    EXPECT_EQ(names(reports.found.front().second), QStringList{QStringLiteral("Rock Antenne")});
}

// CancelAll ends the hanging search with neither Found nor Failed. A later search still reaches
// the server, and destroying the directory while that one hangs returns without waiting for it.
TEST(StationDirectory, CancellingAHangingSearchEndsItWithoutAReport) {
    DirectoryServer server(sampleStations());
    server.SetFault(DirectoryFault::Hang);
    auto directory = std::make_unique<StationDirectory>(servers(server), "Velotune/9.9");
    Reports reports(*directory);
    directory->Search({});
    ASSERT_TRUE(server.Loopback().WaitForRequests(1, std::chrono::seconds(5)));
    directory->CancelAll();
    QTest::qWait(50);
    EXPECT_EQ(reports.Count(), 0u);
    directory->Search({});
    ASSERT_TRUE(server.Loopback().WaitForRequests(2, std::chrono::seconds(5)));
    // Destroying it ends the hanging request rather than waiting it out.
    directory.reset();
    QTest::qWait(50);
    EXPECT_EQ(reports.Count(), 0u);
}

// One click uses a known uuid, the other a path-like text. The server counts one click for the
// rock station and receives exactly one request, so the text that is not a uuid is never sent.
TEST(StationDirectory, AClickIsReportedOnceForTheStation) {
    DirectoryServer server(sampleStations());
    StationDirectory directory(servers(server), "Velotune/9.9");
    directory.ReportClick(QString::fromLatin1(kUuidRock));
    directory.ReportClick(QStringLiteral("../../etc/passwd"));
    // Clicks go out asynchronously, so the test polls for up to 5 s.
    ASSERT_TRUE(QTest::qWaitFor([&server] { return server.Clicks(kUuidRock) == 1; }, 5000));
    EXPECT_EQ(server.Loopback().Requests().size(), 1u);
}

} // namespace
