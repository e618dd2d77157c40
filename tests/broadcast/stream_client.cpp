#include "stream_client.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "audio/base/ffmpeg_holders.h"

namespace broadcasttest {

namespace {

using Clock = std::chrono::steady_clock;

// FFmpeg's interrupt callback: once the clock has passed the time point that opaque points to, the
// nonzero return aborts whatever blocking open or read is under way.
int Interrupt(void *opaque) {
    return Clock::now() > *static_cast<Clock::time_point *>(opaque);
}

// Milliseconds left until `until`, clamped at 0 so that a passed deadline makes poll return at
// once; poll treats a negative timeout as waiting forever.
int RemainingMs(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

} // namespace

DecodedAudio DecodeStream(const std::string &url, double seconds,
                          std::chrono::milliseconds deadline, const char *container) {
    DecodedAudio result;
    // The interrupt callback keeps a pointer to this local; format is declared after it and so is
    // destroyed first, which keeps the pointer valid for the context's whole life.
    Clock::time_point until = Clock::now() + deadline;
    audio::ffmpeg::InputFormat format(avformat_alloc_context());
    format->interrupt_callback = AVIOInterruptCB{&Interrupt, &until};
    AVDictionary *options = nullptr;
    // rw_timeout, in microseconds, bounds each single network read or write, beside the overall
    // deadline that Interrupt enforces.
    av_dict_set(&options, "rw_timeout", "5000000", 0);
    int rc =
        audio::ffmpeg::OpenInput(format, url.c_str(), av_find_input_format(container), &options);
    av_dict_free(&options);
    if (rc < 0) {
        result.error = "open failed: " + std::to_string(rc);
        return result;
    }
    // A raw stream (MP3) tells its rate and channels only in its frames.
    const bool described = format->nb_streams > 0 && format->streams[0]->codecpar->sample_rate > 0;
    // The stream is probed only when those parameters are missing, and probing reads packets
    // ahead; when probing fails, no decoder is tried.
    if (!described && avformat_find_stream_info(format.get(), nullptr) < 0) {
        result.error = "no stream information";
        return result;
    }
    audio::ffmpeg::CodecContext codec;
    const audio::ffmpeg::Packet packet(av_packet_alloc());
    const audio::ffmpeg::Frame frame(av_frame_alloc());
    const AVCodec *decoder = nullptr;
    // Picks the best audio stream and its decoder. With none found the error is set, the read loop
    // below never runs and codec stays empty.
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || decoder == nullptr) {
        result.error = "no audio stream";
    } else {
        const AVCodecParameters *parameters = format->streams[stream]->codecpar;
        result.codec = avcodec_get_name(parameters->codec_id);
        result.sample_rate_hz = parameters->sample_rate;
        result.channels = parameters->ch_layout.nb_channels;
        result.bit_rate = parameters->bit_rate;
        codec.reset(avcodec_alloc_context3(decoder));
        avcodec_parameters_to_context(codec.get(), parameters);
        if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
            result.error = "decoder did not open";
    }
    // The number of first-channel samples to collect: 3.0 s at 8000 Hz gives 24000. The last
    // decoded frame may carry the total past it.
    const auto wanted = static_cast<std::size_t>(seconds * result.sample_rate_hz);
    while (result.error.empty() && result.samples.size() < wanted &&
           av_read_frame(format.get(), packet.get()) >= 0) {
        // Only the first packet of the chosen stream that has a pts sets the start time: pts 1500
        // in a 1/1000 time base gives 1.5 s.
        if (packet->stream_index == stream && result.first_seconds < 0 &&
            packet->pts != AV_NOPTS_VALUE)
            result.first_seconds =
                static_cast<double>(packet->pts) * av_q2d(format->streams[stream]->time_base);
        // Packets of other streams are skipped. Every frame a packet yields is drained before the
        // next read.
        if (packet->stream_index == stream && avcodec_send_packet(codec.get(), packet.get()) >= 0) {
            while (avcodec_receive_frame(codec.get(), frame.get()) >= 0) {
                const auto *data = reinterpret_cast<const float *>(frame->extended_data[0]);
                if (codec->sample_fmt == AV_SAMPLE_FMT_FLTP ||
                    codec->sample_fmt == AV_SAMPLE_FMT_FLT) {
                    // Planar float (FLTP) holds channel 0 alone in extended_data[0], so step is 1.
                    // Packed float (FLT) interleaves the channels, so stereo takes indices 0, 2, 4
                    // and so on. Frames in any other sample format add nothing.
                    const int step = codec->sample_fmt == AV_SAMPLE_FMT_FLT ? result.channels : 1;
                    for (int i = 0; i < frame->nb_samples; ++i)
                        result.samples.push_back(data[i * step]);
                }
            }
        }
        // Releases the packet's payload so that the same packet can be filled by the next
        // av_read_frame.
        av_packet_unref(packet.get());
    }
    return result;
}

// Counts sign changes between neighbours from `skip` on, with zero counted as positive, and halves
// them, because a tone crosses zero twice per cycle. Example: a 1000 Hz tone at 8000 Hz over 8001
// samples gives 2000 crossings over 8000/8000 s, which is 1000 Hz. Fewer than two samples after
// skip, or no rate, give 0.
double ZeroCrossingFrequency(const std::vector<float> &samples, int sample_rate_hz,
                             std::size_t skip) {
    if (samples.size() <= skip + 1 || sample_rate_hz <= 0)
        return 0.0;
    std::size_t crossings = 0;
    for (std::size_t i = skip + 1; i < samples.size(); ++i) {
        if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f))
            ++crossings;
    }
    const double duration = static_cast<double>(samples.size() - skip - 1) / sample_rate_hz;
    return static_cast<double>(crossings) / 2.0 / duration;
}

// Root mean square of the samples from `skip` on. A sine of amplitude 1 gives about 0.707, silence
// gives 0, and nothing left after skip also gives 0.
double Rms(const std::vector<float> &samples, std::size_t skip) {
    if (samples.size() <= skip)
        return 0.0;
    double sum = 0.0;
    for (std::size_t i = skip; i < samples.size(); ++i) {
        const double v = samples[i];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(samples.size() - skip));
}

RawClient::~RawClient() {
    Close();
}

// Any earlier socket is closed first, so one client can connect again. A failed setsockopt is
// ignored. A failed connect returns false, and the socket stays held until Close.
bool RawClient::Connect(uint16_t port, int receive_buffer_bytes) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    if (receive_buffer_bytes > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

bool RawClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A
        // partial send loops on the rest, and any error or zero-byte send returns false.
        ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

long RawClient::readSome(char *buffer, std::size_t max, Clock::time_point until) {
    pollfd waiting{fd_, POLLIN, 0};
    // A poll timeout or failure counts as -1. A hang-up or error on the socket still wakes poll,
    // and recv then reports which it was.
    if (poll(&waiting, 1, RemainingMs(until)) <= 0)
        return -1;
    ssize_t got = recv(fd_, buffer, max, 0);
    // A reset by the peer is reported as 0, the same as an orderly close.
    return got < 0 ? (errno == ECONNRESET ? 0 : -1) : got;
}

std::string RawClient::ReadHeaders(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::string received;
    char buffer[4096];
    for (;;) {
        // The terminator is searched for before each read, over everything received so far. Bytes
        // after it are the start of the body and go to body_ for ReadBody. A close or deadline
        // before the terminator discards the partial headers.
        if (auto end = received.find("\r\n\r\n"); end != std::string::npos) {
            body_ = received.substr(end + 4);
            return received.substr(0, end + 4);
        }
        long got = readSome(buffer, sizeof buffer, until);
        if (got <= 0)
            return "";
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string RawClient::ReadBody(std::size_t count, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    char buffer[4096];
    while (body_.size() < count) {
        // Asks only for what is missing, capped by the buffer size. body_ is cumulative over
        // calls, so callers pass totals such as before + 4096. A count already reached returns at
        // once without reading.
        long got = readSome(buffer, std::min(sizeof buffer, count - body_.size()), until);
        if (got <= 0)
            break;
        body_.append(buffer, static_cast<std::size_t>(got));
    }
    return body_;
}

bool RawClient::WaitClosed(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    char buffer[16384];
    for (;;) {
        if (Clock::now() > until)
            return false;
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, RemainingMs(until)) <= 0)
            return false;
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        // Data is read and dropped. Only an orderly close or a reset counts as success; any other
        // error, or the deadline, is failure.
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return true;
        if (got < 0)
            return false;
    }
}

void RawClient::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    // Clearing body_ keeps a later connection from seeing the old body.
    body_.clear();
}

std::string GetRequest(uint16_t port, std::string_view extra, std::string_view method,
                       std::string_view path) {
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    request += extra;
    request += "\r\n";
    return request;
}

} // namespace broadcasttest
