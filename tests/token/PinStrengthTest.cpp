// The strength rules a new PIN must pass.
#include "PinStrength.h"

#include <gtest/gtest.h>

#include <cstring>

using Kavix::CPinStrength;

namespace {

TEST(PinStrength, EveryResult)
{
    struct Case {
        const char* pin;
        uint32_t result;
    };
    const Case cases[] = {
        {"", 0},
        {"abcdefghijklmnopqrstu", 14},  // 21 characters
        {"a1b2c", 13},                  // five characters pass as "too short"
        {"abc12!", 10},                 // not a letter or digit
        {"60913520", 11},               // the factory PIN
        {"password", 12}, {"p@ssword", 10}, {"PassWord", 12}, {"administrator", 12},
        {"a1b2c3d4e5f", 1},             // longer than 10
        {"123456", 12}, {"654321", 12}, {"aaaaaa", 12}, {"112233", 12}, {"332211", 12}, {"123123", 12},
        {"a1b2c3", 3}, {"a1b2c3d", 3},  // 6 or 7 characters without a pattern
        {"123456x9z", 16},              // the first run of six found
        {"x1111119", 17},
        {"9x112233", 18},
        {"9x321321", 18},
        {"a1b2c3d4", 1},                // eight characters without a pattern
        {"q2w3e4r5t6", 1},
    };
    for (const Case& c : cases) {
        auto result = CPinStrength::GetStrength(c.pin, std::strlen(c.pin));
        EXPECT_EQ(uint32_t(result), c.result) << c.pin;
    }
}

TEST(PinStrength, OnlyTenElevenAndTwelveRefuse)
{
    for (uint32_t result = 0; result <= 18; ++result)
        EXPECT_EQ(CPinStrength::Refuses(CPinStrength::Result(result)), result >= 10 && result <= 12) << result;
}

TEST(PinStrength, PatternCheck)
{
    struct Case {
        const char* six;
        uint32_t result;
    };
    const Case cases[] = {{"234567", 16}, {"fedcba", 16}, {"777777", 17}, {"445566", 18}, {"665544", 18},
                          {"789789", 18}, {"987987", 18}, {"445567", 15}, {"123124", 15}, {"135135", 15}};
    for (const Case& c : cases)
        EXPECT_EQ(uint32_t(CPinStrength::BanCheck(c.six)), c.result) << c.six;
}

} // namespace
