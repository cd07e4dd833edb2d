/*
 * sample_host: the smallest whole host of roomlink.dll, as a Win32 console program in plain C (C89).
 *
 *   sample_host ADDRESS PORT USER PASSWORD ROOM
 *
 * It loads roomlink.dll from its own folder, connects to the exchange's interface server over TCP, gives the
 * driver one check-in for ROOM (guest 1001, Ana Horvat) and runs it until the check-in has been handled and
 * one call charge has been posted, or 60 seconds have passed. Then it asks the driver to stop, which logs out.
 * Exit code 0 when both happened, 1 otherwise, 2 for a bad command line, a missing DLL or no connection.
 *
 * Everything a real host does is here, only smaller: the link (frames out, bytes in), the credentials, one
 * pending host command, the guest's data, the postings, the log, the link status. Build it with
 *   cl /W3 sample_host.c ws2_32.lib            (Visual C++)
 *   i686-w64-mingw32-gcc -std=c89 -o sample_host.exe sample_host.c -lws2_32    (MinGW)
 * with include/ of the archive on the include path.
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "roomlink/host_abi.h"

#define STX 0x02
#define ETX 0x03
#define READ_WAIT_MS 100       /* how long hostReadByte waits for a byte before it says none came */
#define RUN_LIMIT_MS 60000     /* the sample gives up after this long */

/* Everything the host operations share: the host context that the driver hands back to each of them. */
typedef struct SampleHost {
    SOCKET link;
    int linkLost;
    unsigned frameNumber; /* our frames are numbered 00..99 on the connection, as the exchange expects */
    unsigned char buffer[4096];
    int buffered;
    int next;
    const char *user;
    const char *password;
    const char *room;
    int checkInQueued;    /* the one host command has been handed out */
    int checkInHandled;   /* ... and the driver has finished with it */
    int checkInFailed;
    int chargesPosted;
    DWORD started;
} SampleHost;

static SampleHost *hostOf(void *context) { return (SampleHost *)context; }

/* ---- the link ------------------------------------------------------------------------------------------ */

static int32_t ROOMLINK_CALL readByte(void *context, uint8_t *byte) {
    SampleHost *host = hostOf(context);
    if (host->linkLost) return -99;
    if (host->next == host->buffered) {
        fd_set readable;
        struct timeval wait;
        int got;
        FD_ZERO(&readable);
        FD_SET(host->link, &readable);
        wait.tv_sec = 0;
        wait.tv_usec = READ_WAIT_MS * 1000;
        if (select(0, &readable, NULL, NULL, &wait) <= 0) return 1; /* no byte came */
        got = recv(host->link, (char *)host->buffer, (int)sizeof host->buffer, 0);
        if (got <= 0) {
            host->linkLost = 1;
            return -99;
        }
        host->buffered = got;
        host->next = 0;
    }
    *byte = host->buffer[host->next++];
    return 0;
}

static int sendAll(SOCKET link, const char *bytes, int length) {
    while (length > 0) {
        int sent = send(link, bytes, length, 0);
        if (sent <= 0) return -1;
        bytes += sent;
        length -= sent;
    }
    return 0;
}

/* The driver hands over the bare message; the host frames it: STX, two digits, the text, ETX. */
static int32_t ROOMLINK_CALL sendMessage(void *context, const char *text, int32_t length) {
    SampleHost *host = hostOf(context);
    char head[3];
    char tail = ETX;
    if (host->linkLost) return -99;
    head[0] = STX;
    head[1] = (char)('0' + host->frameNumber / 10 % 10);
    head[2] = (char)('0' + host->frameNumber % 10);
    host->frameNumber = (host->frameNumber + 1) % 100;
    if (sendAll(host->link, head, 3) != 0 || sendAll(host->link, text, length) != 0 ||
        sendAll(host->link, &tail, 1) != 0) {
        host->linkLost = 1;
        return -99;
    }
    return 0;
}

static int32_t ROOMLINK_CALL pollLinkState(void *context) {
    (void)context;
    return 0; /* this sample never reconnects; a real host reports -1 on a drop and 1 when it is back */
}

static int32_t ROOMLINK_CALL setLinkStatus(void *context, int32_t status) {
    (void)context;
    printf("link status: %s\n", status == 0 ? "up" : "down");
    return 0;
}

static int32_t ROOMLINK_CALL reportTimeout(void *context) {
    (void)context;
    printf("the exchange does not answer\n");
    return 0;
}

static int32_t ROOMLINK_CALL isStopRequested(void *context) {
    SampleHost *host = hostOf(context);
    if (host->checkInHandled && host->chargesPosted > 0) return 1;
    if (host->linkLost) return 1;
    return GetTickCount() - host->started > RUN_LIMIT_MS ? 1 : 0;
}

/* ---- credentials and the log --------------------------------------------------------------------------- */

static int32_t copyText(char *buffer, int32_t capacity, const char *text) {
    size_t length = strlen(text);
    if (length > (size_t)capacity) length = (size_t)capacity;
    memcpy(buffer, text, length);
    buffer[length] = 0;
    return 0;
}

static int32_t ROOMLINK_CALL getUserName(void *context, char *buffer, int32_t capacity) {
    return copyText(buffer, capacity, hostOf(context)->user);
}

static int32_t ROOMLINK_CALL getPassword(void *context, char *buffer, int32_t capacity) {
    return copyText(buffer, capacity, hostOf(context)->password);
}

static int32_t ROOMLINK_CALL writeLog(void *context, const HostDateTime *when, const char *text) {
    RoomlinkDateParts parts;
    (void)context;
    rlDateTimeToParts(*when, &parts);
    /* The driver's lines are Croatian in Windows-1250; a real host converts them for its display. */
    printf("log %02d:%02d:%02d %s\n", (int)parts.hour, (int)parts.minute, (int)parts.second, text);
    return 0;
}

/* ---- host commands ------------------------------------------------------------------------------------- */

static void assignText(HostText *text, const char *chars) { (void)rlTextAssign(text, chars, (int32_t)strlen(chars)); }

/* One check-in ("76"), handed out once the link is up; afterwards nothing is pending. */
static int32_t ROOMLINK_CALL fetchEvent(void *context, HostEvent *event) {
    SampleHost *host = hostOf(context);
    if (host->checkInQueued) return 1;
    host->checkInQueued = 1;
    assignText(&event->commandCode, "76");
    assignText(&event->roomNumber, host->room);
    event->guestId = 1001;
    event->shareFlag = 0;
    return 0;
}

static int32_t ROOMLINK_CALL completeEvent(void *context, HostEvent *event) {
    SampleHost *host = hostOf(context);
    printf("host command %s for room %s handled\n", rlTextChars(event->commandCode), rlTextChars(event->roomNumber));
    host->checkInHandled = 1;
    return 0;
}

static int32_t ROOMLINK_CALL failEvent(void *context, const char *code, HostEvent *event) {
    SampleHost *host = hostOf(context);
    printf("host command %s failed: %s\n", rlTextChars(event->commandCode), code);
    host->checkInFailed = 1;
    return 0;
}

/* The guest's data for a room; the room comes by value, so this operation releases it. */
static int32_t ROOMLINK_CALL getGuestRecord(void *context, HostText room, GuestRecord *guest) {
    (void)context;
    assignText(&guest->guestNumber, "1001");
    assignText(&guest->firstName, "Ana");
    assignText(&guest->lastName, "Horvat");
    assignText(&guest->title, "Mrs");
    assignText(&guest->language, "HR");
    assignText(&guest->originate, "HR");
    rlTextRelease(&room);
    return 0;
}

/* The exchange's requests for bills, guest rooms and the guest list: this sample has none to give. */
static int32_t ROOMLINK_CALL getGuestCount(void *context, int32_t *count) {
    (void)context;
    *count = 0;
    return 0;
}

static int32_t ROOMLINK_CALL getGuestEntry(void *context, int32_t index, HostEvent *entry) {
    (void)context;
    (void)index;
    (void)entry;
    return 0;
}

static int32_t ROOMLINK_CALL getGuestAccount(void *context, HostText guestNumber, int32_t *account) {
    (void)context;
    *account = 0;
    rlTextRelease(&guestNumber);
    return 0;
}

static int32_t ROOMLINK_CALL getGuestLocator(void *context, HostText guestNumber, HostText *room) {
    (void)context;
    (void)room; /* left empty: not in the house */
    rlTextRelease(&guestNumber);
    return 0;
}

static int32_t ROOMLINK_CALL getBillItems(void *context, int32_t account, BillItem *items, int32_t *count) {
    (void)context;
    (void)account;
    (void)items;
    *count = 0;
    return 0;
}

static int32_t ROOMLINK_CALL getTextMessage(void *context, TextMessageRecord *message) {
    (void)context;
    (void)message; /* the text stays empty */
    return 0;
}

/* ---- postings -------------------------------------------------------------------------------------------- */

static int32_t ROOMLINK_CALL postCharge(void *context, int32_t command, const HostDateTime *posted,
                                        const HostDateTime *postedAgain, const HostTimeSpan *duration,
                                        const char *room, int32_t zero, double cost, const char *digits) {
    SampleHost *host = hostOf(context);
    (void)postedAgain;
    (void)zero;
    {
        RoomlinkDateParts parts;
        rlDateTimeToParts(*posted, &parts);
        printf("charge %d: room %s, %s, %ld s, %.2f, posted %04d-%02d-%02d %02d:%02d\n", (int)command, room, digits,
               (long)rlTimeSpanSeconds(*duration), cost, (int)parts.year, (int)parts.month, (int)parts.day,
               (int)parts.hour, (int)parts.minute);
    }
    ++host->chargesPosted;
    return 0; /* stored: the driver answers the exchange positively */
}

static int32_t ROOMLINK_CALL postRoomStatus(void *context, const char *code, const HostDateTime *now,
                                            const HostDateTime *nowAgain, const char *room, const char *fixed,
                                            const char *status) {
    (void)context;
    (void)now;
    (void)nowAgain;
    (void)fixed;
    printf("room status %s: room %s, status %s\n", code, room, status);
    return 0;
}

static int32_t ROOMLINK_CALL postWakeUp(void *context, const char *code, const HostDateTime *now,
                                        const HostDateTime *wakeUp, const char *room, const HostDateTime *wakeUpAgain,
                                        const char *status) {
    (void)context;
    (void)now;
    (void)wakeUp;
    (void)wakeUpAgain;
    printf("wake-up %s: room %s, status %s\n", code, room, status);
    return 0;
}

/* ---- start ----------------------------------------------------------------------------------------------- */

static SOCKET connectTo(const char *address, const char *port) {
    struct sockaddr_in where;
    SOCKET link = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (link == INVALID_SOCKET) return INVALID_SOCKET;
    memset(&where, 0, sizeof where);
    where.sin_family = AF_INET;
    where.sin_port = htons((unsigned short)atoi(port));
    where.sin_addr.s_addr = inet_addr(address);
    if (connect(link, (struct sockaddr *)&where, (int)sizeof where) != 0) {
        closesocket(link);
        return INVALID_SOCKET;
    }
    return link;
}

int main(int argc, char **argv) {
    WSADATA winsock;
    HMODULE library;
    RoomlinkRunFn run;
    SampleHost host;
    HostCallbacks callbacks;
    int ok;

    if (argc != 6) {
        fprintf(stderr, "usage: sample_host ADDRESS PORT USER PASSWORD ROOM\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    library = LoadLibraryA("roomlink.dll");
    if (library == NULL) {
        fprintf(stderr, "cannot load roomlink.dll (error %lu)\n", (unsigned long)GetLastError());
        return 2;
    }
    /* GetProcAddress's result has no signature of its own; Run's is RoomlinkRunFn. */
    run = (RoomlinkRunFn)(void (*)(void))GetProcAddress(library, "Run");
    if (run == NULL) {
        fprintf(stderr, "roomlink.dll has no Run\n");
        return 2;
    }
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return 2;

    memset(&host, 0, sizeof host);
    host.user = argv[3];
    host.password = argv[4];
    host.room = argv[5];
    host.link = connectTo(argv[1], argv[2]);
    if (host.link == INVALID_SOCKET) {
        fprintf(stderr, "cannot connect to %s:%s\n", argv[1], argv[2]);
        WSACleanup();
        return 2;
    }
    host.started = GetTickCount();

    /* Every slot filled; the reserved ones stay null. */
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.hostContext = &host;
    callbacks.hostGetGuestEntry = getGuestEntry;
    callbacks.hostGetGuestCount = getGuestCount;
    callbacks.hostGetUserName = getUserName;
    callbacks.hostGetPassword = getPassword;
    callbacks.hostGetGuestRecord = getGuestRecord;
    callbacks.hostGetGuestAccount = getGuestAccount;
    callbacks.hostGetGuestLocator = getGuestLocator;
    callbacks.hostGetBillItems = getBillItems;
    callbacks.hostGetTextMessage = getTextMessage;
    callbacks.hostFetchEvent = fetchEvent;
    callbacks.hostCompleteEvent = completeEvent;
    callbacks.hostFailEvent = failEvent;
    callbacks.hostReadByte = readByte;
    callbacks.hostSendMessage = sendMessage;
    callbacks.hostIsStopRequested = isStopRequested;
    callbacks.hostPostCharge = postCharge;
    callbacks.hostPostRoomStatus = postRoomStatus;
    callbacks.hostPostWakeUp = postWakeUp;
    callbacks.hostWriteLog = writeLog;
    callbacks.hostSetLinkStatus = setLinkStatus;
    callbacks.hostPollLinkState = pollLinkState;
    callbacks.hostReportTimeout = reportTimeout;

    /* Run blocks this thread (the main thread's 1 MiB stack is far more than ROOMLINK_RUN_STACK_BYTES) until
     * isStopRequested says stop; it logs out before it returns. */
    run(&callbacks);

    closesocket(host.link);
    WSACleanup();
    FreeLibrary(library);
    ok = host.checkInHandled && !host.checkInFailed && host.chargesPosted > 0;
    printf("%s: check-in %s, %d call charge(s) posted\n", ok ? "done" : "FAILED",
           host.checkInHandled ? "handled" : "not handled", host.chargesPosted);
    return ok ? 0 : 1;
}
