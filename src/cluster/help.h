// The help sub-command: the cluster manager's commands and options, made
// from the sub-command table and the option rows.
#pragma once

// Writes the command and option listing to standard error. Returns 0, so
// the help sub-command exits with status 1 like the help screen.
int clusterManagerCommandHelp(int argc, char **argv);
