// The password rules as a table: each password, the verdict and, for
// refusals and questions, the message the user reads.
#include "CommonTool.h"
#include "PasswordRules.h"

#include <gtest/gtest.h>

namespace {

using Pinpad::PasswordVerdict;

struct RuleCase {
    const char* password;
    PasswordVerdict verdict;
    const char* message; // empty when accepted
};

const RuleCase kRuleCases[] = {
    // Lengths the rules leave alone.
    {"", PasswordVerdict::Accepted, ""},
    {"abc12", PasswordVerdict::Accepted, ""},
    {"abcdefghij1234567890x", PasswordVerdict::Accepted, ""}, // 21 bytes
    // Only letters and digits; the list entry with '@' is caught here first.
    {"abc_123", PasswordVerdict::SpecialCharacter, "密码中包含特殊字符，请重新设置。"},
    {"p@ssword", PasswordVerdict::SpecialCharacter, "密码中包含特殊字符，请重新设置。"},
    {"pass word", PasswordVerdict::SpecialCharacter, "密码中包含特殊字符，请重新设置。"},
    // The factory PIN.
    {"60913520", PasswordVerdict::DefaultPin, "不能设置成默认密码，请重新设置。"},
    // Listed words, exactly and case-sensitively.
    {"password", PasswordVerdict::TooSimple, "Orvane密码过于简单，请重新输入。"},
    {"PassWord", PasswordVerdict::TooSimple, "Orvane密码过于简单，请重新输入。"},
    {"administrator", PasswordVerdict::TooSimple, "Orvane密码过于简单，请重新输入。"},
    {"PASSWORD", PasswordVerdict::Accepted, ""},
    {"password1", PasswordVerdict::Accepted, ""}, // 9 bytes, no window matches
    // Six characters: a run is too simple, anything else only short.
    {"abcdef", PasswordVerdict::TooSimple, "Orvane密码过于简单，请重新输入。"},
    {"654321", PasswordVerdict::TooSimple, "Orvane密码过于简单，请重新输入。"},
    {"aaaaaa", PasswordVerdict::TooSimple, "Orvane密码过于简单，请重新输入。"},
    {"112233", PasswordVerdict::TooSimple, "Orvane密码过于简单，请重新输入。"},
    {"a1b2c3", PasswordVerdict::Short, "Orvane密码少于8位，存在风险，确定继续设置吗？"},
    {"a1b2c3d", PasswordVerdict::Short, "Orvane密码少于8位，存在风险，确定继续设置吗？"},
    // Eight to ten: the first window that matches decides.
    {"12345678", PasswordVerdict::ConsecutiveRun, "Orvane密码含有多个连续的字符，存在风险，确定继续设置吗？"},
    {"xy987654", PasswordVerdict::ConsecutiveRun, "Orvane密码含有多个连续的字符，存在风险，确定继续设置吗？"},
    {"111111111", PasswordVerdict::IdenticalRun, "Orvane密码含有多个相同的字符，存在风险，确定继续设置吗？"},
    {"11223344", PasswordVerdict::ConsecutiveRepeated,
     "Orvane密码含有多个连续、相同的字符，存在风险，确定继续设置吗？"},
    {"332211xy", PasswordVerdict::ConsecutiveRepeated,
     "Orvane密码含有多个连续、相同的字符，存在风险，确定继续设置吗？"},
    {"123123456", PasswordVerdict::ConsecutiveRepeated,
     "Orvane密码含有多个连续、相同的字符，存在风险，确定继续设置吗？"},
    {"q1234567", PasswordVerdict::ConsecutiveRun, "Orvane密码含有多个连续的字符，存在风险，确定继续设置吗？"},
    {"a1b2c3d4", PasswordVerdict::Accepted, ""},
    {"Zx9Zx9Zx9Zx", PasswordVerdict::Accepted, ""},  // over ten bytes: no window test
    {"12345678901", PasswordVerdict::Accepted, ""},
};

TEST(PasswordRules, TableOfVerdictsAndMessages)
{
    for (const RuleCase& c : kRuleCases) {
        SCOPED_TRACE(c.password);
        const PasswordVerdict verdict = Pinpad::CheckPassword(c.password);
        EXPECT_EQ(int(verdict), int(c.verdict));
        EXPECT_EQ(CommonTool::ruleMessage(verdict).toStdString(), std::string(c.message));
    }
}

TEST(PasswordRules, QuestionsAreOnlyTheRiskyKinds)
{
    EXPECT_TRUE(Pinpad::IsQuestion(PasswordVerdict::Short));
    EXPECT_TRUE(Pinpad::IsQuestion(PasswordVerdict::ConsecutiveRun));
    EXPECT_FALSE(Pinpad::IsQuestion(PasswordVerdict::TooSimple));
    EXPECT_FALSE(Pinpad::IsQuestion(PasswordVerdict::SpecialCharacter));
    EXPECT_FALSE(Pinpad::IsQuestion(PasswordVerdict::DefaultPin));
}

} // namespace
