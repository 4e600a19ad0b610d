// The openssl command-line program as an independent reference for the host
// cryptography tests: run it on files in a temporary directory.
#pragma once

#include "HexBytes.h"
#include "TempDir.h"

#include <string>

namespace test {

// Runs "openssl <arguments>" with its output thrown away; true on exit code 0.
bool RunOpenssl(const std::string& arguments);
// Runs "openssl <arguments>" and returns what it writes to standard output.
std::string OpensslOutput(const std::string& arguments);
// Writes bytes to a file; throws on failure.
void WriteBytes(const std::string& path, const ByteString& bytes);
ByteString ReadBytes(const std::string& path);
// Lower-case hex without blanks, as openssl -K and -iv take it.
std::string PlainHex(const ByteString& bytes);
// Bytes 0, 1, 2, ... (mod 256) with a start offset, for test inputs.
ByteString Counting(size_t length, unsigned start = 0);

} // namespace test
