/*
 * Hands control to the shell; the process exits 0 when run() returns.
 */
#include "shell/shell.h"

int main() { tolvaske::shell::run(); }
