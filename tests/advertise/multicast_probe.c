// Whether this process can join an IPv4 multicast group by interface index,
// as the responder does: under qemu-user some targets cannot (the emulator
// passes the index on wrongly and the kernel answers ENODEV), and the peer
// tests skip there. Exit 0 when it can.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 2;
    struct ip_mreqn m;
    memset(&m, 0, sizeof m);
    inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    m.imr_ifindex = (int)if_nametoindex("lo");
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        printf("IP_ADD_MEMBERSHIP: %s\n", strerror(errno));
        close(s);
        return 1;
    }
    close(s);
    return 0;
}
