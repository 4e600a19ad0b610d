// Owning pointers for OpenSSL objects: each frees its object with the
// OpenSSL function given.
#pragma once

#include <memory>

namespace Kavix::Ossl {

template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)> using OsslPtr = std::unique_ptr<T, Deleter<T, Free>>;

} // namespace Kavix::Ossl
