// The listener server's reading of a request (broadcast/request.h): any
// method, user agent and Pragma values, against the rules its header
// states. GET and HEAD alone are served; a Windows Media player is told by
// its agent ("NSPlayer/", any case) or an xPlayStrm pragma anywhere in a
// Pragma value; it gets the stream when a pragma holds "xPlayStrm=1" as a
// whole key, else the description.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "broadcast/request.h"
#include "fuzz/check.h"

namespace {

using broadcast::Reply;

bool asksToPlay(const std::string &pragma) {
    constexpr std::string_view key = "xplaystrm=1";
    for (std::size_t at = pragma.find(key); at != std::string::npos;
         at = pragma.find(key, at + 1)) {
        const std::size_t after = at + key.size();
        if (after == pragma.size() || !std::isdigit(static_cast<unsigned char>(pragma[after])))
            return true;
    }
    return false;
}

Reply byTheRules(std::string_view method, std::string_view agent,
                 const std::vector<std::string> &pragmas) {
    if (method != "GET" && method != "HEAD")
        return Reply::MethodNotAllowed;
    bool player = fuzz::Lower(agent).starts_with("nsplayer/");
    bool play = false;
    for (const std::string &pragma : pragmas) {
        const std::string folded = fuzz::Lower(pragma);
        player = player || folded.find("xplaystrm=") != std::string::npos;
        play = play || asksToPlay(folded);
    }
    if (method == "HEAD")
        return player ? Reply::MmsHead : Reply::PlainHead;
    if (!player)
        return Reply::PlainStream;
    return play ? Reply::MmsStream : Reply::MmsDescribe;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string method = input.ConsumeRandomLengthString(16);
    const std::string agent = input.ConsumeRandomLengthString(200);
    std::vector<std::string> pragmas;
    while (input.remaining_bytes() > 0)
        pragmas.push_back(input.ConsumeRandomLengthString(200));
    FUZZ_CHECK(broadcast::ClassifyRequest(method, agent, pragmas) ==
               byTheRules(method, agent, pragmas));
    return 0;
}
