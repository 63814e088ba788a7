/*
 * Drives the bridge through its C interface only, as the desktop program
 * will: demo connections in practice mode, every operation, events, a copy, a
 * console, and freeing with work still running. Compiled as C.
 */

#define _GNU_SOURCE
#include "ffi/bridge.h"

#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The upper limit of one wait, not a delay: wait_for returns as soon as a text matches, so only a
   failing run takes this long. */
enum { k_patience_seconds = 60 };

/* Every text the callback got, in order. */
typedef struct Inbox {
    pthread_mutex_t lock;
    pthread_cond_t arrived;
    /* Copies owned by the inbox, appended and never moved or dropped before inbox_free, so an
       index or a text pointer stays good while the array itself is reallocated. */
    char** texts;
    size_t count;
    size_t capacity;
    int in_callback;
    int overlapped;
    int freed; /* set once its bridge_free has returned */
    int late_calls;
} Inbox;

/* Counts failed checks, so that one run reports them all; main turns the count into the exit code.
   Only the thread of main changes it, since on_text never calls fail, and so it needs no lock. */
static int g_failures = 0;

static void fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "FAILED: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    ++g_failures;
}

/* Stores a copy of the text, so nothing here depends on how long the bridge keeps its own.
   Everything happens under the lock, because the main thread may be searching the array at the
   same time. */
static void on_text(void* context, const char* text)
{
    Inbox* inbox = (Inbox*)context;
    pthread_mutex_lock(&inbox->lock);
    if (inbox->freed)
        ++inbox->late_calls;
    if (inbox->in_callback)
        inbox->overlapped = 1;
    inbox->in_callback = 1;
    /* Doubles the room when full: 0 becomes 64, then 128, and so on. The first time texts is still
       null, which realloc treats as a plain allocation. */
    if (inbox->count == inbox->capacity) {
        inbox->capacity = inbox->capacity ? inbox->capacity * 2 : 64;
        inbox->texts = realloc(inbox->texts, inbox->capacity * sizeof(char*));
    }
    inbox->texts[inbox->count++] = strdup(text);
    inbox->in_callback = 0;
    /* Wakes wait_for, which then looks only at the texts it has not seen yet. */
    pthread_cond_broadcast(&inbox->arrived);
    pthread_mutex_unlock(&inbox->lock);
}

/* Must run before bridge_create gets the inbox as its context, because on_text takes the lock and
   relies on the zeroed counters and the null array. */
static void inbox_init(Inbox* inbox)
{
    memset(inbox, 0, sizeof *inbox);
    pthread_mutex_init(&inbox->lock, NULL);
    pthread_cond_init(&inbox->arrived, NULL);
}

/* Only for after the inbox's bridge has been freed, since a callback would still use the lock and
   the array. Pointers got from ask or text_at end here too. */
static void inbox_free(Inbox* inbox)
{
    for (size_t i = 0; i < inbox->count; ++i)
        free(inbox->texts[i]);
    free(inbox->texts);
    pthread_mutex_destroy(&inbox->lock);
    pthread_cond_destroy(&inbox->arrived);
}

static int starts_with(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

static int ends_with(const char* text, const char* suffix)
{
    size_t n = strlen(text), m = strlen(suffix);
    /* The length test comes first: with a text shorter than the suffix, n - m would wrap around
       and point far outside the text. */
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

/* Keys are sorted, so the id stands at a different end in each kind of answer: {"id":7,"ok":...}
   starts with it, {"error":...,"id":7} ends with it. The comma or brace after the number is part
   of the match, so that id 1 does not take the answer to id 10. */
static int is_answer_to(const char* text, uint64_t id)
{
    char head[48], tail[48];
    snprintf(head, sizeof head, "{\"id\":%" PRIu64 ",", id);
    snprintf(tail, sizeof tail, ",\"id\":%" PRIu64 "}", id);
    return starts_with(text, head) || (starts_with(text, "{\"error\":") && ends_with(text, tail));
}

/* Waits for the first text from `from` on that `matches`; its index, or -1. */
static long wait_for(Inbox* inbox, size_t from, int (*matches)(const char*, const void*), const void* what)
{
    struct timespec deadline;
    /* pthread_cond_timedwait takes an absolute time, and a condition made with default attributes,
       as in inbox_init, measures it on the realtime clock. One deadline covers the whole search,
       so other texts arriving do not prolong it. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += k_patience_seconds;
    pthread_mutex_lock(&inbox->lock);
    long found = -1;
    /* Lives outside the loop, so that each wake-up goes on where the last search ended. */
    size_t next = from;
    for (;;) {
        for (; next < inbox->count; ++next) {
            /* Runs with the lock held: a matcher may look at the text but must not call text_at or
               anything else that locks this inbox. */
            if (matches(inbox->texts[next], what)) {
                found = (long)next;
                break;
            }
        }
        if (found >= 0)
            break;
        /* Gives up the lock while it sleeps, which lets on_text add a text. A wake-up without a
           new text does no harm, as the loop just searches again and waits on. */
        if (pthread_cond_timedwait(&inbox->arrived, &inbox->lock, &deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&inbox->lock);
    return found;
}

static int matches_answer(const char* text, const void* id)
{
    return is_answer_to(text, *(const uint64_t*)id);
}

/* Finds a piece anywhere in the text. A piece may span several members only because the sorted
   keys give them a fixed order. */
static int matches_part(const char* text, const void* part)
{
    return strstr(text, (const char*)part) != NULL;
}

/* The lock guards the array, which on_text may move while growing it; the text itself stays put,
   so the pointer can be used after unlocking. Index -1 gives "(none)", which lets a check after a
   timed-out wait fail with a readable message instead of reading out of bounds. */
static const char* text_at(Inbox* inbox, long index)
{
    pthread_mutex_lock(&inbox->lock);
    const char* text = index >= 0 ? inbox->texts[index] : "(none)";
    pthread_mutex_unlock(&inbox->lock);
    return text;
}

typedef struct Client {
    BridgeHandle* bridge;
    Inbox inbox;
    /* The last id used, so the first request gets 1. Ids must not repeat within a client, because
       ask_at searches the inbox from its very start. */
    uint64_t next_id;
} Client;

/* Sends a request and waits for its answer; *at gets the answer's index. */
static const char* ask_at(Client* client, const char* request, long* at)
{
    uint64_t id = ++client->next_id;
    bridge_request(client->bridge, id, request);
    /* Searching from index 0 cannot miss an answer that came before the wait began, and cannot
       take an old one because the id is new. */
    long index = wait_for(&client->inbox, 0, matches_answer, &id);
    if (index < 0)
        fail("no answer to %s", request);
    if (at)
        *at = index;
    /* After a timeout this is "(none)", so the caller's own check normally fails as well and names
       the step. */
    return text_at(&client->inbox, index);
}

static const char* ask(Client* client, const char* request)
{
    return ask_at(client, request, NULL);
}

static void expect_part(const char* text, const char* part, const char* what)
{
    if (!strstr(text, part))
        fail("%s: expected %s in %s", what, part, text);
}

static void expect_text(const char* text, const char* expected, const char* what)
{
    if (strcmp(text, expected) != 0)
        fail("%s:\n  got      %s\n  expected %s", what, text, expected);
}

/* Looks at the very end of the answer, where an error has its id instead; a null deeper inside a
   result does not pass. */
static void expect_null(const char* text)
{
    if (!ends_with(text, ",\"ok\":null}"))
        fail("not an ok null answer: %s", text);
}

/* Accepts whatever result follows, null and false included; for operations whose result is not
   looked at further. */
static void expect_ok(const char* text, const char* what)
{
    if (!strstr(text, ",\"ok\":"))
        fail("%s: not an ok answer: %s", what, text);
}

static void make_folder(char* path, const char* name)
{
    /* The caller's buffer must hold 256 bytes. mkdtemp replaces the six X in place, so path then
       names the new folder. */
    snprintf(path, 256, "/tmp/sw-bridge-%s-XXXXXX", name);
    if (!mkdtemp(path)) {
        perror("mkdtemp");
        /* Nothing can be tested without the folder, so the run ends here, with 2 to tell it from
           the 1 of failed checks. */
        exit(2);
    }
}

static void remove_folder(const char* path)
{
    char command[400];
    snprintf(command, sizeof command, "rm -rf '%s'", path);
    if (system(command) != 0)
        fail("could not remove %s", path);
}

/* Adds a connection to the demo host and expects it to be accepted. For writable 0 the read_only
   member is left out rather than set to true, so "ro" also tests that a profile without it is
   read-only. */
static void add_demo(Client* client, const char* name, int writable)
{
    char request[400];
    snprintf(request, sizeof request,
        "{\"op\":\"connection_add\",\"profile\":{\"name\":\"%s\",\"provider\":\"mock\",\"host\":\"demo\","
        "\"port\":8006,\"user\":\"\"%s}}",
        name, writable ? ",\"read_only\":false" : "");
    expect_null(ask(client, request));
}

static void check_request_errors(Client* c)
{
    /* Takes an id by hand instead of through ask, which would print the request with %s if no
       answer came, and here the request is null. */
    uint64_t id = ++c->next_id;
    bridge_request(c->bridge, id, NULL);
    long at = wait_for(&c->inbox, 0, matches_answer, &id);
    char expected[200];
    snprintf(expected, sizeof expected,
        "{\"error\":{\"kind\":\"config\",\"text\":\"request: not valid JSON\"},\"id\":%" PRIu64 "}", id);
    /* Compares the whole text, and with it the order of the members and the place of the id. */
    expect_text(text_at(&c->inbox, at), expected, "null text");

    /* The largest 64-bit id has to come back digit for digit: a signed number cannot hold it, and
       a double would round it to 18446744073709551616. */
    bridge_request(c->bridge, 18446744073709551615ull, "{");
    uint64_t largest = 18446744073709551615ull;
    at = wait_for(&c->inbox, 0, matches_answer, &largest);
    expect_text(text_at(&c->inbox, at),
        "{\"error\":{\"kind\":\"config\",\"text\":\"request: not valid JSON\"},\"id\":18446744073709551615}",
        "not JSON, largest id");

    /* The quotes make this a JSON text but for its one byte, 0xff, which never occurs in UTF-8. */
    expect_part(ask(c, "\"\xff\""), "request: not valid JSON", "not UTF-8");
    /* A bare 3 is valid JSON, so it gets past the parser and fails only at the missing op. */
    expect_part(ask(c, "3"), "\"request: missing op\"", "not an object");
    expect_part(ask(c, "{\"op\":5}"), "\"request: missing op\"", "op not a text");
    /* The connection is checked before the op's name: this unknown op is first told that its
       connection is missing, then that "lab" is not connected. check_connections sends the second
       request again once "lab" is open and gets "unknown op". */
    expect_part(ask(c, "{\"op\":\"nothing\"}"), "\"request: missing connection\"", "unknown op, no connection");
    expect_part(ask(c, "{\"op\":\"nothing\",\"connection\":\"lab\"}"), "\"\\\"lab\\\" is not connected\"",
        "unknown op, closed connection");
}

/* Adds and opens the three demo connections that the later checks use: "lab" and "lab2", which may
   be changed, and "ro", which may not. It must therefore run before them, and after
   check_request_errors, which needs "lab" closed. */
static void check_connections(Client* c)
{
    add_demo(c, "lab", 1);
    add_demo(c, "lab2", 1);
    add_demo(c, "ro", 0);
    /* Host and port differ from the first "lab", so the name alone makes it a duplicate. */
    expect_part(ask(c,
                    "{\"op\":\"connection_add\",\"profile\":{\"name\":\"lab\",\"provider\":\"mock\",\"host\":\"d\","
                    "\"port\":1,\"user\":\"\"}}"),
        "a connection called \\\"lab\\\" already exists", "duplicate");
    expect_part(ask(c, "{\"op\":\"connection_add\",\"profile\":{\"name\":\"x\",\"provider\":\"pve\"}}"),
        "\"request: profile: unknown variant `pve`, expected one of `proxmox`, `pbs`, `libvirt`, `hyperv`, `mock`\"",
        "profile reader");
    /* Names the keeper uses for itself never become connections. */
    expect_part(ask(c,
                    "{\"op\":\"connection_add\",\"secret\":\"s\",\"profile\":{\"name\":\"_gkyypi-ikla\","
                    "\"provider\":\"proxmox\",\"host\":\"h\",\"port\":8006,\"user\":\"root@pam\"}}"),
        "\"kind\":\"config\"", "mail password key as a name");
    /* A secret is given, so the refusal cannot be the one for a missing secret that "pve1" gets
       below. */
    expect_part(ask(c,
                    "{\"op\":\"connection_add\",\"secret\":\"s\",\"profile\":{\"name\":\"lab#console\","
                    "\"provider\":\"proxmox\",\"host\":\"h\",\"port\":8006,\"user\":\"root@pam\"}}"),
        "\"kind\":\"config\"", "console login key as a name");
    /* A Proxmox connection without a secret is refused, and nothing is saved. */
    expect_part(ask(c,
                    "{\"op\":\"connection_add\",\"profile\":{\"name\":\"pve1\",\"provider\":\"proxmox\","
                    "\"host\":\"pve.example\",\"port\":8006,\"user\":\"root@pam\"}}"),
        "\"request: missing secret\"", "proxmox without secret");

    const char* listed = ask(c, "{\"op\":\"connections\"}");
    /* Nothing has been opened yet, so connected is false; the same list is asked for again after
       the opens. */
    expect_part(listed,
        "{\"connected\":false,\"host\":\"demo\",\"name\":\"lab\",\"port\":8006,\"provider\":\"mock\","
        "\"read_only\":false,\"user\":\"\"}",
        "connections");
    /* The error answer alone would not show that the profile stayed out of the saved list. */
    if (strstr(listed, "\"name\":\"pve1\"") != NULL)
        fail("a refused proxmox connection was saved: %s", listed);

    const char* opened = ask(c, "{\"op\":\"open\",\"connection\":\"lab\"}");
    expect_part(opened, "\"read_only\":false", "open");
    /* Capabilities come as a list of name and value pairs, not as an object. */
    expect_part(opened, "\"capabilities\":[[\"inventory\",{\"support\":\"supported\"}]", "open capabilities");
    expect_part(opened, "\"server\":{\"identity\":", "open server");
    expect_ok(ask(c, "{\"op\":\"open\",\"connection\":\"lab2\"}"), "open lab2");
    expect_part(ask(c, "{\"op\":\"open\",\"connection\":\"ro\"}"), "\"read_only\":true", "open ro");
    expect_part(ask(c, "{\"op\":\"open\",\"connection\":\"none\"}"), "there is no connection called \\\"none\\\"",
        "open unknown");
    expect_part(ask(c, "{\"op\":\"nothing\",\"connection\":\"lab\"}"), "\"request: unknown op\"", "unknown op");
    expect_part(ask(c, "{\"op\":\"OPEN\",\"connection\":\"lab\"}"), "\"request: unknown op\"", "names are exact");
    expect_part(
        ask(c, "{\"op\":\"connections\"}"), "{\"connected\":true,\"host\":\"demo\",\"name\":\"lab\"", "connected flag");
    /* Closing what was never open is no error, unlike opening an unknown connection above. */
    expect_null(ask(c, "{\"op\":\"close\",\"connection\":\"never\"}"));
    /* The number 1 is not taken for true. The refusal must also leave "lab" writable, as
       check_changes goes on to change its guests. */
    expect_part(ask(c, "{\"op\":\"set_read_only\",\"connection\":\"lab\",\"read_only\":1}"),
        "\"request: missing read_only\"", "set_read_only needs a truth value");
    expect_part(ask(c, "{\"op\":\"fingerprint\",\"host\":\"bad host!\",\"provider\":\"libvirt\"}"),
        "\"kind\":\"invalid\"", "fingerprint of a bad host");
    expect_part(ask(c, "{\"op\":\"fingerprint\",\"host\":\"h\",\"provider\":\"vmware\"}"), "\"request: provider\"",
        "fingerprint provider");
}

/* Reads from "lab" in the demo's first state: guest 100 must still be running here, and
   check_changes stops it later. */
static void check_reads(Client* c)
{
    const char* guest = ask(c,
        "{\"op\":\"guest\",\"connection\":\"lab\",\"guest\":{\"node\":\"alpha\",\"kind\":\"vm\","
        "\"id\":\"100\"}}");
    expect_part(guest, "\"guest\":{\"id\":\"100\",\"kind\":\"vm\",\"node\":\"alpha\"}", "guest");
    expect_part(guest, "\"state\":{\"state\":\"running\"}", "guest state");
    /* An id given as a number is refused, not turned into the text "100". */
    expect_part(ask(c,
                    "{\"op\":\"guest\",\"connection\":\"lab\",\"guest\":{\"node\":\"alpha\",\"kind\":\"vm\","
                    "\"id\":100}}"),
        "\"request: guest: invalid type: integer `100`, expected a string\"", "guest reader");
    /* An absent guest is read as null, hence the wording of the expected error. */
    expect_part(ask(c, "{\"op\":\"guest\",\"connection\":\"lab\"}"),
        "\"request: guest: invalid type: null, expected struct GuestRef\"", "guest missing");
    /* The same guest as a list, with its values in the order node, kind, id. The hardware request
       below gives the kind as {"vm":null}, a further accepted form. */
    expect_ok(ask(c, "{\"op\":\"config\",\"connection\":\"lab\",\"guest\":[\"alpha\",\"vm\",\"100\"]}"), "config");
    expect_ok(
        ask(c, "{\"op\":\"snapshots\",\"connection\":\"lab\",\"guest\":[\"alpha\",\"vm\",\"100\"]}"), "snapshots");
    expect_part(ask(c,
                    "{\"op\":\"hardware\",\"connection\":\"lab\",\"guest\":{\"node\":\"alpha\",\"kind\":{\"vm\":null},"
                    "\"id\":\"100\"}}"),
        "\"boot_choices\":", "hardware");
    /* A limit that is not a whole number still gets an ok answer, whereas the disk size in
       check_changes is refused for its fraction. */
    expect_ok(ask(c, "{\"op\":\"tasks\",\"connection\":\"lab\",\"limit\":7.5}"), "tasks");
    expect_ok(ask(c, "{\"op\":\"networks\",\"connection\":\"lab\"}"), "networks");
    expect_ok(ask(c, "{\"op\":\"media\",\"connection\":\"lab\"}"), "media");
    expect_part(ask(c, "{\"op\":\"backups\",\"connection\":\"lab\"}"), "\"unread\":", "backups");
    const char* next = ask(c, "{\"op\":\"next_guest_id\",\"connection\":\"lab\"}");
    /* The quote right after ok shows that the id is a text and not a number or an object. */
    if (!strstr(next, ",\"ok\":\""))
        fail("next_guest_id is not a bare text: %s", next);
    const char* history = ask(c,
        "{\"op\":\"history\",\"connection\":\"lab\",\"target\":{\"what\":\"node\",\"node\":"
        "\"alpha\"}}");
    expect_part(history, "\"csv\":\"time_utc,cpu_percent,", "history csv");
    /* The request names no range, so this is the default one. */
    expect_part(history, "\"range\":\"hour\"", "history range");
    expect_part(ask(c, "{\"op\":\"history\",\"connection\":\"lab\",\"target\":{\"node\":\"alpha\"}}"),
        "\"request: target: missing field `what`\"", "history target");
    const char* report = ask(c, "{\"op\":\"report\",\"connection\":\"lab\",\"kind\":\"inventory\"}");
    expect_part(report, "\"html\":\"", "report html");
    /* The report's JSON is itself carried as a text, so a quote comes before its opening brace;
       the report member holds the same kind of data as an object. */
    expect_part(report, "\"json\":\"{", "report json");
    expect_part(report, "\"report\":{\"connection\":\"lab\"", "report object");
    expect_part(
        ask(c, "{\"op\":\"report\",\"connection\":\"lab\",\"kind\":\"weekly\"}"), "\"request: kind\"", "report kind");
}

static void check_alerts(Client* c)
{
    /* A storage level that every demo store passes raises at the next pass. */
    expect_null(ask(c,
        "{\"op\":\"alert_rules_set\",\"rules\":{\"storage\":{\"warning\":1,\"critical\":null,"
        "\"minutes\":0}}}"));
    /* Neither this refused set nor the next may replace the rules saved above: the inventory below
       still has to raise the storage alert. */
    expect_part(ask(c, "{\"op\":\"alert_rules_set\",\"rules\":{\"host_cpu\":{\"warning\":95}}}"),
        "\"request: rules: missing field `minutes`\"", "rules reader");
    /* The level as a list: warning 120, critical null, minutes 0. It reads well, and only the
       check of the range refuses the 120. */
    expect_part(ask(c, "{\"op\":\"alert_rules_set\",\"rules\":{\"storage\":[120,null,0]}}"),
        "\"kind\":\"config\",\"text\":\"storage: a level is from 1 to 100 percent\"", "rules check");
    expect_part(ask(c, "{\"op\":\"alert_rules\"}"), "\"rules\":{\"backup_overdue_days\":null", "alert_rules");

    long answer_at = 0;
    /* Marks the end of the inbox, so that the search below starts with what the inventory brings. */
    size_t before = c->inbox.count;
    const char* inventory = ask_at(c, "{\"op\":\"inventory\",\"connection\":\"lab\"}", &answer_at);
    expect_part(inventory, "\"nodes\":[{", "inventory nodes");
    expect_part(inventory, "\"storages\":[{", "inventory storages");
    long event = wait_for(&c->inbox, before, matches_part, "\"event\":\"alert\",\"quiet\":false,\"what\":\"raised\"");
    /* Indexes follow the order of the callbacks, so the event must have the lower one: with the
       answer at 43, an event at 41 passes and one at 44 fails. */
    if (event < 0 || event > answer_at)
        fail("no alert event before the inventory answer");
    else
        expect_part(text_at(&c->inbox, event), "\"rule\":\"storage\"", "alert event");

    const char* alerts = ask(c, "{\"op\":\"alerts\"}");
    const char* id_at = strstr(alerts, "\"id\":");
    /* Adding 5 steps over the "id": just found, so that the second search finds the id of the
       first alert listed. */
    id_at = id_at ? strstr(id_at + 5, "\"id\":") : NULL; /* the answer's own id comes first */
    if (!id_at) {
        fail("no alert listed: %s", alerts);
    } else {
        char request[100];
        /* atoll stops at the first character that is not a digit, so the rest of the answer does
           no harm. */
        long long alert_id = atoll(id_at + 5);
        snprintf(request, sizeof request, "{\"op\":\"alert_ack\",\"id\":%lld}", alert_id);
        expect_part(ask(c, request), ",\"ok\":true}", "first acknowledgement");
        /* Acknowledging an alert twice is no error; false says that nothing changed this time. */
        expect_part(ask(c, request), ",\"ok\":false}", "second acknowledgement");
    }
    /* An id must be written as an integer: 3.0 has a whole value but counts as missing. */
    expect_part(ask(c, "{\"op\":\"alert_ack\",\"id\":3.0}"), "\"request: missing id\"", "alert_ack id");
    /* The largest signed 64-bit number, which the answer below also gives as no_end. A double
       would turn it into 9223372036854775808, so the exact digits show that it stays an integer
       all the way. */
    expect_null(ask(c, "{\"op\":\"alert_quiet\",\"connection\":\"lab2\",\"until\":9223372036854775807}"));
    const char* sending = ask(c, "{\"op\":\"alert_sending\"}");
    expect_part(sending, "\"no_end\":9223372036854775807", "no_end");
    expect_part(sending, "\"quiet\":{\"lab2\":9223372036854775807}", "quiet keeps 64 bits");
    expect_part(ask(c, "{\"op\":\"alert_sending_set\",\"sending\":{\"email\":{\"on\":true}}}"),
        "\"text\":\"email: enter the mail server\"", "sending check");
    /* An empty object is accepted, with every member at its default, so both ways of sending are
       off for the test alert below. The quiet time of "lab2" must survive this, since main looks
       for it in the second bridge. */
    expect_null(ask(c, "{\"op\":\"alert_sending_set\",\"sending\":{},\"password\":\"p\"}"));
    expect_part(ask(c, "{\"op\":\"alert_send_test\"}"), "neither email nor a web address is switched on", "test alert");
    /* Reports are a list; even an empty object is refused. */
    expect_part(ask(c, "{\"op\":\"timed_reports_set\",\"reports\":{}}"),
        "\"request: reports: invalid type: map, expected a sequence\"", "reports reader");
    expect_null(ask(c,
        "{\"op\":\"timed_reports_set\",\"reports\":[{\"connection\":\"lab\",\"kind\":\"all\","
        "\"format\":\"csv\",\"hour\":3,\"folder\":\"/tmp\"}]}"));
    /* The request had no email member, so false is its default. */
    expect_part(ask(c, "{\"op\":\"timed_reports\"}"), "\"connection\":\"lab\",\"email\":false,\"folder\":\"/tmp\"",
        "timed reports");
}

static void check_changes(Client* c)
{
    /* A format with one gap at the end, filled below with nothing, with a text and with true. */
    const char* stop = "{\"op\":\"apply\",\"connection\":\"lab\",\"change\":\"power\",\"action\":\"stop\","
                       "\"guest\":{\"node\":\"alpha\",\"kind\":\"vm\",\"id\":\"100\"}%s}";
    char request[300];
    snprintf(request, sizeof request, stop, "");
    expect_part(ask(c, request), "\"kind\":\"needs_confirmation\"", "stop needs confirming");
    snprintf(request, sizeof request, stop, ",\"confirmed\":\"true\"");
    /* Only the truth value true confirms. The text "true" must be answered like no confirmation at
       all, or the guest would be stopped by a malformed request. */
    expect_part(ask(c, request), "\"kind\":\"needs_confirmation\"", "a text is no confirmation");
    snprintf(request, sizeof request, stop, ",\"confirmed\":true");
    const char* stopped = ask(c, request);
    /* The answer carries the guest as it is after the change, along with the task that changed it. */
    expect_part(stopped, "\"state\":{\"state\":\"stopped\"}", "stopped guest");
    expect_part(stopped, "\"task\":{", "stop task");
    /* Action names are exact, as op names are. No confirmation is given either, yet the complaint
       is about the action, so that is checked first. */
    expect_part(ask(c,
                    "{\"op\":\"apply\",\"connection\":\"lab\",\"change\":\"power\",\"action\":\"Stop\","
                    "\"guest\":[\"alpha\",\"vm\",\"100\"]}"),
        "\"request: unknown power action\"", "power action");
    expect_part(ask(c, "{\"op\":\"apply\",\"connection\":\"lab\",\"change\":\"snapshot\"}"),
        "\"request: unknown change\"", "unknown change");
    expect_part(ask(c,
                    "{\"op\":\"apply\",\"connection\":\"lab\",\"change\":\"snapshot_create\",\"name\":\"s1\","
                    "\"guest\":[\"alpha\",\"vm\",\"100\"]}"),
        "\"guest\":{\"cpu_count\"", "snapshot_create");
    /* 10737418240 is 10 GiB; the extra half byte makes the size no integer, and it then counts as
       missing. */
    expect_part(ask(c,
                    "{\"op\":\"apply\",\"connection\":\"lab\",\"change\":\"disk_grow\",\"slot\":\"scsi0\","
                    "\"size\":10737418240.5,\"guest\":[\"alpha\",\"vm\",\"100\"]}"),
        "\"request: missing size\"", "disk size");
    /* "ro" was saved without a read_only member, so this also shows that the default is really
       enforced and not just reported. */
    expect_part(ask(c,
                    "{\"op\":\"apply\",\"connection\":\"ro\",\"change\":\"power\",\"action\":\"start\","
                    "\"guest\":[\"alpha\",\"vm\",\"101\"]}"),
        "\"kind\":\"read_only\",\"text\":\"connection \\\"ro\\\" is read-only; nothing was changed\"", "read-only");
    expect_part(ask(c,
                    "{\"op\":\"apply\",\"connection\":\"lab\",\"change\":\"guest_create\",\"new\":[\"alpha\","
                    "\"vm\"]}"),
        "\"request: new: invalid length 3, expected struct NewGuest with 20 elements\"", "new guest reader");
}

static void check_copy(Client* c)
{
    /* Guest and request are absent as well, yet the answer is about the target: both connections
       are looked at before the rest is read. */
    expect_part(ask(c, "{\"op\":\"copy_guest\",\"connection\":\"lab\",\"to\":\"closed\"}"),
        "\"\\\"closed\\\" is not connected\"", "copy to a closed connection");
    /* The first "request:" is the prefix of these errors, the second is the name of the missing
       member. */
    expect_part(ask(c,
                    "{\"op\":\"copy_guest\",\"connection\":\"lab\",\"to\":\"lab2\",\"guest\":[\"alpha\",\"vm\","
                    "\"101\"]}"),
        "\"request: request: invalid type: null, expected struct CopyRequest\"", "copy request reader");
    size_t before = c->inbox.count;
    long answer_at = 0;
    const char* copied = ask_at(c,
        "{\"op\":\"copy_guest\",\"connection\":\"lab\",\"to\":\"lab2\",\"guest\":[\"alpha\","
        "\"vm\",\"101\"],\"request\":{\"node\":\"beta\",\"store\":\"local\","
        "\"import_store\":\"local\",\"name\":\"copied\",\"id\":\"444\"}}",
        &answer_at);
    /* The id asked for, 444, is the one the copy got. */
    expect_part(copied, ",\"ok\":{\"id\":\"444\"}}", "copy answer");
    /* Progress lines come as alert events with a text. At least one must come before the answer,
       as for the alert in check_alerts. */
    long note = wait_for(&c->inbox, before, matches_part, "\"event\":\"alert\",\"text\":\"Copying database: ");
    if (note < 0 || note > answer_at)
        fail("no progress line before the copy's answer");
    /* Asks the target itself, so the copy is shown to exist there and not just to be reported. */
    expect_part(ask(c, "{\"op\":\"guest\",\"connection\":\"lab2\",\"guest\":[\"beta\",\"vm\",\"444\"]}"),
        "\"name\":\"copied\"", "the copy on the target");
}

static void check_console(Client* c)
{
    size_t before = c->inbox.count;
    const char* opened = ask(c, "{\"op\":\"console_open\",\"connection\":\"lab\",\"guest\":[\"beta\",\"vm\",\"102\"]}");
    /* The first console of a bridge is number 1. The one opened near the end of this function gets
       2 although 1 is closed by then, so numbers are not used again at once. */
    expect_part(opened, ",\"ok\":{\"console\":1,\"view_only\":false}}", "console_open");
    long open_event = wait_for(&c->inbox, before, matches_part, "\"console\":1,\"event\":\"console\"");
    /* The first event that names the console has to be the one for its opening. */
    expect_part(text_at(&c->inbox, open_event), "\"what\":\"open\"", "open event");

    /* Without a buffer only the size is told. This must not use up the pending change: the copy
       below still has to report the whole picture as changed. */
    FrameInfo info = bridge_console_frame(c->bridge, 1, NULL, 0, 0);
    if (info.present != 1 || info.width == 0 || info.height == 0 || info.changed != 0)
        fail("frame without a buffer: present %u, %ux%u, changed %u", info.present, info.width, info.height,
            info.changed);
    /* Four bytes per pixel, all zero to begin with, so any other value after the copy proves that
       something was painted. */
    uint8_t* picture = calloc((size_t)info.width * info.height, 4);
    /* A frame event from here on may be for the picture this copy takes already. */
    size_t copied_at = c->inbox.count;
    FrameInfo copied = bridge_console_frame(c->bridge, 1, picture, info.width, info.height);
    if (copied.changed != 1 || copied.left != 0 || copied.top != 0 || copied.right != info.width
        || copied.bottom != info.height)
        fail("first copy is not the whole picture: %u %u-%u %u-%u", copied.changed, copied.left, copied.right,
            copied.top, copied.bottom);
    int painted = 0;
    for (size_t i = 0; i < (size_t)info.width * info.height * 4; ++i)
        painted |= picture[i];
    if (!painted)
        fail("the copied picture is blank");
    free(picture);

    /* Marks the inbox before any input is sent, so the clipboard answer cannot be missed. */
    size_t sent_at = c->inbox.count;
    /* 0x61 is the keysym of the letter a, first pressed and then released. */
    bridge_console_keysym(c->bridge, 1, 0x61, 1);
    bridge_console_keysym(c->bridge, 1, 0x61, 0);
    bridge_console_scancode(c->bridge, 1, 0x61, 300, 1);
    /* The test takes nothing back from these calls. That the console has come through all of them,
       odd values and the null text included, shows in the clipboard answer and the repaint awaited
       below. */
    bridge_console_pointer(c->bridge, 1, 70000, 10);
    bridge_console_button(c->bridge, 1, 0, 1);
    bridge_console_button(c->bridge, 1, 3, 1);
    bridge_console_wheel(c->bridge, 1, 1, 35);
    bridge_console_type(c->bridge, 1, "hello");
    bridge_console_clipboard(c->bridge, 1, "copied text");
    bridge_console_type(c->bridge, 1, NULL);
    /* The demo guest answers clipboard text in capitals and repaints on a key press. */
    if (wait_for(&c->inbox, sent_at, matches_part, "\"console\":1,\"event\":\"console\",\"text\":\"COPIED TEXT\"") < 0)
        fail("the guest's clipboard answer did not come");
    /* As a viewer does, the picture is copied on each frame event until the repaint the
     * keys caused is in it: an event raised for the first picture after it was copied
     * comes first, and until that copy no other is raised. */
    uint8_t* again = calloc((size_t)info.width * info.height, 4);
    for (size_t from = copied_at;;) {
        /* Each round looks only past the event handled last; otherwise the same one would be found
           for ever. */
        long event = wait_for(&c->inbox, from, matches_part, "\"console\":1,\"event\":\"console\",\"what\":\"frame\"");
        if (event < 0) {
            fail("no frame event after the keys");
            break;
        }
        FrameInfo repainted = bridge_console_frame(c->bridge, 1, again, info.width, info.height);
        /* The buffer was sized from the first frame, so the loop ends if the console is gone or
           its width is another. */
        if (repainted.present != 1 || repainted.width != info.width) {
            fail("the console's picture went away");
            break;
        }
        /* A frame event with changed 0 was for the picture copied earlier, so the loop goes on to
           the next event; changed 1 is the repaint. */
        if (repainted.changed == 1)
            break;
        from = (size_t)event + 1;
    }
    free(again);
    /* Input for a console that does not exist must be ignored, and its frame must come back as not
       present. */
    bridge_console_keysym(c->bridge, 99, 0x61, 1);
    FrameInfo unknown = bridge_console_frame(c->bridge, 99, NULL, 0, 0);
    if (unknown.present != 0 || unknown.width != 0)
        fail("an unknown console has a frame");

    /* A negative number cannot be a console and counts as missing, while the unknown 99 is
       answered with null, like closing a connection that is not open. */
    expect_part(ask(c, "{\"op\":\"console_close\",\"console\":-1}"), "\"request: missing console\"", "console_close");
    expect_null(ask(c, "{\"op\":\"console_close\",\"console\":99}"));
    /* Marked before the request, because the closed event may come before or after the answer. */
    size_t closing = c->inbox.count;
    expect_null(ask(c, "{\"op\":\"console_close\",\"console\":1}"));
    long closed = wait_for(&c->inbox, closing, matches_part, "\"reason\":\"closed\",\"what\":\"closed\"");
    if (closed < 0)
        fail("no closed event after console_close");

    /* The console takes view_only from its connection. It is not closed here and stays open until
       main frees the bridge. */
    expect_part(ask(c, "{\"op\":\"console_open\",\"connection\":\"ro\",\"guest\":[\"beta\",\"vm\",\"102\"]}"),
        ",\"ok\":{\"console\":2,\"view_only\":true}}", "read-only console");
    /* A login that is present but null is not the same as none: the console opened above without
       one, whereas here a user is asked for. */
    expect_part(ask(c,
                    "{\"op\":\"console_open\",\"connection\":\"lab\",\"login\":null,\"guest\":[\"beta\",\"vm\","
                    "\"102\"]}"),
        "\"request: missing user\"", "login without user");
}

/* Runs last of the checks because it closes and removes "lab2", which the copy needs. "lab" stays
   open for the work main leaves running, and saved for the bridges that follow. */
static void finish_connections(Client* c)
{
    /* Asked twice with the same value: reconnect is true the first time because "lab2" was open,
       and false the second because the first call closed it. */
    expect_part(ask(c, "{\"op\":\"set_read_only\",\"connection\":\"lab2\",\"read_only\":true}"), "\"reconnect\":true",
        "set_read_only of an open connection");
    expect_part(ask(c, "{\"op\":\"set_read_only\",\"connection\":\"lab2\",\"read_only\":true}"), "\"reconnect\":false",
        "set_read_only of a closed connection");
    expect_part(ask(c, "{\"op\":\"connection_remove\",\"connection\":\"nope\"}"),
        "there is no connection called \\\"nope\\\"", "remove unknown");
    expect_part(ask(c, "{\"op\":\"connection_remove\",\"connection\":\"lab2\"}"), ",\"ok\":{\"note\":null}}", "remove");
}

int main(void)
{
    char config[256], data[256];
    make_folder(config, "config");
    make_folder(data, "data");

    Client c = { 0 };
    /* Before bridge_create, since the bridge may call on_text as soon as it exists. */
    inbox_init(&c.inbox);
    c.bridge = bridge_create(config, data, 1, on_text, &c.inbox);
    if (!c.bridge) {
        fprintf(stderr, "bridge_create gave null\n");
        return 1;
    }
    /* The checks share one bridge and its demo state, so their order matters: each one builds on
       the connections, guests and rules that the earlier ones left. */
    check_request_errors(&c);
    check_connections(&c);
    check_reads(&c);
    check_alerts(&c);
    check_changes(&c);
    check_copy(&c);
    check_console(&c);
    finish_connections(&c);

    /* Free with work in flight: a console open and requests not yet answered. */
    expect_ok(ask(&c, "{\"op\":\"console_open\",\"connection\":\"lab\",\"guest\":[\"beta\",\"vm\",\"102\"]}"),
        "console before free");
    /* Ids from 1000 up stay clear of those that ask counts from 1. Nobody waits for these answers;
       they may or may not come before the bridge is freed. */
    for (int i = 0; i < 20; ++i)
        bridge_request(c.bridge, 1000 + (uint64_t)i, "{\"op\":\"inventory\",\"connection\":\"lab\"}");
    bridge_request(c.bridge, 2000,
        "{\"op\":\"copy_guest\",\"connection\":\"lab\",\"to\":\"lab\",\"guest\":[\"alpha\","
        "\"vm\",\"101\"],\"request\":{\"node\":\"beta\",\"store\":\"local\","
        "\"import_store\":\"local\",\"name\":\"again\"}}");
    bridge_free(c.bridge);
    /* Set only after bridge_free has returned: callbacks during the call are allowed, and later
       ones are counted by on_text. The count is read near the end, so a stray call has the whole
       time of the next two bridges to show up. */
    pthread_mutex_lock(&c.inbox.lock);
    c.inbox.freed = 1;
    pthread_mutex_unlock(&c.inbox.lock);
    /* Freeing null must do nothing. */
    bridge_free(NULL);

    /* A second bridge on the same folders: practice secrets are gone, the saved connections stay. */
    Client again = { 0 };
    /* An inbox of its own, so late calls of the first bridge would not mix with the texts of this
       one. */
    inbox_init(&again.inbox);
    again.bridge = bridge_create(config, data, 1, on_text, &again.inbox);
    expect_part(ask(&again, "{\"op\":\"connections\"}"), "\"name\":\"lab\"", "connections stay saved");
    /* The quiet time is still there although finish_connections removed "lab2" itself. */
    expect_part(ask(&again, "{\"op\":\"alert_sending\"}"), "\"quiet\":{\"lab2\":", "readings store stays");
    bridge_free(again.bridge);

    /* A data folder whose readings store cannot be opened: the bridge still starts,
       inventories are read without events, and the store's operations say why not. */
    char not_a_folder[300];
    /* A path to a plain file where a folder is needed, so nothing can be created below it. The
       config folder is the same as before, and "lab" can be opened from there. */
    snprintf(not_a_folder, sizeof not_a_folder, "%s/file", data);
    FILE* file = fopen(not_a_folder, "w");
    if (file)
        fclose(file);
    Client bare = { 0 };
    inbox_init(&bare.inbox);
    bare.bridge = bridge_create(config, not_a_folder, 1, on_text, &bare.inbox);
    if (!bare.bridge) {
        fail("no bridge without a readings store");
    } else {
        expect_ok(ask(&bare, "{\"op\":\"open\",\"connection\":\"lab\"}"), "open without a store");
        expect_part(ask(&bare, "{\"op\":\"inventory\",\"connection\":\"lab\"}"), "\"nodes\":[{", "bare inventory");
        expect_part(ask(&bare, "{\"op\":\"alerts\"}"),
            "{\"kind\":\"config\",\"text\":\"the record of readings and alerts could not be opened on this computer\"}",
            "alerts without a store");
        /* The report is still made and says in its own text what is left out, whereas alerts
           answers with an error. */
        expect_part(ask(&bare, "{\"op\":\"report\",\"connection\":\"lab\"}"),
            "The record of alerts could not be opened.", "report without a store");
        /* Goes through every text this bridge has sent so far, not just the answers checked above. */
        for (size_t i = 0; i < bare.inbox.count; ++i) {
            if (strstr(bare.inbox.texts[i], "\"event\":"))
                fail("an event without a readings store: %s", bare.inbox.texts[i]);
        }
        bridge_free(bare.bridge);
    }
    inbox_free(&bare.inbox);

    /* For looking at a run by hand: prints all texts of the first bridge, in order, and so has to
       come before its inbox is freed. */
    if (getenv("BRIDGE_TEST_DUMP")) {
        for (size_t i = 0; i < c.inbox.count; ++i)
            printf("%s\n", c.inbox.texts[i]);
    }
    if (c.inbox.late_calls)
        fail("%d callbacks after bridge_free", c.inbox.late_calls);
    if (c.inbox.overlapped || again.inbox.overlapped)
        fail("two callbacks overlapped");
    inbox_free(&c.inbox);
    inbox_free(&again.inbox);
    remove_folder(config);
    remove_folder(data);
    if (g_failures) {
        fprintf(stderr, "%d checks failed\n", g_failures);
        return 1;
    }
    printf("all bridge checks passed\n");
    return 0;
}
