// Kavix::CVYRException: a failure deep in a command sequence, carried out of
// the token core with its code, an error or operation name and the source
// position. Callers in every deliverable catch it (or its base) and use the
// code.
#pragma once

#include "Export.h"
#include "ZelException.h"

#include <cstdint>

namespace Kavix {

class ZEL_EXPORT CVYRException : public ZEL::CZelException {
public:
    CVYRException(int64_t code, const char* name, const char* file, const char* function, int line) noexcept;
    ~CVYRException() override;

    const char* GetName() const noexcept { return m_name; }
    const char* GetFile() const noexcept { return m_file; }
    const char* GetFunction() const noexcept { return m_function; }
    int GetLine() const noexcept { return m_line; }

private:
    // Texts are copied so that the exception outlives any buffer they came from.
    char m_name[64];
    char m_file[128];
    char m_function[64];
    char m_extra[1];
    int32_t m_line;
};

} // namespace Kavix

// Throws a CVYRException at this source position.
#define KAVIX_THROW(code, name) throw Kavix::CVYRException((code), (name), __FILE__, __func__, __LINE__)
