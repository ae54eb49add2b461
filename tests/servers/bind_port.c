/* Loaded into an emulator by server.sh (LD_PRELOAD): moves the socket that
 * its GDB stub binds to port QMX_BIND_FROM (on every address) to the
 * loopback address and port QMX_BIND_TO, so that the tests' servers listen
 * on free loopback ports only, side by side (mGBA's stub has the fixed port
 * 2345). Every other bind is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef int (*bind_function)(int, const struct sockaddr *, socklen_t);

static long port_from(const char *name)
{
    const char *text = getenv(name);
    if (!text || !*text) {
        return -1;
    }
    char *end = 0;
    long port = strtol(text, &end, 10);
    return *end == 0 && port > 0 && port < 65536 ? port : -1;
}

int bind(int fd, const struct sockaddr *address, socklen_t length)
{
    static bind_function real_bind;
    if (!real_bind) {
        real_bind = (bind_function)dlsym(RTLD_NEXT, "bind");
    }
    const long from = port_from("QMX_BIND_FROM");
    const long to = port_from("QMX_BIND_TO");
    if (from > 0 && to > 0 && address && address->sa_family == AF_INET &&
        length >= (socklen_t)sizeof(struct sockaddr_in)) {
        struct sockaddr_in moved;
        memcpy(&moved, address, sizeof moved);
        if (ntohs(moved.sin_port) == from) {
            moved.sin_port = htons((uint16_t)to);
            moved.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return real_bind(fd, (const struct sockaddr *)&moved, sizeof moved);
        }
    }
    return real_bind(fd, address, length);
}
