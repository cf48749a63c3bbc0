// The zq program: every command starts here.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("zq: not built yet\n", stderr);
  return 1;
}
