/*
 * Inflates one zlib-format stream in pieces through a chosen engine. InflateStream forwards each
 * call to the Engine that make_engine built for it; the engine keeps the decompression state
 * between calls, so pieces must come in stream order. Both engines point their library at the
 * caller's buffers for one call and report how far the remaining counts fell. ISA-L's functions
 * are looked up once per process and shared by the streams that use them, while a request for
 * ISA-L that cannot be met gets zlib.
 */
#include "console/inflate_stream.hpp"

#include <zlib.h>
#ifdef STALLWICK_HAVE_ISAL
#include "platform/shared_library.hpp"

#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <limits>
#include <mutex>

namespace stallwick::console {

// Held by pointer and not copyable, so an engine stays at one address while its InflateStream
// moves. zlib needs this: its internal state points back at the z_stream it was set up with.
struct InflateStream::Engine {
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    virtual ~Engine() = default;
    virtual Step inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
};

namespace {

// Both libraries count in 32 bits: larger spans are taken a part at a time by the caller's loop.
std::uint32_t clamp32(std::size_t size)
{
    return static_cast<std::uint32_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

class ZlibEngine final : public InflateStream::Engine {
public:
    // A constructor has no status to return, so a failed set-up is remembered here and told by the
    // first inflate call.
    ZlibEngine() { m_ready = inflateInit(&m_stream) == Z_OK; }
    ~ZlibEngine() override
    {
        if (m_ready)
            inflateEnd(&m_stream);
    }

    InflateStream::Step inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override
    {
        if (!m_ready)
            return { 0, 0, InflateStream::Status::failed };
        m_stream.next_in = const_cast<Bytef*>(in.data());
        m_stream.avail_in = clamp32(in.size());
        m_stream.next_out = out.data();
        m_stream.avail_out = clamp32(out.size());
        // Taken after the clamp, so the differences below count only what was offered in this
        // call, not the full spans.
        const uInt in_before = m_stream.avail_in;
        const uInt out_before = m_stream.avail_out;
        // Z_BUF_ERROR only means that no progress was possible, for instance with empty input or a
        // full output, and the stream can go on. Z_NEED_DICT is positive but counts as failed,
        // since no dictionary is ever set here.
        const int rc = ::inflate(&m_stream, Z_SYNC_FLUSH);
        const InflateStream::Step step { in_before - m_stream.avail_in, out_before - m_stream.avail_out,
            rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR ? InflateStream::Status::progressed
                                                                  : InflateStream::Status::failed };
        return step;
    }

private:
    z_stream m_stream {};
    bool m_ready = false;
};

#ifdef STALLWICK_HAVE_ISAL
// ISA-L is opened when the first stream needs it (the first VNC console), not at the start
// of every run: it is bound in full when loaded. Without it, streams inflate with zlib.
struct IsalApi {
    decltype(&::isal_inflate_init) isal_inflate_init = nullptr;
    decltype(&::isal_inflate) isal_inflate = nullptr;
};

const IsalApi* isal_api()
{
    static std::once_flag once;
    static const IsalApi* api = nullptr;
    // The attempt is made once: if it fails, api stays null and later calls return null without
    // trying again. Threads that arrive during the attempt wait for its result.
    std::call_once(once, [] {
        auto opened = platform::SharedLibrary::open({ "libisal.so.2", "libisal.so" });
        if (!opened)
            return;
        // Bound into a local first, so that a library with only one of the two functions is never
        // published.
        IsalApi bound;
        if (!opened->bind(bound.isal_inflate_init, "isal_inflate_init")
            || !opened->bind(bound.isal_inflate, "isal_inflate"))
            return;
        // Kept open for the program's life: streams of any thread may use it.
        platform::keep_for_program_life(std::move(*opened));
        api = new IsalApi(bound);
    });
    return api;
}

class IsalEngine final : public InflateStream::Engine {
public:
    explicit IsalEngine(const IsalApi& api)
        : m_api(api)
    {
        m_api.isal_inflate_init(&m_state);
        // Set after the init call, which resets this field. It makes ISA-L expect the zlib header
        // and checksum rather than bare deflate data.
        m_state.crc_flag = ISAL_ZLIB;
    }

    InflateStream::Step inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override
    {
        m_state.next_in = const_cast<std::uint8_t*>(in.data());
        m_state.avail_in = clamp32(in.size());
        m_state.next_out = out.data();
        m_state.avail_out = clamp32(out.size());
        const std::uint32_t in_before = m_state.avail_in;
        const std::uint32_t out_before = m_state.avail_out;
        const int rc = m_api.isal_inflate(&m_state);
        // ISA-L's errors are negative; running out of input or output is told by small positive
        // codes, which are normal here. ISAL_NEED_DICT is positive too and has to be excluded by
        // name.
        return { in_before - m_state.avail_in, out_before - m_state.avail_out,
            rc >= 0 && rc != ISAL_NEED_DICT ? InflateStream::Status::progressed : InflateStream::Status::failed };
    }

private:
    const IsalApi& m_api;
    inflate_state m_state {};
};
#endif

std::unique_ptr<InflateStream::Engine> make_engine(InflateEngine engine)
{
#ifdef STALLWICK_HAVE_ISAL
    if (engine == InflateEngine::isal) {
        if (const IsalApi* api = isal_api())
            return std::make_unique<IsalEngine>(*api);
    }
#endif
    (void)engine;
    return std::make_unique<ZlibEngine>();
}

} // namespace

InflateEngine default_inflate_engine()
{
    return inflate_engine_available(InflateEngine::isal) ? InflateEngine::isal : InflateEngine::zlib;
}

bool inflate_engine_available(InflateEngine engine)
{
#ifdef STALLWICK_HAVE_ISAL
    if (engine == InflateEngine::isal)
        return isal_api() != nullptr;
#endif
    return engine == InflateEngine::zlib;
}

const char* inflate_engine_name(InflateEngine engine)
{
    return engine == InflateEngine::isal ? "ISA-L" : "zlib";
}

InflateStream::InflateStream(InflateEngine engine)
    : m_engine(make_engine(engine))
{
}
// Defaulted here, where Engine is a complete type that unique_ptr can delete. A moved-from stream
// has no engine: assign to it or destroy it, but do not call inflate on it.
InflateStream::InflateStream(InflateStream&&) noexcept = default;
InflateStream& InflateStream::operator=(InflateStream&&) noexcept = default;
InflateStream::~InflateStream() = default;

InflateStream::Step InflateStream::inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out)
{
    return m_engine->inflate(in, out);
}

} // namespace stallwick::console
