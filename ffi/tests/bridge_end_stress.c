/*
 * Bridges ended with every kind of work in flight, through the C functions
 * alone, as the desktop program uses them. Several copies of the program's
 * rounds run at once, pinned to one core, so that the scheduler cuts in
 * everywhere.
 *
 *   bridge_end_stress MODE [ROUNDS [COPIES]]
 *
 * MODE:
 *   demo     two demo connections, 500 requests of ten kinds sent without
 *            waiting, the bridge freed 0-20 ms later;
 *   busy     the same on two cores, where the bridge's two threads run at
 *            once, with BUSY busy loops (STALLWICK_STRESS_BUSY, else 4)
 *            competing for those cores: a stop that reaches a request's work
 *            on one thread while that work ends on the other;
 *   exit     the same, but the process ends (exit) without bridge_free;
 *   keyring  the session bus is a socket that accepts and never answers:
 *            requests that reach the keyring must not stop the others, and
 *            bridge_free must still return within its limit;
 *   mail     two bridges freed while their test mails wait on a server that
 *            never answers; the next bridge must still be served;
 *   exit_while_free
 *            each round a process of its own whose main thread calls exit(7)
 *            while bridge_free runs on another thread, consoles still opening;
 *            it must end with status 7 and nothing of the bridge may run on
 *            while the program's statics go (it lingers after them);
 *   fork_exit
 *            a child forked beside a running bridge calls exit(7): it has none
 *            of the bridge's threads, so its exit must leave the bridge alone;
 *   exit_in_callback
 *            each round a process of its own whose callback calls exit(7), on
 *            an answer (a worker's thread) or on a console's first event (the
 *            console's thread), consoles and inventories still in flight; it
 *            must end with status 7, nothing of the bridge running on after
 *            the program's statics;
 *   no_thread
 *            the run time's second thread cannot start (the address space
 *            allows only one stack): bridge_create gives null;
 *   keyring-late
 *            a real keyring behind a bus that holds new connections past the
 *            limit (3 s) and then answers: a store or a removal given up at
 *            the limit must lose to the next store of the same key (which has
 *            45 s, room for a crowded machine), a bridge freed meanwhile must
 *            leave no secret behind.
 *
 * ROUNDS defaults to STALLWICK_STRESS_ROUNDS, else a short run (8; 4 for exit_while_free, exit_in_callback and
 * busy; 2 for keyring, keyring-late, mail, fork_exit and no_thread); COPIES to
 * STALLWICK_STRESS_COPIES, else 2 (1 for busy). All copies run on one core: the first the
 * program may run on (taskset chooses it), e.g. a long run of four copies on core 3:
 *
 *   taskset -c 3 bridge_end_stress demo 300 4
 *
 * busy runs on the first two cores it may run on instead, e.g. a long run on cores 0 and 1:
 *
 *   taskset -c 0,1 bridge_end_stress busy 200
 *
 * A mode whose peer's programs are missing is skipped with status 77.
 */
#define _GNU_SOURCE
#include "ffi/bridge.h"
#include "ffi/tests/one_core.h"
#include "testing/late_keyring.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* bridge_free's own limit is 2 s; the rest is room for a crowded machine. */
#define FREE_LIMIT_MS 10000
#define ANSWER_LIMIT_MS 60000
#define REQUESTS 500
/* An exit ends its run time within its 1.2 s limit for owned work; the rest is room for a crowded machine. */
#define EXIT_LIMIT_MS 60000

static const char* g_mode = "demo";
static long g_longest_free_ms = 0;

/* The keyring a copy started, stopped by a failing copy too: its daemons must not outlive it. */
static struct LateKeyring* g_late_keyring = NULL;
static pid_t g_late_keyring_owner = 0;

static void fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "bridge_end_stress %s [%d]: ", g_mode, (int)getpid());
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    if (g_late_keyring && g_late_keyring_owner == getpid())
        late_keyring_stop(g_late_keyring);
    _exit(1);
}

static long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static void sleep_ms(long ms)
{
    struct timespec t = { ms / 1000, (ms % 1000) * 1000000L };
    while (nanosleep(&t, &t) != 0 && errno == EINTR) { }
}

/* What came back from one bridge. */
typedef struct {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    atomic_int freed;
    char answered[64]; /* ids 0..63: 1 once answered ok, 2 once answered with an error */
    char last_error[512];
} Inbox;

static void inbox_init(Inbox* inbox)
{
    memset(inbox, 0, sizeof *inbox);
    pthread_mutex_init(&inbox->lock, NULL);
    pthread_cond_init(&inbox->changed, NULL);
}

static void inbox_destroy(Inbox* inbox)
{
    pthread_mutex_destroy(&inbox->lock);
    pthread_cond_destroy(&inbox->changed);
}

/* What the callback of an exit_in_callback process ends the program on, and where it says
 * that it is about to. */
enum { EXIT_NEVER, EXIT_ON_ANSWER, EXIT_ON_CONSOLE };
static atomic_int g_exit_on = EXIT_NEVER;
static int g_exit_told = -1;
static atomic_int g_linger = 0;

static int is_exit_trigger(const char* text)
{
    switch (atomic_load(&g_exit_on)) {
    case EXIT_ON_ANSWER: {
        /* An answer to one of the requests sent after the two opens (ids from 100). */
        const char* id = strncmp(text, "{\"id\":", 6) == 0 ? text + 6 : NULL;
        if (!id && strncmp(text, "{\"error\":", 9) == 0) {
            id = strstr(text, ",\"id\":");
            id = id ? id + 6 : NULL;
        }
        return id && strtol(id, NULL, 10) >= 100;
    }
    case EXIT_ON_CONSOLE:
        return strncmp(text, "{\"console\":", 11) == 0;
    default:
        return 0;
    }
}

static void on_text(void* context, const char* text)
{
    Inbox* inbox = context;
    if (atomic_load(&inbox->freed))
        fail("a callback came after bridge_free returned: %.200s", text);
    if (is_exit_trigger(text)) {
        const char told = 'x';
        if (write(g_exit_told, &told, 1) != 1)
            fail("cannot tell that the callback exits: %s", strerror(errno));
        atomic_store(&g_linger, 1);
        exit(7);
    }
    const char* id = strstr(text, "\"id\":");
    if (!id || strncmp(text, "{\"event\"", 8) == 0)
        return;
    long number = strtol(id + 5, NULL, 10);
    if (number < 0 || number >= 64)
        return;
    pthread_mutex_lock(&inbox->lock);
    const int ok = strstr(text, "\"ok\":") != NULL;
    inbox->answered[number] = ok ? 1 : 2;
    if (!ok)
        snprintf(inbox->last_error, sizeof inbox->last_error, "%s", text);
    pthread_cond_broadcast(&inbox->changed);
    pthread_mutex_unlock(&inbox->lock);
}

/* Waits for the answer of a small id; its kind, or 0 when none came in time. */
static int wait_answer(Inbox* inbox, int id, long limit_ms)
{
    const long deadline = now_ms() + limit_ms;
    pthread_mutex_lock(&inbox->lock);
    while (!inbox->answered[id]) {
        const long left = deadline - now_ms();
        if (left <= 0)
            break;
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += left / 1000;
        until.tv_nsec += (left % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&inbox->changed, &inbox->lock, &until);
    }
    const int kind = inbox->answered[id];
    pthread_mutex_unlock(&inbox->lock);
    return kind;
}

static void write_file(const char* path, const char* text)
{
    FILE* file = fopen(path, "w");
    if (!file || fputs(text, file) < 0 || fclose(file) != 0)
        fail("cannot write %s", path);
}

static void make_folders(const char* root, char* config, char* data, size_t size)
{
    snprintf(config, size, "%s/config", root);
    snprintf(data, size, "%s/data", root);
    mkdir(config, 0700);
    mkdir(data, 0700);
}

static const char* k_demo_connections = "[[connection]]\nname = \"lab\"\nprovider = \"mock\"\nhost = \"demo\"\n"
                                        "port = 8006\nuser = \"\"\nread_only = false\n\n"
                                        "[[connection]]\nname = \"lab2\"\nprovider = \"mock\"\nhost = \"demo\"\n"
                                        "port = 8006\nuser = \"\"\nread_only = false\n";

static BridgeHandle* create(const char* root, uint8_t practice, Inbox* inbox)
{
    char config[512], data[512], file[600];
    make_folders(root, config, data, sizeof config);
    snprintf(file, sizeof file, "%s/connections.toml", config);
    write_file(file, k_demo_connections);
    BridgeHandle* bridge = bridge_create(config, data, practice, on_text, inbox);
    if (!bridge)
        fail("bridge_create gave null");
    return bridge;
}

static void free_within_limit(BridgeHandle* bridge, Inbox* inbox)
{
    const long started = now_ms();
    bridge_free(bridge);
    const long took = now_ms() - started;
    atomic_store(&inbox->freed, 1);
    if (took > g_longest_free_ms)
        g_longest_free_ms = took;
    if (took > FREE_LIMIT_MS)
        fail("bridge_free took %ld ms", took);
}

static void open_both(BridgeHandle* bridge, Inbox* inbox)
{
    bridge_request(bridge, 1, "{\"op\":\"open\",\"connection\":\"lab\"}");
    bridge_request(bridge, 2, "{\"op\":\"open\",\"connection\":\"lab2\"}");
    for (int id = 1; id <= 2; ++id) {
        if (wait_answer(inbox, id, ANSWER_LIMIT_MS) != 1)
            fail("open %d was not answered ok: %s", id, inbox->last_error);
    }
}

/* REQUESTS requests of ten kinds, sent without waiting; ids from 100. The copy and the
 * snapshot are given names of their own; every other kind is the same text each time. */
static void send_everything(BridgeHandle* bridge, int round)
{
    static const char* const k_kinds[10] = {
        "{\"op\":\"inventory\",\"connection\":\"lab\"}",
        "{\"op\":\"report\",\"connection\":\"lab2\"}",
        NULL, /* copy_guest */
        NULL, /* apply snapshot_create */
        "{\"op\":\"history\",\"connection\":\"lab\",\"target\":{\"what\":\"node\",\"node\":\"alpha\"}}",
        "{\"op\":\"close\",\"connection\":\"lab2\"}",
        "{\"op\":\"hardware\",\"connection\":\"lab\",\"guest\":[\"alpha\",\"vm\",\"100\"]}",
        "{\"op\":\"connections\"}",
        "{\"op\":\"console_open\",\"connection\":\"lab\",\"guest\":[\"beta\",\"vm\",\"102\"]}",
        "{\"op\":\"open\",\"connection\":\"lab2\"}",
    };
    char text[512];
    for (int i = 0; i < REQUESTS; ++i) {
        const uint64_t id = 100 + (uint64_t)i;
        const char* request = k_kinds[i % 10];
        if (i % 10 == 2) {
            snprintf(text, sizeof text,
                "{\"op\":\"copy_guest\",\"connection\":\"lab\",\"to\":\"lab2\",\"guest\":[\"alpha\",\"vm\",\"101\"],"
                "\"request\":{\"node\":\"beta\",\"store\":\"local\",\"import_store\":\"local\",\"name\":\"c%d\","
                "\"id\":\"%d\"}}",
                i, 1000 + i);
            request = text;
        } else if (i % 10 == 3) {
            snprintf(text, sizeof text,
                "{\"op\":\"apply\",\"connection\":\"lab\",\"change\":\"snapshot_create\",\"name\":\"s%d_%d\","
                "\"guest\":[\"alpha\",\"vm\",\"100\"]}",
                round, i);
            request = text;
        }
        bridge_request(bridge, id, request);
    }
}

static void demo_round(const char* root, int round, int end_by_exit)
{
    Inbox inbox;
    inbox_init(&inbox);
    BridgeHandle* bridge = create(root, 1, &inbox);
    open_both(bridge, &inbox);
    send_everything(bridge, round);
    sleep_ms(rand() % 21);
    if (end_by_exit)
        exit(0); /* requests, consoles and blocking work still in flight */
    free_within_limit(bridge, &inbox);
    inbox_destroy(&inbox);
}

/* A socket that takes connections and never reads or writes: a session bus, or a mail server,
 * that does not answer. */
typedef struct {
    int listener;
    atomic_int accepted;
} Silent;

static void* accept_silently(void* argument)
{
    Silent* silent = argument;
    for (;;) {
        int connection = accept(silent->listener, NULL, NULL);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return NULL;
        }
        atomic_fetch_add(&silent->accepted, 1); /* kept open, never read */
    }
}

static void start_silent(Silent* silent)
{
    pthread_t thread;
    if (listen(silent->listener, 64) != 0)
        fail("listen: %s", strerror(errno));
    if (pthread_create(&thread, NULL, accept_silently, silent) != 0)
        fail("no thread for the silent peer");
    pthread_detach(thread);
}

static void silent_bus(const char* root, Silent* silent)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/bus", root);
    silent->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (silent->listener < 0 || bind(silent->listener, (struct sockaddr*)&address, sizeof address) != 0)
        fail("cannot make the silent bus: %s", strerror(errno));
    char value[200];
    snprintf(value, sizeof value, "unix:path=%s", address.sun_path);
    setenv("DBUS_SESSION_BUS_ADDRESS", value, 1);
    start_silent(silent);
}

static int silent_tcp(Silent* silent)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    silent->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof address;
    if (silent->listener < 0 || bind(silent->listener, (struct sockaddr*)&address, sizeof address) != 0
        || getsockname(silent->listener, (struct sockaddr*)&address, &length) != 0)
        fail("cannot make the silent server: %s", strerror(errno));
    start_silent(silent);
    return ntohs(address.sin_port);
}

static void keyring_round(const char* root, int round)
{
    Inbox inbox;
    inbox_init(&inbox);
    char config[512], data[512], file[600];
    make_folders(root, config, data, sizeof config);
    snprintf(file, sizeof file, "%s/connections.toml", config);
    char connections[2048];
    snprintf(connections, sizeof connections,
        "%s\n[[connection]]\nname = \"pve\"\nprovider = \"proxmox\"\nhost = \"127.0.0.1\"\nport = 9\n"
        "user = \"root@pam\"\nread_only = false\n",
        k_demo_connections);
    write_file(file, connections);
    BridgeHandle* bridge = bridge_create(config, data, 0, on_text, &inbox);
    if (!bridge)
        fail("bridge_create gave null");
    /* Each of these asks the keyring, which never answers. */
    bridge_request(bridge, 10, "{\"op\":\"open\",\"connection\":\"pve\"}");
    char add[512];
    snprintf(add, sizeof add,
        "{\"op\":\"connection_add\",\"profile\":{\"name\":\"pve%d\",\"provider\":\"proxmox\",\"host\":\"127.0.0.1\","
        "\"port\":8006,\"user\":\"root@pam\",\"read_only\":false},\"secret\":\"s\"}",
        round);
    bridge_request(bridge, 11, add);
    bridge_request(bridge, 12, "{\"op\":\"alert_sending_set\",\"sending\":{},\"password\":\"p\"}");
    bridge_request(bridge, 13, "{\"op\":\"open\",\"connection\":\"pve\"}");
    bridge_request(bridge, 14, "{\"op\":\"connection_remove\",\"connection\":\"pve\"}");
    sleep_ms(500);
    /* The rest of the bridge goes on meanwhile. */
    bridge_request(bridge, 20, "{\"op\":\"connections\"}");
    if (wait_answer(&inbox, 20, 20000) != 1)
        fail("connections was not answered while the keyring hung: %s", inbox.last_error);
    bridge_request(bridge, 1, "{\"op\":\"open\",\"connection\":\"lab\"}");
    if (wait_answer(&inbox, 1, 20000) != 1)
        fail("the demo lab did not open while the keyring hung: %s", inbox.last_error);
    send_everything(bridge, round);
    sleep_ms(rand() % 21);
    free_within_limit(bridge, &inbox);
    inbox_destroy(&inbox);
}

/* Sends one request and waits for its answer: its kind (1 ok, 2 error). */
static int ask_and_wait(BridgeHandle* bridge, Inbox* inbox, int id, const char* request)
{
    bridge_request(bridge, (uint64_t)id, request);
    const int kind = wait_answer(inbox, id, ANSWER_LIMIT_MS);
    if (kind == 0)
        fail("request %d was not answered: %s", id, request);
    return kind;
}

static void add_request(char* text, size_t size, const char* name, const char* secret)
{
    snprintf(text, size,
        "{\"op\":\"connection_add\",\"profile\":{\"name\":\"%s\",\"provider\":\"proxmox\",\"host\":\"127.0.0.1\","
        "\"port\":8006,\"user\":\"root@pam\",\"read_only\":false},\"secret\":\"%s\"}",
        name, secret);
}

static void expect_secret(LateKeyring* keyring, const char* name, const char* wanted)
{
    char key[128], secret[256];
    snprintf(key, sizeof key, "Stallwick:%s", name);
    const int found = late_keyring_secret(keyring, key, secret, sizeof secret);
    if (found < 0)
        fail("the keyring could not be read: %s", secret);
    if (!wanted && found)
        fail("a secret of %s was left in the keyring", name);
    if (wanted && (!found || strcmp(secret, wanted) != 0))
        fail("the keyring holds %s for %s, not %s", found ? secret : "nothing", name, wanted);
}

/* Calls from now on are held 7 s at the bus, past their 3 s limit. */
static void hold_past_the_limit(LateKeyring* keyring)
{
    late_keyring_set_limit(keyring, 3);
    late_keyring_hold_connections(keyring, 7000);
}

/* Calls from now on pass at once, with all the time a crowded machine's keyring may take (the
 * keyring writes its file on every change). */
static void let_through(LateKeyring* keyring)
{
    late_keyring_hold_connections(keyring, 0);
    late_keyring_set_limit(keyring, 45);
}

/* Calls cut off at the limit while the keyring holds each new connection 7 s; the next call
 * on the same key must win once the held ones get through. */
static void keyring_late_round(const char* root, int round, LateKeyring* keyring)
{
    Inbox inbox;
    inbox_init(&inbox);
    BridgeHandle* bridge = create(root, 0, &inbox);
    char name[32], request[512];
    snprintf(name, sizeof name, "px%d", round);

    hold_past_the_limit(keyring);
    add_request(request, sizeof request, name, "OLD");
    if (ask_and_wait(bridge, &inbox, 10, request) != 2 || !strstr(inbox.last_error, "did not answer within 3 s"))
        fail("a store past the limit was not answered so: %s", inbox.last_error);
    let_through(keyring);
    add_request(request, sizeof request, name, "NEW");
    if (ask_and_wait(bridge, &inbox, 11, request) != 1)
        fail("the next store was refused: %s", inbox.last_error);

    hold_past_the_limit(keyring);
    snprintf(request, sizeof request, "{\"op\":\"connection_remove\",\"connection\":\"%s\"}", name);
    if (ask_and_wait(bridge, &inbox, 12, request) != 1)
        fail("connection_remove was refused: %s", inbox.last_error);
    let_through(keyring);
    add_request(request, sizeof request, name, "SECOND");
    if (ask_and_wait(bridge, &inbox, 13, request) != 1)
        fail("the store after the removal was refused: %s", inbox.last_error);

    /* The bridge is freed while these wait on the held keyring. */
    hold_past_the_limit(keyring);
    char orphan[32];
    snprintf(orphan, sizeof orphan, "pq%d", round);
    add_request(request, sizeof request, orphan, "GONE");
    bridge_request(bridge, 14, request);
    bridge_request(bridge, 15, "{\"op\":\"open\",\"connection\":\"lab\"}");
    sleep_ms(rand() % 21);
    free_within_limit(bridge, &inbox);
    let_through(keyring);

    if (!late_keyring_wait_until_quiet(keyring, ANSWER_LIMIT_MS))
        fail("connections to the keyring stayed open after the hold");
    expect_secret(keyring, name, "SECOND");
    expect_secret(keyring, orphan, NULL);
    inbox_destroy(&inbox);
}

static void mail_round(const char* root, int round)
{
    (void)round;
    Silent server = { -1, 0 };
    const int port = silent_tcp(&server);
    char sending[512];
    snprintf(sending, sizeof sending,
        "{\"op\":\"alert_sending_set\",\"sending\":{\"email\":{\"on\":true,\"server\":\"127.0.0.1\",\"port\":%d,"
        "\"security\":\"none\",\"user\":\"\",\"from\":\"a@example.org\",\"to\":\"b@example.org\"}}}",
        port);
    int expected = 0;
    for (int b = 0; b < 2; ++b) {
        Inbox inbox;
        inbox_init(&inbox);
        char folder[512];
        snprintf(folder, sizeof folder, "%s/b%d", root, b);
        mkdir(folder, 0700);
        BridgeHandle* bridge = create(folder, 1, &inbox);
        bridge_request(bridge, 1, sending);
        if (wait_answer(&inbox, 1, ANSWER_LIMIT_MS) != 1)
            fail("alert_sending_set was not answered ok: %s", inbox.last_error);
        for (int i = 0; i < 2; ++i)
            bridge_request(bridge, 2 + (uint64_t)i, "{\"op\":\"alert_send_test\"}");
        expected += 2;
        const long deadline = now_ms() + ANSWER_LIMIT_MS;
        while (atomic_load(&server.accepted) < expected && now_ms() < deadline)
            sleep_ms(5);
        if (atomic_load(&server.accepted) < expected)
            fail("the test mails did not reach the server");
        free_within_limit(bridge, &inbox);
        inbox_destroy(&inbox);
    }
    /* Another bridge of the same program, while those mails still wait on the server. */
    Inbox inbox;
    inbox_init(&inbox);
    char folder[512];
    snprintf(folder, sizeof folder, "%s/next", root);
    mkdir(folder, 0700);
    BridgeHandle* bridge = create(folder, 1, &inbox);
    bridge_request(bridge, 1, sending);
    if (wait_answer(&inbox, 1, 10000) != 1)
        fail("the next bridge's alert_sending_set was not answered within 10 s: %s", inbox.last_error);
    free_within_limit(bridge, &inbox);
    inbox_destroy(&inbox);
    close(server.listener);
}

/* Waits at most limit_ms for the child; its wait status, or fails when it has not ended. */
static int wait_child(pid_t child, long limit_ms, const char* what)
{
    const long deadline = now_ms() + limit_ms;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(child, &status, WNOHANG);
        if (got == child)
            return status;
        if (got < 0 && errno != EINTR)
            fail("waitpid: %s", strerror(errno));
        if (now_ms() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            fail("%s did not end within %ld ms", what, limit_ms);
        }
        sleep_ms(2);
    }
}

static void expect_status_7(int status, const char* what, int round)
{
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 7)
        fail("round %d: %s ended with %s %d, not status 7", round, what, WIFSIGNALED(status) ? "signal" : "status",
            WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
}

/* Runs after the program's last static destructor: whatever of a bridge still ran would
 * meet the statics gone. */
__attribute__((destructor)) static void linger_after_statics(void)
{
    if (atomic_load(&g_linger))
        sleep_ms(300);
}

static void* free_on_its_own(void* bridge)
{
    bridge_free(bridge);
    return NULL;
}

/* Consoles that open and inventories that read, sent without waiting; ids from 100. */
static void send_a_few(BridgeHandle* bridge)
{
    for (uint64_t i = 0; i < 12; ++i) {
        bridge_request(bridge, 100 + i,
            i % 3 == 2 ? "{\"op\":\"inventory\",\"connection\":\"lab\"}"
                       : "{\"op\":\"console_open\",\"connection\":\"lab\",\"guest\":[\"beta\",\"vm\",\"102\"]}");
    }
}

static void exit_while_free_child(const char* root)
{
    Inbox inbox;
    inbox_init(&inbox);
    BridgeHandle* bridge = create(root, 1, &inbox);
    open_both(bridge, &inbox);
    send_a_few(bridge);
    sleep_ms(rand() % 6);
    pthread_t freeing;
    if (pthread_create(&freeing, NULL, free_on_its_own, bridge) != 0)
        fail("no thread for bridge_free");
    sleep_ms(rand() % 3);
    atomic_store(&g_linger, 1);
    exit(7);
}

static void exit_while_free_round(const char* root, int round)
{
    const pid_t child = fork();
    if (child < 0)
        fail("fork: %s", strerror(errno));
    if (child == 0)
        exit_while_free_child(root);
    expect_status_7(wait_child(child, 60000, "the exiting process"), "the exiting process", round);
}

/* The callback itself calls exit(7), on the first answer to a request of send_a_few or on
 * the first console event; this thread only waits meanwhile. */
static void exit_in_callback_child(const char* root, int on_console, int told)
{
    g_exit_told = told;
    Inbox inbox;
    inbox_init(&inbox);
    BridgeHandle* bridge = create(root, 1, &inbox);
    open_both(bridge, &inbox);
    atomic_store(&g_exit_on, on_console ? EXIT_ON_CONSOLE : EXIT_ON_ANSWER);
    send_a_few(bridge);
    for (;;)
        pause();
}

/* Waits at most limit_ms for a byte on the pipe; 1 when it came. */
static int wait_told(int pipe_end, long limit_ms)
{
    const long deadline = now_ms() + limit_ms;
    for (;;) {
        const long left = deadline - now_ms();
        if (left <= 0)
            return 0;
        struct timeval until = { left / 1000, (left % 1000) * 1000 };
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(pipe_end, &readable);
        const int ready = select(pipe_end + 1, &readable, NULL, NULL, &until);
        if (ready < 0 && errno != EINTR)
            fail("select: %s", strerror(errno));
        char told = 0;
        if (ready > 0)
            return read(pipe_end, &told, 1) == 1;
    }
}

static void exit_in_callback_round(const char* root, int round)
{
    const int on_console = round % 2;
    const char* what = on_console ? "a console's first event" : "an answer";
    int told[2];
    if (pipe(told) != 0)
        fail("pipe: %s", strerror(errno));
    const pid_t child = fork();
    if (child < 0)
        fail("fork: %s", strerror(errno));
    if (child == 0) {
        close(told[0]);
        exit_in_callback_child(root, on_console, told[1]);
    }
    close(told[1]);
    if (!wait_told(told[0], ANSWER_LIMIT_MS)) {
        kill(child, SIGKILL);
        waitpid(child, NULL, 0);
        fail("round %d: %s did not come to the callback", round, what);
    }
    close(told[0]);
    char process[128];
    snprintf(process, sizeof process, "the process whose callback called exit() on %s", what);
    expect_status_7(wait_child(child, EXIT_LIMIT_MS, process), process, round);
}

static atomic_int g_forked_beside_a_bridge = 0;

/* LeakSanitizer asks this before its check at exit. A child forked beside a running bridge
 * has none of the threads whose stacks hold the bridge's memory, so the check would find
 * false leaks there. */
int __lsan_is_turned_off(void);
int __lsan_is_turned_off(void)
{
    return atomic_load(&g_forked_beside_a_bridge);
}

static void fork_exit_round(const char* root, int round)
{
    Inbox inbox;
    inbox_init(&inbox);
    BridgeHandle* bridge = create(root, 1, &inbox);
    (void)round;
    open_both(bridge, &inbox);
    send_a_few(bridge);
    sleep_ms(rand() % 11);
    const pid_t child = fork();
    if (child < 0)
        fail("fork: %s", strerror(errno));
    if (child == 0) {
        atomic_store(&g_forked_beside_a_bridge, 1);
        exit(7);
    }
    expect_status_7(wait_child(child, 30000, "the forked child"), "the forked child", round);
    free_within_limit(bridge, &inbox);
    inbox_destroy(&inbox);
}

/* How much address space the process has taken already, in bytes. */
static unsigned long long address_space_used(void)
{
    FILE* status = fopen("/proc/self/status", "r");
    if (!status)
        fail("cannot read /proc/self/status");
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, status)) {
        if (sscanf(line, "VmSize: %llu kB", &kib) == 1)
            break;
    }
    fclose(status);
    return kib * 1024ULL;
}

static void no_thread_child(const char* root)
{
    /* Each thread's stack takes 1 GiB, and there is room for one. */
    const size_t stack = 1UL << 30;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, stack) != 0
        || pthread_setattr_default_np(&attributes) != 0)
        fail("cannot set the default stack size");
    pthread_attr_destroy(&attributes);
    const unsigned long long room = address_space_used() + stack + (stack / 2);
    const struct rlimit limit = { room, room };
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        fail("setrlimit: %s", strerror(errno));
    Inbox inbox;
    inbox_init(&inbox);
    char config[512], data[512];
    make_folders(root, config, data, sizeof config);
    BridgeHandle* bridge = bridge_create(config, data, 1, on_text, &inbox);
    if (bridge)
        _exit(3); /* two stacks fit after all: the case was not made */
    _exit(7);
}

static void no_thread_round(const char* root, int round)
{
    const pid_t child = fork();
    if (child < 0)
        fail("fork: %s", strerror(errno));
    if (child == 0)
        no_thread_child(root);
    expect_status_7(wait_child(child, 60000, "bridge_create without room for a thread"), "bridge_create", round);
}

static int remove_entry(const char* path, const struct stat* status, int flag, struct FTW* where)
{
    (void)status;
    (void)flag;
    (void)where;
    return remove(path);
}

#define SKIPPED 77

/* One keyring per copy; a computer without its programs skips the mode. */
static LateKeyring* start_late_keyring(void)
{
    char why[2048];
    int missing = 0;
    LateKeyring* keyring = late_keyring_start(3, why, sizeof why, &missing);
    if (!keyring && missing) {
        printf("bridge_end_stress %s: skipped: %s\n", g_mode, why);
        exit(SKIPPED);
    }
    if (!keyring)
        fail("the keyring did not start: %s", why);
    return keyring;
}

static int copy_rounds(const char* root, int rounds, int copy)
{
    srand((unsigned)(time(NULL) ^ (getpid() << 8)));
    Silent bus = { -1, 0 };
    if (strcmp(g_mode, "keyring") == 0)
        silent_bus(root, &bus);
    LateKeyring* late = NULL;
    if (strcmp(g_mode, "keyring-late") == 0)
        late = start_late_keyring();
    g_late_keyring = late;
    g_late_keyring_owner = getpid();
    for (int round = 0; round < rounds; ++round) {
        char folder[512];
        snprintf(folder, sizeof folder, "%s/r%d", root, round);
        mkdir(folder, 0700);
        if (strcmp(g_mode, "demo") == 0 || strcmp(g_mode, "busy") == 0) {
            demo_round(folder, round, 0);
        } else if (strcmp(g_mode, "keyring") == 0) {
            keyring_round(folder, round);
        } else if (strcmp(g_mode, "mail") == 0) {
            mail_round(folder, round);
        } else if (strcmp(g_mode, "exit_while_free") == 0) {
            exit_while_free_round(folder, round);
        } else if (strcmp(g_mode, "exit_in_callback") == 0) {
            exit_in_callback_round(folder, round);
        } else if (strcmp(g_mode, "fork_exit") == 0) {
            fork_exit_round(folder, round);
        } else if (strcmp(g_mode, "no_thread") == 0) {
            no_thread_round(folder, round);
        } else if (late) {
            keyring_late_round(folder, round, late);
        } else {
            /* Each round is a process of its own that ends with its work in flight. */
            const pid_t child = fork();
            if (child < 0)
                fail("fork: %s", strerror(errno));
            if (child == 0)
                demo_round(folder, round, 1);
            int status = 0;
            if (waitpid(child, &status, 0) != child)
                fail("waitpid: %s", strerror(errno));
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                fail("round %d of copy %d ended with %s %d", round, copy, WIFSIGNALED(status) ? "signal" : "status",
                    WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        }
    }
    if (late) {
        g_late_keyring = NULL;
        late_keyring_stop(late);
    }
    if (g_longest_free_ms > 0)
        printf("bridge_end_stress %s: copy %d: the longest bridge_free took %ld ms\n", g_mode, copy, g_longest_free_ms);
    return 0;
}

static int default_rounds(void)
{
    const char* given = getenv("STALLWICK_STRESS_ROUNDS");
    if (given && atoi(given) > 0)
        return atoi(given);
    if (strcmp(g_mode, "keyring") == 0 || strcmp(g_mode, "keyring-late") == 0 || strcmp(g_mode, "mail") == 0
        || strcmp(g_mode, "no_thread") == 0 || strcmp(g_mode, "fork_exit") == 0)
        return 2;
    if (strcmp(g_mode, "exit_while_free") == 0 || strcmp(g_mode, "exit_in_callback") == 0
        || strcmp(g_mode, "busy") == 0)
        return 4;
    return 8;
}

static int default_copies(void)
{
    const char* given = getenv("STALLWICK_STRESS_COPIES");
    if (given && atoi(given) > 0)
        return atoi(given);
    return strcmp(g_mode, "busy") == 0 ? 1 : 2;
}

/* A process that spins until it is killed, or its parent ends. */
static pid_t start_busy_loop(void)
{
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0)
        fail("fork: %s", strerror(errno));
    if (child > 0)
        return child;
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    for (volatile unsigned long spins = 0;; spins = spins + 1) { }
}

static int busy_loops(void)
{
    const char* given = getenv("STALLWICK_STRESS_BUSY");
    if (given && atoi(given) >= 0 && atoi(given) <= 64)
        return atoi(given);
    return 4;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr,
            "usage: bridge_end_stress demo|busy|exit|keyring|keyring-late|mail|exit_while_free|exit_in_callback|"
            "fork_exit|no_thread [ROUNDS [COPIES]]\n");
        return 2;
    }
    g_mode = argv[1];
    if (strcmp(g_mode, "demo") != 0 && strcmp(g_mode, "busy") != 0 && strcmp(g_mode, "exit") != 0
        && strcmp(g_mode, "keyring") != 0 && strcmp(g_mode, "keyring-late") != 0 && strcmp(g_mode, "mail") != 0
        && strcmp(g_mode, "exit_while_free") != 0 && strcmp(g_mode, "exit_in_callback") != 0
        && strcmp(g_mode, "fork_exit") != 0 && strcmp(g_mode, "no_thread") != 0) {
        fprintf(stderr, "bridge_end_stress: unknown mode %s\n", g_mode);
        return 2;
    }
    const int rounds = argc > 2 ? atoi(argv[2]) : default_rounds();
    const int copies = argc > 3 ? atoi(argv[3]) : default_copies();
    if (rounds < 1 || copies < 1 || copies > 64) {
        fprintf(stderr, "bridge_end_stress: ROUNDS is a whole number from 1, COPIES from 1 to 64\n");
        return 2;
    }
    char root[] = "/tmp/stallwick-end-XXXXXX";
    if (!mkdtemp(root))
        fail("mkdtemp: %s", strerror(errno));
    /* A test run's own HOME and keyring settings: nothing reaches the user's. */
    setenv("HOME", root, 1);
    setenv("XDG_CONFIG_HOME", root, 1);
    setenv("XDG_DATA_HOME", root, 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const int busy = strcmp(g_mode, "busy") == 0;
    pin_to_cores(busy ? 2 : 1);
    pid_t loops[64];
    const int loop_count = busy ? busy_loops() : 0;
    for (int i = 0; i < loop_count; ++i)
        loops[i] = start_busy_loop();

    pid_t children[64];
    int started = 0;
    for (int copy = 0; copy < copies; ++copy) {
        char folder[600];
        snprintf(folder, sizeof folder, "%s/c%d", root, copy);
        mkdir(folder, 0700);
        const pid_t child = fork();
        if (child < 0)
            fail("fork: %s", strerror(errno));
        if (child == 0)
            exit(copy_rounds(folder, rounds, copy));
        children[started++] = child;
    }
    int failed = 0, skipped = 0;
    for (int i = 0; i < started; ++i) {
        int status = 0;
        const pid_t ended = waitpid(children[i], &status, 0);
        if (ended == children[i] && WIFEXITED(status) && WEXITSTATUS(status) == SKIPPED) {
            skipped = 1;
            continue;
        }
        if (ended != children[i] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "bridge_end_stress %s: copy %d failed (%s %d)\n", g_mode, i,
                WIFSIGNALED(status) ? "signal" : "status",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            failed = 1;
        }
    }
    for (int i = 0; i < loop_count; ++i) {
        kill(loops[i], SIGKILL);
        waitpid(loops[i], NULL, 0);
    }
    if (nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        fprintf(stderr, "bridge_end_stress: %s was left behind\n", root);
    if (!failed && skipped)
        return SKIPPED;
    if (!failed)
        printf("bridge_end_stress %s: %d copies of %d rounds passed\n", g_mode, copies, rounds);
    return failed;
}
