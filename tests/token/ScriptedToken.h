// A minimal token behind the scripted service: the information block, PIN
// states and files with SELECT, READ BINARY and UPDATE BINARY, plus fixed
// answers for other commands. Enough to drive the configuration load and
// the parameter codes byte by byte.
#pragma once

#include "ScriptedService.h"

#include <cstring>
#include <map>
#include <string>

namespace test {

struct ScriptedToken {
    Bytes info = Bytes(128, 0);
    Bytes userPin = HexBytes("01 00 06 00");
    Bytes soPin = HexBytes("00 00 0A 00");
    std::map<unsigned, Bytes> files;
    unsigned current = 0;
    // Answers by command prefix (hex text); checked before the built-in commands.
    std::map<std::string, std::string> answers;

    ScriptedToken()
    {
        files[0xA310] = Bytes(18, 0);
        files[0xA311] = Bytes(184, 0);
        files[0xA316] = Bytes(1024, 0x5A);
    }

    void SetText(Bytes& target, size_t offset, const std::string& text)
    {
        std::memcpy(target.data() + offset, text.data(), text.size());
    }

    ScriptedService::Reply operator()(const Bytes& c)
    {
        std::string hex = HexText(c);
        for (const auto& [prefix, reply] : answers)
            if (hex.compare(0, prefix.size(), prefix) == 0)
                return Answer(reply);
        if (c.size() >= 5 && c[0] == 0xF0 && c[1] == 0xF6)
            return WithStatus(info);
        if (c.size() >= 5 && c[0] == 0x10 && c[1] == 0xF6)
            return WithStatus(c[3] == 0x10 ? userPin : soPin);
        if (c.size() == 7 && c[1] == 0xA4) {
            unsigned id = unsigned(c[5]) << 8 | c[6];
            if (!files.count(id))
                return Answer("6A 82");
            current = id;
            return Answer("90 00");
        }
        if (c.size() >= 5 && c[1] == 0xB0) {
            size_t offset = size_t(c[2]) << 8 | c[3];
            size_t length = c.size() == 5 ? c[4] : (size_t(c[5]) << 8 | c[6]);
            const Bytes& file = files[current];
            if (offset + length > file.size())
                return Answer("6B 00");
            return WithStatus(Bytes(file.begin() + long(offset), file.begin() + long(offset + length)));
        }
        if (c.size() >= 5 && c[1] == 0xD6) {
            size_t offset = size_t(c[2]) << 8 | c[3];
            size_t head = c[4] ? 5 : 7;
            Bytes& file = files[current];
            if (offset + (c.size() - head) > file.size())
                return Answer("6B 00");
            std::copy(c.begin() + long(head), c.end(), file.begin() + long(offset));
            return Answer("90 00");
        }
        return Answer("6D 00");
    }

    static ScriptedService::Reply WithStatus(Bytes data)
    {
        data.push_back(0x90);
        data.push_back(0x00);
        return {data, false};
    }
};

} // namespace test
