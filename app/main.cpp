/*
 * Hands the arguments after the program's name to the service.
 */
#include "app/service.hpp"

int main(int argc, char* argv[]) { return nimbrel::app::run_service({argv + 1, argv + argc}, {}); }
