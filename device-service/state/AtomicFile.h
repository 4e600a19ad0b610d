// Whole-file writes that a crash cannot leave half done: the new content goes
// to a temporary file beside the target (mode 0600), is flushed to disk, and
// replaces the target with one rename; then the folder itself is flushed.
// A reader sees the old content or the new one, never a mix.
#pragma once

#include "Bytes.h"

#include <optional>
#include <string>

namespace devsvc {

class AtomicFile {
public:
    // Throws std::runtime_error when the content could not be written; the
    // target then keeps its old content and no temporary file is left.
    // A symbolic link at path is replaced, never followed.
    static void Write(const std::string& path, const Bytes& content);
    static void Write(const std::string& path, const std::string& content);

    // The content of a regular file (links are not followed); nothing when it
    // is missing, not a regular file or larger than maxSize.
    static std::optional<Bytes> Read(const std::string& path, size_t maxSize = 1 << 20);
    static std::optional<std::string> ReadText(const std::string& path, size_t maxSize = 1 << 20);

    // Flushes a folder's entries (after a rename or an unlink in it).
    static void SyncDirectory(const std::string& path);
};

} // namespace devsvc
