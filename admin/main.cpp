// vvadmin: creates and maintains the scheme database of the outpatient
// settlement system.

#include "admin/cli.h"

#include <iostream>

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return vvadmin::runCommandLine(args, std::cout, std::cerr);
}
