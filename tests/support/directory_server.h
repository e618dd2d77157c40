#pragma once

// A loopback stand-in of the public station directory's JSON API, on
// LoopbackServer: /json/stations/search with the documented fields (name,
// tag, countrycode, language, codec, bitrateMin, order, reverse, offset,
// limit, hidebroken), answered as the directory does (a JSON array of
// station objects), and /json/url/UUID, which counts a click and answers
// the station. A fault replaces every search answer, for the bad answers a
// client must survive.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace testsupport {

struct DirectoryEntry {
    std::string stationuuid;
    std::string name;
    std::string url;
    std::string url_resolved;
    std::string tags; // comma-separated
    std::string countrycode;
    std::string language;
    std::string codec = "MP3";
    long long bitrate = 128;
    long long votes = 0;
    int lastcheckok = 1;
    std::string favicon;
};

enum class DirectoryFault {
    None,
    Refuse500,  // 500 Internal Server Error
    Html,       // 200 with an HTML page
    Truncated,  // the JSON cut in the middle
    DeepNested, // 100000 nested arrays
    Hang,       // never answers while the server runs
    Huge,       // 200 with a body of 64 MiB
};

class DirectoryServer {
public:
    explicit DirectoryServer(std::vector<DirectoryEntry> stations = {});

    DirectoryServer(const DirectoryServer &) = delete;
    DirectoryServer &operator=(const DirectoryServer &) = delete;

    // The root address, "http://127.0.0.1:PORT", to which /json/... is added.
    std::string Root() const;
    void SetFault(DirectoryFault fault);
    void SetStations(std::vector<DirectoryEntry> stations);
    // Serves `body` at `path` (a station's logo, say); returns its address.
    std::string AddFile(const std::string &path, const std::string &content_type, std::string body);
    // How many requests `path` has had.
    std::size_t RequestsFor(const std::string &path) const;

    // Clicks counted for a station's uuid.
    int Clicks(const std::string &uuid) const;
    // The searches received (their query strings), in order.
    std::vector<std::string> Searches() const;
    // When the last byte of the latest search's station list was sent.
    std::optional<std::chrono::steady_clock::time_point> LastListSent() const;
    const LoopbackServer &Loopback() const { return *server_; }

    // The stations as the directory's JSON.
    static std::string StationsJson(const std::vector<DirectoryEntry> &stations);

private:
    void handle(const HttpRequest &request, Connection &connection);

    mutable std::mutex mutex_;
    std::vector<DirectoryEntry> stations_;
    DirectoryFault fault_ = DirectoryFault::None;
    std::map<std::string, int> clicks_;
    std::map<std::string, HttpResponse> files_;
    std::vector<std::string> searches_;
    std::optional<std::chrono::steady_clock::time_point> lastListSent_;
    std::unique_ptr<LoopbackServer> server_; // last: stops before the state goes
};

} // namespace testsupport
