// load-check FILE...: loads each shared library with every symbol bound now
// and prints what failed; exit status 1 when any did not load.
#include <cstdio>
#include <dlfcn.h>

int main(int argc, char** argv)
{
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        void* handle = ::dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::printf("not loaded: %s\n", ::dlerror());
            failed = 1;
            continue;
        }
        std::printf("loaded: %s\n", argv[i]);
    }
    return failed;
}
