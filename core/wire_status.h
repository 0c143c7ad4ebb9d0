// Statuses as the wire carries them. Clients read a negative status as
// Linux's generic errno value (the numbers of x86, ARM and most others);
// MIPS, Alpha, SPARC and PA-RISC number many errors differently, so a
// status from the kernel or the server goes out through wireStatus.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>

namespace kestrun {

namespace wire_status_detail {

struct ErrnoNumber {
    int host;         // this host's number for the error
    int16_t generic;  // Linux's generic number for it
};

// Every errno by its name and its generic number (asm-generic/errno-base.h
// and errno.h). Aliases (EWOULDBLOCK, EDEADLOCK) are left out: on some
// hosts they share a number with the name they alias, on others not.
inline constexpr ErrnoNumber kErrnoNumbers[] = {{EPERM, 1},
                                                {ENOENT, 2},
                                                {ESRCH, 3},
                                                {EINTR, 4},
                                                {EIO, 5},
                                                {ENXIO, 6},
                                                {E2BIG, 7},
                                                {ENOEXEC, 8},
                                                {EBADF, 9},
                                                {ECHILD, 10},
                                                {EAGAIN, 11},
                                                {ENOMEM, 12},
                                                {EACCES, 13},
                                                {EFAULT, 14},
                                                {ENOTBLK, 15},
                                                {EBUSY, 16},
                                                {EEXIST, 17},
                                                {EXDEV, 18},
                                                {ENODEV, 19},
                                                {ENOTDIR, 20},
                                                {EISDIR, 21},
                                                {EINVAL, 22},
                                                {ENFILE, 23},
                                                {EMFILE, 24},
                                                {ENOTTY, 25},
                                                {ETXTBSY, 26},
                                                {EFBIG, 27},
                                                {ENOSPC, 28},
                                                {ESPIPE, 29},
                                                {EROFS, 30},
                                                {EMLINK, 31},
                                                {EPIPE, 32},
                                                {EDOM, 33},
                                                {ERANGE, 34},
                                                {EDEADLK, 35},
                                                {ENAMETOOLONG, 36},
                                                {ENOLCK, 37},
                                                {ENOSYS, 38},
                                                {ENOTEMPTY, 39},
                                                {ELOOP, 40},
                                                {ENOMSG, 42},
                                                {EIDRM, 43},
                                                {ECHRNG, 44},
                                                {EL2NSYNC, 45},
                                                {EL3HLT, 46},
                                                {EL3RST, 47},
                                                {ELNRNG, 48},
                                                {EUNATCH, 49},
                                                {ENOCSI, 50},
                                                {EL2HLT, 51},
                                                {EBADE, 52},
                                                {EBADR, 53},
                                                {EXFULL, 54},
                                                {ENOANO, 55},
                                                {EBADRQC, 56},
                                                {EBADSLT, 57},
                                                {EBFONT, 59},
                                                {ENOSTR, 60},
                                                {ENODATA, 61},
                                                {ETIME, 62},
                                                {ENOSR, 63},
                                                {ENONET, 64},
                                                {ENOPKG, 65},
                                                {EREMOTE, 66},
                                                {ENOLINK, 67},
                                                {EADV, 68},
                                                {ESRMNT, 69},
                                                {ECOMM, 70},
                                                {EPROTO, 71},
                                                {EMULTIHOP, 72},
                                                {EDOTDOT, 73},
                                                {EBADMSG, 74},
                                                {EOVERFLOW, 75},
                                                {ENOTUNIQ, 76},
                                                {EBADFD, 77},
                                                {EREMCHG, 78},
                                                {ELIBACC, 79},
                                                {ELIBBAD, 80},
                                                {ELIBSCN, 81},
                                                {ELIBMAX, 82},
                                                {ELIBEXEC, 83},
                                                {EILSEQ, 84},
                                                {ERESTART, 85},
                                                {ESTRPIPE, 86},
                                                {EUSERS, 87},
                                                {ENOTSOCK, 88},
                                                {EDESTADDRREQ, 89},
                                                {EMSGSIZE, 90},
                                                {EPROTOTYPE, 91},
                                                {ENOPROTOOPT, 92},
                                                {EPROTONOSUPPORT, 93},
                                                {ESOCKTNOSUPPORT, 94},
                                                {EOPNOTSUPP, 95},
                                                {EPFNOSUPPORT, 96},
                                                {EAFNOSUPPORT, 97},
                                                {EADDRINUSE, 98},
                                                {EADDRNOTAVAIL, 99},
                                                {ENETDOWN, 100},
                                                {ENETUNREACH, 101},
                                                {ENETRESET, 102},
                                                {ECONNABORTED, 103},
                                                {ECONNRESET, 104},
                                                {ENOBUFS, 105},
                                                {EISCONN, 106},
                                                {ENOTCONN, 107},
                                                {ESHUTDOWN, 108},
                                                {ETOOMANYREFS, 109},
                                                {ETIMEDOUT, 110},
                                                {ECONNREFUSED, 111},
                                                {EHOSTDOWN, 112},
                                                {EHOSTUNREACH, 113},
                                                {EALREADY, 114},
                                                {EINPROGRESS, 115},
                                                {ESTALE, 116},
                                                {EUCLEAN, 117},
                                                {ENOTNAM, 118},
                                                {ENAVAIL, 119},
                                                {EISNAM, 120},
                                                {EREMOTEIO, 121},
                                                {EDQUOT, 122},
                                                {ENOMEDIUM, 123},
                                                {EMEDIUMTYPE, 124},
                                                {ECANCELED, 125},
                                                {ENOKEY, 126},
                                                {EKEYEXPIRED, 127},
                                                {EKEYREVOKED, 128},
                                                {EKEYREJECTED, 129},
                                                {EOWNERDEAD, 130},
                                                {ENOTRECOVERABLE, 131},
                                                {ERFKILL, 132},
                                                {EHWPOISON, 133}};

constexpr bool hostErrnosAreGeneric() {
    for (const ErrnoNumber& e : kErrnoNumbers) {
        if (e.host != e.generic) return false;
    }
    return true;
}
inline constexpr bool kHostErrnosAreGeneric = hostErrnosAreGeneric();

constexpr int largestHostErrno() {
    int largest = 0;
    for (const ErrnoNumber& e : kErrnoNumbers) largest = e.host > largest ? e.host : largest;
    return largest;
}

// Indexed by the host's number: the generic one, 0 where no name has it.
inline constexpr auto kGenericByHost = [] {
    std::array<int16_t, largestHostErrno() + 1> t{};
    for (const ErrnoNumber& e : kErrnoNumbers) t[e.host] = e.generic;
    return t;
}();

constexpr bool eachHostNumberOnce() {
    for (const ErrnoNumber& e : kErrnoNumbers) {
        if (kGenericByHost[e.host] != e.generic) return false;
    }
    return true;
}
static_assert(eachHostNumberOnce(), "two errno names share a host number");

}  // namespace wire_status_detail

// A status for the wire: 0 and positive values (lengths, counts) as they
// are, a negative errno of this host as the negative generic number (one no
// name has is kept). Where the host's numbers are the generic ones this is
// the identity, at compile time.
constexpr int32_t wireStatus(int32_t status) {
    if constexpr (wire_status_detail::kHostErrnosAreGeneric) {
        return status;
    } else {
        using wire_status_detail::kGenericByHost;
        if (status >= 0 || -int64_t{status} >= static_cast<int64_t>(kGenericByHost.size())) {
            return status;
        }
        const int16_t generic = kGenericByHost[static_cast<size_t>(-status)];
        return generic != 0 ? -generic : status;
    }
}

// The statuses the server itself puts in replies, where no system call gave
// one. Each is a wire value: clients compare against these exact numbers.

// The device is not managed, its usbfs handle is closed, or it went away.
constexpr int32_t kStatusNoDevice = -ENODEV;
static_assert(kStatusNoDevice == -19, "clients read the Linux value");

// An operation (its system call, control transfer or hook) failed; the
// errno is not passed on.
constexpr int32_t kStatusFailed = -1;

}  // namespace kestrun
