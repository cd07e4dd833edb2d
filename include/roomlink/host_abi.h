/*
 * roomlink host boundary.
 *
 * This header is the whole published interface of libroomlink: the entry point `Run`, the table of host
 * operations that the host hands to it, the records that cross the boundary, the text object and the
 * date-time and time-span forms. It compiles as C89/C90 and every later C, and as C++98 and every later C++,
 * with GCC, Clang, MinGW and Visual C++ back to version 6: without <stdint.h> (Visual C++ before 2010) it
 * declares the fixed-width types it uses itself (define ROOMLINK_NO_STDINT_H to ask for that, or
 * ROOMLINK_HAVE_INT_TYPES when the host has declared int8_t, uint8_t, int32_t and int64_t already).
 *
 * Layout rule: members in the documented order, plain C types, natural alignment. A text object is one
 * pointer-sized word; a date-time or time span is 12 bytes (a double, then an int32 status) with 4-byte
 * alignment. On every 32-bit target this gives exactly the offsets below; on 64-bit targets the natural
 * layout of the same declaration. Every offset is checked at compile time at the end of this file.
 *
 *   HostCallbacks        32-bit  64-bit        HostEvent            32-bit  64-bit
 *   hostContext               0       0        (reserved int32)          0       0
 *   hostGetGuestEntry         4       8        (reserved int32)          4       4
 *   hostGetGuestCount         8      16        commandCode               8       8
 *   hostGetUserName          12      24        roomNumber               12      16
 *   hostGetPassword          16      32        oldRoomNumber            16      24
 *   hostGetGuestRecord       20      40        guestId                  20      32
 *   hostGetGuestAccount      24      48        shareFlag                24      36
 *   hostGetGuestLocator      28      56        oldShareFlag             25      37
 *   hostGetBillItems         32      64        switchFlag               26      38
 *   hostGetTextMessage       36      72        (reserved byte)          27      39
 *   (reserved)               40      80        lineStatus               28      40
 *   hostFetchEvent           44      88        messageId                32      48
 *   (reserved)               48      96        eventDate                36      56
 *   hostCompleteEvent        52     104        eventTime                48      68
 *   hostFailEvent            56     112        (reserved 2 x int32)     60      80
 *   (reserved)               60     120        fetchTime                68      88
 *   hostReadByte             64     128        (reserved int32)         80     100
 *   hostSendMessage          68     136        (reserved text)          84     104
 *   hostIsStopRequested      72     144        (reserved int32)         88     112
 *   (reserved)               76     152        size                     92     120
 *   hostPostCharge           80     160
 *   hostPostRoomStatus       84     168        GuestRecord          32-bit  64-bit
 *   hostPostWakeUp           88     176        guestId                   0       0
 *   (reserved x 4)       92..104 184..208      (reserved text)           4       8
 *   hostWriteLog            108     216        guestNumber               8      16
 *   hostSetLinkStatus       112     224        firstName                12      24
 *   hostPollLinkState       116     232        lastName                 16      32
 *   hostReportTimeout       120     240        title                    20      40
 *   size                    124     248        language                 24      48
 *                                              originate                28      56
 *   TextMessageRecord    32-bit  64-bit        (reserved date-time)     32      64
 *   (reserved int32)          0       0        (reserved date-time)     44      76
 *   messageId                 4       8        size                     56      88
 *   roomNumber                8      16
 *   guestId                  12      24        BillItem             32-bit  64-bit
 *   messageText              16      32        (host's int32)            0       0
 *   size                     20      40        description               4       8
 *                                              when                      8      16
 *   HostDateTime, HostTimeSpan: 12 bytes,      (reserved int32)         20      28
 *   4-byte alignment, on every target.         amount                   24      32
 *                                              size                     32      40
 *
 * Text objects. A `HostText` is one pointer-sized word pointing at the first of zero-terminated
 * Windows-1250 characters, so any host can read it as a C string. Immediately before the characters lies a
 * header of three int32: the reference count, the length, and the capacity (bytes available for characters,
 * the terminating zero not counted). Header and characters are one malloc block that starts at the header.
 * The empty text is a shared static block with reference count -1 that is never freed, so an empty text costs
 * no allocation. The inline functions below create, assign, share, release and read texts with malloc and
 * free, so that a host in the same process and the driver agree on every block.
 *
 * Two passing forms:
 *   by value       the caller places its own copy (rlTextShare) in the argument; the callee owns that copy
 *                  and must rlTextRelease it before it returns.
 *   text object out  the caller passes the address of an existing text object; the callee assigns into it
 *                  with rlTextAssign (which releases what the object held before). The object stays the
 *                  caller's.
 * Text members of the records are "text object out" members: the host assigns into them in place.
 *
 * Date-time: days since midnight of 30 December 1899 with the time of day as the fraction, then a status
 * (0 valid, 1 invalid). Time span: a duration in days, then a status.
 *
 * Every host operation receives hostContext first and returns a 32-bit signed integer. Operations whose
 * result the driver does not examine must still leave their output arguments usable (an empty text, a zero
 * count). All operations are called on the thread that called Run, one at a time.
 */
#ifndef ROOMLINK_HOST_ABI_H
#define ROOMLINK_HOST_ABI_H

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#if defined(ROOMLINK_HAVE_INT_TYPES)
/* the host has declared the fixed-width types */
#elif defined(ROOMLINK_NO_STDINT_H) || (defined(_MSC_VER) && _MSC_VER < 1600)
typedef signed char int8_t;
typedef unsigned char uint8_t;
typedef int int32_t;
#if defined(_MSC_VER)
typedef __int64 int64_t;
#elif defined(__GNUC__)
__extension__ typedef long long int64_t;
#else
typedef long long int64_t;
#endif
#else
#include <stdint.h>
#endif

/* The header's helpers are inline where the language has the word, static everywhere so that each module has
 * its own copy and no two collide at link time. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define ROOMLINK_INLINE static inline
#elif defined(_MSC_VER)
#define ROOMLINK_INLINE static __inline
#elif defined(__GNUC__)
#define ROOMLINK_INLINE static __inline__
#else
#define ROOMLINK_INLINE static
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ROOMLINK_EXPORT __declspec(dllexport)
#else
#define ROOMLINK_EXPORT __attribute__((visibility("default")))
#endif

/* The calling convention of Run and of every host operation: the C default, __cdecl (arguments right to left,
 * the caller clears them), which is what a 32-bit Windows compiler gives a plain function and a plain function
 * pointer, so an MFC host's operations fit the table as written and Run is exported by its bare name (__stdcall
 * would make it Run@4). Other targets have a single convention, so the macro is empty there. */
#if defined(_WIN32)
#define ROOMLINK_CALL __cdecl
#else
#define ROOMLINK_CALL
#endif

/* ---- value forms ------------------------------------------------------------------------------------ */

typedef struct HostText {
    char *chars; /* never null: points into the shared empty text or a malloc block */
} HostText;

#pragma pack(push, 4)
typedef struct HostDateTime {
    double days;    /* days since 1899-12-30 00:00, time of day as the fraction */
    int32_t status; /* ROOMLINK_DT_VALID or ROOMLINK_DT_INVALID */
} HostDateTime;

typedef struct HostTimeSpan {
    double days;    /* duration in days */
    int32_t status; /* ROOMLINK_DT_VALID or ROOMLINK_DT_INVALID */
} HostTimeSpan;
#pragma pack(pop)

#define ROOMLINK_DT_VALID 0
#define ROOMLINK_DT_INVALID 1

/* ---- records ---------------------------------------------------------------------------------------- */

/* One pending host command (hostFetchEvent) or one entry of the guest list (hostGetGuestEntry). */
typedef struct HostEvent {
    int32_t reserved0;      /* set to 0 by the driver before hostFetchEvent */
    int32_t reserved4;
    HostText commandCode;   /* "76" check-in, "77" check-out, "51" room change, ... */
    HostText roomNumber;    /* the room's extension; for "51" the room moved to */
    HostText oldRoomNumber; /* "51": the room left */
    int32_t guestId;
    uint8_t shareFlag;
    uint8_t oldShareFlag;
    uint8_t switchFlag;     /* on/off for "53", "54", "57" */
    uint8_t reserved27;
    HostText lineStatus;    /* "63": new class of service */
    HostText messageId;     /* "55", "56": number of the guest's text message */
    HostDateTime eventDate; /* "64": wake-up date (year, month, day used) */
    HostDateTime eventTime; /* "64": wake-up time (hour, minute, second used) */
    int32_t reserved60a;
    int32_t reserved60b;
    HostDateTime fetchTime; /* written by the driver right after the fetch */
    int32_t reserved80;
    HostText reserved84;    /* an empty text that the driver creates and releases */
    int32_t reserved88;     /* set to 0 by the driver before hostFetchEvent */
} HostEvent;

/* Guest data of a room (hostGetGuestRecord). The driver sets guestId before the call. */
typedef struct GuestRecord {
    int32_t guestId;
    HostText reserved4;
    HostText guestNumber;
    HostText firstName;
    HostText lastName;
    HostText title;
    HostText language;
    HostText originate;
    HostDateTime reserved32;
    HostDateTime reserved44;
} GuestRecord;

/* A guest text message (hostGetTextMessage), for host commands "55" and "56". */
typedef struct TextMessageRecord {
    int32_t reserved0;
    HostText messageId;   /* preset by the driver; the host may change it */
    HostText roomNumber;  /* preset by the driver */
    int32_t guestId;      /* preset by the driver */
    HostText messageText; /* empty on entry; the host supplies the text */
} TextMessageRecord;

/* One bill item (hostGetBillItems). */
typedef struct BillItem {
    int32_t hostWord;     /* belongs to the host */
    HostText description; /* empty when prepared */
    HostDateTime when;    /* zero and valid when prepared; not read by the driver */
    int32_t reserved;
    double amount;
} BillItem;

#define ROOMLINK_BILL_ITEM_CAPACITY 256
#define ROOMLINK_CREDENTIAL_CAPACITY 255

/* ---- host operations ---------------------------------------------------------------------------------- */

/* Fills the entry with entry number index (0..count-1) of the host's guest list; the same record comes for
 * every index, not cleared in between. */
typedef int32_t (ROOMLINK_CALL *HostGetGuestEntryFn)(void *hostContext, int32_t index, HostEvent *entry);
/* Writes the number of guest-list entries; *count is preset to 0. */
typedef int32_t (ROOMLINK_CALL *HostGetGuestCountFn)(void *hostContext, int32_t *count);
/* Copies the log-in user name (or password) as zero-terminated text of at most capacity (255) bytes into
 * the 256-byte buffer. Called before every log-in attempt. */
typedef int32_t (ROOMLINK_CALL *HostGetUserNameFn)(void *hostContext, char *buffer, int32_t capacity);
typedef int32_t (ROOMLINK_CALL *HostGetPasswordFn)(void *hostContext, char *buffer, int32_t capacity);
/* roomNumber by value (release it). Fills the guest's texts; guestId is set by the driver. */
typedef int32_t (ROOMLINK_CALL *HostGetGuestRecordFn)(void *hostContext, HostText roomNumber, GuestRecord *guest);
/* guestNumber by value (release it). Writes the account number. */
typedef int32_t (ROOMLINK_CALL *HostGetGuestAccountFn)(void *hostContext, HostText guestNumber, int32_t *account);
/* guestNumber by value (release it); assigns the guest's room into *room (empty: not in the house). */
typedef int32_t (ROOMLINK_CALL *HostGetGuestLocatorFn)(void *hostContext, HostText guestNumber, HostText *room);
/* Fills the first *count (256 on entry, never more) records and writes *count. */
typedef int32_t (ROOMLINK_CALL *HostGetBillItemsFn)(void *hostContext, int32_t account, BillItem *items,
                                                    int32_t *count);
/* Supplies messageText (and may change messageId) for the preset record. */
typedef int32_t (ROOMLINK_CALL *HostGetTextMessageFn)(void *hostContext, TextMessageRecord *message);
/* 0: one pending command copied into the record; other: none pending. */
typedef int32_t (ROOMLINK_CALL *HostFetchEventFn)(void *hostContext, HostEvent *event);
/* The driver has finished with the command, whatever the outcome. */
typedef int32_t (ROOMLINK_CALL *HostCompleteEventFn)(void *hostContext, HostEvent *event);
/* The command failed: "0001" wake-up not confirmed, "0003" unknown command code. */
typedef int32_t (ROOMLINK_CALL *HostFailEventFn)(void *hostContext, const char *code, HostEvent *event);
/* 0: one byte stored; -99: link lost; other: no byte came (after a wait of the host's choosing). */
typedef int32_t (ROOMLINK_CALL *HostReadByteFn)(void *hostContext, uint8_t *byte);
/* Sends exactly length bytes of text (no framing added). 0: sent; -99: link lost; other: failed. */
typedef int32_t (ROOMLINK_CALL *HostSendMessageFn)(void *hostContext, const char *text, int32_t length);
/* 0: go on; other: stop. */
typedef int32_t (ROOMLINK_CALL *HostIsStopRequestedFn)(void *hostContext);
/* The three post operations answer whether the host has stored the posting: 0 or any positive value (TRUE)
 * stored; a negative value not stored. The driver answers the exchange only after the post returns: stored
 * postings positively, the others negatively (ErrorCode 253, "Posting not stored"), so that the exchange keeps
 * the posting and sends it again.
 * One call charge: command 105, posting time twice, duration, room, 0, cost, dialled digits. */
typedef int32_t (ROOMLINK_CALL *HostPostChargeFn)(void *hostContext, int32_t command, const HostDateTime *posted,
                                                  const HostDateTime *postedAgain, const HostTimeSpan *duration,
                                                  const char *room, int32_t zero, double cost, const char *digits);
/* Room status: "21", now twice, room, "0001", status text. Result as for the call charge. */
typedef int32_t (ROOMLINK_CALL *HostPostRoomStatusFn)(void *hostContext, const char *code, const HostDateTime *now,
                                                      const HostDateTime *nowAgain, const char *room, const char *fixed,
                                                      const char *status);
/* Wake-up: code "22" report, "14" set, "15" cleared; now, wake-up time, room, wake-up time, status. Result
 * as for the call charge. */
typedef int32_t (ROOMLINK_CALL *HostPostWakeUpFn)(void *hostContext, const char *code, const HostDateTime *now,
                                                  const HostDateTime *wakeUp, const char *room,
                                                  const HostDateTime *wakeUpAgain, const char *status);
/* One operator log line (Windows-1250). */
typedef int32_t (ROOMLINK_CALL *HostWriteLogFn)(void *hostContext, const HostDateTime *when, const char *text);
/* 0: the link works; 1: it does not. */
typedef int32_t (ROOMLINK_CALL *HostSetLinkStatusFn)(void *hostContext, int32_t status);
/* -1: the link dropped since the last question; 1: it came back; other: no change. */
typedef int32_t (ROOMLINK_CALL *HostPollLinkStateFn)(void *hostContext);
/* The exchange has not answered. */
typedef int32_t (ROOMLINK_CALL *HostReportTimeoutFn)(void *hostContext);

/* The host's table of operations; owned by the host, valid and unchanged while Run runs. Reserved positions
 * are never called and may hold null. */
typedef struct HostCallbacks {
    void *hostContext;
    HostGetGuestEntryFn hostGetGuestEntry;
    HostGetGuestCountFn hostGetGuestCount;
    HostGetUserNameFn hostGetUserName;
    HostGetPasswordFn hostGetPassword;
    HostGetGuestRecordFn hostGetGuestRecord;
    HostGetGuestAccountFn hostGetGuestAccount;
    HostGetGuestLocatorFn hostGetGuestLocator;
    HostGetBillItemsFn hostGetBillItems;
    HostGetTextMessageFn hostGetTextMessage;
    void *reserved40;
    HostFetchEventFn hostFetchEvent;
    void *reserved48;
    HostCompleteEventFn hostCompleteEvent;
    HostFailEventFn hostFailEvent;
    void *reserved60;
    HostReadByteFn hostReadByte;
    HostSendMessageFn hostSendMessage;
    HostIsStopRequestedFn hostIsStopRequested;
    void *reserved76;
    HostPostChargeFn hostPostCharge;
    HostPostRoomStatusFn hostPostRoomStatus;
    HostPostWakeUpFn hostPostWakeUp;
    void *reserved92;
    void *reserved96;
    void *reserved100;
    void *reserved104;
    HostWriteLogFn hostWriteLog;
    HostSetLinkStatusFn hostSetLinkStatus;
    HostPollLinkStateFn hostPollLinkState;
    HostReportTimeoutFn hostReportTimeout;
} HostCallbacks;

/* Runs the driver on the calling thread until the host asks it to stop or a link-status poll goes
 * unanswered, logs out, and returns 0. May be called again after it has returned.
 * The stack Run needs on that thread: up to ROOMLINK_RUN_STACK_BYTES with sixteen acknowledgement waits open
 * one inside the other (the most the driver opens; a message beyond them is refused), host operations
 * included that take up to ROOMLINK_HOST_OPERATION_STACK_BYTES each. */
#define ROOMLINK_RUN_STACK_BYTES (64 * 1024)
#define ROOMLINK_HOST_OPERATION_STACK_BYTES (16 * 1024)
ROOMLINK_EXPORT int32_t ROOMLINK_CALL Run(const HostCallbacks *callbacks);
typedef int32_t (ROOMLINK_CALL *RoomlinkRunFn)(const HostCallbacks *callbacks);

/* ---- text objects ------------------------------------------------------------------------------------- */

typedef struct RoomlinkTextHeader {
    int32_t references; /* -1: the shared empty text, never freed */
    int32_t length;
    int32_t capacity;
} RoomlinkTextHeader;

ROOMLINK_INLINE RoomlinkTextHeader *rlTextHeader(HostText text) {
    return (RoomlinkTextHeader *)(void *)(text.chars - sizeof(RoomlinkTextHeader));
}

/* The shared empty text: creating an empty text allocates nothing. */
ROOMLINK_INLINE HostText rlTextEmpty(void) {
    static struct {
        RoomlinkTextHeader header;
        char chars[4];
    } empty = {{-1, 0, 0}, {0, 0, 0, 0}};
    /* Read through a volatile word so that no compiler tracks the empty text into the free and copy paths,
     * which its reference count of -1 never takes. */
    static char *volatile chars = empty.chars;
    HostText text;
    text.chars = chars;
    return text;
}

/* Releases the caller's reference and leaves the object empty. */
ROOMLINK_INLINE void rlTextRelease(HostText *text) {
    if (text->chars != NULL) {
        RoomlinkTextHeader *header = rlTextHeader(*text);
        if (header->references > 0 && --header->references == 0) free(header);
    }
    *text = rlTextEmpty();
}

/* Assigns length bytes into the object (bytes may lie inside its own characters). Returns 0, or -1 when
 * memory ran out (the object is then left unchanged). */
ROOMLINK_INLINE int32_t rlTextAssign(HostText *text, const char *bytes, int32_t length) {
    RoomlinkTextHeader *header;
    if (length < 0) length = 0;
    if (text->chars == NULL) *text = rlTextEmpty();
    if (length == 0) {
        rlTextRelease(text);
        return 0;
    }
    header = rlTextHeader(*text);
    if (header->references == 1 && header->capacity >= length) {
        memmove(text->chars, bytes, (size_t)length);
    } else {
        RoomlinkTextHeader *fresh = (RoomlinkTextHeader *)malloc(sizeof(RoomlinkTextHeader) + (size_t)length + 1);
        if (fresh == NULL) return -1;
        fresh->references = 1;
        fresh->capacity = length;
        memcpy((char *)(fresh + 1), bytes, (size_t)length);
        rlTextRelease(text);
        header = fresh;
        text->chars = (char *)(fresh + 1);
    }
    header->length = length;
    text->chars[length] = 0;
    return 0;
}

/* Creates a new text holding a copy of the bytes (an empty text when length is 0 or memory ran out). */
ROOMLINK_INLINE HostText rlTextCreate(const char *bytes, int32_t length) {
    HostText text = rlTextEmpty();
    (void)rlTextAssign(&text, bytes, length);
    return text;
}

/* Shares the text: another reference to the same characters, for passing "by value". */
ROOMLINK_INLINE HostText rlTextShare(HostText text) {
    if (text.chars == NULL) return rlTextEmpty();
    if (rlTextHeader(text)->references > 0) ++rlTextHeader(text)->references;
    return text;
}

ROOMLINK_INLINE const char *rlTextChars(HostText text) { return text.chars != NULL ? text.chars : ""; }
ROOMLINK_INLINE int32_t rlTextLength(HostText text) { return text.chars != NULL ? rlTextHeader(text)->length : 0; }

/* ---- date-time and time span -------------------------------------------------------------------------- */

ROOMLINK_INLINE int32_t rlDaysInMonth(int32_t year, int32_t month) {
    static const int8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 ? 28 + leap : days[month - 1];
}

/* Days from 1899-12-30 to the given civil date (proleptic Gregorian). */
ROOMLINK_INLINE int32_t rlDayNumber(int32_t year, int32_t month, int32_t day) {
    int32_t y = month <= 2 ? year - 1 : year;
    int32_t era = (y >= 0 ? y : y - 399) / 400;
    int32_t yoe = y - era * 400;
    int32_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + 25569; /* 719468: 0000-03-01 to 1970-01-01; 25569: 1899-12-30 to 1970 */
}

/* Sets the value from calendar parts; a combination that is no real date and time (year outside 100..9999,
 * month 13, 30 February, hour 24, ...) gives the value 0 with status invalid. */
ROOMLINK_INLINE HostDateTime rlDateTimeFromParts(int32_t year, int32_t month, int32_t day, int32_t hour,
                                               int32_t minute, int32_t second) {
    HostDateTime value;
    value.days = 0;
    value.status = ROOMLINK_DT_INVALID;
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > rlDaysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return value;
    {
        int32_t date = rlDayNumber(year, month, day);
        double time = (hour * 3600 + minute * 60 + second) / 86400.0;
        /* Before 1899-12-30 the time of day still counts forward: -1.25 is 29 December 1899, 06:00. */
        value.days = date >= 0 ? date + time : date - time;
        value.status = ROOMLINK_DT_VALID;
    }
    return value;
}

typedef struct RoomlinkDateParts {
    int32_t year, month, day, hour, minute, second;
} RoomlinkDateParts;

/* Splits a valid value into calendar parts, rounded to the nearest second. Returns 0, or -1 for an invalid
 * value (the parts are then all zero). */
ROOMLINK_INLINE int32_t rlDateTimeToParts(HostDateTime value, RoomlinkDateParts *parts) {
    double whole, fraction;
    int32_t date, seconds;
    memset(parts, 0, sizeof *parts);
    if (value.status != ROOMLINK_DT_VALID || !(value.days > -657435.0 && value.days < 2958466.0)) return -1;
    whole = (double)(int32_t)value.days; /* toward zero */
    fraction = value.days >= 0 ? value.days - whole : whole - value.days;
    date = (int32_t)whole;
    seconds = (int32_t)(fraction * 86400.0 + 0.5);
    if (seconds >= 86400) {
        seconds -= 86400;
        date += 1;
    }
    {
        /* civil date from the day number (inverse of rlDayNumber) */
        int32_t z = date - 25569 + 719468;
        int32_t era = (z >= 0 ? z : z - 146096) / 146097;
        int32_t doe = z - era * 146097;
        int32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        int32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        int32_t mp = (5 * doy + 2) / 153;
        parts->day = doy - (153 * mp + 2) / 5 + 1;
        parts->month = mp < 10 ? mp + 3 : mp - 9;
        parts->year = yoe + era * 400 + (parts->month <= 2);
    }
    parts->hour = seconds / 3600;
    parts->minute = seconds / 60 % 60;
    parts->second = seconds % 60;
    return 0;
}

/* A span of days, hours, minutes and seconds (any signs; hours may exceed 23). Always valid. */
ROOMLINK_INLINE HostTimeSpan rlTimeSpanFromParts(int32_t days, int32_t hours, int32_t minutes, int32_t seconds) {
    HostTimeSpan span;
    span.days = days + hours / 24.0 + minutes / 1440.0 + seconds / 86400.0;
    span.status = ROOMLINK_DT_VALID;
    return span;
}

/* The span as whole seconds, rounded to the nearest. */
ROOMLINK_INLINE int64_t rlTimeSpanSeconds(HostTimeSpan span) {
    double s = span.days * 86400.0;
    return (int64_t)(s >= 0 ? s + 0.5 : s - 0.5);
}

/* ---- layout checks ------------------------------------------------------------------------------------ */

/* static_assert where the language has it; elsewhere (C89, C99, C++98, Visual C++ before 2010) a typedef of an
 * array whose size is negative when the condition fails, so that every compiler still checks the layout. */
#if (defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600)))
#define ROOMLINK_STATIC_ASSERT(c, m) static_assert(c, m)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ROOMLINK_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
#define ROOMLINK_JOIN2(a, b) a##b
#define ROOMLINK_JOIN(a, b) ROOMLINK_JOIN2(a, b)
#define ROOMLINK_STATIC_ASSERT(c, m) typedef char ROOMLINK_JOIN(roomlink_layout_check_, __LINE__)[(c) ? 1 : -1]
#endif
#define ROOMLINK_AT(type, member, off32, off64)                                                             \
    ROOMLINK_STATIC_ASSERT(offsetof(type, member) == (sizeof(void *) == 4 ? (off32) : (off64)),               \
                           #type "." #member " offset")
#define ROOMLINK_SIZE(type, size32, size64)                                                                 \
    ROOMLINK_STATIC_ASSERT(sizeof(type) == (sizeof(void *) == 4 ? (size32) : (size64)), #type " size")

ROOMLINK_STATIC_ASSERT(sizeof(void *) == 4 || sizeof(void *) == 8, "32- or 64-bit target");
ROOMLINK_STATIC_ASSERT(sizeof(int8_t) == 1 && sizeof(uint8_t) == 1 && (uint8_t)-1 == 255, "8-bit types");
ROOMLINK_STATIC_ASSERT(sizeof(int32_t) == 4 && sizeof(int64_t) == 8, "32- and 64-bit types");
ROOMLINK_STATIC_ASSERT(sizeof(HostText) == sizeof(void *), "a text object is one pointer-sized word");
ROOMLINK_STATIC_ASSERT(sizeof(HostDateTime) == 12 && sizeof(HostTimeSpan) == 12, "date-time forms are 12 bytes");
ROOMLINK_STATIC_ASSERT(offsetof(HostDateTime, status) == 8 && offsetof(HostTimeSpan, status) == 8, "status");
ROOMLINK_STATIC_ASSERT(sizeof(RoomlinkTextHeader) == 12, "text header is three int32");

ROOMLINK_AT(HostCallbacks, hostContext, 0, 0);
ROOMLINK_AT(HostCallbacks, hostGetGuestEntry, 4, 8);
ROOMLINK_AT(HostCallbacks, hostGetGuestCount, 8, 16);
ROOMLINK_AT(HostCallbacks, hostGetUserName, 12, 24);
ROOMLINK_AT(HostCallbacks, hostGetPassword, 16, 32);
ROOMLINK_AT(HostCallbacks, hostGetGuestRecord, 20, 40);
ROOMLINK_AT(HostCallbacks, hostGetGuestAccount, 24, 48);
ROOMLINK_AT(HostCallbacks, hostGetGuestLocator, 28, 56);
ROOMLINK_AT(HostCallbacks, hostGetBillItems, 32, 64);
ROOMLINK_AT(HostCallbacks, hostGetTextMessage, 36, 72);
ROOMLINK_AT(HostCallbacks, reserved40, 40, 80);
ROOMLINK_AT(HostCallbacks, hostFetchEvent, 44, 88);
ROOMLINK_AT(HostCallbacks, reserved48, 48, 96);
ROOMLINK_AT(HostCallbacks, hostCompleteEvent, 52, 104);
ROOMLINK_AT(HostCallbacks, hostFailEvent, 56, 112);
ROOMLINK_AT(HostCallbacks, reserved60, 60, 120);
ROOMLINK_AT(HostCallbacks, hostReadByte, 64, 128);
ROOMLINK_AT(HostCallbacks, hostSendMessage, 68, 136);
ROOMLINK_AT(HostCallbacks, hostIsStopRequested, 72, 144);
ROOMLINK_AT(HostCallbacks, reserved76, 76, 152);
ROOMLINK_AT(HostCallbacks, hostPostCharge, 80, 160);
ROOMLINK_AT(HostCallbacks, hostPostRoomStatus, 84, 168);
ROOMLINK_AT(HostCallbacks, hostPostWakeUp, 88, 176);
ROOMLINK_AT(HostCallbacks, reserved92, 92, 184);
ROOMLINK_AT(HostCallbacks, reserved96, 96, 192);
ROOMLINK_AT(HostCallbacks, reserved100, 100, 200);
ROOMLINK_AT(HostCallbacks, reserved104, 104, 208);
ROOMLINK_AT(HostCallbacks, hostWriteLog, 108, 216);
ROOMLINK_AT(HostCallbacks, hostSetLinkStatus, 112, 224);
ROOMLINK_AT(HostCallbacks, hostPollLinkState, 116, 232);
ROOMLINK_AT(HostCallbacks, hostReportTimeout, 120, 240);
ROOMLINK_SIZE(HostCallbacks, 124, 248);

ROOMLINK_AT(HostEvent, reserved0, 0, 0);
ROOMLINK_AT(HostEvent, reserved4, 4, 4);
ROOMLINK_AT(HostEvent, commandCode, 8, 8);
ROOMLINK_AT(HostEvent, roomNumber, 12, 16);
ROOMLINK_AT(HostEvent, oldRoomNumber, 16, 24);
ROOMLINK_AT(HostEvent, guestId, 20, 32);
ROOMLINK_AT(HostEvent, shareFlag, 24, 36);
ROOMLINK_AT(HostEvent, oldShareFlag, 25, 37);
ROOMLINK_AT(HostEvent, switchFlag, 26, 38);
ROOMLINK_AT(HostEvent, reserved27, 27, 39);
ROOMLINK_AT(HostEvent, lineStatus, 28, 40);
ROOMLINK_AT(HostEvent, messageId, 32, 48);
ROOMLINK_AT(HostEvent, eventDate, 36, 56);
ROOMLINK_AT(HostEvent, eventTime, 48, 68);
ROOMLINK_AT(HostEvent, reserved60a, 60, 80);
ROOMLINK_AT(HostEvent, reserved60b, 64, 84);
ROOMLINK_AT(HostEvent, fetchTime, 68, 88);
ROOMLINK_AT(HostEvent, reserved80, 80, 100);
ROOMLINK_AT(HostEvent, reserved84, 84, 104);
ROOMLINK_AT(HostEvent, reserved88, 88, 112);
ROOMLINK_SIZE(HostEvent, 92, 120);

ROOMLINK_AT(GuestRecord, guestId, 0, 0);
ROOMLINK_AT(GuestRecord, reserved4, 4, 8);
ROOMLINK_AT(GuestRecord, guestNumber, 8, 16);
ROOMLINK_AT(GuestRecord, firstName, 12, 24);
ROOMLINK_AT(GuestRecord, lastName, 16, 32);
ROOMLINK_AT(GuestRecord, title, 20, 40);
ROOMLINK_AT(GuestRecord, language, 24, 48);
ROOMLINK_AT(GuestRecord, originate, 28, 56);
ROOMLINK_AT(GuestRecord, reserved32, 32, 64);
ROOMLINK_AT(GuestRecord, reserved44, 44, 76);
ROOMLINK_SIZE(GuestRecord, 56, 88);

ROOMLINK_AT(TextMessageRecord, reserved0, 0, 0);
ROOMLINK_AT(TextMessageRecord, messageId, 4, 8);
ROOMLINK_AT(TextMessageRecord, roomNumber, 8, 16);
ROOMLINK_AT(TextMessageRecord, guestId, 12, 24);
ROOMLINK_AT(TextMessageRecord, messageText, 16, 32);
ROOMLINK_SIZE(TextMessageRecord, 20, 40);

ROOMLINK_AT(BillItem, hostWord, 0, 0);
ROOMLINK_AT(BillItem, description, 4, 8);
ROOMLINK_AT(BillItem, when, 8, 16);
ROOMLINK_AT(BillItem, reserved, 20, 28);
ROOMLINK_AT(BillItem, amount, 24, 32);
ROOMLINK_SIZE(BillItem, 32, 40);

#if defined(_WIN32) && !defined(_WIN64)
/* 32-bit Windows aligns a double in a record to 8 where 32-bit Linux gives it 4: the offsets above hold on both
 * because the one bare double (BillItem.amount) already sits on 24 and the date-time forms are packed to 4, so
 * they stay 12 bytes apart in a HostEvent; these probes make the Windows build prove both premises. */
typedef struct RoomlinkDoubleProbe { char before; double value; } RoomlinkDoubleProbe;
typedef struct RoomlinkDateTimeProbe { char before; HostDateTime value; } RoomlinkDateTimeProbe;
typedef struct RoomlinkBillItemProbe { char before; BillItem value; } RoomlinkBillItemProbe;
typedef struct RoomlinkEventProbe { char before; HostEvent value; } RoomlinkEventProbe;
ROOMLINK_STATIC_ASSERT(offsetof(RoomlinkDoubleProbe, value) == 8, "a double in a record is aligned to 8");
ROOMLINK_STATIC_ASSERT(offsetof(RoomlinkDateTimeProbe, value) == 4, "date-time forms are aligned to 4");
ROOMLINK_STATIC_ASSERT(offsetof(RoomlinkBillItemProbe, value) == 8, "a bill item is aligned to 8");
ROOMLINK_STATIC_ASSERT(offsetof(RoomlinkEventProbe, value) == 4, "a host event is aligned to 4");
ROOMLINK_STATIC_ASSERT(sizeof(BillItem[2]) == 64, "bill items follow each other every 32 bytes");
#endif

#undef ROOMLINK_AT
#undef ROOMLINK_SIZE

#ifdef __cplusplus
}
#endif

#endif /* ROOMLINK_HOST_ABI_H */
