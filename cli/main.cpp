#include "cli/run_main.hpp"

int main(int argc, char** argv)
{
    return stallwick::cli::run_program(argc, argv);
}
