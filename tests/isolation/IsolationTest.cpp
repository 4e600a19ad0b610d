// The isolation launcher: a private /tmp, the build output at the
// application directory, nothing leaking out (not even a daemon left running),
// the command's exit status kept.
#include "SystemPaths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int RunIsolated(const std::string& script)
{
    std::string command = std::string(RUN_ISOLATED) + " " + BIN_DIR + " -- /bin/sh -c '" + script + "'";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(Isolation, TmpIsPrivateBothWays)
{
    std::string outside = "/tmp/.isolation-outside-" + std::to_string(getpid());
    std::string inside = "/tmp/.isolation-inside-" + std::to_string(getpid());
    FILE* marker = std::fopen(outside.c_str(), "w");
    ASSERT_NE(marker, nullptr);
    std::fclose(marker);

    EXPECT_EQ(RunIsolated("test ! -e " + outside + " && touch " + inside + " && test -e " + inside), 0);
    EXPECT_FALSE(Exists(inside));
    std::remove(outside.c_str());
}

TEST(Isolation, BuildOutputIsTheApplicationDirectory)
{
    std::string appDir = ZEL::Paths::kAppDir;
    EXPECT_EQ(RunIsolated("test -x " + appDir + "run-isolated"), 0);
    EXPECT_EQ(RunIsolated("touch " + appDir + ".written-inside"), 0);
    // The mount is the build folder itself: what a test writes there stays.
    std::string written = std::string(BIN_DIR) + "/.written-inside";
    EXPECT_TRUE(Exists(written));
    std::remove(written.c_str());
}

TEST(Isolation, ExitStatusIsTheCommands)
{
    EXPECT_EQ(RunIsolated("exit 0"), 0);
    EXPECT_EQ(RunIsolated("exit 7"), 7);
}

// A daemon the command leaves behind (detached from its parent, as a real
// daemon is) is stopped when the command ends.
TEST(Isolation, NothingOutlivesTheCommand)
{
    // The pid file goes to the application directory, which is the build
    // output shared with this test.
    std::string shared = std::string(BIN_DIR) + "/.isolation-daemon-" + std::to_string(getpid());
    std::string appFile = std::string(ZEL::Paths::kAppDir) + ".isolation-daemon-" + std::to_string(getpid());
    EXPECT_EQ(RunIsolated("(sh -c \"sleep 300 & echo \\$! > " + appFile + "\" &) ; sleep 0.2; exit 5"), 5);
    std::ifstream in(shared);
    long pid = 0;
    ASSERT_TRUE(in >> pid) << "the command wrote the daemon's pid";
    std::remove(shared.c_str());
    EXPECT_EQ(kill(pid_t(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the daemon is gone";
}

} // namespace
