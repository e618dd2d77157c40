#pragma once

// The engine behind audio.h: the devices, the channels and the one mixer,
// and the handles of the channels' effects and encoders. Every member
// returns a BASS_* error code (BASS_OK on success) and fills its result;
// api.cpp turns that into the calls' results and the calling thread's error
// code.
//
// Threads: any thread may call any member; one lock guards the devices, the
// handle tables and the settings, and is never held while a stream opens or
// a channel closes. The output threads never take it (see mixer.h).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/handle_table.h"
#include "audio/mixer.h"
#include "audio/stream_channel.h"

namespace audio {

inline constexpr int kNullDevice = 0;
inline constexpr int kDefaultDevice = 1;
// How long a hold or stop waits for the output to fade the channel out.
inline constexpr std::chrono::milliseconds kFadeWait{250};

class Engine {
public:
    // The process's one engine; it lives to the end of the process.
    static Engine &Instance();

    int Init(int device);
    int SetConfig(uint32_t option, uint32_t value);
    int Create(const char *url, uint32_t offset, uint32_t flags, StreamKind kind,
               DownloadCallback download, uint32_t &handle);
    int Free(uint32_t handle);
    int Play(uint32_t handle, bool restart);
    int Stop(uint32_t handle);
    int Pause(uint32_t handle);
    int SetAttribute(uint32_t handle, uint32_t attribute, float value);
    int GetAttribute(uint32_t handle, uint32_t attribute, float &value);
    int Tags(uint32_t handle, uint32_t type, std::string &tags);
    int Position(uint32_t handle, uint32_t mode, uint64_t &bytes);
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
    int StartEncoder(uint32_t channel, const char *path, uint32_t flags, uint32_t &encoder);
    int StopEncoders(uint32_t channel);
    // `handle` is an encoder, or a channel (then: whether any of its
    // encoders writes; its newest encoder's count).
    int EncoderActive(uint32_t handle, uint32_t &state);
    int EncoderCount(uint32_t handle, uint32_t count, uint64_t &value);

    // Puts `tap` on the channel's output path (see OutputPath::AddTap).
    int AddTap(uint32_t handle, OutputTap &tap);

    // Whether `handle` is a live channel.
    bool Exists(uint32_t handle) const;

private:
    static constexpr std::size_t kMaxEffects = 256;
    static constexpr std::size_t kMaxEncoders = 64;
    // The channel of each effect and each encoder.
    using EffectOwners = HandleTable<uint32_t, kMaxEffects>;
    using EncoderOwners = HandleTable<uint32_t, kMaxEncoders>;

    Engine() = default;

    // With mutex_ held.
    StreamChannel *find(uint32_t handle) const;
    // The channel that `handle` (an effect's or an encoder's) belongs to;
    // null when there is none.
    template <typename Table> StreamChannel *ownerOf(const Table &table, uint32_t handle) const;
    // The volume a call reads or sets; a BASS_* error code.
    int volumeOf(uint32_t handle, uint32_t attribute, ChannelOutput *&output) const;
    void moveChannel(ChannelOutput &output, int device);
    bool deviceExists(int device) const;
    const char *intern(const std::string &text);
    void waitUntilSilent(const ChannelOutput &output) const;

    mutable std::mutex mutex_;
    Mixer mixer_;
    std::array<std::unique_ptr<OutputDevice>, kMaxDevices> devices_;
    int current_ = -1;
    bool readPlaylists_ = false;
    HandleTable<std::unique_ptr<StreamChannel>, kMaxChannels> channels_{1};
    EffectOwners effects_{2};
    EncoderOwners encoders_{3};
    std::vector<std::string> sdlDevices_;
    bool sdlListed_ = false;
    std::set<std::string> names_; // device texts handed out; never freed
};

} // namespace audio
