#pragma once

// What a channel knows of the bytes in its time-shift buffer: where the
// audio of a moment of the stream's time line starts (a point about every
// second, made by the decode thread as it decodes) and which title each
// stretch of bytes carries (made by the network thread as the metadata
// comes). Bounded: whatever lies before the oldest byte kept goes (Trim),
// so an hour of points is about 3600 small entries. Any thread.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace audio {

class ShiftIndex {
public:
    // Frames of the time line between two points kept.
    static constexpr uint64_t kPointFrames = 44100;

    struct Point {
        uint64_t frames = 0; // the time line's frame where the packet's audio starts
        uint64_t offset = 0; // the packet's absolute offset in the buffer
    };

    // Decode thread: a packet at `point.offset` whose audio starts at
    // `point.frames`. Kept, and true, when it is a point's time past the
    // last.
    bool Add(const Point &point) {
        std::lock_guard lock(mutex_);
        if (!points_.empty() && point.frames < points_.back().frames + kPointFrames)
            return false;
        points_.push_back(point);
        return true;
    }

    // The latest point whose audio starts at or before `frames`.
    std::optional<Point> Before(uint64_t frames) const {
        std::lock_guard lock(mutex_);
        std::optional<Point> found;
        for (const Point &point : points_) {
            if (point.frames > frames)
                break;
            found = point;
        }
        return found;
    }

    std::optional<Point> First() const {
        std::lock_guard lock(mutex_);
        if (points_.empty())
            return std::nullopt;
        return points_.front();
    }

    // Network thread: `text` is the title from absolute `offset` on.
    void AddTitle(uint64_t offset, std::string text) {
        std::lock_guard lock(mutex_);
        titles_.push_back({offset, std::move(text)});
    }

    // The title in force at `offset`: the latest that came at or before it.
    std::optional<std::string> TitleAt(uint64_t offset) const {
        std::lock_guard lock(mutex_);
        std::optional<std::string> found;
        for (const Title &title : titles_) {
            if (title.offset > offset)
                break;
            found = title.text;
        }
        return found;
    }

    // Forgets what lies before absolute `oldest`, keeping the title in
    // force there.
    void Trim(uint64_t oldest) {
        std::lock_guard lock(mutex_);
        while (!points_.empty() && points_.front().offset < oldest)
            points_.pop_front();
        while (titles_.size() > 1 && titles_[1].offset <= oldest)
            titles_.pop_front();
    }

private:
    struct Title {
        uint64_t offset;
        std::string text;
    };

    mutable std::mutex mutex_;
    std::deque<Point> points_;
    std::deque<Title> titles_;
};

} // namespace audio
