/*
 * Performs the crash-safe write by filling a uniquely named temporary beside the target, syncing
 * it, renaming it over the target and syncing the folder; each failure before the rename removes
 * the temporary and throws. Reads open with O_NOFOLLOW, check the file through the same
 * descriptor, and return nothing rather than short or oversized content.
 */
#include "AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace devsvc {

namespace {

std::string DirectoryOf(const std::string& path)
{
    // The folder holding path: "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error)
{
    throw std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

} // namespace

void AtomicFile::Write(const std::string& path, const std::string& content)
{
    Write(path, Bytes(content.begin(), content.end()));
}

void AtomicFile::Write(const std::string& path, const Bytes& content)
{
    // mkostemp replaces the six Xs with a unique suffix and creates the file exclusively, so an
    // existing file or link of that name is never reused.
    std::string temporary = path + ".tmp-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        Fail("cannot create", temporary, errno);
    auto abandon = [&](const char* what) {
        // errno is captured first because close and unlink may change it before Fail formats the
        // message.
        int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        Fail(what, path, error);
    };
    if (::fchmod(fd, 0600) != 0)
        abandon("cannot protect");
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            abandon("cannot write");
        written += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target name
    // pointing at empty content.
    if (::fsync(fd) != 0)
        abandon("cannot flush");
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        Fail("cannot close", path, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        Fail("cannot replace", path, error);
    }
    SyncDirectory(DirectoryOf(path));
}

std::optional<Bytes> AtomicFile::Read(const std::string& path, size_t maxSize)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    // Type and size come from the open descriptor, so the file cannot be swapped between this
    // check and the read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > maxSize) {
        ::close(fd);
        return std::nullopt;
    }
    Bytes content(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < content.size()) {
        ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file that shrank while being read, or a read error, yields nothing instead of partial
    // content.
    if (got != content.size())
        return std::nullopt;
    return content;
}

std::optional<std::string> AtomicFile::ReadText(const std::string& path, size_t maxSize)
{
    auto bytes = Read(path, maxSize);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

void AtomicFile::SyncDirectory(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

} // namespace devsvc
