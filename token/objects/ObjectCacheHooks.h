// The token core's own calls into the object cache: token initialisation
// marks a slot as having nothing loaded, and clearing a token drops the
// slot's cached objects.
#pragma once

extern "C" {
unsigned long P11_TOKEN_SetLoadedTypes(unsigned long slot, unsigned long bits);
unsigned long P11_TOKEN_CleanCache(unsigned long slot, unsigned long bits);
}
