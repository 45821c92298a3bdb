// The process entry: no options, no environment of its own.
#include "shell.h"

int main() { return velocrin::run_shell(); }
