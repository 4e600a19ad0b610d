#include "ZelException.h"

namespace ZEL {

// Out of line so that the type information is emitted once per library.
CZelException::~CZelException() = default;

void ZelThrow(int64_t code) { throw CZelException(code); }

} // namespace ZEL
