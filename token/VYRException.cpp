#include "VYRException.h"

#include "StrTraits.h"

namespace Kavix {

namespace {
template <size_t N> void CopyText(char (&to)[N], const char* from)
{
    ZEL::ChTraitsEx<char>::FormatNP(to, int(N), "%s", from ? from : "");
}
} // namespace

CVYRException::CVYRException(int64_t code, const char* name, const char* file, const char* function,
                             int line) noexcept
    : ZEL::CZelException(code), m_extra{0}, m_line(line)
{
    CopyText(m_name, name);
    CopyText(m_file, ZEL::ChTraitsEx<char>::SPathFindFileName(file));
    CopyText(m_function, function);
}

CVYRException::~CVYRException() = default;

} // namespace Kavix
