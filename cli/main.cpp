#include "cli/run_main.hpp"

#include <csignal>

int main(int argc, char** argv)
{
    // A write past the process's file-size limit fails with EFBIG and is reported like any
    // failed write, instead of ending the program with nothing said.
    std::signal(SIGXFSZ, SIG_IGN);
    return stallwick::cli::run_program(argc, argv);
}
