// The examples' answer to --help: the usage on standard output, and a zero exit.
#pragma once

#include <iostream>
#include <string>

namespace example {

// True (after printing usage to standard output) when the only argument is --help or -h.
inline bool PrintsHelp(int argc, char** argv, const char* usage)
{
    if (argc != 2 || (std::string(argv[1]) != "--help" && std::string(argv[1]) != "-h"))
        return false;
    std::cout << usage;
    return true;
}

} // namespace example
