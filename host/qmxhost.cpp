#include <cstdio>
#include "platform/library.h"
int main() { std::printf("= 100\n"); return 0; }
