// The control service. Its start-up, main loop and HTTP API are not built yet;
// for now the program only says so.
#include <cstdio>

int main() {
  std::fputs("tolvane: the control service is not built yet; only the store and its tests are\n", stderr);
  return 1;
}
