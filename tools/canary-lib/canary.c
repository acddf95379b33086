// Once loaded, writes "loaded" to "<this library's path>.ran".
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

__attribute__((constructor)) static void mark_loaded(void) {
  Dl_info info;
  if (!dladdr((void*)&mark_loaded, &info) || !info.dli_fname) return;
  char path[4096];
  snprintf(path, sizeof path, "%s.ran", info.dli_fname);
  FILE* file = fopen(path, "w");
  if (!file) return;
  fputs("loaded\n", file);
  fclose(file);
}
