/*
 * Byte ranges are cut at track boundaries, and each piece either copies out of the content its
 * track refers to or goes through put. There a partial write or a fill is assembled in scratch_,
 * intern finds or adds the resulting whole track, and assign swaps the track's reference and
 * releases the old one. Tracks, hash index and last_ all name contents by their position in
 * contents_, so a freed slot stays in place and is reused rather than erased. Writes share
 * scratch_ and last_, so they cannot overlap one another.
 */
#include "drive/track_store.h"

#include <algorithm>
#include <cstring>

namespace sim {

TrackStore::TrackStore(uint32_t tracks, size_t track_bytes)
    : track_bytes_(track_bytes), tracks_(tracks, kNone), scratch_(track_bytes) {}

// Eight bytes a step: a track is hashed in about the time it takes to copy it.
uint64_t TrackStore::hash_of(const uint8_t* track, size_t bytes) {
    uint64_t hash = 0x9E3779B97F4A7C15u ^ bytes;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        // memcpy loads the word whatever the alignment of the track.
        std::memcpy(&word, track + i, 8);
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDu;
        // Multiplication carries only upwards, so the shift brings high bits back down to the low
        // ones.
        hash ^= hash >> 29;
    }
    for (; i < bytes; ++i)
        hash = (hash ^ track[i]) * 0x100000001B3u;
    return hash;
}

uint32_t TrackStore::intern(const uint8_t* track) {
    // A repeat of the last content is found by one comparison, with no hashing. release clears
    // last_ when its slot is freed, so the bytes compared here are always a full track.
    if (last_ != kNone && std::memcmp(contents_[last_].bytes.data(), track, track_bytes_) == 0) {
        ++contents_[last_].users;
        return last_;
    }
    uint64_t hash = hash_of(track, track_bytes_);
    auto [begin, end] = by_hash_.equal_range(hash);
    for (auto it = begin; it != end; ++it) {
        Content& content = contents_[it->second];
        // Different contents can share a hash, so only equal bytes count as a match.
        if (std::memcmp(content.bytes.data(), track, track_bytes_) == 0) {
            ++content.users;
            last_ = it->second;
            return it->second;
        }
    }
    uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        index = static_cast<uint32_t>(contents_.size());
        contents_.emplace_back();
    }
    // The reference is taken after emplace_back, which may move the whole vector.
    Content& content = contents_[index];
    content.bytes.assign(track, track + track_bytes_);
    content.hash = hash;
    content.users = 1;
    by_hash_.emplace(hash, index);
    last_ = index;
    return index;
}

void TrackStore::release(uint32_t index) {
    Content& content = contents_[index];
    if (--content.users != 0)
        return;
    auto [begin, end] = by_hash_.equal_range(content.hash);
    for (auto it = begin; it != end; ++it) {
        // Other contents may sit under the same hash; only the entry for this slot goes.
        if (it->second == index) {
            by_hash_.erase(it);
            break;
        }
    }
    std::vector<uint8_t>().swap(content.bytes); // its memory goes back
    free_.push_back(index);
    if (last_ == index)
        last_ = kNone;
}

void TrackStore::assign(uint32_t track, uint32_t content) {
    uint32_t before = tracks_[track];
    // The caller has already counted the new use through intern. Rewriting a track with its own
    // sole content therefore takes users from 1 to 2 and back to 1, and nothing is freed.
    tracks_[track] = content;
    if (before != kNone)
        release(before);
}

void TrackStore::put(uint32_t track, size_t from, size_t bytes, const uint8_t* data,
                     uint8_t value) {
    const uint8_t* whole = data;
    if (from != 0 || bytes != track_bytes_ || data == nullptr) {
        uint32_t held = tracks_[track];
        // A fill of the whole track skips loading the old content, since every byte is about to be
        // overwritten.
        if (from != 0 || bytes != track_bytes_) {
            if (held == kNone)
                std::fill(scratch_.begin(), scratch_.end(), 0);
            else
                std::memcpy(scratch_.data(), contents_[held].bytes.data(), track_bytes_);
        }
        if (data != nullptr)
            std::memcpy(scratch_.data() + from, data, bytes);
        else
            std::memset(scratch_.data() + from, value, bytes);
        whole = scratch_.data();
    }
    assign(track, intern(whole));
}

namespace {

// The bytes offset.. offset+bytes-1 of a store of `tracks` tracks, cut at the track
// boundaries: `part(track, from, n, done)` for each piece, `done` the bytes before it.
// False, with nothing visited, when they reach past the last track.
template <typename Part>
bool each_track(uint64_t offset, size_t bytes, size_t tracks, size_t track_bytes, Part part) {
    if (offset + bytes > tracks * uint64_t{track_bytes})
        return false;
    for (size_t done = 0; done < bytes;) {
        uint32_t track = static_cast<uint32_t>(offset / track_bytes);
        size_t from = static_cast<size_t>(offset % track_bytes);
        // With 100-byte tracks, 200 bytes at offset 250 become 50 bytes from byte 50 of track 2,
        // all 100 of track 3 and the first 50 of track 4, with done at 0, 50 and 150.
        size_t n = std::min(bytes - done, track_bytes - from);
        part(track, from, n, done);
        offset += n;
        done += n;
    }
    return true;
}

} // namespace

bool TrackStore::read(uint64_t offset, size_t bytes, uint8_t* out) const {
    return each_track(offset, bytes, tracks_.size(), track_bytes_,
                      [&](uint32_t track, size_t from, size_t n, size_t done) {
                          uint32_t held = tracks_[track];
                          if (held == kNone)
                              std::memset(out + done, 0, n);
                          else
                              std::memcpy(out + done, contents_[held].bytes.data() + from, n);
                      });
}

bool TrackStore::write(uint64_t offset, size_t bytes, const uint8_t* data) {
    return each_track(offset, bytes, tracks_.size(), track_bytes_,
                      [&](uint32_t track, size_t from, size_t n, size_t done) {
                          put(track, from, n, data + done, 0);
                      });
}

bool TrackStore::fill(uint64_t offset, size_t bytes, uint8_t value) {
    return each_track(offset, bytes, tracks_.size(), track_bytes_,
                      [&](uint32_t track, size_t from, size_t n, size_t) {
                          put(track, from, n, nullptr, value);
                      });
}

size_t TrackStore::bytes_held() const {
    // Capacities are counted rather than sizes, because a vector keeps its spare room allocated.
    size_t held = sizeof(*this) + tracks_.capacity() * sizeof(uint32_t) +
                  contents_.capacity() * sizeof(Content) + free_.capacity() * sizeof(uint32_t) +
                  scratch_.capacity();
    for (const Content& content : contents_)
        held += content.bytes.capacity();
    // The index: its buckets, and a node (links, key and value) for each content.
    held += by_hash_.bucket_count() * sizeof(void*) +
            by_hash_.size() * (2 * sizeof(void*) + sizeof(uint64_t) + sizeof(uint32_t));
    return held;
}

} // namespace sim
