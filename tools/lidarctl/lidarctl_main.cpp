/*
 * Hands the command line to lidarctl_main and returns its result.
 */
#include "lidarctl.h"

int main(int argc, const char** argv) { return lidarctl_main(argc, argv); }
