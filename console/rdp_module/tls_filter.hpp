#pragma once

// A BIO filter that passes both sides' bytes through to the BIO below it, with hooks that
// look at them on the way. The module puts two in FreeRDP's TLS stack (handshake_watch.hpp,
// stream_watch.hpp); each is a kind of BIO of its own, made once.

#include <cstddef>
#include <vector>

#include <openssl/bio.h>

namespace stallwick::rdp_module {

struct TlsFilterHooks {
    const char* name; // the BIO kind's name
    // At the start of each write and control call.
    void (*before_call)() = nullptr;
    // What goes down in place of the `length` bytes written: `data` itself, or a mended
    // copy kept in `mended`.
    const char* (*outgoing)(const char* data, std::size_t length, std::vector<char>& mended) = nullptr;
    // Called with what a read from below gave (`got`, as BIO_read answers); its answer is the read's.
    int (*incoming)(BIO* bio, char* data, int got) = nullptr;
};

// A BIO_METHOD for a filter with `hooks` (which must outlive it), or nullptr when OpenSSL
// cannot make one.
BIO_METHOD* make_tls_filter(const TlsFilterHooks& hooks);

// `inner` with a filter of `method` in front of it, or nullptr when either is missing or
// the filter cannot be made.
BIO* push_tls_filter(BIO_METHOD* method, const TlsFilterHooks& hooks, BIO* inner);

} // namespace stallwick::rdp_module
