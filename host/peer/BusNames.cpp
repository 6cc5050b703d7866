// Prints the host's bus name and the prefix of its interfaces, for scripts
// that call the host with dbus-send.
#include <cstdio>

#include "host/Operations.h"

int main() { std::printf("%s %s\n", tavrel::ops::kBusService.data(), tavrel::ops::kBusPrefix.data()); }
