// Checks the trace logs a test program left in /tmp for secrets: every
// "*.log" file is read and none may contain any of the given texts.
#pragma once

#include "TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

namespace test {

// Returns the number of log files read.
inline int ExpectNoSecretInLogs(const std::vector<std::string>& secrets)
{
    DIR* dir = opendir("/tmp");
    EXPECT_NE(dir, nullptr);
    if (dir == nullptr)
        return 0;
    int logs = 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".log")
            continue;
        ++logs;
        std::string content = ReadFile("/tmp/" + name);
        for (const std::string& secret : secrets)
            EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << name;
    }
    closedir(dir);
    return logs;
}

} // namespace test
