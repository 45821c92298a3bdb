// The process entry: the command line goes to the start-up routine.
#include "shell.h"

int main(int argc, char** argv) { return velocrin::run_shell(argc, argv); }
