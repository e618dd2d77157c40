/*
 * Decodes a span of a station's bytes from memory with FFmpeg to find where to cut between two
 * titles. While demuxing, it records each positioned packet's absolute offset and how many output
 * frames were decoded before it. It marks the change at the first packet at or past `change` and
 * takes the window around it. QuietestCut picks the quietest frame there, and the offset of the
 * packet starting nearest that frame is returned.
 */
#include "audio/decode/frame_cut.h"

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/audio.h"
#include "audio/base/ffmpeg_holders.h"
#include "audio/decode/input_decoder.h"
#include "audio/format/stream_formats.h"
#include "audio/output/channel_output.h"
#include "audio/record/quiet_cut.h"

namespace audio {

namespace {

// A frame of the station's, and where its decoded audio starts.
struct Packet {
    // Absolute: `base` plus the packet's position within the bytes.
    uint64_t offset = 0;
    // Output frames decoded before this packet was sent, so where its audio begins in pcm.
    std::size_t frame = 0;
};

} // namespace

std::optional<uint64_t> FrameCut(std::span<const uint8_t> bytes, uint64_t base, uint64_t change,
                                 FrameFormat format, double before_s, double after_s) {
    // The bytes are copied into the memory input that the custom I/O reads.
    ffmpeg::MemoryInput input{std::string(bytes.begin(), bytes.end()), 0};
    const ffmpeg::IoContext io(ffmpeg::MemoryInput::Open(&input));
    ffmpeg::InputFormat demuxer = ffmpeg::MakeLiveInput();
    const ffmpeg::Packet packet(av_packet_alloc());
    const ffmpeg::Frame frame(av_frame_alloc());
    // Any failed allocation gives nullopt, the same as bytes that do not decode.
    if (!io || !demuxer || !packet || !frame)
        return std::nullopt;
    demuxer->pb = io.get();
    demuxer->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The demuxer is chosen from `format` rather than probed, and only the first stream is
    // decoded.
    if (ffmpeg::OpenInput(demuxer, nullptr, av_find_input_format(DemuxerFor(format)), nullptr) <
            0 ||
        demuxer->nb_streams < 1)
        return std::nullopt;
    const AVCodecParameters &parameters = *demuxer->streams[0]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(parameters.codec_id);
    ffmpeg::CodecContext decoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    if (!decoder || avcodec_parameters_to_context(decoder.get(), &parameters) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return std::nullopt;

    PcmResampler resampler;
    std::vector<float> pcm; // interleaved, in the library's output format
    std::vector<Packet> packets;
    const auto takeFrames = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            if (const auto converted = resampler.Convert(frame.get()))
                pcm.insert(pcm.end(), converted->begin(), converted->end());
        }
    };
    while (av_read_frame(demuxer.get(), packet.get()) >= 0) {
        // Packets of unknown position (pos below zero) are decoded but cannot be cut at.
        if (packet->pos >= 0)
            packets.push_back(
                {base + static_cast<uint64_t>(packet->pos), pcm.size() / kOutputChannels});
        if (avcodec_send_packet(decoder.get(), packet.get()) >= 0)
            takeFrames();
        av_packet_unref(packet.get());
    }
    // A null packet flushes the decoder so that its last frames are counted too.
    avcodec_send_packet(decoder.get(), nullptr);
    takeFrames();
    if (packets.empty() || pcm.empty())
        return std::nullopt;

    // The frame heard when the title changed: the first packet at or after
    // it; the window around it, within what decoded.
    const auto changed = std::find_if(packets.begin(), packets.end(),
                                      [change](const Packet &at) { return at.offset >= change; });
    const std::size_t frames = pcm.size() / kOutputChannels;
    // Without a packet at or past the change, the change is taken as the end of the decoded audio.
    const std::size_t changeFrame = changed != packets.end() ? changed->frame : frames;
    const auto framesOf = [](double seconds) {
        return static_cast<std::size_t>(seconds * kOutputRateHz);
    };
    // Example: a change at frame 1000 with before_s worth 3000 frames clamps `from` to 0; `to`
    // likewise stops at the last decoded frame.
    const std::size_t from = changeFrame - std::min(changeFrame, framesOf(before_s));
    const std::size_t to = std::min(frames, changeFrame + framesOf(after_s));
    // An empty window, such as both spans zero, falls back to the changed packet, or to the last
    // packet when none reaches the change.
    if (to <= from)
        return changed != packets.end() ? changed->offset : packets.back().offset;
    // QuietestCut answers within the window, so `from` is added back; the change is passed
    // relative to the window.
    const std::size_t cut =
        from + QuietestCut(pcm.data() + from * kOutputChannels, to - from,
                           static_cast<int>(kOutputChannels), kOutputRateHz, changeFrame - from);
    // Ties go to the earlier packet. Example: a cut at 1500 between packets starting at 1152 and
    // 2304 gives distances 348 and 804, so the first is chosen.
    const auto nearest =
        std::min_element(packets.begin(), packets.end(), [cut](const Packet &a, const Packet &b) {
            const auto distance = [cut](std::size_t at) {
                return at > cut ? at - cut : cut - at;
            };
            return distance(a.frame) < distance(b.frame);
        });
    return nearest->offset;
}

} // namespace audio
