// The floor for a preparation: the same byte work on a file of the drive's size, done as
// directly as the host allows. Every byte is written once (the format), written again with
// the test pattern, then read back and compared; large blocks, no simulation.
//
//   floor FILE BYTES
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBlock = 1 << 20;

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

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor FILE BYTES\n");
        return 64;
    }
    size_t total = std::strtoull(argv[2], nullptr, 10);
    int fd = ::open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::posix_fallocate(fd, 0, static_cast<off_t>(total)) != 0)
        return 74;
    std::vector<unsigned char> fill(kBlock, 0xE5), pattern(kBlock), back(kBlock);
    for (size_t i = 0; i < kBlock; i += 2) {
        pattern[i] = 0xB6;
        pattern[i + 1] = 0xD9;
    }
    for (const auto* data : {&fill, &pattern})
        for (size_t at = 0; at < total; at += kBlock)
            if (!write_all(fd, data->data(), std::min(kBlock, total - at), static_cast<off_t>(at)))
                return 74;
    size_t differ = 0;
    for (size_t at = 0; at < total; at += kBlock) {
        size_t length = std::min(kBlock, total - at);
        if (::pread(fd, back.data(), length, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(length))
            return 74;
        differ += std::memcmp(back.data(), pattern.data(), length) != 0;
    }
    ::close(fd);
    return differ == 0 ? 0 : 1;
}
