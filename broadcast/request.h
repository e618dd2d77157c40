#pragma once

// What a listener's HTTP request asks for. Windows Media players identify
// themselves by "User-Agent: NSPlayer/..." or an xPlayStrm pragma; they
// first ask for the stream's description (the header chunk alone) and then,
// with "Pragma: xPlayStrm=1", for the stream itself. Everyone else gets
// plain ASF. Header values are searched leniently: FFmpeg's client glues
// two pragma lines into one, so a pragma may hold any text around its keys.

#include <string>
#include <string_view>
#include <vector>

namespace broadcast {

enum class Reply {
    MethodNotAllowed, // anything but GET and HEAD: 405
    PlainHead,        // HEAD: the plain stream's response headers only
    PlainStream,      // video/x-ms-asf: header, then packets from the live edge
    MmsHead,          // HEAD from a Windows Media player
    MmsDescribe,      // application/x-mms-framed: the $H chunk, then close
    MmsStream,        // application/x-mms-framed: $H, then $D chunks
};

// Which stream or page a request names: the browsers' page and their MP3
// stream by their exact paths, nothing for what a browser fetches beside a
// page it shows, and the Windows Media stream on any other path, as Windows
// Media players ask for whatever path their address holds.
enum class Resource {
    WindowsMedia, // every other request
    ListenPage,   // "/listen": an HTML page whose <audio> element plays "/listen.mp3"
    ListenMp3,    // "/listen.mp3": audio/mpeg from the live edge
    // A browser's request on the side: its icons ("/favicon.ico",
    // "/apple-touch-icon-precomposed.png"), "/robots.txt", manifests,
    // "/.well-known/...", or anything it fetches as an image, a script, a
    // style sheet, a font, a manifest or for a worker (Sec-Fetch-Dest).
    // Answered 404 at once: never a listener.
    NotFound,
};

// `path`: the request target without its query, as the server decoded it;
// `fetch_dest`: the Sec-Fetch-Dest header's value, "" without one.
Resource ResourceFor(std::string_view path, std::string_view fetch_dest);

// `pragmas`: the values of every Pragma header, in any order.
Reply ClassifyRequest(std::string_view method, std::string_view user_agent,
                      const std::vector<std::string> &pragmas);

} // namespace broadcast
