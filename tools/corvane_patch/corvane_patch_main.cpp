/*
 * Sets up malloc first, then answers a lone --version itself and leaves all other command lines to
 * run_cli.
 */
#include <cstring>
#include <iostream>

#include "engine/files/malloc_setup.hpp"
#include "tools/corvane_patch/cli_options.hpp"

int main(int argc, char** argv)
{
    engine::set_malloc_for_threads();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "corvane-patch " CORVANE_VERSION "\n";
        return 0;
    }
    return tools::run_cli(argc, argv);
}
