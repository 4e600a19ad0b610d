// The trace log on its real path in /tmp (this test runs in a private /tmp):
// creation, the size limit, and refusing files an attacker could have planted.
#include "StrTraits.h"
#include "SystemPaths.h"
#include "TempDir.h"
#include "ZelException.h"
#include "Trace.h"
#include "TraceFileAndLineInfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kLog = ZEL::Paths::kTokenLog;

struct RealLogPath : ::testing::Test {
    ZEL::CTraceCategory token{0x34, 5, "TOKEN", kLog};
    void SetUp() override { ::unlink(kLog); }
    void TearDown() override { ::unlink(kLog); }
    void Write(const char* text) { ZEL_TRACE(&token, 5, "%s\n", text); }
    static off_t Size(const char* path)
    {
        struct stat info {};
        return ::lstat(path, &info) == 0 ? info.st_size : -1;
    }
};

TEST_F(RealLogPath, CreatedPrivateAndAppended)
{
    Write("first");
    Write("second");
    struct stat info {};
    ASSERT_EQ(::stat(kLog, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string log = test::ReadFile(kLog);
    EXPECT_NE(log.find("[TOKEN]["), std::string::npos);
    EXPECT_LT(log.find("first\n"), log.find("second\n"));
}

TEST_F(RealLogPath, SizeLimit)
{
    struct Case {
        off_t before;
        bool emptied;
    };
    for (const Case& c : {Case{ZEL::kLogFileLimit + 1, true}, Case{ZEL::kLogFileLimit, false}}) {
        ::unlink(kLog);
        int fd = ::open(kLog, O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, c.before), 0); // sparse: no real 100 MiB written
        ::close(fd);
        Write("after");
        off_t size = Size(kLog);
        if (c.emptied) {
            EXPECT_LT(size, 200) << "a file above 100 MiB starts again";
            EXPECT_NE(test::ReadFile(kLog).find("after\n"), std::string::npos);
        } else {
            EXPECT_GT(size, c.before) << "a file of exactly 100 MiB is kept";
        }
    }
}

TEST_F(RealLogPath, PlantedFilesAreNotWritten)
{
    test::TempDir elsewhere;
    std::string target = elsewhere.File("victim");
    {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // A symbolic link at the log path.
    ASSERT_EQ(::symlink(target.c_str(), kLog), 0);
    Write("through a link");
    EXPECT_EQ(Size(target.c_str()), 0);
    ::unlink(kLog);

    // A second name of someone's file.
    ASSERT_EQ(::link(target.c_str(), kLog), 0);
    Write("through a hard link");
    EXPECT_EQ(Size(target.c_str()), 0);
    ::unlink(kLog);

    // A directory.
    ASSERT_EQ(::mkdir(kLog, 0700), 0);
    const char line[] = "x\n";
    EXPECT_EQ(ZEL::FileTraitsTrace<char>::Append(kLog, line, 2), ZEL::ZEL_E_FAIL);
    ::rmdir(kLog);

    // A file of another user (only root can make one here).
    if (::geteuid() == 0) {
        int fd = ::open(kLog, O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
        ::close(fd);
        Write("into a stranger's file");
        EXPECT_EQ(Size(kLog), 0);
    }
}

// A FIFO at the log path, as another local user can plant one: writing a
// line must neither block in open() (no reader) nor feed the FIFO (a reader
// waiting). Each line is written in a child that an alarm would kill.
TEST_F(RealLogPath, PlantedFifoNeitherBlocksNorIsFed)
{
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool byNobody;
        bool reader;
    };
    const Case cases[] = {
        {"nobody's FIFO, no reader", true, false},
        {"nobody's FIFO, a reader waiting", true, true},
        {"own FIFO, no reader", false, false},
    };
    for (const Case& c : cases) {
        if (c.byNobody && !root)
            continue; // only root can act as another user here
        ::unlink(kLog);
        if (c.byNobody) {
            pid_t planter = ::fork();
            ASSERT_GE(planter, 0);
            if (planter == 0) {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(2);
                ::_exit(::mkfifo(kLog, 0666) == 0 ? 0 : 3);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(planter, &status, 0), planter);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                // /tmp closed to nobody: plant it for them.
                ASSERT_EQ(::mkfifo(kLog, 0666), 0);
                ASSERT_EQ(::chown(kLog, 65534, 65534), 0);
            }
        } else {
            ASSERT_EQ(::mkfifo(kLog, 0600), 0);
        }
        int reader = c.reader ? ::open(kLog, O_RDONLY | O_NONBLOCK) : -1;
        if (c.reader) {
            ASSERT_GE(reader, 0);
        }

        pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            ::alarm(10);
            Write("into a FIFO");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": the line blocked";
        if (reader >= 0) {
            char got[64];
            EXPECT_LE(::read(reader, got, sizeof(got)), 0) << c.what << ": the FIFO was fed";
            ::close(reader);
        }
        struct stat info {};
        ASSERT_EQ(::lstat(kLog, &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << c.what << ": the planted FIFO is left alone";
        ::unlink(kLog);
    }
}

// The log stays open between lines; whatever happens to the path between
// two lines, the next line lands in the file that is at the path then (or
// nowhere, for a planted one), never in a file that was moved away.
TEST_F(RealLogPath, KeptOpenFileFollowsThePath)
{
    test::TempDir elsewhere;
    const std::string moved = elsewhere.File("moved");
    struct Case {
        const char* what;
        std::function<void()> change;
        bool lineAtPath;   // the second line is in the file at the path
        bool firstKept;    // that file still holds the first line
    };
    const Case cases[] = {
        {"nothing happens", [] {}, true, true},
        {"deleted", [] { ::unlink(kLog); }, true, false},
        {"rotated away", [&] { ASSERT_EQ(::rename(kLog, moved.c_str()), 0); }, true, false},
        {"replaced by a new file",
         [&] {
             int fd = ::open(moved.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "new\n", 4), 4);
             ::close(fd);
             ASSERT_EQ(::rename(moved.c_str(), kLog), 0);
         },
         true, false},
        {"grown over the limit", [] { ASSERT_EQ(::truncate(kLog, ZEL::kLogFileLimit + 1), 0); }, true, false},
        {"replaced by a link to another file",
         [&] {
             int fd = ::open(moved.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             ASSERT_GE(fd, 0);
             ::close(fd);
             ::unlink(kLog);
             ASSERT_EQ(::symlink(moved.c_str(), kLog), 0);
         },
         false, false},
    };
    for (const Case& c : cases) {
        ::unlink(kLog);
        ::unlink(moved.c_str());
        Write("first line");
        c.change();
        Write("second line");
        if (c.lineAtPath) {
            const std::string log = test::ReadFile(kLog);
            EXPECT_NE(log.find("second line\n"), std::string::npos) << c.what;
            EXPECT_EQ(log.find("first line\n") != std::string::npos, c.firstKept) << c.what;
            EXPECT_LT(Size(kLog), 1000) << c.what;
        } else {
            EXPECT_EQ(Size(moved.c_str()), 0) << c.what << ": written through a link";
        }
        if (::access(moved.c_str(), F_OK) == 0 && c.lineAtPath) {
            EXPECT_EQ(test::ReadFile(moved).find("second line"), std::string::npos) << c.what;
        }
        ::unlink(kLog);
    }
}

// A child keeps the parent's open log but writes its own process id, and a
// hex dump arrives whole, label line included, between other lines.
TEST_F(RealLogPath, ForkedChildAndWholeDumps)
{
    Write("parent before");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ZEL::CTrace trace(__FILE__, __LINE__, &token);
        unsigned char bytes[40];
        for (unsigned i = 0; i < sizeof(bytes); ++i)
            bytes[i] = uint8_t(i);
        trace.WriteHex(5, "dump", bytes, int(sizeof(bytes)));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    Write("parent after");
    const std::string log = test::ReadFile(kLog);
    const std::string childPid = "[PID:" + std::to_string(child) + "]";
    const size_t label = log.find("dump(0x00000028):\n");
    ASSERT_NE(label, std::string::npos) << log;
    EXPECT_NE(log.rfind(childPid, label), std::string::npos) << "the child's line carries its own id";
    EXPECT_NE(log.find("\t00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n\t10 11", label), std::string::npos);
    EXPECT_NE(log.find("\t20 21 22 23 24 25 26 27 \n", label), std::string::npos);
    EXPECT_LT(log.find("parent before"), label);
    EXPECT_GT(log.find("parent after"), label);
}

} // namespace
