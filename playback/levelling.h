#pragma once

// Loudness levelling as the player uses it: the switch (the settings
// window's "Even out loudness between stations", [Audio] Levelling), and
// the loudness each station measured, remembered so that the next Play of
// the station starts at its level at once (BASS_ATTRIB_LEVELLING_LOUDNESS).
//
// A station is what platform::StationKey makes of its address (scheme,
// host, port, path). The memory is kept in $XDG_CACHE_HOME/velotune/loudness (a cache: losing
// it only means adapting from 0 dB again), one line per station, the most
// recently played first, "<LUFS> <station>", at most
// kMaxRememberedStations; the least recently played go.
//
// User-interface thread only.

#include <cstdint>
#include <list>
#include <optional>
#include <utility>

#include <QString>

namespace playback {

inline constexpr int kMaxRememberedStations = 500;

class LoudnessMemory {
public:
    // Reads `file` (nothing remembered when it is missing or unreadable;
    // lines that do not parse are skipped).
    explicit LoudnessMemory(QString file);

    // The loudness remembered for `url`'s station, which becomes the most
    // recently played.
    std::optional<double> Recall(const QString &url);
    // Remembers `lufs` for `url`'s station as the most recently played and
    // writes the file; a station beyond kMaxRememberedStations goes. An
    // empty address, or a loudness that is not finite, changes nothing.
    void Remember(const QString &url, double lufs);
    int Size() const { return static_cast<int>(stations_.size()); }

private:
    void write() const;

    const QString file_;
    std::list<std::pair<QString, double>> stations_; // most recent first
};

// The player's memory, read at its first use.
LoudnessMemory &RememberedLoudness();

// Whether channels are levelled: as the settings window read it from the
// settings ([Audio] Levelling, on when missing); off until it has.
bool LevellingOn();
// Levels CurrentChannel and the channels opened from now on, or not.
void SetLevelling(bool on);

// A channel just opened from `url`, before it plays: levelled as the switch
// says, starting from its station's remembered loudness.
void LevelNewChannel(uint32_t channel, const QString &url);
// Remembers what `channel`, opened from `url`, measured (before it is
// freed); nothing when it measured too little.
void RememberLoudness(uint32_t channel, const QString &url);

// The stream info window's line: "Loudness: -23.4 LUFS, gain +5.4 dB" (the
// gain in force; "not levelled" while levelling is off), "Loudness:" before
// the channel has measured enough, and without a channel.
QString LoudnessLine(uint32_t channel);

} // namespace playback
