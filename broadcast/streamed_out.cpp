#include "broadcast/streamed_out.h"

#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "broadcast/asf_muxer.h"
#include "broadcast/icecast_source.h"
#include "broadcast/listener_server.h"
#include "broadcast/mp3_encoder.h"
#include "broadcast/ogg_opus_encoder.h"
#include "broadcast/packet_log.h"
#include "broadcast/pcm_converter.h"
#include "broadcast/wma_encoder.h"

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
bool SameIcecast(const std::optional<IcecastSettings> &a, const std::optional<IcecastSettings> &b) {
    if (!a || !b)
        return a.has_value() == b.has_value();
    return a->host == b->host && a->port == b->port && a->mount == b->mount && a->user == b->user &&
           a->password == b->password && a->name == b->name && a->description == b->description &&
           a->format == b->format;
}

} // namespace

// Where the stream goes, which Reconfigure may change while it runs.
struct TWMStreamedOut::Routing {
    std::string station_name;
    bool serve_locally = true;
    ServerSettings server;
    std::optional<IcecastSettings> icecast;
};

// Everything the worker needs, copied from the settings when Start is called.
struct TWMStreamedOut::Plan {
    CaptureSource *source = nullptr;
    int device_number = 0;
    CaptureFormat format; // the Windows Media stream's, converted from kWideCapture
    uint32_t buffer_frames = 0;
    std::chrono::milliseconds polling_interval{50};
    uint64_t desired_bps = 0;
    std::string file_name;
    Routing routing;
};

uint64_t DesiredBitsPerSecond(uint32_t desired_bitrate) {
    return desired_bitrate < 1000 ? uint64_t{desired_bitrate} * 1000 : desired_bitrate;
}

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
    if (!status.error.empty())
        line += " \u00b7 " + status.error;
    return line;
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
    plan.routing = routing();
    {
        std::lock_guard lock(mutex_);
        status_ = OutputStatus{};
        status_.state = OutputState::Starting;
        stopRequested_ = false;
        routing_.reset();
    }
    worker_ = std::thread(&TWMStreamedOut::run, this, std::move(plan));
    notify();
}

TWMStreamedOut::Routing TWMStreamedOut::routing() const {
    Routing routing;
    routing.station_name = StationName.empty() ? kDefaultStationName : StationName;
    routing.server.address = ListenAddress;
    routing.server.port = Port;
    routing.server.max_listeners = MaxClients == 0 ? kDefaultMaxClients : MaxClients;
    routing.serve_locally = ServeLocally || !SendToIcecast;
    if (SendToIcecast) {
        if (std::string error = CheckIcecastSettings(Icecast); !error.empty())
            throw Error(error);
        routing.icecast = Icecast;
    }
    return routing;
}

void TWMStreamedOut::Reconfigure() {
    auto next = std::make_unique<Routing>(routing());
    {
        std::lock_guard lock(mutex_);
        if (status_.state == OutputState::Idle)
            return;
        routing_ = std::move(next);
    }
    wake_.notify_all();
}

TWMStreamedOut::TWMStreamedOut() = default;

TWMStreamedOut::~TWMStreamedOut() {
    Stop();
}

void TWMStreamedOut::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = false;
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
    std::lock_guard lock(callbackMutex_);
    callback_ = std::move(callback);
}

void TWMStreamedOut::notify() {
    std::lock_guard lock(callbackMutex_);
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
        mp3_stream.name = plan.routing.station_name;
        mp3_stream.bitrate_bps = mp3.BitsPerSecond();
        mp3_stream.sample_rate_hz = mp3.SampleRateHz();
        mp3_stream.channels = mp3.Channels();
        mp3_stream.burst_packets =
            static_cast<std::size_t>(std::ceil(kMp3BurstSeconds / kMp3PacketSeconds));
        {
            Routing routing = plan.routing;
            std::optional<ListenerServer> server;
            const auto open_server = [&] {
                mp3_stream.name = routing.station_name;
                server.emplace(routing.server, plain_log, mms_log, mp3_stream,
                               [this](unsigned listeners) {
                                   {
                                       std::lock_guard lock(mutex_);
                                       status_.listeners = listeners;
                                   }
                                   notify();
                               });
            };
            if (routing.serve_locally)
                open_server();
            // Declared after the server, so that it stops first: its thread
            // then no longer reports.
            std::unique_ptr<OggOpusEncoder> opus;
            std::unique_ptr<IcecastSource> icecast;
            const auto open_icecast = [&] {
                if (!routing.icecast)
                    return;
                const bool ogg = routing.icecast->format == IcecastFormat::OggOpus;
                if (ogg)
                    opus = std::make_unique<OggOpusEncoder>(wide, plan.desired_bps);
                icecast = std::make_unique<IcecastSource>(
                    *routing.icecast, ogg ? opus->BitsPerSecond() : mp3.BitsPerSecond(),
                    ogg ? opus->SampleRateHz() : mp3.SampleRateHz(),
                    ogg ? opus->Channels() : mp3.Channels(), ogg ? opus->Header() : std::string(),
                    [this](const IcecastStatus &status) {
                        {
                            std::lock_guard lock(mutex_);
                            status_.icecast = status.line;
                        }
                        notify();
                    });
            };
            open_icecast();
            bool stop = false;
            // Applies a Reconfigure: what changed closes and opens again.
            const auto reroute = [&](Routing next) {
                if (!SameIcecast(routing.icecast, next.icecast)) {
                    icecast.reset();
                    opus.reset();
                    std::lock_guard lock(mutex_);
                    status_.icecast.clear();
                }
                const bool reopen_icecast = !icecast;
                const bool toggle_server = next.serve_locally != server.has_value();
                const bool rename = next.station_name != routing.station_name;
                routing = std::move(next);
                std::string failure;
                if (toggle_server && server) {
                    server.reset();
                } else if (toggle_server) {
                    try {
                        open_server();
                    } catch (const Error &refusal) {
                        failure = refusal.what();
                    }
                } else if (server && rename) {
                    server->SetStationName(routing.station_name);
                }
                if (reopen_icecast)
                    open_icecast();
                // The local server was to take over from Icecast and could not.
                if (!server && !icecast) {
                    error = failure;
                    stop = true;
                    return;
                }
                {
                    std::lock_guard lock(mutex_);
                    status_.port = server ? server->Port() : 0;
                    status_.max_listeners = server ? routing.server.max_listeners : 0;
                    status_.error = failure;
                }
                notify();
            };
            {
                std::lock_guard lock(mutex_);
                stop = stopRequested_;
                status_.state = OutputState::Running;
                status_.port = server ? server->Port() : 0;
                status_.bitrate_bps = encoder.BitsPerSecond();
                status_.max_listeners = server ? routing.server.max_listeners : 0;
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
                std::unique_ptr<Routing> next;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait_for(lock, plan.polling_interval, [&] { return stopRequested_; });
                    stop = stopRequested_;
                    paused = status_.paused;
                    next = std::move(routing_);
                }
                if (next && !stop)
                    reroute(std::move(*next));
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
