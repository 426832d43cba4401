#include "tools/corvane_patch/cli_commands.hpp"

int main(int argc, char** argv)
{
    return tools::run_cli(argc, argv);
}
