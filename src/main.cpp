/*
 * Passes every argument, argv[0] included, to `tulvik::run`.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { tulvik::run({argv, argv + argc}); }
