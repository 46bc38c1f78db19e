/* Launcher of the measuring worker program: finds the worker built for this
 * processor beside its own real location and becomes it (execv: same pid,
 * same standard streams, the argument vector unchanged, argv[0] included).
 *
 * Exit statuses when it cannot: 127 when it cannot locate itself, 126 when
 * the worker program cannot be started. Paths are allocated to fit; nothing
 * is ever cut short, so a long path can never name another file. */
#define _GNU_SOURCE
#include <errno.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The worker's name relative to the launcher's folder, without the
 * architecture suffix; set per program by the build. */
#ifndef VELKORA_LAUNCHER_RELATIVE_NAME
#error "VELKORA_LAUNCHER_RELATIVE_NAME must be defined"
#endif

#if defined(__x86_64__)
#define VELKORA_ARCH "x86_64"
#elif defined(__aarch64__)
#define VELKORA_ARCH "arm64"
#else
#error "unknown processor architecture"
#endif

/* Writes the whole text in as few writes as the pipe allows, so the message
 * is not split by other writers more than necessary. */
static void write_all(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    len -= (size_t)n;
  }
}

/* A newly allocated text, or NULL when it cannot be made. */
static char* format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(NULL, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return NULL;
  char* text = malloc((size_t)n + 1);
  if (text == NULL) return NULL;
  va_start(ap, fmt);
  vsnprintf(text, (size_t)n + 1, fmt, ap);
  va_end(ap);
  return text;
}

static int cannot_locate(void) {
  static const char message[] = "velkora: cannot locate the launcher\n";
  write_all(STDERR_FILENO, message, sizeof message - 1);
  return 127;
}

int main(int argc, char** argv) {
  (void)argc;
  /* The kernel's link to the running file, resolved: symbolic links to the
   * launcher lead to the worker beside its real location. */
  char* self = realpath("/proc/self/exe", NULL);
  if (self == NULL) return cannot_locate();
  char* worker = format("%s/%s-%s", dirname(self), VELKORA_LAUNCHER_RELATIVE_NAME, VELKORA_ARCH);
  free(self);
  if (worker == NULL) return cannot_locate();

  execv(worker, argv);

  const int err = errno;
  char* message = format("velkora: cannot run %s: %s\n", worker, strerror(err));
  if (message != NULL) write_all(STDERR_FILENO, message, strlen(message));
  free(message);
  free(worker);
  return 126;
}
