/* A DLL for privilege_windows_test to look for by name: it sits beside the
   test programs, where Windows' default search finds it. */
__declspec(dllexport) int selvora_dll_probe(void) { return 42; }
