// The floor for a preparation: the same byte work on a new file of the drive's size, done as
// directly as the host allows. Every byte is written once (the format's fill), written again
// with the test pattern, then read back and compared; large blocks, no simulation.
//
//   floor [--way WAY] FILE BYTES
//
// FILE must not exist (the caller removes the last run's file before it starts the clock, so
// freeing those pages is not counted). WAY says how each pass reaches the file:
//   write   fill, pattern and read-back through pwrite/pread in 1 MiB blocks
//   map     all three through one shared mapping of the file (memset, memcpy, memcmp)
//   mixed   the fill through pwrite (it allocates the page cache in large steps), the
//           pattern and the compare through the mapping (no copy through the kernel)
//   reserved  as mixed, after reserving the file's blocks in one call (posix_fallocate), as
//           vm7400init reserves a new drive: the file system then allocates no blocks
//           during the fill
//   committed  as reserved, but the pattern goes in one pwrite a track (18 sectors of 512
//           bytes), each whole in the page cache before the next: the promise the card
//           keeps for every write command (a kill can stop a copy into a mapping in the middle
//           of a sector; write(2) copies whole pages). Not one of the floor's ways: the
//           benchmark shows it beside the floor, to tell the cost of that promise apart
// The default is reserved, the fastest of the first four on Linux's ext4 here; the benchmark
// times those four and keeps the best.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr size_t kTrack = 18 * 512;

bool write_all(int fd, const unsigned char* bytes, size_t length, off_t at) {
    while (length > 0) {
        ssize_t n = ::pwrite(fd, bytes, length, at);
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

bool write_pass(int fd, const std::vector<unsigned char>& block, size_t total) {
    for (size_t at = 0; at < total; at += kBlock)
        if (!write_all(fd, block.data(), std::min(kBlock, total - at), static_cast<off_t>(at)))
            return false;
    return true;
}

// Through a mapping: copy the pattern block over every block, then compare every block.
void map_pattern(unsigned char* map, const std::vector<unsigned char>& pattern, size_t total) {
    for (size_t at = 0; at < total; at += kBlock)
        std::memcpy(map + at, pattern.data(), std::min(kBlock, total - at));
}

size_t map_compare(const unsigned char* map, const std::vector<unsigned char>& pattern,
                   size_t total) {
    size_t differ = 0;
    for (size_t at = 0; at < total; at += kBlock)
        differ += std::memcmp(map + at, pattern.data(), std::min(kBlock, total - at)) != 0;
    return differ;
}

} // namespace

int main(int argc, char** argv) {
    std::string_view way = "reserved";
    if (argc == 5 && std::string_view(argv[1]) == "--way") {
        way = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc != 3 || (way != "write" && way != "map" && way != "mixed" && way != "reserved" &&
                      way != "committed")) {
        std::fprintf(stderr,
                     "usage: floor [--way write|map|mixed|reserved|committed] FILE BYTES\n");
        return 64;
    }
    size_t total = std::strtoull(argv[2], nullptr, 10);
    int fd = ::open(argv[1], O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || total == 0)
        return 74;
    bool committed = way == "committed";
    if (way == "reserved" || committed) {
        if (::posix_fallocate(fd, 0, static_cast<off_t>(total)) != 0)
            return 74;
        way = "mixed";
    }
    std::vector<unsigned char> fill(kBlock, 0xE5), pattern(kBlock);
    for (size_t i = 0; i < kBlock; i += 2) {
        pattern[i] = 0xB6;
        pattern[i + 1] = 0xD9;
    }
    size_t differ = 0;
    if (way == "write") {
        if (!write_pass(fd, fill, total) || !write_pass(fd, pattern, total))
            return 74;
        std::vector<unsigned char> back(kBlock);
        for (size_t at = 0; at < total; at += kBlock) {
            size_t length = std::min(kBlock, total - at);
            if (::pread(fd, back.data(), length, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(length))
                return 74;
            differ += std::memcmp(back.data(), pattern.data(), length) != 0;
        }
    } else {
        if (way == "mixed" ? !write_pass(fd, fill, total)
                           : ::ftruncate(fd, static_cast<off_t>(total)) != 0)
            return 74;
        void* map = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED)
            return 74;
        auto* bytes = static_cast<unsigned char*>(map);
        if (way == "map")
            std::memset(bytes, 0xE5, total);
        if (!committed)
            map_pattern(bytes, pattern, total);
        else
            for (size_t at = 0; at < total; at += kTrack)
                if (!write_all(fd, pattern.data(), std::min(kTrack, total - at),
                               static_cast<off_t>(at)))
                    return 74;
        differ = map_compare(bytes, pattern, total);
        ::munmap(map, total);
    }
    ::close(fd);
    return differ == 0 ? 0 : 1;
}
