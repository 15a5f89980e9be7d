#include "platform/file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace ps2::platform {

bool seek_file(std::FILE* f, s64 offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

bool is_directory(std::FILE* f) {
    struct stat info;
    return fstat(fileno(f), &info) == 0 && S_ISDIR(info.st_mode);
}

s64 tell_file(std::FILE* f) { return static_cast<s64>(ftello(f)); }

s64 file_size(std::FILE* f) {
    // A folder opens for reading on Linux and seeks to a nonsense size.
    struct stat info;
    if (fstat(fileno(f), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    s64 size = tell_file(f);
    if (!seek_file(f, 0)) return -1;
    return size;
}

bool replace_file(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

PathKind write_target(const std::string& path, std::string& target) {
    target = path;
    // As many links in a row as the kernel follows before it gives up.
    constexpr int kMaxLinks = 40;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat info;
        // Whatever hides the path (no folder, no access) makes the write itself fail.
        if (lstat(target.c_str(), &info) != 0) return PathKind::missing;
        if (S_ISREG(info.st_mode)) return PathKind::regular;
        if (!S_ISLNK(info.st_mode)) return PathKind::other;
        char link[PATH_MAX];
        const ssize_t n = readlink(target.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return PathKind::other;
        const std::string to(link, static_cast<std::size_t>(n));
        const std::size_t slash = target.rfind('/');
        // A relative link is relative to the folder that holds it.
        target = to[0] == '/' || slash == std::string::npos ? to : target.substr(0, slash + 1) + to;
    }
    return PathKind::other;
}

namespace {

bool write_all(int fd, std::span<const std::span<const u8>> pieces) {
    std::vector<iovec> left;
    left.reserve(pieces.size());
    for (std::span<const u8> p : pieces) {
        if (!p.empty()) left.push_back({const_cast<u8*>(p.data()), p.size()});
    }
    std::size_t at = 0;
    while (at < left.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(left.size() - at, IOV_MAX));
        const ssize_t written = writev(fd, left.data() + at, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        // A short write goes on from the first byte the kernel did not take.
        std::size_t done = static_cast<std::size_t>(written);
        while (at < left.size() && done >= left[at].iov_len) done -= left[at++].iov_len;
        if (done != 0) {
            left[at].iov_base = static_cast<u8*>(left[at].iov_base) + done;
            left[at].iov_len -= done;
        }
    }
    return true;
}

}  // namespace

bool write_new_file(const std::string& path, std::span<const std::span<const u8>> pieces) {
    // O_NONBLOCK: opening a FIFO that no one reads fails at once instead of waiting for a reader.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    bool ok = write_all(fd, pieces);
    ok = close(fd) == 0 && ok;
    if (!ok) unlink(path.c_str());
    return ok;
}

}  // namespace ps2::platform
