// The byte string every part of the service passes around.
#pragma once

#include <vector>

namespace devsvc {

using Bytes = std::vector<unsigned char>;

} // namespace devsvc
