#include "cli/Qv3Cli.h"

#include <iostream>

int main(int argc, char** argv) { return qv3::RunQv3(argc, argv, std::cout, std::cerr); }
