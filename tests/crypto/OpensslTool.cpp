#include "OpensslTool.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace test {

bool RunOpenssl(const std::string& arguments)
{
    const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string OpensslOutput(const std::string& arguments)
{
    const std::string command = "openssl " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::string output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output.append(chunk, n);
    pclose(pipe);
    return output;
}

void WriteBytes(const std::string& path, const ByteString& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

ByteString ReadBytes(const std::string& path)
{
    const std::string text = ReadFile(path);
    return ByteString(text.begin(), text.end());
}

std::string PlainHex(const ByteString& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

ByteString Counting(size_t length, unsigned start)
{
    ByteString bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(start + i);
    return bytes;
}

} // namespace test
