#include "broadcast/streamed_out.h"

#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "broadcast/icecast_source.h"
#include "broadcast/listener_server.h"
#include "broadcast/mp3_stream.h"
#include "broadcast/opus_stream.h"
#include "broadcast/packet_log.h"
#include "broadcast/wma_stream.h"

namespace broadcast {

namespace {

// Audio a listener may fall behind the live edge before it is dropped.
constexpr double kBacklogSeconds = 4.0;
// Audio a new MP3 listener is sent at once, so that a browser starts playing
// without first waiting for its buffer to fill at the live pace.
constexpr double kMp3BurstSeconds = 1.0;
// Samples in one MPEG-1 layer III frame.
constexpr double kMp3FrameSamples = 1152.0;
// Audio in one packet of the MP3 log: whole frames, gathered so that a
// listener is sent a few times a second rather than for every frame (about
// 40 a second), as the WMA packets are.
constexpr double kMp3PacketSeconds = 0.25;
// The name the MP3 stream announces in icy-name.
constexpr const char *kStationName = "Velotune web radio";

} // namespace

// Everything the worker needs, copied from the settings when Start is called.
struct TWMStreamedOut::Plan {
    CaptureSource *source = nullptr;
    int device_number = 0;
    CaptureFormat format; // the Windows Media stream's, converted from kWideCapture
    uint32_t buffer_frames = 0;
    std::chrono::milliseconds polling_interval{50};
    uint64_t desired_bps = 0;
    std::string file_name;
    ServerSettings server;
    bool serve_locally = true;
    std::optional<IcecastSettings> icecast;
};

std::string StatusLine(const OutputStatus &status) {
    switch (status.state) {
    case OutputState::Idle:
        return status.error;
    case OutputState::Starting:
        return "Starting...";
    case OutputState::Running:
        break;
    }
    std::string line = status.port == 0 ? std::string("Streaming to Icecast")
                                        : "Streaming on port " + std::to_string(status.port) +
                                              " \u00b7 " + std::to_string(status.listeners) +
                                              (status.listeners == 1 ? " listener" : " listeners");
    if (status.paused)
        line += " \u00b7 paused";
    return line;
}

TWMStreamedOut::~TWMStreamedOut() {
    Stop();
}

void TWMStreamedOut::Start() {
    {
        std::lock_guard lock(mutex_);
        if (status_.state != OutputState::Idle)
            throw Error("Component is Busy");
    }
    if (Input == nullptr)
        throw Error("No input");
    // A worker that failed has set Idle as its last change; it is ending.
    if (worker_.joinable())
        worker_.join();

    Plan plan;
    plan.source = &Input->Source();
    plan.device_number = Input->DeviceNumber;
    plan.format = Input->Format();
    plan.buffer_frames = Input->BufferFramesAt(kDeviceRatesHz[1]);
    plan.polling_interval = Input->PollingInterval();
    plan.desired_bps = DesiredBitsPerSecond(DesiredBitrate);
    plan.file_name = FileName;
    plan.server.address = ListenAddress;
    plan.server.port = Port;
    plan.server.max_listeners = MaxClients == 0 ? kDefaultMaxClients : MaxClients;
    plan.serve_locally = ServeLocally || !SendToIcecast;
    if (SendToIcecast) {
        if (std::string error = CheckIcecastSettings(Icecast); !error.empty())
            throw Error(error);
        plan.icecast = Icecast;
    }
    {
        std::lock_guard lock(mutex_);
        status_ = OutputStatus{};
        status_.state = OutputState::Starting;
        stop_requested_ = false;
    }
    worker_ = std::thread(&TWMStreamedOut::run, this, std::move(plan));
    notify();
}

void TWMStreamedOut::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = false;
        changed = !status_.error.empty();
        status_.error.clear();
    }
    if (changed)
        notify();
}

void TWMStreamedOut::SetPaused(bool paused) {
    {
        std::lock_guard lock(mutex_);
        if (status_.state == OutputState::Idle || status_.paused == paused)
            return;
        status_.paused = paused;
    }
    notify();
}

OutputStatus TWMStreamedOut::Status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void TWMStreamedOut::SetStatusCallback(std::function<void()> callback) {
    std::lock_guard lock(callback_mutex_);
    callback_ = std::move(callback);
}

void TWMStreamedOut::notify() {
    std::lock_guard lock(callback_mutex_);
    if (callback_)
        callback_();
}

void TWMStreamedOut::setState(OutputState state, const std::string &error) {
    std::lock_guard lock(mutex_);
    status_ = OutputStatus{};
    status_.state = state;
    status_.error = error;
}

void TWMStreamedOut::run(const Plan &plan) {
    std::string error;
    CaptureSource &source = *plan.source;
    bool capturing = false;
    try {
        CaptureFormat wide = kWideCapture;
        if (std::string failure = source.Open(plan.device_number, wide, plan.buffer_frames);
            !failure.empty())
            throw Error(failure);
        capturing = true;

        WmaEncoder encoder(plan.format, plan.desired_bps);
        PcmConverter to_wma(wide, plan.format);
        Mp3Encoder mp3(wide, plan.desired_bps);
        const double mp3_frames_per_second = wide.sample_rate_hz / kMp3FrameSamples;
        const auto mp3_frames_per_packet =
            static_cast<std::size_t>(std::ceil(kMp3PacketSeconds * mp3_frames_per_second));
        const uint32_t packet_size = AsfPacketSize(encoder.FrameBytes());
        AsfMuxer plain(AsfFraming::Plain, *encoder.Context(), packet_size);
        AsfMuxer mms(AsfFraming::Mms, *encoder.Context(), packet_size);
        std::unique_ptr<AsfMuxer> archive;
        if (!plan.file_name.empty())
            archive = std::make_unique<AsfMuxer>(plan.file_name, *encoder.Context(), packet_size);

        const auto backlog_packets =
            static_cast<std::size_t>(
                std::ceil(kBacklogSeconds * encoder.BitsPerSecond() / 8.0 / packet_size)) +
            1;
        PacketLog plain_log(plain.Header(), backlog_packets);
        PacketLog mms_log(mms.Header(), backlog_packets);
        PacketLog mp3_log(
            "", static_cast<std::size_t>(std::ceil(kBacklogSeconds / kMp3PacketSeconds)) + 1);
        Mp3Stream mp3_stream;
        mp3_stream.log = &mp3_log;
        mp3_stream.name = kStationName;
        mp3_stream.bitrate_bps = mp3.BitsPerSecond();
        mp3_stream.sample_rate_hz = mp3.SampleRateHz();
        mp3_stream.channels = mp3.Channels();
        mp3_stream.burst_packets =
            static_cast<std::size_t>(std::ceil(kMp3BurstSeconds / kMp3PacketSeconds));
        {
            std::optional<ListenerServer> server;
            if (plan.serve_locally) {
                server.emplace(plan.server, plain_log, mms_log, mp3_stream,
                               [this](unsigned listeners) {
                                   {
                                       std::lock_guard lock(mutex_);
                                       status_.listeners = listeners;
                                   }
                                   notify();
                               });
            }
            // Declared after the server, so that it stops first: its thread
            // then no longer reports.
            std::unique_ptr<OggOpusEncoder> opus;
            std::unique_ptr<IcecastSource> icecast;
            if (plan.icecast) {
                const bool ogg = plan.icecast->format == IcecastFormat::OggOpus;
                if (ogg)
                    opus = std::make_unique<OggOpusEncoder>(wide, plan.desired_bps);
                icecast = std::make_unique<IcecastSource>(
                    *plan.icecast, ogg ? opus->BitsPerSecond() : mp3.BitsPerSecond(),
                    ogg ? opus->SampleRateHz() : mp3.SampleRateHz(),
                    ogg ? opus->Channels() : mp3.Channels(), ogg ? opus->Header() : std::string(),
                    [this](const IcecastStatus &status) {
                        {
                            std::lock_guard lock(mutex_);
                            status_.icecast = status.line;
                        }
                        notify();
                    });
            }
            bool stop = false;
            {
                std::lock_guard lock(mutex_);
                stop = stop_requested_;
                status_.state = OutputState::Running;
                status_.port = server ? server->Port() : 0;
                status_.bitrate_bps = encoder.BitsPerSecond();
                status_.max_listeners = server ? plan.server.max_listeners : 0;
            }
            notify();

            std::vector<uint8_t> pcm;
            std::vector<uint8_t> wma_pcm;
            std::vector<std::string> mp3_done;
            std::string mp3_packet;
            std::size_t mp3_packet_frames = 0;
            std::vector<std::string> opus_done;
            std::vector<std::string> plain_done;
            std::vector<std::string> mms_done;
            const auto mux = [&](const AVPacket &packet) {
                plain.Write(packet, plain_done);
                mms.Write(packet, mms_done);
                if (archive)
                    archive->Write(packet);
            };
            while (!stop) {
                bool paused = false;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait_for(lock, plan.polling_interval, [&] { return stop_requested_; });
                    stop = stop_requested_;
                    paused = status_.paused;
                }
                pcm.clear();
                source.Read(pcm);
                to_wma.Convert(pcm.data(), pcm.size(), wma_pcm);
                encoder.Encode(wma_pcm.data(), wma_pcm.size(), paused, mux);
                mp3.Encode(pcm.data(), pcm.size(), paused, mp3_done);
                if (opus) {
                    opus->Encode(pcm.data(), pcm.size(), paused, opus_done);
                    icecast->Push(opus_done);
                    opus_done.clear();
                } else if (icecast) {
                    icecast->Push(mp3_done);
                }
                for (std::string &packet : plain_done)
                    plain_log.Append(std::move(packet));
                for (std::string &packet : mms_done)
                    mms_log.Append(std::move(packet));
                for (const std::string &frame : mp3_done) {
                    mp3_packet += frame;
                    if (++mp3_packet_frames == mp3_frames_per_packet) {
                        mp3_log.Append(std::move(mp3_packet));
                        mp3_packet.clear();
                        mp3_packet_frames = 0;
                    }
                }
                plain_done.clear();
                mms_done.clear();
                mp3_done.clear();
                if (server)
                    server->Sweep();
            }
            plain_log.Close();
            mms_log.Close();
            mp3_log.Close();
        }
        if (archive)
            archive->Finish();
    } catch (const std::exception &failure) {
        error = failure.what();
    }
    if (capturing)
        source.Close();
    setState(OutputState::Idle, error);
    notify();
}

} // namespace broadcast
