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

// Which stream or page a request path names: the browsers' page and their
// MP3 stream by their exact paths, the Windows Media stream on any other.
enum class Resource {
    WindowsMedia, // every path but the two below
    ListenPage,   // "/listen": an HTML page whose <audio> element plays "/listen.mp3"
    ListenMp3,    // "/listen.mp3": audio/mpeg from the live edge
};

// `path`: the request target without its query, as the server decoded it.
Resource ResourceFor(std::string_view path);

// `pragmas`: the values of every Pragma header, in any order.
Reply ClassifyRequest(std::string_view method, std::string_view user_agent,
                      const std::vector<std::string> &pragmas);

} // namespace broadcast
