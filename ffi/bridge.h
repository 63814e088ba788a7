#ifndef STALLWICK_FFI_BRIDGE_H
#define STALLWICK_FFI_BRIDGE_H

/*
 * The desktop bridge: the core behind plain C functions over one opaque
 * handle, with one callback for everything that comes back.
 *
 * Texts in both directions are NUL-terminated UTF-8. A text passed in is
 * borrowed for the call and copied before it returns; the text passed to the
 * callback belongs to the bridge and is valid only until the callback returns.
 *
 * Requests are JSON objects {"op": ..., ...}. Each is answered exactly once,
 * later, through the callback with the id given to bridge_request:
 *   {"id":7,"ok":<answer>}
 *   {"error":{"kind":"config","text":"request: missing op"},"id":7}
 * Events carry no id: {"event":"alert",...} after an inventory and during a
 * copy, {"event":"console","console":N,"what":...} for consoles. Answers and
 * events are compact JSON with object members in ascending byte order of their
 * keys; whole numbers keep their full 64 bits.
 *
 * Threads: the callback runs on one of the bridge's two "stallwick-core"
 * workers or on a console's own thread, never twice at once. It must not call
 * bridge_free; it may end the program (exit), which ends the bridge as any exit
 * does. Every other function may be called from any one thread (the front
 * end's), at any time between bridge_create and bridge_free.
 *
 * Nothing here fails towards the caller except bridge_create (null); no C++
 * exception ever leaves these functions.
 */

#include <stdint.h>

#ifdef __cplusplus
#define BRIDGE_NOEXCEPT noexcept
extern "C" {
#else
#define BRIDGE_NOEXCEPT
#endif

typedef struct BridgeHandle BridgeHandle;

/* Called with the context given to bridge_create and one answer or event. */
typedef void (*bridge_callback)(void* context, const char* text);

/* What bridge_console_frame did; all zero for an unknown console. */
typedef struct FrameInfo {
    uint32_t present; /* 1 when the console number is known */
    uint32_t width; /* the console picture's size in pixels, 0 x 0 before the first picture */
    uint32_t height;
    uint32_t changed; /* 1 when pixels were written into the buffer by this call */
    uint32_t left; /* the written area: first column and row ... */
    uint32_t top;
    uint32_t right; /* ... and the column and row just past it */
    uint32_t bottom;
} FrameInfo;

/*
 * Creates the bridge. config_dir and data_dir may be null (or not UTF-8) for
 * the default folders; practice != 0 keeps secrets in memory only, for the
 * life of the bridge. The callback is required. Returns null when there is no
 * folder for the saved connections or the run time cannot start. A readings
 * store that cannot be opened is not an error here: the operations that need
 * it answer "the record of readings and alerts could not be opened on this
 * computer".
 */
BridgeHandle* bridge_create(const char* config_dir, const char* data_dir, uint8_t practice, bridge_callback callback,
    void* context) BRIDGE_NOEXCEPT;

/*
 * Starts one request; its answer arrives later through the callback with this
 * id. A null text or one that is not UTF-8 or not JSON is answered
 * "request: not valid JSON". Answers of several requests may come in any order.
 */
void bridge_request(BridgeHandle* handle, uint64_t id, const char* text) BRIDGE_NOEXCEPT;

/*
 * Stops the running request of that id where it is: a program it runs is killed and
 * reaped, a wait ends, and nothing further of it starts. It is still answered once, with
 * what its operation answered by then or with the config error "the request was stopped".
 * An id that is not running (already answered, never sent) is ignored.
 */
void bridge_cancel(BridgeHandle* handle, uint64_t id) BRIDGE_NOEXCEPT;

/*
 * Switches the callback off (a callback in progress finishes first), closes
 * every console, stops the run time (waiting at most 2 seconds for running
 * requests) and frees the handle. No callback is made after it returns.
 * A null handle is ignored.
 */
void bridge_free(BridgeHandle* handle) BRIDGE_NOEXCEPT;

/*
 * Console input and picture, for a console number that "console_open"
 * answered. An unknown number does nothing; on a view-only console input is
 * dropped. None of them waits for the network.
 */

/* button: 0 left, 1 middle, 2 right (others are ignored). */
void bridge_console_button(BridgeHandle* handle, uint64_t console, uint32_t button, uint8_t pressed) BRIDGE_NOEXCEPT;
/* Puts the text on the guest's clipboard; null or not UTF-8 is ignored. */
void bridge_console_clipboard(BridgeHandle* handle, uint64_t console, const char* text) BRIDGE_NOEXCEPT;
/* An X key symbol. */
void bridge_console_keysym(BridgeHandle* handle, uint64_t console, uint32_t keysym, uint8_t pressed) BRIDGE_NOEXCEPT;
/* A key by its place: PC scan code set 1, 0x80 added for E0 keys; above 255 is sent as 255. */
void bridge_console_scancode(
    BridgeHandle* handle, uint64_t console, uint32_t keysym, uint32_t code, uint8_t pressed) BRIDGE_NOEXCEPT;
/* Picture coordinates; each above 65535 is sent as 65535. */
void bridge_console_pointer(BridgeHandle* handle, uint64_t console, uint32_t x, uint32_t y) BRIDGE_NOEXCEPT;
/*
 * Copies what changed since the last copy into the caller's RGBA buffer of
 * width x height pixels (4 bytes a pixel, no row padding), which the caller
 * keeps per console. When the size differs from the picture's (or buffer is
 * null), nothing is written and the answer tells the picture's size: call
 * again with a buffer of that size, which is then filled whole. Lowers the
 * console's frame-ready flag, so the next "frame" event comes after this call.
 */
FrameInfo bridge_console_frame(
    BridgeHandle* handle, uint64_t console, uint8_t* buffer, uint32_t width, uint32_t height) BRIDGE_NOEXCEPT;
/* Types the text (at most its first 8192 characters); null or not UTF-8 is ignored. */
void bridge_console_type(BridgeHandle* handle, uint64_t console, const char* text) BRIDGE_NOEXCEPT;
/* vertical: only the low byte counts; steps positive for up (or right), -20 to 20. */
void bridge_console_wheel(BridgeHandle* handle, uint64_t console, uint32_t vertical, int32_t steps) BRIDGE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
