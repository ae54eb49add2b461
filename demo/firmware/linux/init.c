/* The first process of the gdbserver guest (a static ARM Linux program with
 * no C library): it mounts /dev and /proc, then serves debug sessions one
 * after the other, each a fresh gdbserver on the second UART with a fresh
 * demo program. Before each session it ends whatever the last one left
 * running (a detached program), so every session starts alike. gdbserver's
 * messages go to the console; the host waits for its "Remote debugging
 * using" line. The program is /demo_linux unless the kernel's command line
 * names another one of the guest's with qmx_program=NAME (letters, digits
 * and '_' only). */
#include <stdint.h>

enum {
    SYS_EXIT = 1, SYS_FORK = 2, SYS_READ = 3, SYS_WRITE = 4, SYS_OPEN = 5, SYS_CLOSE = 6, SYS_EXECVE = 11,
    SYS_MOUNT = 21, SYS_KILL = 37, SYS_MKDIR = 39, SYS_DUP2 = 63, SYS_WAIT4 = 114,
    SYS_NANOSLEEP = 162,
};
enum { O_RDONLY = 0, O_RDWR = 2, SIGKILL = 9, WNOHANG = 1 };

/* "/" and the program's name. */
static char program[64] = "/demo_linux";

static long syscall4(long number, long a, long b, long c, long d)
{
    register long r0 __asm("r0") = a;
    register long r1 __asm("r1") = b;
    register long r2 __asm("r2") = c;
    register long r3 __asm("r3") = d;
    register long r7 __asm("r7") = number;
    __asm volatile("svc #0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r3), "r"(r7) : "memory");
    return r0;
}

static long syscall5(long number, long a, long b, long c, long d, long e)
{
    register long r0 __asm("r0") = a;
    register long r1 __asm("r1") = b;
    register long r2 __asm("r2") = c;
    register long r3 __asm("r3") = d;
    register long r4 __asm("r4") = e;
    register long r7 __asm("r7") = number;
    __asm volatile("svc #0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r7) : "memory");
    return r0;
}

static void say(const char *text)
{
    long length = 0;
    while (text[length]) {
        ++length;
    }
    syscall4(SYS_WRITE, 2, (long)text, length, 0);
}

static int is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/* qmx_program=NAME on the kernel's command line, if there is one. */
static void choose_program(void)
{
    static const char key[] = "qmx_program=";
    static char line[1024];
    long fd = syscall4(SYS_OPEN, (long)"/proc/cmdline", O_RDONLY, 0, 0);
    if (fd < 0) {
        return;
    }
    long length = syscall4(SYS_READ, fd, (long)line, sizeof line - 1, 0);
    syscall4(SYS_CLOSE, fd, 0, 0, 0);
    if (length <= 0) {
        return;
    }
    line[length] = 0;
    for (long at = 0; line[at]; ++at) {
        if (at > 0 && line[at - 1] != ' ') {
            continue;
        }
        long k = 0;
        while (key[k] && line[at + k] == key[k]) {
            ++k;
        }
        if (key[k]) {
            continue;
        }
        const char *name = line + at + k;
        long n = 0;
        while (is_name_char(name[n]) && n + 2 < (long)sizeof program) {
            ++n;
        }
        if (n == 0) {
            return;
        }
        for (long i = 0; i < n; ++i) {
            program[1 + i] = name[i];
        }
        program[1 + n] = 0;
        return;
    }
}

static void reap_all(void)
{
    while (syscall4(SYS_WAIT4, -1, 0, WNOHANG, 0) > 0) {
    }
}

/* True when the session ended normally (gdbserver's exit status 0). */
static int serve_one_session(void)
{
    /* There is no shell to start the program through. */
    static char *const argv[] = {"gdbserver", "--no-startup-with-shell", "/dev/ttyAMA1", program, 0};
    static char *const envp[] = {"PATH=/bin", "HOME=/", 0};
    long child = syscall4(SYS_FORK, 0, 0, 0, 0);
    if (child == 0) {
        syscall4(SYS_EXECVE, (long)"/bin/gdbserver", (long)argv, (long)envp, 0);
        say("qmx-guest: gdbserver cannot run\n");
        syscall4(SYS_EXIT, 127, 0, 0, 0);
    }
    if (child < 0) {
        say("qmx-guest: fork failed\n");
        return 0;
    }
    /* Other children (the last session's program) may end meanwhile. */
    int status = 0;
    while (syscall4(SYS_WAIT4, -1, (long)&status, 0, 0) != child) {
    }
    return status == 0;
}

__attribute__((noreturn)) void _start(void)
{
    syscall4(SYS_MKDIR, (long)"/dev", 0755, 0, 0);
    syscall5(SYS_MOUNT, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    syscall4(SYS_MKDIR, (long)"/proc", 0555, 0, 0);
    syscall5(SYS_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    long console = syscall4(SYS_OPEN, (long)"/dev/console", O_RDWR, 0, 0);
    if (console >= 0) {
        for (long fd = 0; fd < 3; ++fd) {
            syscall4(SYS_DUP2, console, fd, 0, 0);
        }
    }
    choose_program();
    for (;;) {
        syscall4(SYS_KILL, -1, SIGKILL, 0, 0);
        reap_all();
        if (!serve_one_session()) {
            /* Not in a tight loop when gdbserver cannot start at all. */
            static const long second[2] = {1, 0};
            syscall4(SYS_NANOSLEEP, (long)second, 0, 0, 0);
        }
    }
}
