/*
 * Splits text into trimmed key and value pairs at the first '=' on each line: Parse keeps order
 * and duplicates, ParseMap lets a later key win, and Format writes pairs back one per line.
 */
#include "KeyValueText.h"

#include <sstream>

namespace devsvc {

std::string KeyValueText::Trim(const std::string& text)
{
    // Only blanks, tabs and carriage returns are trimmed, so CRLF line endings leave no stray \r
    // behind.
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

std::vector<std::pair<std::string, std::string>> KeyValueText::Parse(const std::string& text, std::string& error)
{
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    error.clear();
    while (std::getline(lines, line)) {
        ++number;
        std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        size_t equals = trimmed.find('=');
        if (equals == std::string::npos) {
            error = "line " + std::to_string(number) + ": expected key = value";
            // A malformed line discards every entry parsed so far.
            return {};
        }
        // Only the first '=' splits, so "a = b=c" gives key "a" and value "b=c"; an empty key or
        // value is accepted.
        entries.emplace_back(Trim(trimmed.substr(0, equals)), Trim(trimmed.substr(equals + 1)));
    }
    return entries;
}

std::map<std::string, std::string> KeyValueText::ParseMap(const std::string& text, std::string& error)
{
    std::map<std::string, std::string> map;
    for (auto& [key, value] : Parse(text, error))
        map[key] = value;
    return map;
}

std::string KeyValueText::Format(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string text;
    for (const auto& [key, value] : entries) {
        std::string clean = value;
        for (char& c : clean)
            if (c == '\n' || c == '\r')
                c = ' ';
        text += key + " = " + clean + "\n";
    }
    return text;
}

} // namespace devsvc
