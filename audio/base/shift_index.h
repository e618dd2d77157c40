#pragma once

// What a channel knows of the bytes in its time-shift buffer: where the
// audio of a moment of the stream's time line starts (a point about every
// second, made by the decode thread as it decodes) and which title each
// stretch of bytes carries (made by the network thread as the metadata
// comes). Bounded: whatever lies before the oldest byte kept goes (Trim),
// so an hour of points is about 3600 small entries. Any thread.

#include <algorithm>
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

    // Where the time line stands at absolute `offset`: the frames of the
    // latest point at or before it, and on at the rate of the points
    // around it; nullopt before the first point.
    std::optional<uint64_t> FramesAt(uint64_t offset) const {
        std::lock_guard lock(mutex_);
        if (points_.empty() || offset < points_.front().offset)
            return std::nullopt;
        const auto after =
            std::upper_bound(points_.begin(), points_.end(), offset,
                             [](uint64_t at, const Point &point) { return at < point.offset; });
        const Point &before = *(after - 1);
        const bool last = after == points_.end();
        if (last && points_.size() < 2)
            return before.frames;
        // The rate of the two points around, or of the last two.
        const Point &from = last ? *(after - 2) : before;
        const Point &to = last ? before : *after;
        if (to.offset <= from.offset || to.frames <= from.frames)
            return before.frames;
        const double perByte = static_cast<double>(to.frames - from.frames) /
                               static_cast<double>(to.offset - from.offset);
        return before.frames +
               static_cast<uint64_t>(perByte * static_cast<double>(offset - before.offset));
    }

    // A title and the absolute offset its bytes start at.
    struct Title {
        uint64_t offset;
        std::string text;
    };
    // The titles kept, oldest first.
    std::deque<Title> Titles() const {
        std::lock_guard lock(mutex_);
        return titles_;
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
    mutable std::mutex mutex_;
    std::deque<Point> points_;
    std::deque<Title> titles_;
};

} // namespace audio
