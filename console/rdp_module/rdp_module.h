#pragma once

// The boundary between the program and its RDP console module, stallwick-rdp.so: the
// FreeRDP-facing part of RDP consoles, opened when the first one starts so that no other
// run loads FreeRDP. Plain C, so the two sides share no C++ run-time objects (the program
// may carry its own copy of the C++ library). Both are built together; the entry point's
// name carries the version of this boundary, so a module of another build is refused by
// name instead of being called with the wrong layout.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum StallwickRdpEventKind { STALLWICK_RDP_KEY = 0, STALLWICK_RDP_POINTER = 1 };

// One input event for the guest, as the program's RDP input code made it
// (console/rdp_input.hpp): a key with its scan code, or the pointer.
struct StallwickRdpEvent {
    uint8_t kind;
    uint8_t code; // key: scan code without the extended bit
    uint16_t flags; // key: k_kbd_*; pointer: k_ptr_*
    int16_t rotation; // pointer: wheel units
    uint16_t x;
    uint16_t y;
};

// Columns x0 to x1 - 1, rows y0 to y1 - 1.
struct StallwickRdpRect {
    uint16_t x0;
    uint16_t y0;
    uint16_t x1;
    uint16_t y1;
};

// The owner's input of one pass of the session loop.
struct StallwickRdpInput {
    const struct StallwickRdpEvent* events; // the program's, valid until the next take_input
    size_t count;
    uint16_t pointer_x; // where the owner's pointer is now
    uint16_t pointer_y;
    int closed; // the owner closed the console; nothing else is sent
};

// How the module's end text is to be read.
enum StallwickRdpEnd {
    STALLWICK_RDP_END_TEXT = 0, // the end text as it is
    STALLWICK_RDP_END_CLOSED = 1, // the owner closed the console
    STALLWICK_RDP_END_OPEN_FAILED = 2, // the connection failed with this error (a refused logon is told apart)
    STALLWICK_RDP_END_ACCOUNT_REFUSED = 3, // the host did not accept the Windows account
};

// What the module gets of one console. Every function is called with `self`, on the
// console thread (is_close_asked also on a thread of the module's while it connects);
// the texts live until the entry point returns.
struct StallwickRdpConsole {
    void* self;
    int socket; // the link's socket, which stays the program's; the module works on a dup()
    const char* server; // the host's name, as CredSSP's target
    const char* vm_id; // UTF-8, checked by the program
    const char* user; // the account without its domain
    const char* domain; // NULL: none
    char* password; // wiped by the module once FreeRDP holds it
    int hyper_v; // 1: the Hyper-V way (preconnection message, TLS at once); 0: standard negotiation

    // Takes the owner's queued commands as events, for a picture of `width` x `height`.
    void (*take_input)(void* self, uint16_t width, uint16_t height, struct StallwickRdpInput* input);
    int (*is_close_asked)(void* self);
    // The whole RGBA picture (alpha 255), with the part that changed; NULL: all of it.
    void (*publish)(
        void* self, const uint8_t* rgba, uint16_t width, uint16_t height, const struct StallwickRdpRect* changed);
    void (*raise_frame_ready)(void* self);
    // The desktop is up (after the first publish): keys go by scan code from now on.
    void (*opened)(void* self, uint16_t width, uint16_t height);
    // Called once, last: why the console ended.
    void (*ended)(void* self, enum StallwickRdpEnd how, const char* text);
};

// The scratch folder each console makes (in the temporary folder) for FreeRDP's own files,
// and removes when it ends.
#define STALLWICK_RDP_SCRATCH_PREFIX "stallwick-rdp-"

// Flags of a key event; a pointer event's flags are RDP's own.
#define STALLWICK_RDP_KEY_RELEASE 0x01
#define STALLWICK_RDP_KEY_EXTENDED 0x02

#define STALLWICK_RDP_ENTRY "stallwick_rdp_run_1"
// Runs the console until it ends; returns after `ended`.
typedef void StallwickRdpRun(const struct StallwickRdpConsole* console);
StallwickRdpRun stallwick_rdp_run_1;

#ifdef __cplusplus
}
#endif
