/* Loaded into the clock helper with LD_PRELOAD: once a datagram of at least
 * 48 bytes has been received (the reply), CLOCK_REALTIME and CLOCK_BOOTTIME
 * read SELVORA_TEST_SUSPEND seconds later than they are, as after a suspend
 * of that length; CLOCK_MONOTONIC, which stops while the computer sleeps,
 * reads as it is. The variable is read when the module loads, before the
 * helper clears its environment. (dlsym's result is stored through a
 * void** because ISO C has no conversion from it to a function pointer.) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

static long suspended; /* seconds */
static int replied;

__attribute__((constructor)) static void ReadSuspend(void) {
  const char* value = getenv("SELVORA_TEST_SUSPEND");
  suspended = value ? strtol(value, NULL, 10) : 0;
}

static void Received(ssize_t bytes) {
  if (bytes >= 48) replied = 1;
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  static ssize_t (*real)(int, struct msghdr*, int);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "recvmsg");
  const ssize_t result = real(fd, message, flags);
  Received(result);
  return result;
}

ssize_t recvfrom(int fd, void* restrict buffer, size_t length, int flags, __SOCKADDR_ARG from,
                 socklen_t* restrict fromLength) {
  static ssize_t (*real)(int, void* restrict, size_t, int, __SOCKADDR_ARG, socklen_t* restrict);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "recvfrom");
  const ssize_t result = real(fd, buffer, length, flags, from, fromLength);
  Received(result);
  return result;
}

ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  static ssize_t (*real)(int, void*, size_t, int);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "recv");
  const ssize_t result = real(fd, buffer, length, flags);
  Received(result);
  return result;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "clock_gettime");
  const int result = real(clock, now);
  if (result == 0 && replied &&
      (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_BOOTTIME)) {
    now->tv_sec += suspended;
  }
  return result;
}
