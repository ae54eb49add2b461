/* The first process of the gdbserver guest (a static ARM Linux program with
 * no C library): it mounts /dev and /proc, then serves debug sessions one
 * after the other, each a fresh gdbserver with a fresh demo program. Before
 * each session it ends whatever the last one left running (a detached
 * program), so every session starts alike. gdbserver's messages go to the
 * console; the host waits for its "Remote debugging using" line (serial) or
 * "Listening on port" line (TCP). The kernel's command line chooses:
 *   qmx_program=NAME  the program, /NAME (letters, digits and '_' only;
 *                     /demo_linux without it)
 *   qmx_link=tcp      gdbserver listens on TCP port 2345 of the guest's
 *                     Ethernet interface (address 10.0.2.15/24, as QEMU's
 *                     user networking expects), after this program has
 *                     loaded the modules that /modules/order lists, in its
 *                     order; without it gdbserver serves the second UART.
 * What fails here is told on the console in a line that begins with
 * "qmx-guest: ", which the host looks for. */
#include <stdint.h>

enum {
    SYS_EXIT = 1, SYS_FORK = 2, SYS_READ = 3, SYS_WRITE = 4, SYS_OPEN = 5, SYS_CLOSE = 6, SYS_EXECVE = 11,
    SYS_MOUNT = 21, SYS_KILL = 37, SYS_MKDIR = 39, SYS_IOCTL = 54, SYS_DUP2 = 63, SYS_WAIT4 = 114,
    SYS_NANOSLEEP = 162, SYS_SOCKET = 281, SYS_FINIT_MODULE = 379,
};
enum { O_RDONLY = 0, O_RDWR = 2, SIGKILL = 9, WNOHANG = 1 };
enum { AF_INET = 2, SOCK_DGRAM = 2, IFF_UP = 1 };
enum { SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891c };

/* "/" and the program's name. */
static char program[64] = "/demo_linux";
/* gdbserver's link: its serial line, or "ADDRESS:PORT" (numeric: the
 * guest has no name service, and 0.0.0.0 is every address). */
static const char *link_name = "/dev/ttyAMA1";
static int link_is_tcp;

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

static long length_of(const char *text)
{
    long length = 0;
    while (text[length]) {
        ++length;
    }
    return length;
}

static void say(const char *text)
{
    syscall4(SYS_WRITE, 2, (long)text, length_of(text), 0);
}

/* A failure line: "qmx-guest: WHAT NAME (error N)". */
static void say_failed(const char *what, const char *name, long error)
{
    char number[12];
    int at = sizeof number;
    number[--at] = 0;
    unsigned long value = error < 0 ? (unsigned long)-error : (unsigned long)error;
    do {
        number[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value && at > 0);
    say("qmx-guest: ");
    say(what);
    say(" ");
    say(name);
    say(" (error ");
    say(number + at);
    say(")\n");
}

static int is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/* The value of KEY=VALUE on the kernel's command line (its name characters
 * only), 0 without one. */
static const char *command_line_value(const char *key, long *length)
{
    static char line[1024];
    static long line_length = -1;
    if (line_length < 0) {
        line_length = 0;
        long fd = syscall4(SYS_OPEN, (long)"/proc/cmdline", O_RDONLY, 0, 0);
        if (fd >= 0) {
            long got = syscall4(SYS_READ, fd, (long)line, sizeof line - 1, 0);
            syscall4(SYS_CLOSE, fd, 0, 0, 0);
            line_length = got > 0 ? got : 0;
        }
        line[line_length] = 0;
    }
    for (long at = 0; line[at]; ++at) {
        if (at > 0 && line[at - 1] != ' ') {
            continue;
        }
        long k = 0;
        while (key[k] && line[at + k] == key[k]) {
            ++k;
        }
        if (key[k] || line[at + k] != '=') {
            continue;
        }
        const char *value = line + at + k + 1;
        long n = 0;
        while (is_name_char(value[n])) {
            ++n;
        }
        *length = n;
        return value;
    }
    return 0;
}

static int equals(const char *value, long length, const char *text)
{
    for (long i = 0; i < length; ++i) {
        if (value[i] != text[i]) {
            return 0;
        }
    }
    return text[length] == 0;
}

static void choose_program(void)
{
    long n = 0;
    const char *name = command_line_value("qmx_program", &n);
    if (!name || n == 0) {
        return;
    }
    if (n + 2 > (long)sizeof program) {
        n = (long)sizeof program - 2;
    }
    for (long i = 0; i < n; ++i) {
        program[1 + i] = name[i];
    }
    program[1 + n] = 0;
}

static void choose_link(void)
{
    long n = 0;
    const char *value = command_line_value("qmx_link", &n);
    if (value && equals(value, n, "tcp")) {
        link_is_tcp = 1;
        link_name = "0.0.0.0:2345";
    }
}

/* Loads the modules that /modules/order names, one path a line, in that
 * order (each after the ones it needs). A module already there counts as
 * loaded. False, with a line on the console, when one fails. */
static int load_modules(void)
{
    static char list[4096];
    long fd = syscall4(SYS_OPEN, (long)"/modules/order", O_RDONLY, 0, 0);
    if (fd < 0) {
        say_failed("cannot open", "/modules/order", fd);
        return 0;
    }
    long length = syscall4(SYS_READ, fd, (long)list, sizeof list - 1, 0);
    syscall4(SYS_CLOSE, fd, 0, 0, 0);
    if (length < 0) {
        say_failed("cannot read", "/modules/order", length);
        return 0;
    }
    list[length] = 0;
    char *path = list;
    while (*path) {
        char *end = path;
        while (*end && *end != '\n') {
            ++end;
        }
        int last = *end == 0;
        *end = 0;
        if (end > path) {
            long module = syscall4(SYS_OPEN, (long)path, O_RDONLY, 0, 0);
            if (module < 0) {
                say_failed("cannot open module", path, module);
                return 0;
            }
            long loaded = syscall4(SYS_FINIT_MODULE, module, (long)"", 0, 0);
            syscall4(SYS_CLOSE, module, 0, 0, 0);
            enum { EEXIST = 17 };
            if (loaded < 0 && loaded != -EEXIST) {
                say_failed("cannot load module", path, loaded);
                return 0;
            }
        }
        if (last) {
            break;
        }
        path = end + 1;
    }
    return 1;
}

/* struct ifreq of a 32-bit kernel: the name, then a union of 16 bytes
 * (here the address or the flags). */
struct interface_request {
    char name[16];
    union {
        struct {
            uint16_t family;
            uint16_t port;
            uint8_t address[4];
            uint8_t zero[8];
        } in;
        short flags;
        uint8_t room[16];
    } u;
};

static long set_address(long sock, unsigned request, const char *interface, const uint8_t address[4])
{
    static struct interface_request r;
    for (unsigned i = 0; i < sizeof r.name; ++i) {
        r.name[i] = i < (unsigned)length_of(interface) ? interface[i] : 0;
    }
    for (unsigned i = 0; i < sizeof r.u.room; ++i) {
        r.u.room[i] = 0;
    }
    r.u.in.family = AF_INET;
    for (unsigned i = 0; i < 4; ++i) {
        r.u.in.address[i] = address[i];
    }
    return syscall4(SYS_IOCTL, sock, request, (long)&r, 0);
}

/* eth0 at 10.0.2.15/24 and up: QEMU's user networking puts its gateway,
 * from which the host's forwarded connections come, at 10.0.2.2 on the same
 * link, so no route is needed. */
static int configure_network(void)
{
    static const uint8_t address[4] = {10, 0, 2, 15};
    static const uint8_t netmask[4] = {255, 255, 255, 0};
    static struct interface_request r;
    static const char interface[] = "eth0";
    long sock = syscall4(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0, 0);
    if (sock < 0) {
        say_failed("cannot open a socket for", interface, sock);
        return 0;
    }
    long result = set_address(sock, SIOCSIFADDR, interface, address);
    if (result < 0) {
        say_failed("cannot set the address of", interface, result);
    } else if ((result = set_address(sock, SIOCSIFNETMASK, interface, netmask)) < 0) {
        say_failed("cannot set the netmask of", interface, result);
    } else {
        for (unsigned i = 0; i < sizeof r.name; ++i) {
            r.name[i] = i < sizeof interface ? interface[i] : 0;
        }
        if ((result = syscall4(SYS_IOCTL, sock, SIOCGIFFLAGS, (long)&r, 0)) < 0) {
            say_failed("cannot read the flags of", interface, result);
        } else {
            r.u.flags |= IFF_UP;
            if ((result = syscall4(SYS_IOCTL, sock, SIOCSIFFLAGS, (long)&r, 0)) < 0) {
                say_failed("cannot bring up", interface, result);
            }
        }
    }
    syscall4(SYS_CLOSE, sock, 0, 0, 0);
    return result >= 0;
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
    static char *argv[] = {"gdbserver", "--no-startup-with-shell", 0, program, 0};
    argv[2] = (char *)link_name;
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

__attribute__((noreturn)) static void idle_forever(void)
{
    static const long hour[2] = {3600, 0};
    for (;;) {
        syscall4(SYS_NANOSLEEP, (long)hour, 0, 0, 0);
        reap_all();
    }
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
    choose_link();
    /* Without its link gdbserver could serve nobody: the host has been told
     * why and stops the guest. */
    if (link_is_tcp && !(load_modules() && configure_network())) {
        idle_forever();
    }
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
