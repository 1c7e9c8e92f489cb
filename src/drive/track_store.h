// A drive's sectors kept in the host's memory by track, one copy of each distinct content.
//
// A preparation writes the same bytes on almost every track: the format's fill, then the
// test pattern, then zeros where the partitions begin. The store keeps each distinct track
// content once, with a count of the tracks that hold it, and every track refers to one of
// them; a track never written refers to none and reads as zeros, as a new image does. A
// write of part of a track copies the track's content, changes the copy and keeps the
// result like any other. Reads return exactly the bytes written, so a verify compares as it
// would on the image. What it holds is bytes_held(): the contents, the references and the
// index of contents by their hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace sim {

class TrackStore {
  public:
    // `tracks` tracks of `track_bytes` bytes each (a whole number of sectors).
    TrackStore(uint32_t tracks, size_t track_bytes);

    // `bytes` bytes at byte `offset` of the drive; false past its end.
    bool read(uint64_t offset, size_t bytes, uint8_t* out) const;
    bool write(uint64_t offset, size_t bytes, const uint8_t* data);
    // `bytes` bytes of `value` at `offset`.
    bool fill(uint64_t offset, size_t bytes, uint8_t value);

    // The host memory the store holds, all of it counted.
    size_t bytes_held() const;
    // The distinct contents held now (tracks that read as zeros without being written hold
    // none).
    size_t contents() const { return contents_.size() - free_.size(); }

  private:
    static constexpr uint32_t kNone = 0xFFFFFFFF; // a track never written
    struct Content {
        std::vector<uint8_t> bytes; // empty while free
        uint64_t hash = 0;
        uint32_t users = 0;
    };
    static uint64_t hash_of(const uint8_t* track, size_t bytes);
    // The content of these bytes, found or added, with one more user.
    uint32_t intern(const uint8_t* track);
    void release(uint32_t content);
    // Track `track` takes this content, leaving the one it had.
    void assign(uint32_t track, uint32_t content);
    // Bytes [from, from + bytes) of one track, from `data` or all `value` when data is null.
    void put(uint32_t track, size_t from, size_t bytes, const uint8_t* data, uint8_t value);

    size_t track_bytes_;
    std::vector<uint32_t> tracks_; // each track's content, or kNone
    std::vector<Content> contents_;
    std::vector<uint32_t> free_; // contents no track refers to, for reuse
    std::unordered_multimap<uint64_t, uint32_t> by_hash_;
    uint32_t last_ = kNone; // the content most recently kept: the next whole track is often it
    std::vector<uint8_t> scratch_; // a track being put together
};

} // namespace sim
