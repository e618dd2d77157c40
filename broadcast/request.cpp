#include "broadcast/request.h"

#include <algorithm>
#include <cctype>

namespace broadcast {

namespace {

bool EqualFold(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
}

bool ContainsFold(std::string_view text, std::string_view key) {
    return std::search(text.begin(), text.end(), key.begin(), key.end(), EqualFold) != text.end();
}

bool StartsWithFold(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), EqualFold);
}

// "xPlayStrm=1" as a whole key: not followed by another digit.
bool AsksToPlay(std::string_view pragma) {
    constexpr std::string_view key = "xplaystrm=1";
    for (std::size_t at = 0; at + key.size() <= pragma.size(); ++at) {
        if (std::equal(key.begin(), key.end(), pragma.begin() + static_cast<std::ptrdiff_t>(at),
                       EqualFold) &&
            (at + key.size() == pragma.size() ||
             !std::isdigit(static_cast<unsigned char>(pragma[at + key.size()]))))
            return true;
    }
    return false;
}

// Files browsers, crawlers and home-screen shortcuts look for at a site's
// root on their own, whatever page they were sent to.
constexpr std::string_view kSideFiles[] = {
    "/robots.txt",    "/humans.txt",        "/ads.txt",
    "/sitemap.xml",   "/browserconfig.xml", "/crossdomain.xml",
    "/manifest.json", "/site.webmanifest",  "/manifest.webmanifest",
};
// ... and families of them: "/favicon.ico", "/favicon-32x32.png",
// "/apple-touch-icon-120x120-precomposed.png", "/.well-known/...".
constexpr std::string_view kSidePrefixes[] = {"/favicon", "/apple-touch-icon", "/.well-known/"};

// What a browser fetches a resource as when no player would want a stream:
// Sec-Fetch-Dest of an icon or image, a page's parts, a worker, a manifest.
// Players send none; a media element sends "audio" or "video", a tab
// "document".
constexpr std::string_view kSideDestinations[] = {
    "image",        "style",         "script",       "font",   "manifest",     "worker",
    "sharedworker", "serviceworker", "paintworklet", "report", "audioworklet", "xslt",
};

} // namespace

Resource ResourceFor(std::string_view path, std::string_view fetch_dest) {
    if (path == "/listen")
        return Resource::ListenPage;
    if (path == "/listen.mp3")
        return Resource::ListenMp3;
    const bool side =
        std::ranges::find(kSideFiles, path) != std::end(kSideFiles) ||
        std::ranges::any_of(kSidePrefixes,
                            [path](std::string_view prefix) { return path.starts_with(prefix); }) ||
        std::ranges::any_of(kSideDestinations, [fetch_dest](std::string_view destination) {
            return std::ranges::equal(fetch_dest, destination, EqualFold);
        });
    return side ? Resource::NotFound : Resource::WindowsMedia;
}

Reply ClassifyRequest(std::string_view method, std::string_view user_agent,
                      const std::vector<std::string> &pragmas) {
    const bool head = method == "HEAD";
    if (!head && method != "GET")
        return Reply::MethodNotAllowed;
    bool mms = StartsWithFold(user_agent, "NSPlayer/");
    bool play = false;
    for (const std::string &pragma : pragmas) {
        mms = mms || ContainsFold(pragma, "xplaystrm=");
        play = play || AsksToPlay(pragma);
    }
    if (!mms)
        return head ? Reply::PlainHead : Reply::PlainStream;
    if (head)
        return Reply::MmsHead;
    return play ? Reply::MmsStream : Reply::MmsDescribe;
}

} // namespace broadcast
