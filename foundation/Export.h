// Symbol visibility for the system's shared libraries.
//
// Every shared library is built with hidden visibility. ZEL_EXPORT marks what
// must stay visible: exported C functions and the exception classes that are
// thrown in one library and caught in another (their type information has to
// be one and the same across libraries).
#pragma once

#define ZEL_EXPORT __attribute__((visibility("default")))
