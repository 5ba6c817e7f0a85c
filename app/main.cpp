// The program's entry: a first argument names a command, which runs without
// the terminal; without arguments the program is the full-screen tool.
#include "adjust.h"
#include "cli.h"

int main(int argc, char** argv) {
    if (argc > 1) return run_command(argc, argv);
    return iicadjust_main();
}
