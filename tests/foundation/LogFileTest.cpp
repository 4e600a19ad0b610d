// The trace log on its real path in /tmp (this test runs in a private /tmp):
// creation, the size limit, and refusing files an attacker could have planted.
#include "StrTraits.h"
#include "SystemPaths.h"
#include "TempDir.h"
#include "ZelException.h"
#include "TraceFileAndLineInfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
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

} // namespace
