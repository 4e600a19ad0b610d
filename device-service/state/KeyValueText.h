// "key = value" lines, the format of the state files, the profiles and the
// control requests. Blank lines and lines starting with # are skipped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devsvc {

class KeyValueText {
public:
    // Lines in order; a line without "=" gives an error naming its number.
    static std::vector<std::pair<std::string, std::string>> Parse(const std::string& text, std::string& error);
    static std::map<std::string, std::string> ParseMap(const std::string& text, std::string& error);
    // Values must not contain line breaks (they are replaced by blanks).
    static std::string Format(const std::vector<std::pair<std::string, std::string>>& entries);
    static std::string Trim(const std::string& text);
};

} // namespace devsvc
