/*
 * Builds an OpenSSL filter BIO that passes calls to the next BIO in the chain and lets a set of
 * hooks look in. Outgoing bytes meet their hook before they are written on, incoming bytes after
 * they are read. The hooks travel as the BIO's data pointer, so one set of functions serves
 * different filters.
 */
#include "console/rdp_module/tls_filter.hpp"

namespace stallwick::rdp_module {

namespace {

const TlsFilterHooks& hooks_of(BIO* bio)
{
    return *static_cast<const TlsFilterHooks*>(BIO_get_data(bio));
}

int filter_write(BIO* bio, const char* data, int length)
{
    const TlsFilterHooks& hooks = hooks_of(bio);
    if (hooks.before_call != nullptr)
        hooks.before_call();
    BIO* next = BIO_next(bio);
    if (next == nullptr)
        return 0;
    // Storage for a hook that changes the bytes; it must last until BIO_write returns. The length
    // is passed on as it was, so a replacement needs at least that many bytes.
    std::vector<char> mended;
    if (hooks.outgoing != nullptr && length > 0)
        data = hooks.outgoing(data, static_cast<std::size_t>(length), mended);
    BIO_clear_retry_flags(bio);
    const int written = BIO_write(next, data, length);
    BIO_copy_next_retry(bio);
    return written;
}

int filter_read(BIO* bio, char* data, int length)
{
    BIO* next = BIO_next(bio);
    if (next == nullptr)
        return 0;
    BIO_clear_retry_flags(bio);
    const int got = BIO_read(next, data, length);
    // Copied before the incoming hook runs, so that the hook can read the retry state and clear it
    // with the last word.
    BIO_copy_next_retry(bio);
    const TlsFilterHooks& hooks = hooks_of(bio);
    if (hooks.incoming == nullptr)
        return got;
    return hooks.incoming(bio, data, got);
}

long filter_ctrl(BIO* bio, int command, long number, void* pointer)
{
    const TlsFilterHooks& hooks = hooks_of(bio);
    if (hooks.before_call != nullptr)
        hooks.before_call();
    BIO* next = BIO_next(bio);
    return next == nullptr ? 0 : BIO_ctrl(next, command, number, pointer);
}

long filter_callback_ctrl(BIO* bio, int command, BIO_info_cb* callback)
{
    BIO* next = BIO_next(bio);
    return next == nullptr ? 0 : BIO_callback_ctrl(next, command, callback);
}

} // namespace

BIO_METHOD* make_tls_filter(const TlsFilterHooks& hooks)
{
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, hooks.name);
    if (method == nullptr)
        return nullptr;
    BIO_meth_set_write(method, filter_write);
    BIO_meth_set_read(method, filter_read);
    BIO_meth_set_ctrl(method, filter_ctrl);
    BIO_meth_set_callback_ctrl(method, filter_callback_ctrl);
    return method;
}

// On failure the result is nullptr and `inner` is left as it was, still the caller's to free.
BIO* push_tls_filter(BIO_METHOD* method, const TlsFilterHooks& hooks, BIO* inner)
{
    if (method == nullptr || inner == nullptr)
        return nullptr;
    BIO* filter = BIO_new(method);
    if (filter == nullptr)
        return nullptr;
    // Only the address is kept, so the hooks must outlive the BIO.
    BIO_set_data(filter, const_cast<TlsFilterHooks*>(&hooks));
    // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
    BIO_set_init(filter, 1);
    return BIO_push(filter, inner);
}

} // namespace stallwick::rdp_module
