#pragma once

// One zlib-format stream inflated piece by piece as its bytes arrive, behind one small seam
// so that the inflater can be chosen: ISA-L's where the build has it and the library loads
// (faster on the recorded desktop streams), zlib's otherwise.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace stallwick::console {

enum class InflateEngine { zlib, isal };

// The engine new streams use: ISA-L when built in and its library loads, else zlib.
InflateEngine default_inflate_engine();
bool inflate_engine_available(InflateEngine engine);
const char* inflate_engine_name(InflateEngine engine);

class InflateStream {
public:
    enum class Status {
        progressed, // took or gave bytes, or had nothing to do
        failed, // the data is not a valid stream, or the stream could not be set up
    };
    struct Step {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        Status status = Status::progressed;
    };

    explicit InflateStream(InflateEngine engine = default_inflate_engine());
    InflateStream(InflateStream&&) noexcept;
    InflateStream& operator=(InflateStream&&) noexcept;
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    ~InflateStream();

    // Inflates from `in` into `out` until one of them is used up, continuing the stream of the
    // calls before; all output up to a sync-flush point in `in` is given out.
    Step inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

    struct Engine;

private:
    std::unique_ptr<Engine> m_engine;
};

} // namespace stallwick::console
