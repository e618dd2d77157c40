#pragma once

// The network streaming output: serves what its capture component captures
// as a Windows Media Audio stream over HTTP, to Windows Media players
// ($H/$D framing) and to every other player (plain ASF), and optionally
// archives it to an ASF file. The same server gives browsers the capture as
// MP3 at /listen.mp3 and a page that plays it at /listen. The device is
// captured at its own rate in stereo (kWideCapture) for the MP3; the Windows
// Media stream gets it converted to the capture component's format. The MP3
// stream can also go to an Icecast server (IcecastSource), beside the local
// server or alone; Stop ends both.
//
// Threads: the settings, Start, Reconfigure, Stop, SetPaused and
// SetStatusCallback belong to one thread (the user-interface thread); Status
// may be called from any thread. Start hands the work to a worker thread of
// the output's own, which opens the capture, the encoder and the server and
// then moves captured sound into the stream until Stop or a failure. The
// worker alone gathers the status of what it runs: the server and the
// Icecast source only wake it. The status callback runs on the worker and
// on the thread that calls Start, Stop or SetPaused, never under a lock.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "broadcast/capture.h"
#include "broadcast/error.h"
#include "broadcast/icecast_source.h"

namespace broadcast {

enum class OutputState {
    Idle,     // nothing runs; Start may be called
    Starting, // the worker is opening the capture, the encoder and the server
    Running,  // the stream is served
};

struct OutputStatus {
    OutputState state = OutputState::Idle;
    uint16_t port = 0;          // the port being served (Running)
    uint32_t bitrate_bps = 0;   // what the encoder really produces (Running)
    unsigned listeners = 0;     // listeners being streamed to now
    unsigned max_listeners = 0; // the limit in force (Running)
    bool paused = false;        // silence is being sent in place of the capture
    // Why the last stream did not start or ended by itself, as the user reads
    // it ("Port 8080 is in use", "No capture device"); "" after a Stop and
    // while a stream starts. While one runs: why a Reconfigure could not
    // open the local server, else "".
    std::string error;
    // What the Icecast source is doing ("Icecast: sending to host:8000/live",
    // "Icecast: wrong user or password, or mount in use, retrying in 30 s");
    // "" when none runs.
    std::string icecast;

    bool operator==(const OutputStatus &) const = default;
};

// The one-line status a window shows: "Streaming on port 8080 · 2 listeners"
// ("Streaming to Icecast" without the local server; with " · paused" while
// paused, and " · " and the error of a Reconfigure), "Starting...", the
// error, or "" when idle with no error.
std::string StatusLine(const OutputStatus &status);

// What the output captures: the device's own rate (44.1 or 48 kHz), stereo,
// 16-bit. The Windows Media stream gets it converted to the capture
// component's format.
inline constexpr CaptureFormat kWideCapture{kDeviceRate, 2, 16};

// Bits per second meant by DesiredBitrate: values below 1000 count kbps (64
// means 64000), larger ones bits per second.
uint64_t DesiredBitsPerSecond(uint32_t desired_bitrate);

// The listener limit used when MaxClients is 0.
inline constexpr uint32_t kDefaultMaxClients = 100;
// The station's name when StationName is "".
inline constexpr const char *kDefaultStationName = "Velotune web radio";

class TWMStreamedOut {
public:
    TWMStreamedOut();
    // Stops a running stream and waits for its threads.
    ~TWMStreamedOut();

    TWMStreamedOut(const TWMStreamedOut &) = delete;
    TWMStreamedOut &operator=(const TWMStreamedOut &) = delete;

    // Settings: plain values, read when Start is called; changing them while
    // a stream runs does not affect it.
    TDXAudioIn *Input = nullptr; // the capture; must outlive the output
    uint32_t DesiredBitrate = 0; // below 1000: kbps; else bits per second; WMA and MP3 alike
    std::string FileName;        // "": no archive; else the ASF file the stream is also written to
    uint32_t Port = 0;           // TCP port; 0: any free port (Status().port tells which)
    uint32_t MaxClients = 0;     // simultaneous listeners; 0: kDefaultMaxClients
    std::string ListenAddress;   // IPv4 address to listen on; "": every interface
    // Also send the MP3 stream to this Icecast server as a source.
    bool SendToIcecast = false;
    IcecastSettings Icecast;
    // Serve listeners from this computer; only SendToIcecast may turn it off.
    bool ServeLocally = true;
    // Names the station to local listeners: icy-name of /listen.mp3 and the
    // title of /listen; "": kDefaultStationName. Icecast's is Icecast.name.
    std::string StationName;

    // Returns at once. Throws Error("Component is Busy") while Starting or
    // Running, changing nothing, Error("No input") without an Input, and
    // CheckIcecastSettings' line for unusable Icecast settings.
    // Otherwise the output is Starting, and the worker either reaches Running
    // or fails and goes back to Idle with Status().error set.
    void Start();

    // Ends the stream: listeners disconnected, the archive file closed, the
    // capture closed, the output Idle with no error. Waits for the worker and
    // the server's polling thread, which end within a fraction of a second; after
    // it returns no status callback runs. Harmless when Idle.
    void Stop();

    // Applies StationName, SendToIcecast, Icecast and ServeLocally to the
    // stream that is Starting or Running, within one polling interval,
    // keeping everything else: when SendToIcecast or the Icecast settings
    // changed, the Icecast source ends and a new one connects with the new
    // settings; the local server opens (on Port, MaxClients and
    // ListenAddress as they are now) or closes when ServeLocally now says
    // so, and otherwise keeps its listeners. A server that cannot open
    // leaves the stream running with Status().error saying why. Throws
    // CheckIcecastSettings' line like Start, changing nothing; harmless when
    // Idle.
    void Reconfigure();

    // While paused the stream carries silence in place of the capture; the
    // listeners stay connected. Only while Starting or Running; Start
    // begins unpaused.
    void SetPaused(bool paused);

    OutputStatus Status() const;

    // `callback` is called after every change of Status() (state, listener
    // count, pause, Icecast's line), never under a lock of the output's; the
    // calls from two threads may overlap. It must return quickly and must not
    // call Start, Stop or SetStatusCallback, so a window posts it to its own
    // thread and reads Status() there. Replacing it waits for the calls in
    // progress.
    void SetStatusCallback(std::function<void()> callback);

private:
    struct Routing;
    struct Plan;
    // One stream on the worker thread (streamed_out.cpp).
    class Stream;
    Routing routing() const;
    void run(const Plan &plan);
    void setState(OutputState state, const std::string &error);
    // Wakes the worker to gather the status of what it runs; for the server
    // and the Icecast source, on their threads.
    void report();
    // Calls the status callback, outside every lock.
    void notify();

    mutable std::mutex mutex_; // guards status_, stopRequested_, reported_ and routing_
    std::condition_variable wake_;
    OutputStatus status_;
    bool stopRequested_ = false;
    bool reported_ = false;            // the worker has a status to gather
    std::unique_ptr<Routing> routing_; // a Reconfigure the worker has not applied yet
    std::thread worker_;

    std::mutex callbackMutex_; // guards callback_ and callbacksRunning_
    std::condition_variable callbackReturned_;
    std::function<void()> callback_;
    unsigned callbacksRunning_ = 0;
};

} // namespace broadcast
