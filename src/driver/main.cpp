/*
 * Hands the command line to run_conversion, whose result becomes the exit status.
 */
#include "driver/driver.h"

int main(int argc, char* argv[]) { return orvantis::run_conversion(argc, argv); }
