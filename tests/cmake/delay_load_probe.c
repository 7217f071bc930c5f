/* Calls the delay-loaded selvora_float_probe.dll (tests/cmake/CMakeLists.txt):
   not loaded before the first call, loaded after it, and every argument of
   each function's first call (the one that loads the DLL, for the first, and
   the one that only finds its address, for the second) arrives intact.
   Exit code 0 when all holds; otherwise what did not is printed. */
#include <stdio.h>
#include <windows.h>

double selvora_float_probe(double a, long long b, double c, double d);
double selvora_float_probe_first(double a);

int main(void) {
  int failures = 0;
  if (GetModuleHandleA("selvora_float_probe.dll") != NULL) {
    puts("the DLL was loaded before its first call");
    ++failures;
  }
  const double first = selvora_float_probe_first(2.5);
  if (first != -2.5) {
    printf("first call (loads the DLL): %g, want -2.5\n", first);
    ++failures;
  }
  if (GetModuleHandleA("selvora_float_probe.dll") == NULL) {
    puts("the DLL is not loaded after its first call");
    ++failures;
  }
  for (int call = 1; call <= 2; ++call) {
    const double got = selvora_float_probe(1.0, 2, 3.0, 4.0);
    if (got != 4321.0) {
      printf("call %d of the second function: %g, want 4321\n", call, got);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
