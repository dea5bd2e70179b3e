/*
 * Program entry point; mainCommon does the startup and returns the exit code.
 */
#include "app/main_common.h"

int main(int argc, char **argv)
{
    return tavlin::mainCommon(argc, argv);
}
