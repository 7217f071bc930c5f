/* A DLL for delay_load_probe: a function of integer and floating-point
   arguments, in every register position, and an initialisation that
   changes the floating-point argument registers, as a system DLL's may. */
#include <windows.h>

__declspec(dllexport) double selvora_float_probe(double a, long long b, double c, double d) {
  return a + 10.0 * (double)b + 100.0 * c + 1000.0 * d;
}

__declspec(dllexport) double selvora_float_probe_first(double a) { return -a; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    /* All ones: a NaN in every lane. */
    __asm__ volatile(
        "pcmpeqd %%xmm0, %%xmm0\n\t"
        "pcmpeqd %%xmm1, %%xmm1\n\t"
        "pcmpeqd %%xmm2, %%xmm2\n\t"
        "pcmpeqd %%xmm3, %%xmm3" ::
            : "xmm0", "xmm1", "xmm2", "xmm3");
  }
  return TRUE;
}
