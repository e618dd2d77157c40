#pragma once

// The engine behind audio.h: the devices, the channels and the one mixer,
// and the handles of the channels' effects and encoders. Every member
// returns a BASS_* error code (BASS_OK on success) and fills its result;
// api.cpp turns that into the calls' results and the calling thread's error
// code.
//
// Threads: any thread may call any member. One lock guards the devices, the
// handle tables and the settings, and is held for state changes only: a
// call finds its channel under the lock and keeps it alive by shared
// ownership while it works or waits without the lock (a hold's or a stop's
// wait for silence, an encoder's file being opened, a stream opening, a
// device opening, SDL's device lists), so a call on one channel never waits
// behind another channel's. Free takes the channel and its effects' and
// encoders' handles out of the tables under the lock, then, without it,
// waits for the output to let go of the channel and closes it (threads,
// connection, effects, encoders) before it returns; a call that still holds
// the channel then finds its output path closed. Moving channels between
// devices waits for a render boundary under the lock, which takes no longer
// than one render. The output threads never take the lock (see mixer.h).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/channel/stream_channel.h"
#include "audio/engine/handle_table.h"
#include "audio/output/mixer.h"

namespace audio {

inline constexpr int kNullDevice = 0;
inline constexpr int kDefaultDevice = 1;
// How long a hold or stop waits for the output to fade the channel out.
inline constexpr std::chrono::milliseconds kFadeWait{250};
// The longest time-shift buffer a stream may keep (a day).
inline constexpr uint32_t kMaxShiftMinutes = 1440;

class Engine {
public:
    // The process's one engine; it lives to the end of the process.
    static Engine &Instance();

    int Init(int device);
    int SetConfig(uint32_t option, uint32_t value);
    // `text`: BASS_ErrorGetText's line for a failure ("" otherwise).
    int Create(const char *url, uint32_t offset, uint32_t flags, StreamKind kind,
               DownloadCallback download, uint32_t &handle, std::string &text);
    // Ends the Creates under way (see StreamChannel::CancelOpenings).
    void CancelOpenings();
    int Free(uint32_t handle);
    int Play(uint32_t handle, bool restart);
    int Stop(uint32_t handle);
    int Pause(uint32_t handle);
    // BASS_ACTIVE_*: the run state, STALLED while playing with nothing to
    // play, STOPPED once the stream has ended and played out.
    int IsActive(uint32_t handle, uint32_t &state);
    int Reconnects(uint32_t handle, uint32_t &count, std::string &reason, uint32_t &wait_ms);
    int SetAttribute(uint32_t handle, uint32_t attribute, float value);
    int GetAttribute(uint32_t handle, uint32_t attribute, float &value);
    int Tags(uint32_t handle, uint32_t type, std::string &tags);
    int Position(uint32_t handle, uint32_t mode, uint64_t &bytes);
    int SetPosition(uint32_t handle, uint64_t bytes, uint32_t mode);
    // BASS_StreamGetKeptTitles: places in bytes of the output's format.
    int KeptTitles(uint32_t handle, std::vector<StreamChannel::KeptTitle> &titles);
    // BASS_StreamSaveTitle: `name` the file's, `fault` why it failed.
    int SaveTitle(uint32_t handle, uint32_t index, const char *folder, const EncodeSplit *split,
                  std::string &name, std::string &fault);
    int TimeShift(uint32_t handle, uint64_t &oldest, uint64_t &live, bool &seekable,
                  std::string &fault);
    int Seconds(uint32_t handle, uint64_t bytes, double &seconds);
    int FilePosition(uint32_t handle, uint32_t mode, uint64_t &bytes);
    float Cpu();
    // The newest `frames` played frames of the channel, interleaved stereo.
    int LatestFrames(uint32_t handle, float *interleaved, std::size_t frames);
    int GetDeviceInfo(uint32_t device, DeviceInfo &info);
    int SetDevice(uint32_t device);

    // Effects and encoders (see output_path.h).
    int AddEffect(uint32_t channel, uint32_t type, int priority, uint32_t &fx);
    int SetEffectParameters(uint32_t fx, const ParamEq &params);
    // `fault` says why it could not start, when there is more to say.
    int StartEncoder(uint32_t channel, const char *path, uint32_t flags, uint32_t &encoder,
                     std::string &fault);
    // BASS_Encode_StartSplit; `fault` says why it failed.
    int StartSplitEncoder(uint32_t channel, const char *path, uint32_t flags,
                          const EncodeSplit *split, uint32_t &encoder, std::string &fault);
    int StopEncoders(uint32_t channel);
    // `handle` is an encoder, or a channel (then: whether any of its
    // encoders writes; its newest encoder's count).
    int EncoderActive(uint32_t handle, uint32_t &state);
    int EncoderCount(uint32_t handle, uint32_t count, uint64_t &value);
    int EncoderFault(uint32_t handle, std::string &fault);

    // Puts `tap` on the channel's output path (see OutputPath::AddTap).
    int AddTap(uint32_t handle, OutputTap &tap);

    // Whether `handle` is a live channel.
    bool Exists(uint32_t handle) const;

private:
    // A recording of the station's own bytes (BASS_ENCODE_AS_RECEIVED).
    int startAsReceived(uint32_t channel, AsReceivedOptions options, uint32_t &encoder,
                        std::string &fault);
    using ChannelRef = std::shared_ptr<StreamChannel>;
    static constexpr std::size_t kMaxEffects = 256;
    static constexpr std::size_t kMaxEncoders = 64;
    // The channel of each effect and each encoder.
    using EffectOwners = HandleTable<uint32_t, kMaxEffects>;
    using EncoderOwners = HandleTable<uint32_t, kMaxEncoders>;

    Engine();

    // The live channel of `handle`, or null; takes the lock.
    ChannelRef find(uint32_t handle) const;
    // With mutex_ held.
    ChannelRef findLocked(uint32_t handle) const;
    // The channel that `handle` (an effect's or an encoder's) belongs to;
    // null when there is none. Takes the lock.
    template <typename Table> ChannelRef ownerOf(const Table &table, uint32_t handle) const;
    // A handle in `table` for an effect or encoder to come of `channel`;
    // BASS_ERROR_HANDLE when the channel has gone. Takes the lock.
    template <typename Table>
    int reserve(Table &table, uint32_t channel, ChannelRef &found, uint32_t &handle);
    template <typename Table> void release(Table &table, uint32_t handle);
    // The volume a call reads or sets; a BASS_* error code.
    int volumeOf(uint32_t handle, uint32_t attribute, ChannelRef &channel) const;
    // A device numbered 2 and up: the name a listener picks it by, the
    // backend that opens it and the name that backend opens.
    struct ListedDevice {
        std::string name;
        const OutputBackendOps *backend;
        std::string opens;
    };
    // The devices listed now (`relist`, or no list yet) or at the last
    // listing: the sound server's sinks, or SDL's devices where no server
    // answers. Takes the lock, but not while listing.
    std::vector<ListedDevice> listedDevices(bool relist);
    // With mutex_ held.
    void moveChannel(ChannelOutput &output, int device);
    const char *intern(const std::string &text);
    // Without the lock: returns once the output has faded `output` out, or
    // after kFadeWait.
    // Fades a playing `output` out and holds it (ChannelOutput::Pause), the
    // sound server's lead taken back; false, and nothing done, when it does
    // not play.
    bool hold(ChannelOutput &output) const;
    void waitUntilSilent(const ChannelOutput &output) const;
    // Has the device that renders `output` render again what it holds and
    // has not played, so that a change of its play state, volume or effects
    // is heard at once.
    void rewrite(const ChannelOutput &output) const;

    mutable std::mutex mutex_;
    Mixer mixer_;
    std::array<std::unique_ptr<OutputDevice>, kMaxDevices> devices_;
    std::array<bool, kMaxDevices> opening_{}; // an Init opens it, without the lock
    int current_ = -1;
    bool readPlaylists_ = false;
    uint32_t shiftMinutes_ = 0;
    HandleTable<ChannelRef, kMaxChannels> channels_{1};
    EffectOwners effects_{2};
    EncoderOwners encoders_{3};
    std::vector<ListedDevice> listed_;
    bool listedOnce_ = false;
    // VELOTUNE_AUDIO_OUTPUT=sdl at start: SDL plays even where a sound
    // server answers (a server that misbehaves; a comparison).
    bool sdlOnly_ = false;
    std::set<std::string> names_; // device texts handed out; never freed
};

} // namespace audio
