// P11_TOKEN_ functions over the object cache (placeholder until the cache
// exists: nothing is cached yet, so there is nothing to clear).
#include "ObjectCacheHooks.h"

#include "Export.h"

extern "C" unsigned long P11_TOKEN_SetLoadedTypes(unsigned long, unsigned long)
{
    return 0;
}

extern "C" ZEL_EXPORT unsigned long P11_TOKEN_CleanCache(unsigned long, unsigned long)
{
    return 0;
}
