// Trace lines: levels, heads, scoped entry/leave lines, hex dumps, cutting
// over-long text, and where lines go.
#include "StrTraits.h"
#include "TempDir.h"
#include "Trace.h"
#include "TraceLineGroup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <regex>
#include <sys/wait.h>
#include <string>
#include <unistd.h>

using ZEL::CTrace;
using ZEL::CTraceCategory;
using ZEL::CTraceFileAndLineInfo;

namespace {

// A category that writes to a file of its own, so each test reads what it wrote.
struct TraceToFile : ::testing::Test {
    test::TempDir dir;
    std::string path = dir.File("trace.log");
    std::string Log() const { return test::ReadFile(path); }
    // The log with its time stamps taken out (log files always carry them).
    std::string Lines() const
    {
        return std::regex_replace(Log(), std::regex(R"(\[\d\d,\d\d:\d\d:\d\d\.\d\d\d\])"), "");
    }
    CTraceCategory Category(uint32_t flags, uint32_t level) const
    {
        return CTraceCategory(flags, level, "TOKEN", path.c_str());
    }
};

TEST(TraceCategory, ConstructionAddsNameAndFileBits)
{
    CTraceCategory toStream(0x10, 4, "TraceGeneral", nullptr);
    EXPECT_EQ(toStream.GetFlags(), 0x11u);
    CTraceCategory toFile(0x30, 5, "TOKEN", "/tmp/x.log");
    EXPECT_EQ(toFile.GetFlags(), 0x1000035u);
    EXPECT_EQ(ZEL::GetGeneralTraceCategory()->GetLevel(), 4u);
    EXPECT_STREQ(ZEL::GetGeneralTraceCategory()->GetName(), "TraceGeneral");
}

TEST_F(TraceToFile, LevelsAtOrBelowTheThresholdPass)
{
    CTraceCategory category = Category(ZEL::TRACE_HEAD_NO_LEVEL, 5);
    for (uint32_t level : {3u, 5u, 7u, 6u, 0u})
        CTraceFileAndLineInfo(nullptr, 0)(&category, level, "level %u\n", level);
    std::string log = Log();
    EXPECT_NE(log.find("level 3\n"), std::string::npos);
    EXPECT_NE(log.find("level 5\n"), std::string::npos);
    EXPECT_NE(log.find("level 0\n"), std::string::npos);
    EXPECT_EQ(log.find("level 7"), std::string::npos);
    EXPECT_EQ(log.find("level 6"), std::string::npos);
}

TEST_F(TraceToFile, HeadPartsInOrder)
{
    struct Case {
        uint32_t flags;
        const char* file;
        const char* pattern;
    };
    const std::string time = R"(\[\d\d,\d\d:\d\d:\d\d\.\d\d\d\])";
    const Case cases[] = {
        {0x34, "/src/token/Channel.cpp", R"(\[TOKEN\]TIME\[Level:5\]\[Channel\.cpp\(12\)\]\[PID:\d+\]\[TID:\d+\]msg\n)"},
        {0x08, "/src/token/Channel.cpp", R"(\[TOKEN\]TIME\[Level:5\]\[/src/token/Channel\.cpp\(12\)\]msg\n)"},
        {0x18, "/src/token/Channel.cpp", R"(\[TOKEN\]TIME\[Level:5\]\[/src/token/Channel\.cpp\(12\)\]msg\n)"},
        {0x10, "Channel.cpp", R"(\[TOKEN\]TIME\[Level:5\]\[Channel\.cpp\(12\)\]msg\n)"},
        {0x10, nullptr, R"(\[TOKEN\]TIME\[Level:5\]msg\n)"},
        {0x50, "/a/b.cpp", R"(\[TOKEN\]TIME\[b\.cpp\(12\)\]msg\n)"},
    };
    for (const Case& c : cases) {
        ::unlink(path.c_str());
        CTraceCategory category = Category(c.flags, 5);
        CTraceFileAndLineInfo(c.file, 12)(&category, 5, "msg\n");
        std::string pattern = std::regex_replace(c.pattern, std::regex("TIME"), time);
        EXPECT_TRUE(std::regex_match(Log(), std::regex(pattern))) << std::hex << c.flags << ": " << Log();
    }
}

TEST_F(TraceToFile, ScopedTraceEntryAndLeaveLines)
{
    CTraceCategory category = Category(ZEL::TRACE_HEAD_NO_LEVEL, 5);
    {
        CTrace trace(nullptr, 0, &category);
        trace.Entry(5, "KavixT_Login");
        EXPECT_TRUE(Log().find("<Function KavixT_Login Entry>\n") != std::string::npos);
        trace("slot %d", 7);
    }
    EXPECT_EQ(Lines(), "[TOKEN]<Function KavixT_Login Entry>\n"
                       "[TOKEN]slot 7\n"
                       "[TOKEN]<Function KavixT_Login Leave> OK\n\n");
    ::unlink(path.c_str());
    CTraceCategory detailed = Category(ZEL::TRACE_HEAD_NO_LEVEL, 7);
    {
        CTrace silent(nullptr, 0, &detailed); // no Entry: level 7 and no leave line
        silent("inside");
    }
    EXPECT_EQ(Lines(), "[TOKEN]inside\n");
}

TEST_F(TraceToFile, ErrorLeaveLinePassesEveryThreshold)
{
    CTraceCategory category = Category(ZEL::TRACE_HEAD_NO_LEVEL, 3);
    {
        CTrace trace(nullptr, 0, &category);
        trace.Entry(5, "X"); // entry at 5 is below this category's threshold
        trace.SetErrorNo(0xE0110001);
    }
    EXPECT_EQ(Lines(), "[TOKEN]<Function X Leave> Error!!!=0xe0110001(-535756799)\n\n");
}

TEST_F(TraceToFile, HexDumps)
{
    CTraceCategory category = Category(ZEL::TRACE_HEAD_NO_LEVEL, 5);
    unsigned char bytes[17];
    for (int i = 0; i < 17; ++i)
        bytes[i] = static_cast<unsigned char>(i * 0x11);
    CTrace trace(nullptr, 0, &category);
    trace.Entry(5, nullptr);

    struct Case {
        int size;
        const char* expected;
    };
    const Case cases[] = {
        {16, "[TOKEN]L(0x00000010):\t00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF \n"},
        {17, "[TOKEN]L(0x00000011):\n\t00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF \n\t10 \n"},
        {1, "[TOKEN]L(0x00000001):\t00 \n"},
        {0, "[TOKEN]L(0x00000000):\n"},
    };
    for (const Case& c : cases) {
        ::unlink(path.c_str());
        trace.WriteHex("L", bytes, c.size);
        EXPECT_EQ(Lines(), c.expected) << c.size;
    }
    ::unlink(path.c_str());
    trace.WriteHex(7, "L", bytes, 4); // above the threshold: nothing
    EXPECT_EQ(Log(), "");
}

TEST_F(TraceToFile, OverLongTextIsCutAndStillEndsTheLine)
{
    CTraceCategory category = Category(0x10, 5);
    std::string longFile = "/" + std::string(3000, 'd') + ".cpp";
    std::string longMessage(5000, 'm');
    CTraceFileAndLineInfo(longFile.c_str(), 1)(&category, 5, "%s\n", longMessage.c_str());
    CTraceFileAndLineInfo(nullptr, 0)(&category, 5, "next\n");
    std::string log = Log();
    size_t firstEnd = log.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_LE(firstEnd + 1, 2048u);
    EXPECT_EQ(log.substr(firstEnd - 3, 4), "mmm\n");
    EXPECT_NE(log.find("next\n", firstEnd), std::string::npos);
}

TEST(TraceStream, LinesWithoutLogFileGoToStandardError)
{
    CTraceCategory category(0x10, 7, "PINPAD", nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ZEL_TRACE(&category, 5, "to the diagnostic stream\n");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("[PINPAD][Level:5][TraceTest.cpp("), std::string::npos) << err;
    EXPECT_NE(err.find(")]to the diagnostic stream\n"), std::string::npos) << err;
}

TEST(TraceStream, GeneralCategoryFiltersDetail)
{
    testing::internal::CaptureStderr();
    ZEL_TRACE(ZEL::GetGeneralTraceCategory(), 7, "CZelMap::Rehash: %u bins\n", 53u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TraceStream, ClosedPipeAndErrnoDoNotReachTheCaller)
{
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0)
                _exit(2);
            close(fds[0]);
            dup2(fds[1], STDERR_FILENO);
            CTraceCategory category(0x10, 7, "PINPAD", nullptr);
            errno = 1234;
            ZEL_TRACE(&category, 5, "nobody reads this\n");
            _exit(errno == 1234 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// An exported call's lines wait in a group and reach each log together when
// the outermost group ends, in the order they were written, whatever the
// nesting and however many logs the call writes to.
TEST_F(TraceToFile, GroupedLinesReachEachLogTogetherAtTheEnd)
{
    const std::string otherPath = dir.File("other.log");
    CTraceCategory token = Category(0x1000020, 5);
    CTraceCategory other(0x1000020, 5, "P11", otherPath.c_str());
    {
        ZEL::CTraceLineGroup call;
        ZEL_TRACE(&token, 5, "entry\n");
        ZEL_TRACE(&other, 5, "other log\n");
        {
            ZEL::CTraceLineGroup exchange;
            ZEL_TRACE(&token, 5, "exchange\n");
        }
        EXPECT_EQ(Log(), "") << "an inner group's end writes nothing yet";
        ZEL_TRACE(&token, 5, "leave\n");
        EXPECT_EQ(test::ReadFile(otherPath), "");
    }
    const std::string log = Log();
    EXPECT_NE(log.find("entry"), std::string::npos);
    EXPECT_LT(log.find("entry"), log.find("exchange"));
    EXPECT_LT(log.find("exchange"), log.find("leave"));
    EXPECT_EQ(log.find("other log"), std::string::npos);
    EXPECT_NE(test::ReadFile(otherPath).find("other log"), std::string::npos);

    // FlushThread writes what is held so far, before a long wait.
    {
        ZEL::CTraceLineGroup call;
        ZEL_TRACE(&token, 5, "before the wait\n");
        ZEL::CTraceLineGroup::FlushThread();
        EXPECT_NE(Log().find("before the wait"), std::string::npos);
    }
}

// A process that dies inside a call still leaves the call's lines: the
// fatal signal writes them before the process ends.
TEST_F(TraceToFile, GroupedLinesSurviveAFatalSignal)
{
    for (int signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(signal);
#if defined(__SANITIZE_ADDRESS__)
        if (signal == SIGSEGV)
            continue; // the sanitizer's own handler has it, and ours stays out of its way
#endif
        ::unlink(path.c_str());
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CTraceCategory token = Category(0x1000020, 5);
            ZEL::CTraceLineGroup call;
            ZEL_TRACE(&token, 5, "the last line before the fault\n");
            ::raise(signal);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "the signal still ends the process";
        EXPECT_NE(Log().find("the last line before the fault"), std::string::npos);
    }
}

} // namespace
