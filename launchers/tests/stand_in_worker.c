/* Stand-in for the worker program in launcher tests. Writes to standard
 * output, NUL-separated: its pid, the resolved path of its own file, then
 * every argument; exits with
 * VELKORA_STAND_IN_EXIT (default 0). */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void put(const char* text) { fwrite(text, 1, strlen(text) + 1, stdout); }

int main(int argc, char** argv) {
  char pid[32];
  snprintf(pid, sizeof pid, "%ld", (long)getpid());
  put(pid);
  char* self = realpath("/proc/self/exe", NULL);
  put(self != NULL ? self : "?");
  free(self);
  for (int i = 0; i < argc; ++i) put(argv[i]);
  fflush(stdout);
  const char* code = getenv("VELKORA_STAND_IN_EXIT");
  return code != NULL ? atoi(code) : 0;
}
