#include "app.hpp"

int main() { tulvik::run(); }
