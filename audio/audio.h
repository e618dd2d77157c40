#pragma once

// Velotune's audio library: opens internet radio streams (MP3, AAC, AC3 over
// HTTP, HTTPS and SHOUTcast), plays them on an output device, and offers the
// header and metadata tags, positions, spectrum data, equalizer effects and
// WAV, MP3 and Ogg Vorbis recording of each stream. This is the only header
// the program includes.
//
// Threads: every function may be called from any thread and none throws.
// Each stream runs threads of its own (network, decode) and all streams share
// one output callback; none of them calls back into the program.
//
// Handles: 32-bit, 0 means none, never reused while the process runs, so a
// stale handle fails instead of touching a newer stream. A failed call
// returns 0 / false (position calls: (uint64_t)-1), sets the calling thread's
// error code (BASS_ErrorGetCode) and changes nothing; a successful call sets
// it to BASS_OK.

#include <cstdint>

// Called with the raw stream data as it arrives; the program passes none.
using DownloadProc = void(const void *buffer, uint32_t length, void *user);
// Called with encoded data; the program passes none (the encoder writes a file).
using EncodeProc = void(uint32_t encoder, uint32_t channel, const void *buffer, uint32_t length,
                        void *user);

struct DeviceInfo {
    const char *name;   // what the user sees, e.g. "Default" or the device's own name
    const char *driver; // the backend that drives it ("null", SDL's driver name)
    uint32_t flags;     // BASS_DEVICE_*
};

// Parameters of a BASS_FX_DX8_PARAMEQ effect.
struct ParamEq {
    float centre;    // centre frequency, Hz (80..16000, below half the sample rate)
    float bandwidth; // semitones (1..36)
    float gain;      // dB (-15..+15)
};

// BASS_SetConfig options.
inline constexpr uint32_t BASS_CONFIG_NET_PLAYLIST = 21; // 1: resolve PLS/M3U/ASX playlists
// Minutes of a stream's time-shift buffer (BASS_StreamGetTimeShift), 0 to
// 1440; 0, the default, keeps none.
inline constexpr uint32_t BASS_CONFIG_TIMESHIFT_MINUTES = 0x10100;

// Stream creation flags.
inline constexpr uint32_t BASS_STREAM_STATUS = 0x800000; // keep the HTTP header block as a tag

// Channel attributes.
inline constexpr uint32_t BASS_ATTRIB_VOL = 2; // 0.0 (silent) .. 1.0 (full)
// Loudness levelling: every station at -18 LUFS (EBU R128). While levelling
// is on, the channel measures the loudness of its decoded audio: the gated
// integrated loudness of the last minute, in which silence and near-silence
// count for nothing; turned off, it keeps what it measured.
// BASS_ATTRIB_LEVELLING 1 (any value but 0) turns levelling on, 0 (the
// default of a new channel) off: off, the channel sounds exactly as without
// levelling. On, a gain before the effects brings the measured loudness to
// the target, at most +12 dB (and -24 dB), moving by about a dB a second
// once the first three seconds of sound are measured (faster within them),
// and never while the sound is near silence, so a pause is not pumped up;
// the limiter after the effects then holds every sample below -1 dBFS
// (below -0.5 dBFS while off), so that neither the gain nor the effects'
// boosts clip. Turned on before the channel's first BASS_ChannelPlay, it
// starts at the gain in force; turned on later, its gain glides in from
// 0 dB. A reconnection keeps the measure and the gain.
inline constexpr uint32_t BASS_ATTRIB_LEVELLING = 0x13000;
// The station's loudness, LUFS. Read: the estimate, once three seconds of
// sound are measured or one was set (BASS_ERROR_NOTAVAIL before). Set (as
// a station's loudness remembered from an earlier play, before the first
// BASS_ChannelPlay): the estimate starts there, clamped to -70..0, weighing
// as ten seconds of sound against what is measured after, and the gain
// becomes its gain at once, so the station plays at its level from its
// first frame.
inline constexpr uint32_t BASS_ATTRIB_LEVELLING_LOUDNESS = 0x13001;
// Read only: the levelling gain in force, dB (0 while levelling is off).
inline constexpr uint32_t BASS_ATTRIB_LEVELLING_GAIN = 0x13002;

// Tag types of BASS_ChannelGetTags.
inline constexpr uint32_t BASS_TAG_HTTP = 3; // header lines, zero-terminated each, "" last
// BASS_TAG_META: the last ICY metadata text as received; for Ogg and FLAC
// streams, "StreamTitle='ARTIST - TITLE';" (or the title alone, at most 4096
// bytes) from the Vorbis comments of the newest link. Either changes as it
// is received, up to the 1.5 s of decoded audio in hand before it is heard.
inline constexpr uint32_t BASS_TAG_META = 5;

// Position modes.
inline constexpr uint32_t BASS_POS_BYTE = 0;            // bytes of output-format audio played
inline constexpr uint32_t BASS_POS_DECODE = 0x10000000; // bytes of output-format audio decoded
inline constexpr uint32_t BASS_FILEPOS_CURRENT = 0;     // bytes of the audio decoded
inline constexpr uint32_t BASS_FILEPOS_END = 2; // audio bytes received, or the announced length

// BASS_ChannelGetData lengths.
inline constexpr uint32_t BASS_DATA_FFT1024 = 0x80000002; // 512 float magnitudes

// Effect types.
inline constexpr uint32_t BASS_FX_DX8_PARAMEQ = 7; // peaking equalizer band, ParamEq

// Encoder flags: exactly one of them.
inline constexpr uint32_t BASS_ENCODE_PCM = 64; // a 16-bit PCM WAV file
// an MP3 file: LAME (FFmpeg's libmp3lame), 192 kbps CBR
inline constexpr uint32_t BASS_ENCODE_MP3 = 0x100000;
// an Ogg Vorbis file: FFmpeg's libvorbis, quality 5
inline constexpr uint32_t BASS_ENCODE_OGG = 0x200000;
// the station's own bytes, as received: its MP3, AAC or AC-3 frames (an HLS
// station's too), copied out of the time-shift buffer without decoding
inline constexpr uint32_t BASS_ENCODE_AS_RECEIVED = 0x400000;

// Channel states (BASS_ChannelIsActive; STOPPED and PLAYING also BASS_Encode_IsActive).
inline constexpr uint32_t BASS_ACTIVE_STOPPED = 0;
inline constexpr uint32_t BASS_ACTIVE_PLAYING = 1;
inline constexpr uint32_t BASS_ACTIVE_STALLED = 2;
inline constexpr uint32_t BASS_ACTIVE_PAUSED = 3;

// Counts of BASS_Encode_GetCount.
// bytes of the channel's output-format audio taken in
inline constexpr uint32_t BASS_ENCODE_COUNT_IN = 0;
// bytes written to the file so far
inline constexpr uint32_t BASS_ENCODE_COUNT_OUT = 1;

// DeviceInfo flags.
inline constexpr uint32_t BASS_DEVICE_ENABLED = 1; // can be initialised
inline constexpr uint32_t BASS_DEVICE_DEFAULT = 2; // the system's default output
inline constexpr uint32_t BASS_DEVICE_INIT = 4;    // initialised by this process

// Device numbers: 0 is "No sound" (a clock-driven null output), 1 the
// system's default output, 2 and up the output devices the system lists.
inline constexpr int BASS_DEVICE_DEFAULT_OUTPUT = -1; // BASS_Init: the default device

// Error codes (BASS_ErrorGetCode).
enum : int {
    BASS_OK = 0,
    BASS_ERROR_HANDLE = 1,    // zero, unknown or stale handle
    BASS_ERROR_INIT = 2,      // no device initialised
    BASS_ERROR_ALREADY = 3,   // already initialised / already in that state
    BASS_ERROR_DEVICE = 4,    // no such device
    BASS_ERROR_DRIVER = 5,    // the device could not be opened
    BASS_ERROR_ILLPARAM = 6,  // an argument is invalid
    BASS_ERROR_ILLTYPE = 7,   // unknown tag type, effect type, attribute, option or mode
    BASS_ERROR_NOTAVAIL = 8,  // the requested data is not available (e.g. no such tag)
    BASS_ERROR_URL = 9,       // the address is not a supported URL
    BASS_ERROR_CONNECT = 10,  // connection refused, unknown host, TLS failure
    BASS_ERROR_HTTP = 11,     // the server answered with an error status or a redirect loop
    BASS_ERROR_TIMEOUT = 12,  // the server did not answer or sent no audio in time
    BASS_ERROR_FORMAT = 13,   // the data is not audio of the chosen format
    BASS_ERROR_PLAYLIST = 14, // a playlist with no entry that opens, or nested too deep
    BASS_ERROR_CREATE = 15,   // a file could not be created
    BASS_ERROR_MEMORY = 16,   // out of memory
    BASS_ERROR_CANCEL = 17,   // the opening was cancelled (BASS_StreamCancelOpenings)
    BASS_ERROR_FILEOPEN = 18, // a local playlist file could not be opened or read
    BASS_ERROR_UNKNOWN = 99,
};

// Initialises output `device` (-1: the default) and makes it current. When
// no real device opens, the default falls back to "No sound". A second call
// for an initialised device fails with BASS_ERROR_ALREADY and changes
// nothing. The library mixes float stereo at 44100 Hz whatever `freq` says
// (the device converts); `flags`, `window` and `clsid` are not used.
bool BASS_Init(int device, uint32_t freq, uint32_t flags, void *window, const void *clsid);

// Sets a library-wide option: BASS_CONFIG_NET_PLAYLIST 0 (playlists are
// not read) or 1 or 2 (a PLS, M3U, ASX or XSPF answer opens its first entry
// that opens, and so does a local playlist file given as a file:// address);
// BASS_CONFIG_TIMESHIFT_MINUTES; each applies to the streams opened
// afterwards.
bool BASS_SetConfig(uint32_t option, uint32_t value);

// Opens an internet stream by address: MP3/MP2 (and AAC when the server says
// so) for BASS_StreamCreateURL, AAC for the AAC call, AC3/E-AC3 for the AC3
// call. Blocks until the stream is connected and its first audio is decoded
// (half a second of it when the server has sent that much at once), or
// fails within a bounded time (5 s to the answer's head, 5 s more to the
// first audio, 10 s in all with playlists), or is cancelled
// (BASS_StreamCancelOpenings); BASS_ErrorGetText then says why in a line.
// A file:// address (playlists on) names a local playlist file: its first
// 64 KB are read as a playlist whose http and https entries are tried in
// turn; one that is not a readable file fails with BASS_ERROR_FILEOPEN.
// `offset` must be 0. `flags`:
// BASS_STREAM_STATUS keeps the header block as the BASS_TAG_HTTP tag. `proc`
// (may be null) is called on the network thread with each piece of the body
// as it arrives, then with (nullptr, 0) when the stream ends for good.
//
// BASS_StreamCreateURL also opens Ogg Vorbis, Ogg Opus, Ogg FLAC and native
// FLAC. The stream's first bytes decide (MP3 frames, Ogg pages, a FLAC
// head); the Content-Type only orders the guesses. Each link of an Ogg chain
// (a new logical stream, as a station sends at a title change) goes on from
// the last without a gap or fade, whatever its codec, rate or channels.
//
// Once open, a stream outlives its connection: when the server closes, the
// network fails, or no audio byte arrives for 10 s while the connection
// stays open, the channel connects again to the same address (the playlist
// entry that played, redirects followed afresh): at once, then after 1, 2,
// 4, 8, 16 and 30 s, and every 30 s from then on (the waits start over once
// a connection has held for 30 s). Retries run while the channel plays;
// Stop or Pause holds them and the next BASS_ChannelPlay tries at once;
// BASS_StreamFree ends them at once. The handle stays, with its volume,
// effects, positions and encoders (the outage is not recorded). A new
// connection that opens with audio already received (a station's burst)
// goes on right after it: nothing repeated or skipped, and no gap when it
// comes before the audio in hand has played. Otherwise its audio (which may
// differ in rate or channels) fades in over 10 ms. Meanwhile the channel
// is BASS_ACTIVE_STALLED once its buffered audio has played, and
// BASS_StreamGetReconnects says how it goes. A finite body (its
// Content-Length) received in full is not fetched again: the stream ends. The new channel
// is stopped, at volume 1.0, on the current device (BASS_ERROR_INIT when
// that device is not initialised).
uint32_t BASS_StreamCreateURL(const char *url, uint32_t offset, uint32_t flags, DownloadProc *proc,
                              void *user);
uint32_t BASS_AAC_StreamCreateURL(const char *url, uint32_t offset, uint32_t flags,
                                  DownloadProc *proc, void *user);
uint32_t BASS_AC3_StreamCreateURL(const char *url, uint32_t offset, uint32_t flags,
                                  DownloadProc *proc, void *user);

// Ends every stream opening (BASS_StreamCreateURL and the AAC and AC3 calls) that started
// before this call and has not returned yet: each returns 0 with BASS_ERROR_CANCEL within
// 100 ms, its threads ended and its connection closed. Openings started after this call go on.
// Any thread; returns at once.
void BASS_StreamCancelOpenings();

// A stream channel's reconnection: the number of connection attempts since its audio last
// flowed (0 while it flows), and in `reason` (may be null) why the latest attempt failed, worded
// as BASS_ErrorGetText words it ("" while none has failed). `reason` stays valid until the
// thread's next call of this function. In `wait_ms` (may be null): while the channel waits
// between attempts, the milliseconds until the next one starts (at least 1); 0 while an attempt
// is under way, while none is needed, and while retries are held (the channel does not play).
// So a stalled channel with a count of 0 has its connection open and its audio coming slowly;
// with a count and a wait it is silent until the next attempt. An unknown handle: 0, a wait of
// 0 and BASS_ERROR_HANDLE.
uint32_t BASS_StreamGetReconnects(uint32_t stream, const char **reason,
                                  uint32_t *wait_ms = nullptr);

// Releases a stream at once: its threads end, its connection closes, its
// effects go and its encoders close their files; returns promptly even while
// the server stalls.
bool BASS_StreamFree(uint32_t stream);

// Starts or resumes playing. `restart` true, or a Stop before, drops the
// audio decoded ahead, so playing goes on from the newest audio.
bool BASS_ChannelPlay(uint32_t channel, bool restart);
// Stops playing (a fade of at most 10 ms); the position holds. Returns
// once the channel is silent.
bool BASS_ChannelStop(uint32_t channel);
// Holds playing (a fade of at most 10 ms); returns once the channel is
// silent, and the position holds until BASS_ChannelPlay resumes it where it
// was. BASS_ERROR_ALREADY when the channel is not playing.
bool BASS_ChannelPause(uint32_t channel);

// The time-shift buffer. A stream opened while BASS_CONFIG_TIMESHIFT_MINUTES
// is above 0 keeps the station's bytes as received (not decoded audio) in a
// file of its own under $XDG_CACHE_HOME/velotune (else ~/.cache/velotune),
// the oldest giving way once it holds that many minutes. The file has no
// name in the folder and goes with the channel (BASS_StreamFree, the
// process's end, a crash); BASS_ChannelStop drops what it holds. While the
// channel is paused it keeps receiving, and reconnecting after a drop, so
// BASS_ChannelPlay resumes exactly where Pause held it, however long ago
// (within the buffer). A full disk or a folder that cannot be written ends
// the buffer's growth, never the playing. An HLS station's segments go into
// the buffer as their audio's frames, unless they are encrypted, parts of a
// resource or of another codec than MP3, AAC and AC-3: such a station keeps
// no buffer, and the fault says why.
//
// Positions are bytes of output-format audio on the stream's time line:
// BASS_ChannelGetPosition (BASS_POS_BYTE) counts what was played and moves
// with each BASS_ChannelSetPosition.
struct TimeShiftInfo {
    uint64_t oldest = 0; // the oldest position the buffer still holds
    // Where the position would be had playing never been held or moved back
    // (the position itself while playing live).
    uint64_t live = 0;
    bool seekable = false; // BASS_ChannelSetPosition can move it (see there)
    // Why the buffer stopped growing or could not be made, "" while all is
    // well; valid until the thread's next call of this function.
    const char *fault = "";
};
// Fills `info` (may be null). BASS_ERROR_NOTAVAIL for a stream without a
// buffer (`info->fault` then says why, when one was asked for);
// BASS_ERROR_HANDLE.
bool BASS_StreamGetTimeShift(uint32_t stream, TimeShiftInfo *info);
// A title the time-shift buffer keeps.
struct KeptTitle {
    uint64_t start = 0; // where it starts on the time line (BASS_POS_BYTE)
    uint64_t end = 0;   // where the next starts; live for the latest
    // Its start is still kept and the next title came: it is saved whole.
    bool whole = false;
    // Its metadata text, as BASS_TAG_META gives it; valid until the thread's
    // next call of this function.
    const char *text = "";
};
// Fills `titles` with up to `max` of the titles the stream's time-shift
// buffer keeps, oldest first (placed where the station sent them), and
// returns how many it keeps. 0 with BASS_ERROR_NOTAVAIL for a stream
// without a buffer; BASS_ERROR_HANDLE.
uint32_t BASS_StreamGetKeptTitles(uint32_t stream, KeptTitle *titles, uint32_t max);
// Moves playing to `pos` (BASS_POS_BYTE) within the time-shift buffer: a
// place before the oldest lands on the oldest, one at or past live goes back
// to live. Playing, paused or stopped, the channel stays so; a playing one
// fades out and in (10 ms) around the move, and plays from the new place
// with nothing of the old one heard after. The new place's title becomes
// BASS_TAG_META's. The frames of MP3, AAC and AC3 stations decode from any
// frame, and a seek lands on the frame asked for; other formats (Ogg, FLAC,
// MP4) pause and resume but do not seek (BASS_ERROR_NOTAVAIL), nor does a
// stream without a buffer. Another mode is BASS_ERROR_ILLTYPE.
bool BASS_ChannelSetPosition(uint32_t channel, uint64_t pos, uint32_t mode);

// A channel's state: BASS_ACTIVE_PLAYING while it plays; BASS_ACTIVE_STALLED while it is
// playing but has no audio to play (connecting again after a drop, or its buffer refilling);
// BASS_ACTIVE_PAUSED after BASS_ChannelPause; BASS_ACTIVE_STOPPED before the first play, after
// BASS_ChannelStop, and once a finite body (a file, not a live stream) has ended and its audio
// has played out. A handle that is not a channel is BASS_ACTIVE_STOPPED with BASS_ERROR_HANDLE.
uint32_t BASS_ChannelIsActive(uint32_t channel);

// Sets an attribute (BASS_ATTRIB_VOL, 0.0..1.0, applied without clicks: a
// full step glides over 10 ms; BASS_ATTRIB_LEVELLING and
// BASS_ATTRIB_LEVELLING_LOUDNESS as they say). Volumes outside 0..1 are
// clamped; NaN is BASS_ERROR_ILLPARAM; BASS_ATTRIB_LEVELLING_GAIN is
// BASS_ERROR_ILLTYPE.
bool BASS_ChannelSetAttribute(uint32_t channel, uint32_t attrib, float value);
// The attribute's value (BASS_ATTRIB_VOL: the volume the channel plays at,
// or is gliding to, as last set; the levelling attributes as they say),
// into `value`.
bool BASS_ChannelGetAttribute(uint32_t channel, uint32_t attrib, float *value);

// The channel's tags of `tags` type, 8-bit text as received; null when there
// are none. Valid until the next call of the same kind on that channel from
// the same thread, or until the channel is freed.
const char *BASS_ChannelGetTags(uint32_t channel, uint32_t tags);

// Bytes of output-format audio the channel has played (BASS_POS_BYTE), or
// decoded so far, played, buffered or dropped by a restart (BASS_POS_DECODE).
uint64_t BASS_ChannelGetPosition(uint32_t channel, uint32_t mode);
// A byte position of the channel's output format in seconds; 0.0 when the
// call fails.
double BASS_ChannelBytes2Seconds(uint32_t channel, uint64_t pos);
// BASS_FILEPOS_END: the audio bytes received so far (metadata excluded), or
// the length the server announced. BASS_FILEPOS_CURRENT: the bytes of the
// encoded frames that BASS_POS_DECODE's audio was decoded from, frame headers
// included; metadata, container boxes, bytes skipped to find the first frame
// and bytes received but not yet decoded are not. Taken before
// BASS_POS_DECODE, it never runs ahead of it, and over its duration gives the
// bitrate from the first frame on.
uint64_t BASS_StreamGetFilePosition(uint32_t stream, uint32_t mode);

// With BASS_DATA_FFT1024: writes 512 floats, the Hann-windowed FFT magnitudes
// of the last 1024 samples played (mixed to mono), bin 0 first; a full-scale
// sine centred on a bin reads about 1.0. Returns the bytes of sample data used.
uint32_t BASS_ChannelGetData(uint32_t channel, void *buffer, uint32_t length);

// Adds an effect of `type` (BASS_FX_DX8_PARAMEQ) to the channel; effects run
// in priority order, higher first. Returns the effect's handle. The effect
// starts flat (centre 80 Hz, bandwidth 12, gain 0) and goes with the channel.
// Effects given parameters whose centres lie an octave or more apart make
// one graphic equalizer: each one's gain is what the sound gets at its
// centre, the other centres staying where they were, and the lowest and
// highest are shelves, so that all alike change the whole range alike
// (SolveGraphicEq in peaking_eq.h). Every channel's sound passes a limiter
// 3 ms behind it that takes it down only where it would reach full scale,
// so a boost never clips.
uint32_t BASS_ChannelSetFX(uint32_t channel, uint32_t type, int priority);
// Sets an effect's parameters (a ParamEq); values out of range are clamped.
// The change glides over about 20 ms.
bool BASS_FXSetParameters(uint32_t fx, const void *params);

// Starts writing what the channel plays to `file`, the path exactly as given,
// in the format of the one format flag in `flags`: BASS_ENCODE_PCM (a 16-bit
// WAV file at the channel's rate and channel count), BASS_ENCODE_MP3 or
// BASS_ENCODE_OGG; none or more than one is BASS_ERROR_ILLTYPE. The file is
// encoded and written on a thread of its own and is readable at any moment up
// to about the last second (WAV: the header's sizes kept up to date; MP3: each
// frame written as it comes; Ogg: a page closed at each of the writer's
// wake-ups). Stop, the channel's free and a normal process exit finish and
// close it. A write error (disk full) stops that encoder; playing goes on. A
// file that cannot be created fails at once (BASS_ERROR_CREATE) and leaves
// nothing; a file another channel's encoder writes is BASS_ERROR_ALREADY; an
// encoder FFmpeg lacks is BASS_ERROR_NOTAVAIL. A second start with the same
// path returns the encoder already writing it. Returns the encoder's handle.
// BASS_ENCODE_AS_RECEIVED writes the station's own frames instead, copied
// out of the time-shift buffer by a thread of the encoder's own from about
// what is heard at the start (an index point up to a second before) on,
// never decoded or encoded: the file has the station's quality and plays
// from its first byte; it follows the bytes as they came, not the
// listener's later moves. Stop writes all received so far.
// BASS_ERROR_NOTAVAIL for a stream without a buffer or not of MP3, AAC or
// AC-3 frames (Ogg, FLAC, MP4 stations). Its BASS_ENCODE_COUNT_IN counts
// the audio those frames hold.
uint32_t BASS_Encode_Start(uint32_t channel, const char *file, uint32_t flags, EncodeProc *proc,
                           void *user);
// A recording of a file per title (BASS_Encode_StartSplit).
struct EncodeSplit {
    // The station's name: every file's album tag, and the name of a file
    // without a title. UTF-8 (other bytes are taken as Latin-1); may be null.
    const char *station;
    // The window around a title change in which the cut seeks the
    // quietest moment: seconds before the change and after it, 0 to 60.
    float before_seconds;
    float after_seconds;
    // false: partial songs (the first, joined mid-song, and the one Stop
    // ends) are deleted once closed instead of kept as "... (partial)".
    bool keep_partial;
};
// Starts writing what the channel plays as one file per title, in the
// folder of `file` (the path of a file in it, as the window names one; the
// file itself is not written), in the format of the one format flag in
// `flags` (as BASS_Encode_Start). Every change of the title heard (the
// StreamTitle of BASS_TAG_META as the output plays it, not only its case or
// spacing) starts a file: the writer holds back `before_seconds` of audio
// and, once `after_seconds` past the change have played, cuts at the
// quietest moment of that window (the pause between the songs; at the
// change when nothing is quiet), so each file runs from pause to pause.
// Files are named "ARTIST - TITLE.ext" from the title: "/", "\", ":", "*",
// "?", '"', "<", ">", "|" and control characters become "_", leading dots
// and blanks and trailing ones go, the name before the extension is kept to
// 200 bytes of UTF-8; an existing file is never replaced (" (2)", " (3)"...).
// A title that is empty or blank, or a station that sends none, gives one
// file named "STATION YYYY-MM-DD HH.MM.SS.ext", never partial. Otherwise the
// first file and the one Stop ends are partial, " (partial)" before the
// extension (or deleted, see EncodeSplit). Every file carries title and artist (split at the first
// " - " of the title; without one, all of it is the title), the station as
// album and the day (YYYY-MM-DD): ID3v2 in MP3, Vorbis comments in Ogg, a
// LIST/INFO chunk in WAV; each is readable at any moment as with
// BASS_Encode_Start. A failed write (disk full) finishes that file cleanly
// and ends the recording, and so does a file that cannot be created (its
// folder gone); BASS_Encode_GetFault then says why. One writer thread
// serves the whole recording, however often the title changes.
// BASS_Encode_IsActive, BASS_Encode_GetCount (the whole recording: audio
// taken in, the bytes of the files kept), BASS_Encode_Stop and the
// channel's free treat it as any encoder. The folder missing, or the first
// file not created, is BASS_ERROR_CREATE, BASS_ErrorGetText saying why; a
// null `split` or values out of range are BASS_ERROR_ILLPARAM. A second
// start with the same `file` returns the encoder already writing.
// BASS_ENCODE_AS_RECEIVED (see BASS_Encode_Start) splits the station's own
// frames the same way: the title changes where the station sent it, the
// cut at the frame nearest the quietest moment of the window around it
// (found by decoding the bytes there), MP3 and AAC files tagged with ID3v2
// ahead of the frames, AC-3 files untagged.
uint32_t BASS_Encode_StartSplit(uint32_t channel, const char *file, uint32_t flags,
                                const EncodeSplit *split);
// Saves title `index` of BASS_StreamGetKeptTitles as the station sent it,
// into a new file in `folder`: its frames from the one nearest the quietest
// moment within `split`'s window around its start to the same around the
// next title's, exactly as a BASS_ENCODE_AS_RECEIVED recording of a file
// per title cuts and names it, so both make the same file ("ARTIST -
// TITLE.mp3", ".aac", ".ac3"; " (partial)" for a title not kept whole; never
// replacing a file; ID3v2 tags ahead of MP3 and AAC frames with `split`'s
// station as the album). `split`'s keep_partial is not read. Returns the
// file's name, valid until the thread's next call of this function; null
// with BASS_ERROR_NOTAVAIL (no buffer, a stream not of those frames, a title
// no longer kept), BASS_ERROR_ILLPARAM (a null folder or `split`, a window
// out of range), BASS_ERROR_CREATE (BASS_ErrorGetText says why: the
// folder, a full disk; no file is left) or BASS_ERROR_HANDLE.
const char *BASS_StreamSaveTitle(uint32_t stream, uint32_t index, const char *folder,
                                 const EncodeSplit *split);
// Stops every encoder of the channel and closes their files.
bool BASS_Encode_Stop(uint32_t channel);
// encoder handle, or channel handle (then: any of its encoders is writing).
// BASS_ACTIVE_PLAYING while the encoder writes: from its start until it is
// stopped, its channel is freed or a write error stopped it. A channel with
// no encoder writing is BASS_ACTIVE_STOPPED; a handle that is neither is
// BASS_ACTIVE_STOPPED with BASS_ERROR_HANDLE.
uint32_t BASS_Encode_IsActive(uint32_t handle);
// encoder handle, or channel handle (then: its newest encoder); (uint64_t)-1
// on failure.
// BASS_ENCODE_COUNT_IN over BASS_ChannelBytes2Seconds gives the recording's
// length; BASS_ENCODE_COUNT_OUT is the file's size. A channel with no
// encoder is BASS_ERROR_NOTAVAIL; another count is BASS_ERROR_ILLTYPE. An
// encoder stopped by a write error keeps its counts until Stop.
uint64_t BASS_Encode_GetCount(uint32_t handle, uint32_t count);
// encoder handle, or channel handle (then: its newest encoder): why it
// stopped writing before BASS_Encode_Stop ("Recording stopped: No space
// left on device (Artist - Song.mp3)"), "" while it writes; null with
// BASS_ERROR_HANDLE, or BASS_ERROR_NOTAVAIL for a channel with no encoder.
// Valid until the thread's next call of this function.
const char *BASS_Encode_GetFault(uint32_t handle);

// The share of one core the library's threads (network, decode, output)
// used over about the last second (0.003 = 0.3 %): since the latest call at
// least a second ago, or since the library started.
float BASS_GetCPU();

// Describes device 0 ("No sound"), 1 ("Default"), 2, ...; false past the
// last. Asking for device 1 looks again for the devices plugged in. The
// texts stay valid while the process runs.
bool BASS_GetDeviceInfo(uint32_t device, DeviceInfo *info);
// Makes `device` current for the streams opened later; when it is
// initialised, every channel moves to it and goes on playing there. A device
// that is not initialised becomes current all the same, and streams cannot
// be opened until BASS_Init initialises it.
bool BASS_SetDevice(uint32_t device);

// The calling thread's last error code; BASS_OK after a call that succeeded.
int BASS_ErrorGetCode();

// The calling thread's last error in a short line for a listener, "" when the call succeeded
// or there is nothing to say beyond the code: BASS_ERROR_HTTP: the server's status line as
// received ("HTTP/1.1 404 Not Found"); BASS_ERROR_CONNECT: "Connection refused",
// "Unknown host HOST", "Secure connection failed to HOST" or "Cannot reach HOST";
// BASS_ERROR_TIMEOUT: "No answer from HOST" (no head) or "No audio from HOST" (a head, no
// audio); BASS_ERROR_FORMAT: "Not an MP3 stream" (the call's format: MP3, AAC or AC3), and
// when the stream's first bytes are frames another of the three calls opens, what it sends and
// which call, named as the program's Format menu names it: "Not an MP3 stream: it sends AC3,
// choose Format → AC3" (MP3/MP4 for BASS_StreamCreateURL; UTF-8); BASS_ERROR_PLAYLIST: "Playlist
// has no entry that plays". Valid until the thread's next call into the library.
const char *BASS_ErrorGetText();
