// Inflates one zlib block with ISA-L, as a VNC console's first ZRLE rectangle does, then asks
// the leak checker: what the stream keeps open for the program's life (the library) must be
// reachable. Built with optimisation, which drops a variable that the code never reads.

#include "console/inflate_stream.hpp"

#include <sanitizer/lsan_interface.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <vector>

using namespace stallwick::console;

int main()
{
    if (!inflate_engine_available(InflateEngine::isal)) {
        std::puts("inflate_kept_check: ISA-L is not installed here; zlib keeps nothing open");
        return 0;
    }
    const std::vector<std::uint8_t> plain(3000, 0x5a);
    std::vector<std::uint8_t> packed(compressBound(plain.size()));
    uLongf packed_size = packed.size();
    if (compress(packed.data(), &packed_size, plain.data(), plain.size()) != Z_OK) {
        std::puts("inflate_kept_check: zlib could not compress");
        return 1;
    }
    packed.resize(packed_size);
    {
        InflateStream stream(InflateEngine::isal);
        std::vector<std::uint8_t> out(plain.size());
        const auto step = stream.inflate(packed, out);
        if (step.status != InflateStream::Status::progressed || step.produced != plain.size() || out != plain) {
            std::puts("inflate_kept_check: ISA-L did not give back the block");
            return 1;
        }
    }
    if (__lsan_do_recoverable_leak_check() != 0) {
        std::puts("inflate_kept_check: the leak checker found memory that nothing points at");
        return 1;
    }
    std::puts("inflate_kept_check: no leak");
    return 0;
}
