// device-service: the local daemon that owns the tokens, with virtual tokens
// for machines without hardware. See README.md.
#include "Cli.h"

int main(int argc, char** argv)
{
    return devsvc::Cli::Main(argc, argv);
}
