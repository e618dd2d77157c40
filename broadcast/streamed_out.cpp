#include "broadcast/streamed_out.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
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

// Capture kept beyond what a listener who comes is sent at once: what an
// encoder started for it holds back before its first packet is complete.
constexpr double kHistoryMarginSeconds = 0.5;

// Packets of `packet_bytes` a log keeps: kBacklogSeconds at `bits_per_second`.
std::size_t BacklogPackets(uint32_t bits_per_second, uint32_t packet_bytes) {
    return static_cast<std::size_t>(
               std::ceil(kBacklogSeconds * bits_per_second / 8.0 / packet_bytes)) +
           1;
}

bool SameIcecast(const std::optional<IcecastSettings> &a, const std::optional<IcecastSettings> &b) {
    if (!a || !b)
        return a.has_value() == b.has_value();
    return a->host == b->host && a->port == b->port && a->mount == b->mount && a->user == b->user &&
           a->password == b->password && a->name == b->name && a->description == b->description &&
           a->format == b->format;
}

// Drops all but the newest `count` of `packets`.
void KeepNewest(std::vector<std::string> &packets, std::size_t count) {
    packets.erase(packets.begin(),
                  packets.end() - static_cast<std::ptrdiff_t>(std::min(count, packets.size())));
}

// The capture of the last moments as the encoders took it, silence while
// paused. An encoder started while the stream runs encodes it first, so
// that its newest packets are those it would have made had it run all along.
class CaptureHistory {
public:
    // `format`: 16-bit signed, whose silence is 0; `seconds` of it are kept.
    CaptureHistory(const CaptureFormat &format, double seconds)
        : kept_(static_cast<std::size_t>(seconds * format.sample_rate_hz) * format.FrameBytes()) {}

    std::span<const uint8_t> Pcm() const {
        return std::span(pcm_).last(std::min(kept_, pcm_.size()));
    }

    // `pcm`: whole frames.
    void Append(std::span<const uint8_t> pcm, bool silence) {
        if (silence)
            pcm_.insert(pcm_.end(), pcm.size(), uint8_t{0});
        else
            pcm_.insert(pcm_.end(), pcm.begin(), pcm.end());
        // What is older than kept_ goes now and then, not on every append.
        if (pcm_.size() > 2 * kept_)
            pcm_.erase(pcm_.begin(), pcm_.end() - static_cast<std::ptrdiff_t>(kept_));
    }

private:
    const std::size_t kept_; // bytes, whole frames
    std::vector<uint8_t> pcm_;
};

// The Windows Media stream: the capture converted to the capture component's
// format, encoded once, and muxed in both framings. Two made with the same
// settings write the same headers.
class WmaPackets {
public:
    WmaPackets(const CaptureFormat &wide, const CaptureFormat &format, uint64_t desired_bps)
        : encoder_(format, desired_bps), converter_(wide, format),
          packetSize_(AsfPacketSize(encoder_.FrameBytes())),
          plain_(AsfFraming::Plain, *encoder_.Context(), packetSize_),
          mms_(AsfFraming::Mms, *encoder_.Context(), packetSize_) {}

    const WmaEncoder &Encoder() const { return encoder_; }
    uint32_t PacketSize() const { return packetSize_; }
    const std::string &PlainHeader() const { return plain_.Header(); }
    const std::string &MmsHeader() const { return mms_.Header(); }

    // Encodes wide `pcm` (silence in its place when `silence`), appends the
    // packets each framing completes, and writes every frame to `archive`
    // too when there is one.
    void Encode(std::span<const uint8_t> pcm, bool silence, AsfMuxer *archive,
                std::vector<std::string> &plain, std::vector<std::string> &mms) {
        converter_.Convert(pcm.data(), pcm.size(), converted_);
        encoder_.Encode(converted_.data(), converted_.size(), silence, [&](const AVPacket &packet) {
            plain_.Write(packet, plain);
            mms_.Write(packet, mms);
            if (archive != nullptr)
                archive->Write(packet);
        });
    }

private:
    WmaEncoder encoder_;
    PcmConverter converter_;
    std::vector<uint8_t> converted_;
    const uint32_t packetSize_;
    AsfMuxer plain_;
    AsfMuxer mms_;
};

// The MP3 stream: the frames, and the log's packets gathered from them.
class Mp3Packets {
public:
    Mp3Packets(const CaptureFormat &wide, uint64_t desired_bps)
        : encoder_(wide, desired_bps),
          framesPerPacket_(static_cast<std::size_t>(
              std::ceil(kMp3PacketSeconds * wide.sample_rate_hz / kMp3FrameSamples))) {}

    const Mp3Encoder &Encoder() const { return encoder_; }

    // Encodes wide `pcm` (silence in its place when `silence`) and appends
    // the frames that complete to `frames` and the packets they complete to
    // `packets`.
    void Encode(std::span<const uint8_t> pcm, bool silence, std::vector<std::string> &frames,
                std::vector<std::string> &packets) {
        const std::size_t first = frames.size();
        encoder_.Encode(pcm.data(), pcm.size(), silence, frames);
        for (std::size_t frame = first; frame < frames.size(); ++frame) {
            packet_ += frames[frame];
            if (++packetFrames_ == framesPerPacket_) {
                packets.push_back(std::move(packet_));
                packet_.clear();
                packetFrames_ = 0;
            }
        }
    }

private:
    Mp3Encoder encoder_;
    const std::size_t framesPerPacket_;
    std::string packet_; // whole frames gathered for the next packet
    std::size_t packetFrames_ = 0;
};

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
    std::unique_lock lock(callbackMutex_);
    callback_ = std::move(callback);
    callbackReturned_.wait(lock, [this] { return callbacksRunning_ == 0; });
}

void TWMStreamedOut::report() {
    {
        std::lock_guard lock(mutex_);
        reported_ = true;
    }
    wake_.notify_all();
}

void TWMStreamedOut::notify() {
    std::function<void()> callback;
    {
        std::lock_guard lock(callbackMutex_);
        if (!callback_)
            return;
        callback = callback_;
        ++callbacksRunning_;
    }
    callback();
    {
        std::lock_guard lock(callbackMutex_);
        --callbacksRunning_;
    }
    callbackReturned_.notify_all();
}

void TWMStreamedOut::setState(OutputState state, const std::string &error) {
    std::lock_guard lock(mutex_);
    status_ = OutputStatus{};
    status_.state = state;
    status_.error = error;
}

// One stream on the worker thread, from the opened capture to its end: the
// logs of the three framings, the encoders of the formats something takes,
// and the local server and the Icecast source as the routing asks for them.
//
// A format is encoded only while it is taken: Windows Media while a
// listener of either framing is connected or the archive is written, MP3
// while a listener of /listen.mp3 is connected or an Icecast source takes
// it, Ogg Opus while an Icecast source takes it. When a listener comes to a
// format nobody took, its encoder starts afresh on the capture history; the
// listener gets that encoder's newest packets, as from one that had run all
// along, with nothing older than its coming and no gap.
class TWMStreamedOut::Stream {
public:
    // Opens what the plan asks for, on `wide` PCM; throws Error.
    Stream(TWMStreamedOut &out, const Plan &plan, const CaptureFormat &wide);

    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // Moves the captured sound into the stream every polling interval until
    // Stop, or until a Reconfigure leaves nothing to serve; then closes the
    // logs, the server, the source and the archive. Returns why it ended,
    // "" after Stop; throws Error.
    std::string Run();

private:
    void openServer();
    void openIcecast();
    // Applies a Reconfigure: what changed closes and opens again. False when
    // nothing is left to serve: the local server was to take over from
    // Icecast and could not (serverFailure_ says why).
    bool reroute(Routing next);
    // Encodes one polling interval's capture in the formats taken and sends it.
    void feed(const std::vector<uint8_t> &pcm, bool paused);
    void feedWindowsMedia(const std::vector<uint8_t> &pcm, bool paused);
    void feedMp3(const std::vector<uint8_t> &pcm, bool paused);
    // Sets the output's status from what the stream runs now, and calls the
    // status callback when it changed.
    void publish();

    TWMStreamedOut &out_;
    const Plan &plan_;
    const CaptureFormat wide_;
    std::optional<WmaPackets> wma_; // while Windows Media is taken
    const uint32_t wmaBitsPerSecond_;
    std::optional<Mp3Packets> mp3_; // while MP3 is taken
    std::unique_ptr<AsfMuxer> archive_;
    PacketLog plainLog_;
    PacketLog mmsLog_;
    PacketLog mp3Log_;
    Mp3Stream mp3Stream_;
    CaptureHistory history_;

    Routing routing_;
    std::string serverFailure_; // why the last Reconfigure could not open the server
    std::optional<ListenerServer> server_;
    // Declared after the server, so that the source stops first: its thread
    // then no longer reports.
    std::unique_ptr<OggOpusEncoder> opus_;
    std::unique_ptr<IcecastSource> icecast_;

    // What one polling interval makes, kept to reuse their memory.
    std::vector<std::string> plainDone_;
    std::vector<std::string> mmsDone_;
    std::vector<std::string> mp3Frames_;
    std::vector<std::string> mp3Done_;
    std::vector<std::string> opusDone_;
};

TWMStreamedOut::Stream::Stream(TWMStreamedOut &out, const Plan &plan, const CaptureFormat &wide)
    : out_(out), plan_(plan), wide_(wide), wma_(std::in_place, wide, plan.format, plan.desired_bps),
      wmaBitsPerSecond_(wma_->Encoder().BitsPerSecond()),
      mp3_(std::in_place, wide, plan.desired_bps),
      archive_(plan.file_name.empty()
                   ? nullptr
                   : std::make_unique<AsfMuxer>(plan.file_name, *wma_->Encoder().Context(),
                                                wma_->PacketSize())),
      plainLog_(wma_->PlainHeader(), BacklogPackets(wmaBitsPerSecond_, wma_->PacketSize())),
      mmsLog_(wma_->MmsHeader(), BacklogPackets(wmaBitsPerSecond_, wma_->PacketSize())),
      mp3Log_("", static_cast<std::size_t>(std::ceil(kBacklogSeconds / kMp3PacketSeconds)) + 1),
      history_(wide, std::max(wma_->PacketSize() * 8.0 / wmaBitsPerSecond_,
                              kMp3BurstSeconds + kMp3PacketSeconds) +
                         kHistoryMarginSeconds),
      routing_(plan.routing) {
    const Mp3Encoder &mp3 = mp3_->Encoder();
    mp3Stream_.log = &mp3Log_;
    mp3Stream_.bitrate_bps = mp3.BitsPerSecond();
    mp3Stream_.sample_rate_hz = mp3.SampleRateHz();
    mp3Stream_.channels = mp3.Channels();
    mp3Stream_.burst_packets =
        static_cast<std::size_t>(std::ceil(kMp3BurstSeconds / kMp3PacketSeconds));
    if (routing_.serve_locally)
        openServer();
    openIcecast();
}

void TWMStreamedOut::Stream::openServer() {
    mp3Stream_.name = routing_.station_name;
    server_.emplace(routing_.server, plainLog_, mmsLog_, mp3Stream_, [this] { out_.report(); });
}

void TWMStreamedOut::Stream::openIcecast() {
    if (!routing_.icecast)
        return;
    const bool ogg = routing_.icecast->format == IcecastFormat::OggOpus;
    if (ogg)
        opus_ = std::make_unique<OggOpusEncoder>(wide_, plan_.desired_bps);
    icecast_ = std::make_unique<IcecastSource>(
        *routing_.icecast, ogg ? opus_->BitsPerSecond() : mp3Stream_.bitrate_bps,
        ogg ? opus_->SampleRateHz() : mp3Stream_.sample_rate_hz,
        ogg ? opus_->Channels() : mp3Stream_.channels, ogg ? opus_->Header() : std::string(),
        [this](const IcecastStatus &) { out_.report(); });
}

bool TWMStreamedOut::Stream::reroute(Routing next) {
    if (!SameIcecast(routing_.icecast, next.icecast)) {
        icecast_.reset();
        opus_.reset();
    }
    const bool reopen_icecast = !icecast_;
    const bool toggle_server = next.serve_locally != server_.has_value();
    const bool rename = next.station_name != routing_.station_name;
    routing_ = std::move(next);
    serverFailure_.clear();
    if (toggle_server && server_) {
        server_.reset();
    } else if (toggle_server) {
        try {
            openServer();
        } catch (const Error &refusal) {
            serverFailure_ = refusal.what();
        }
    } else if (server_ && rename) {
        server_->SetStationName(routing_.station_name);
    }
    if (reopen_icecast)
        openIcecast();
    return server_ || icecast_;
}

void TWMStreamedOut::Stream::feed(const std::vector<uint8_t> &pcm, bool paused) {
    feedWindowsMedia(pcm, paused);
    feedMp3(pcm, paused);
    if (opus_) {
        opus_->Encode(pcm.data(), pcm.size(), paused, opusDone_);
        icecast_->Push(opusDone_);
        opusDone_.clear();
    }
    history_.Append(pcm, paused);
    if (server_)
        server_->Sweep();
}

void TWMStreamedOut::Stream::feedWindowsMedia(const std::vector<uint8_t> &pcm, bool paused) {
    if (!archive_ && plainLog_.StopIfUnheard() && mmsLog_.StopIfUnheard()) {
        wma_.reset();
        return;
    }
    if (!wma_) {
        // A player joins either log from its newest packet.
        wma_.emplace(wide_, plan_.format, plan_.desired_bps);
        wma_->Encode(history_.Pcm(), false, nullptr, plainDone_, mmsDone_);
        KeepNewest(plainDone_, 1);
        KeepNewest(mmsDone_, 1);
    }
    wma_->Encode(pcm, paused, archive_.get(), plainDone_, mmsDone_);
    for (std::string &packet : plainDone_)
        plainLog_.Append(std::move(packet));
    for (std::string &packet : mmsDone_)
        mmsLog_.Append(std::move(packet));
    plainDone_.clear();
    mmsDone_.clear();
}

void TWMStreamedOut::Stream::feedMp3(const std::vector<uint8_t> &pcm, bool paused) {
    const bool to_icecast = icecast_ && !opus_;
    if (!to_icecast && mp3Log_.StopIfUnheard()) {
        mp3_.reset();
        return;
    }
    if (!mp3_) {
        // A browser joins from a burst of recent packets. An Icecast source
        // that takes MP3 has just been made, and takes nothing before it
        // is connected.
        mp3_.emplace(wide_, plan_.desired_bps);
        mp3_->Encode(history_.Pcm(), false, mp3Frames_, mp3Done_);
        mp3Frames_.clear();
        KeepNewest(mp3Done_, mp3Stream_.burst_packets);
    }
    mp3_->Encode(pcm, paused, mp3Frames_, mp3Done_);
    if (to_icecast)
        icecast_->Push(mp3Frames_);
    for (std::string &packet : mp3Done_)
        mp3Log_.Append(std::move(packet));
    mp3Frames_.clear();
    mp3Done_.clear();
}

void TWMStreamedOut::Stream::publish() {
    // Asked before the output's lock is taken: no lock is held under another.
    const unsigned listeners = server_ ? server_->Listeners() : 0;
    const std::string icecast = icecast_ ? icecast_->Status().line : std::string();
    bool changed = false;
    {
        std::lock_guard lock(out_.mutex_);
        OutputStatus status = out_.status_;
        status.state = OutputState::Running;
        status.port = server_ ? server_->Port() : 0;
        status.bitrate_bps = wmaBitsPerSecond_;
        status.listeners = listeners;
        status.max_listeners = server_ ? routing_.server.max_listeners : 0;
        status.error = serverFailure_;
        status.icecast = icecast;
        changed = status != out_.status_;
        out_.status_ = std::move(status);
    }
    if (changed)
        out_.notify();
}

std::string TWMStreamedOut::Stream::Run() {
    publish();
    std::string error;
    std::vector<uint8_t> pcm;
    for (bool stopping = false; !stopping;) {
        bool paused = false;
        std::unique_ptr<Routing> next;
        {
            // Woken early by a Stop, and by the server or the Icecast source
            // reporting: their news reaches the status at once.
            std::unique_lock lock(out_.mutex_);
            out_.wake_.wait_for(lock, plan_.polling_interval,
                                [this] { return out_.stopRequested_ || out_.reported_; });
            stopping = out_.stopRequested_;
            out_.reported_ = false;
            paused = out_.status_.paused;
            next = std::move(out_.routing_);
        }
        if (next && !stopping && !reroute(std::move(*next))) {
            error = serverFailure_;
            stopping = true;
        }
        pcm.clear();
        plan_.source->Read(pcm);
        feed(pcm, paused);
        if (!stopping)
            publish();
    }
    plainLog_.Close();
    mmsLog_.Close();
    mp3Log_.Close();
    icecast_.reset();
    opus_.reset();
    server_.reset();
    if (archive_)
        archive_->Finish();
    return error;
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
        error = Stream(*this, plan, wide).Run();
    } catch (const std::exception &failure) {
        error = failure.what();
    }
    if (capturing)
        source.Close();
    setState(OutputState::Idle, error);
    notify();
}

} // namespace broadcast
