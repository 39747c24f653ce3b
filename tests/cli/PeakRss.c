/* peak_rss OUT PROGRAM [ARG...]: runs PROGRAM, writes the most memory it held at once (KiB) to
 * OUT and exits as PROGRAM did. A child's peak counts the memory of the process that forked it,
 * so the test measures its programs through this small one rather than forking them itself. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fputs("usage: peak_rss OUT PROGRAM [ARG...]\n", stderr);
    return 125;
  }
  const pid_t pid = fork();
  if (pid < 0)
    return 125;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid)
    return 125;
  FILE *out = fopen(argv[1], "w");
  if (out) {
    fprintf(out, "%ld\n", usage.ru_maxrss);
    fclose(out);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
