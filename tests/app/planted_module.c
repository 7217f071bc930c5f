/* A module a caller might plant: loaded into a process (by the dynamic
 * loader, GTK, GIO or Qt), its constructor appends the process's executable
 * to <this file>.ran. Nothing of it may ever run in the clock helper. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

static const char here = 0;

__attribute__((constructor)) static void planted(void) {
  Dl_info info;
  if (!dladdr(&here, &info) || !info.dli_fname) return;
  char marker[4096];
  snprintf(marker, sizeof marker, "%s.ran", info.dli_fname);
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  FILE* f = fopen(marker, "a");
  if (f) {
    fprintf(f, "%s\n", exe);
    fclose(f);
  }
}

/* What GIO asks of the modules it loads. */
void g_io_module_load(void* module) { (void)module; }
void g_io_module_unload(void* module) { (void)module; }
char** g_io_module_query(void) { return NULL; }
