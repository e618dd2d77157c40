/*
 * Serves a fake station directory over a loopback HTTP server for tests. The server's thread calls
 * handle() for each request: click paths count a click and answer one station; paths registered
 * with AddFile get their stored response; the search path either answers the current fault or
 * filters, sorts and pages a copy of the station list. Stations, fault, files, clicks, searches
 * and the time of the last list sent are shared with the test thread under one mutex, and each is
 * read or written only while it is held.
 */
#include "tests/support/directory_server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Lowers ASCII letters only; the cast to unsigned char keeps std::tolower away from negative char
// values, which it does not accept.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Case-insensitive substring test: "Jazz FM" contains "jazz". An empty needle matches anything.
bool contains(const std::string &haystack, const std::string &needle) {
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

// Decodes a query component: '+' becomes a space and "%41" becomes 'A'. A '%' with fewer than two
// characters after it is kept as it is, so "50%" stays "50%".
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex(text.substr(i + 1, 2));
            out += static_cast<char>(std::stoi(hex, nullptr, 16));
            // Skips the two hex digits just consumed; the loop's own increment then moves past
            // them.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits "a=1&b=x+y" into {a: "1", b: "x y"}. Fields without '=' are dropped, and a repeated key
// keeps its last value, so "a=1&a=2" gives a = "2".
std::map<std::string, std::string> queryFields(std::string_view query) {
    std::map<std::string, std::string> fields;
    while (!query.empty()) {
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view field = query.substr(0, end);
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos)
            fields[percentDecoded(field.substr(0, equals))] =
                percentDecoded(field.substr(equals + 1));
        // Clamped so the last field, which has no '&' after it, empties the view instead of
        // stepping past its end.
        query.remove_prefix(std::min(end + 1, query.size()));
    }
    return fields;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Fields with no DirectoryEntry counterpart are sent as fixed values; clickcount stays 0 whatever
// clicks_ holds.
std::string stationJson(const DirectoryEntry &s) {
    return "{\"changeuuid\":\"00000000-0000-0000-0000-000000000000\",\"stationuuid\":" +
           jsonString(s.stationuuid) + ",\"name\":" + jsonString(s.name) +
           ",\"url\":" + jsonString(s.url) + ",\"url_resolved\":" + jsonString(s.url_resolved) +
           ",\"homepage\":\"\",\"favicon\":" + jsonString(s.favicon) +
           ",\"tags\":" + jsonString(s.tags) +
           ",\"country\":\"\",\"countrycode\":" + jsonString(s.countrycode) +
           ",\"language\":" + jsonString(s.language) + ",\"votes\":" + std::to_string(s.votes) +
           ",\"codec\":" + jsonString(s.codec) + ",\"bitrate\":" + std::to_string(s.bitrate) +
           ",\"lastcheckok\":" + std::to_string(s.lastcheckok) + ",\"clickcount\":0}";
}

// Splits the comma-separated tags and matches each one as a case-insensitive substring, so
// "jazz,smooth jazz" matches the tag "Smooth". Spaces around a tag are not trimmed, but substring
// matching tolerates them.
bool tagged(const DirectoryEntry &station, const std::string &tag) {
    std::string_view tags = station.tags;
    while (!tags.empty()) {
        const std::size_t end = std::min(tags.find(','), tags.size());
        if (contains(std::string(tags.substr(0, end)), tag))
            return true;
        tags.remove_prefix(std::min(end + 1, tags.size()));
    }
    return false;
}

HttpResponse json(std::string body) {
    HttpResponse response;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
}

} // namespace

// Members are initialised in declaration order, so stations_ holds its value before server_, and
// with it the handler that reads this, is created.
DirectoryServer::DirectoryServer(std::vector<DirectoryEntry> stations)
    : stations_(std::move(stations)),
      server_(std::make_unique<LoopbackServer>(
          [this](const HttpRequest &request, Connection &connection) {
              handle(request, connection);
          })) {}

std::string DirectoryServer::Root() const {
    return server_->Url("");
}

void DirectoryServer::SetFault(DirectoryFault fault) {
    const std::lock_guard lock(mutex_);
    fault_ = fault;
}

void DirectoryServer::SetStations(std::vector<DirectoryEntry> stations) {
    const std::lock_guard lock(mutex_);
    stations_ = std::move(stations);
}

std::string DirectoryServer::AddFile(const std::string &path, const std::string &content_type,
                                     std::string body) {
    HttpResponse file;
    file.headers = {{"Content-Type", content_type}};
    file.body = std::move(body);
    const std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
    return server_->Url(path);
}

// Compares the whole target, query included, so "/logo.png?x=1" is not counted for "/logo.png".
std::size_t DirectoryServer::RequestsFor(const std::string &path) const {
    const std::vector<HttpRequest> requests = server_->Requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [&path](const HttpRequest &request) { return request.target == path; }));
}

int DirectoryServer::Clicks(const std::string &uuid) const {
    const std::lock_guard lock(mutex_);
    const auto found = clicks_.find(uuid);
    return found == clicks_.end() ? 0 : found->second;
}

std::vector<std::string> DirectoryServer::Searches() const {
    const std::lock_guard lock(mutex_);
    return searches_;
}

std::optional<std::chrono::steady_clock::time_point> DirectoryServer::LastListSent() const {
    const std::lock_guard lock(mutex_);
    return lastListSent_;
}

// A comma goes before each object except the first; the test body.size() > 1 is false only while
// the body is still just "[". An empty list gives "[]".
std::string DirectoryServer::StationsJson(const std::vector<DirectoryEntry> &stations) {
    std::string body = "[";
    for (const DirectoryEntry &station : stations) {
        if (body.size() > 1)
            body += ',';
        body += stationJson(station);
    }
    return body + "]";
}

// The query is cut off before routing, so the paths below are matched without it, and only the
// search branch reads the query.
void DirectoryServer::handle(const HttpRequest &request, Connection &connection) {
    const std::string_view target = request.target;
    const std::size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view query =
        mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

    constexpr std::string_view kClick = "/json/url/";
    // Checked before files_, so a file added under /json/url/ is never served. Everything after
    // the prefix is taken as the uuid.
    if (path.starts_with(kClick)) {
        const std::string uuid(path.substr(kClick.size()));
        std::string body;
        {
            const std::lock_guard lock(mutex_);
            const auto station = std::find_if(
                stations_.begin(), stations_.end(),
                [&uuid](const DirectoryEntry &entry) { return entry.stationuuid == uuid; });
            if (station == stations_.end()) {
                body = R"({"ok":false,"message":"station not found"})";
            } else {
                // A click is counted only for a known uuid. The answer carries url_resolved, not
                // url.
                ++clicks_[uuid];
                body = R"({"ok":true,"message":"retrieved station url","stationuuid":)" +
                       jsonString(uuid) + ",\"name\":" + jsonString(station->name) +
                       ",\"url\":" + jsonString(station->url_resolved) + "}";
            }
        }
        connection.Send(json(body));
        return;
    }
    std::optional<HttpResponse> file;
    {
        const std::lock_guard lock(mutex_);
        // The response is copied under the lock, so the send that follows runs without holding it.
        if (const auto found = files_.find(std::string(path)); found != files_.end())
            file = found->second;
    }
    if (file) {
        connection.Send(*file);
        return;
    }
    // Any other unregistered path, including "/json/stations" without "/search", gets a bare 404.
    if (path != "/json/stations/search") {
        HttpResponse missing;
        missing.status = 404;
        missing.reason = "Not Found";
        connection.Send(missing);
        return;
    }

    DirectoryFault fault = DirectoryFault::None;
    std::vector<DirectoryEntry> stations;
    {
        const std::lock_guard lock(mutex_);
        // Every search is logged before the fault is applied, so Searches() also lists requests
        // answered with a fault. The fault and a copy of the stations are taken together under the
        // lock; the send then runs unlocked, and a test can call SetFault or SetStations while an
        // answer is still going out.
        searches_.emplace_back(query);
        fault = fault_;
        stations = stations_;
    }
    switch (fault) {
    case DirectoryFault::None:
        break;
    case DirectoryFault::Refuse500: {
        HttpResponse refused;
        refused.status = 500;
        refused.reason = "Internal Server Error";
        refused.body = "database unavailable";
        connection.Send(refused);
        return;
    }
    case DirectoryFault::Html: {
        HttpResponse page;
        page.headers = {{"Content-Type", "text/html"}};
        page.body = "<!DOCTYPE html><html><body><h1>Welcome</h1></body></html>";
        connection.Send(page);
        return;
    }
    case DirectoryFault::Truncated: {
        const std::string whole = StationsJson(stations);
        // Sends the first half of the full list's JSON. A 10-byte body is cut to 5 bytes, and even
        // an empty list's "[]" becomes "[".
        connection.Send(json(whole.substr(0, whole.size() / 2)));
        return;
    }
    case DirectoryFault::DeepNested:
        // 200000 bytes of valid JSON, nested 100000 arrays deep.
        connection.Send(json(std::string(100000, '[') + std::string(100000, ']')));
        return;
    case DirectoryFault::Hang:
        // Sends nothing and waits in 50 ms steps until Pause returns false or the peer has closed
        // its end.
        while (connection.Pause(50ms) && !connection.PeerClosed()) {
        }
        return;
    case DirectoryFault::Huge: {
        // 64 << 20 = 67108864 bytes, sent as 1024 chunks of 64 KiB after the header.
        constexpr std::size_t kHuge_bytes = 64u << 20;
        // The status line and headers are written by hand with no Content-Length, and "Connection:
        // close" leaves the end of the body to the close. The body is an opening bracket followed
        // by spaces.
        connection.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Connection: close\r\n\r\n[");
        const std::string chunk(64 * 1024, ' ');
        for (std::size_t sent = 0; sent < kHuge_bytes; sent += chunk.size())
            if (!connection.Send(chunk))
                return;
        return;
    }
    }

    // The lambda indexes the map, so a key the query lacks reads as an empty string, and an empty
    // value means no filter on that field.
    std::map<std::string, std::string> fields = queryFields(query);
    const auto field = [&fields](const char *key) {
        return fields[key];
    };
    std::vector<DirectoryEntry> found;
    for (const DirectoryEntry &station : stations) {
        if (!field("name").empty() && !contains(station.name, field("name")))
            continue;
        if (!field("tag").empty() && !tagged(station, field("tag")))
            continue;
        if (!field("countrycode").empty() &&
            lower(station.countrycode) != lower(field("countrycode")))
            continue;
        if (!field("language").empty() && !contains(station.language, field("language")))
            continue;
        if (!field("codec").empty() && lower(station.codec) != lower(field("codec")))
            continue;
        // Keeps stations whose bitrate is at least the asked value: bitrateMin=128 keeps 128 and
        // drops 96.
        if (!field("bitrateMin").empty() && station.bitrate < std::stoll(field("bitrateMin")))
            continue;
        if (field("hidebroken") == "true" && station.lastcheckok != 1)
            continue;
        found.push_back(station);
    }
    const bool reverse = field("reverse") == "true";
    // Only order=votes sorts: ascending, or descending with reverse=true. The stable sort keeps
    // stations with equal votes in list order, and any other order leaves the list order
    // unchanged.
    if (field("order") == "votes")
        std::stable_sort(found.begin(), found.end(),
                         [reverse](const DirectoryEntry &a, const DirectoryEntry &b) {
                             return reverse ? a.votes > b.votes : a.votes < b.votes;
                         });
    // The offset is clamped to the number of matches, so erasing cannot pass the end. With 5
    // matches, offset=3 and limit=10, three are erased and the remaining 2 are all kept; offset=9
    // is clamped to 5 and empties the list.
    const std::size_t offset =
        field("offset").empty() ? 0
                                : std::min<std::size_t>(std::stoul(field("offset")), found.size());
    const std::size_t limit = field("limit").empty() ? found.size() : std::stoul(field("limit"));
    found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(offset));
    if (found.size() > limit)
        found.resize(limit);
    // The time is recorded only when the send reports success, so a list that could not be sent
    // leaves LastListSent() unchanged.
    if (connection.Send(json(StationsJson(found)))) {
        const std::lock_guard lock(mutex_);
        lastListSent_ = std::chrono::steady_clock::now();
    }
}

} // namespace testsupport
