/* The examples' answer to --help: the usage on standard output, and a zero exit. Shared by the
   C and the C++ examples. */
#pragma once

#include <stdio.h>
#include <string.h>

/* True (after printing usage to standard output) when the only argument is --help or -h. */
static inline int PrintsHelp(int argc, char** argv, const char* usage)
{
    if (argc != 2 || (strcmp(argv[1], "--help") != 0 && strcmp(argv[1], "-h") != 0))
        return 0;
    fputs(usage, stdout);
    fflush(stdout);
    return 1;
}
