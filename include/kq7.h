// SPDX-License-Identifier: MIT
/*
 * kq7: host library for the kq7 I/O controller board on a serial line.
 *
 * Two ways in, both sending the same bytes:
 *
 * The classic API (kq7openport, kq7setLED, kq7a2d, ...) drives one serial port per process, kept
 * inside the library: open it with kq7openport, call the command functions, close it with
 * kq7closeport. Every function takes and returns int. Output commands return 1 when all their
 * bytes went out; at the first byte that fails they stop and return -1 (errno says why). Queries
 * return the controller's reply, a byte (0..255) or a word (0..65535, high byte first), or -1
 * when the request could not be sent or the reply could not be read. A reply that never comes
 * blocks the caller: the classic API has no timeout, by design. Operands are not validated: keep
 * pins and channels in 0..7, 8-bit values in 0..255, arguments and addresses in 0..65535 and
 * kq7freq's value in 0..32767; anything else is sent as the arithmetic gives it (kq7high(8)
 * sends 0x21, another command's code).
 *
 * The handle API (kq7_open, kq7_setled, kq7_a2d, ...) drives any number of boards, each a
 * kq7_board with its own port, settings and lock. Its operands are checked, its replies may have
 * a timeout, and one board may be used from several threads. See "Boards as handles" below.
 *
 * In the byte notes below, "arg(x)" is the argument-register load that precedes some commands:
 * 06+(x&1), 80+((x&FF)>>1) for x <= 255, else 08+2*(bit 8 of x)+(x&1), 80+(x>>9), 80+((x&FF)>>1).
 */
#ifndef KQ7_H
#define KQ7_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, such as "1.0.0". */
const char *kq7_version(void);

/* Serial link */

/* Opens and configures the port (57600 8N1, RTS/CTS, raw, reads block for one byte) and drops
 * input already waiting. The port is locked for exclusive use (flock): one another program holds
 * gives EBUSY. 0 on success; -1 with errno set when the open fails or the path is not a terminal
 * (ENOTTY), in which case nothing is written to it. A second call closes the first port (its
 * settings restored) before it opens the new one; when that open fails no port is open. */
int kq7openport(const char *path);
/* Puts back the settings the port had before kq7openport, once the output queued has gone out,
 * and closes it: the result of close. A signal that interrupts the wait for the output ends it:
 * what was still queued is dropped, the settings go back at once, and the result is -1 with
 * EINTR. In a forked child it only closes the descriptor, as kq7_close does. */
int kq7closeport(void);
/* Sends value & 0xFF as one byte: 1, or -1 with errno set. */
int kq7write(int value);
/* Waits for one byte: 0..255, or -1 when the read fails or the line hung up (errno EIO). */
int kq7read(void);
/* After 100 us, samples CTS: 1 when asserted, 0 when not, -1 with errno set when the modem lines
 * cannot be read (a pseudo-terminal has none: ENOTTY). */
int kq7ready(void);

/* Output commands: no reply */

int kq7reset(void);                  /* 00 */
int kq7settris(int value);           /* 02+(value&1), 80+(value>>1) */
int kq7setpins(int value);           /* 04+(value&1), 80+(value>>1) */
int kq7setLED(int on);               /* 0C+(on&1) */
int kq7low(int pin);                 /* 10+2*pin */
int kq7high(int pin);                /* 11+2*pin */
int kq7toggle(int pin);              /* 20+2*pin */
int kq7pulseout(int pin, int arg);   /* arg(arg), 41+2*pin */
int kq7writeee(int addr, int value); /* arg(addr), 50+(value&1), 80+(value>>1) */
/* arg(arg), then 54 for channel -1 (duty bit 0 is not sent) or 60+2*channel+(duty&1) for channels
 * 0..7, then 80+(duty>>1). */
int kq7pwm(int channel, int duty, int arg);
int kq7argdecr(void);     /* 58 */
int kq7argincr(void);     /* 59 */
int kq7repeat(int times); /* arg(times-1), 5B; times is 1..65536 */
int kq7resetall(void);    /* 5C */
/* arg(arg), 0E, 80+2*pin+(freq&1), 80+(freq>>8), 80+((freq&FF)>>1) */
int kq7freq(int pin, int arg, int freq);
/* 0E, 90+code+(flag&1), code 0, 2, 4, 6 for scale 1, 2, 4, 8 (any other scale counts as 1) */
int kq7setcounter(int scale, int flag);

/* Queries: the reply, or -1 when the request failed (nothing is read) or the reply could not be
 * read */

int kq7readword(void);              /* reads two bytes: high*256+low */
int kq7check(void);                 /* 01; byte */
int kq7input(int pin);              /* 21+2*pin; byte */
int kq7a2d(int channel);            /* 30+2*(channel&7); word */
int kq7count(int pin, int arg);     /* arg(arg), 40+2*pin; word */
int kq7readee(int addr);            /* arg(addr), 52; byte */
int kq7gettris(void);               /* 56; byte */
int kq7getpins(void);               /* 57; byte */
int kq7counter(void);               /* 5A; word */
int kq7pulsein(int pin, int level); /* 70+2*pin+(level&1); word */
int kq7rctime(int pin, int level);  /* 0E, A0+2*pin+(level&1); word */

/* Boards as handles
 *
 * Every operation with the board first, named kq7_ plus the operation's name as kq7ctl spells it
 * (see kq7_operations.h for the table). Output commands return 0, queries the reply; -1 with
 * errno set on every failure. Operands outside the ranges kq7ctl enforces give EINVAL with
 * nothing sent. On one board, a command's bytes and a query's request with its reply are never
 * interleaved with another thread's. A query that gave up (a timeout, a signal) leaves the bytes
 * of its reply owed: they are passed over when they come, before the next query's request goes,
 * so that a late reply is never taken for another query's answer, within the bound kq7(3) states
 * (see TIMEOUTS there). A query also drops other input already waiting. */

typedef struct kq7_board kq7_board;

struct kq7_options {
    int timeout_ms; /* 0: wait for each reply as long as it takes (default); > 0: at most this long,
                       then ETIMEDOUT (EPROTO when only the first byte of a word came); a write
                       held back that long by flow control fails alike */
    int shared;     /* 0: exclusive use of the port (default; EBUSY when another holds it);
                       1: let other shared users open it too (EBUSY while an exclusive user
                       holds it, and an exclusive open fails while shared users hold it) */
    /* Since kq7 1.1, for boards reached through an MQTT broker (mqtt:// and mqtts:// paths).
     * Binaries built against 1.0 pass a struct without them, which the library then never reads
     * (see kq7_open_with). NULL: the default. */
    const char *mqtt_password_file; /* the password, on the file's first line, for the URL's user;
                                       default: the file $KQ7_MQTT_PASSWORD_FILE names, or none */
    const char *mqtt_cafile;        /* mqtts://: the authority that signed the broker's
                                       certificate; default: the system's authorities */
};

/* Opens the board at path. NULL options: the defaults; NULL with errno set on failure.
 *
 * A device (/dev/ttyAMA0) is opened and configured as kq7openport does. A kq7d socket
 * (/run/kq7/ttyAMA0.sock) reaches the board that daemon serves. mqtt://[USER@]HOST[:PORT]/NAME
 * (port 1883) or mqtts://... (TLS, port 8883) reaches the board a kq7d bridges to that broker
 * as NAME: each operation is one MQTT 5 request to kq7/NAME/command. It fails with ENOTSUP when
 * this libkq7 was built without libmosquitto, EINVAL for a URL that is not one, ECONNREFUSED or
 * EHOSTUNREACH for a broker that cannot be reached, EACCES when the broker refuses the user or
 * the board's topics, ENODEV when no kq7d bridges NAME or its status is offline; kq7_error_detail
 * says more. The password never goes in the URL: see mqtt_password_file. libmosquitto makes the
 * process ignore SIGPIPE when such a board is opened.
 *
 * options_size is sizeof the struct the caller was built with: only the fields within it are
 * read, so that the struct may grow without breaking binaries built against an older kq7.h. The
 * macro kq7_open below passes it. */
kq7_board *kq7_open_with(const char *path, const struct kq7_options *options, size_t options_size);
/* The function kq7 1.0 exported: reads timeout_ms and shared alone. Binaries built since call
 * kq7_open_with through the macro. */
kq7_board *kq7_open(const char *path, const struct kq7_options *options);
#define kq7_open(path, options) kq7_open_with((path), (options), sizeof(struct kq7_options))
/* Why the calling thread's last kq7_open, kq7openport or kq7_list_boards failed, or its last
 * operation on a board reached through a broker, or its last kq7_sim_request or
 * kq7_sim_output, in words beyond errno's ("the broker refused the connection: Not
 * authorized", "lab1 went offline"; for a serial port, with ENOTTY "not a serial port: a
 * regular file", with EBUSY its holder, "held by kq7d (pid 812), which serves it on
 * /run/kq7/ttyAMA0.sock: give that socket as the port"), or "" when there is nothing to add.
 * Valid until the thread's next such call. */
const char *kq7_error_detail(void);
/* The boards on a broker: those whose kq7d has left a retained kq7/NAME/status there. */
struct kq7_board_status {
    const char *name; /* NAME, as in mqtt://HOST/NAME */
    int online;       /* 1: its kq7d serves it; 0: offline (the board's line lost, or kq7d gone) */
    const char *version; /* the kq7 version of its kq7d, "" when unknown */
    long long since;     /* when it went online or offline, in seconds since 1970; 0 when unknown */
};
/* Lists the boards on the broker at url, mqtt://[USER@]HOST[:PORT] or mqtts://...: their count,
 * with *boards set to an array of them sorted by name (free it with kq7_free_board_list), or -1
 * with errno set as kq7_open sets it. Only mqtt_password_file, mqtt_cafile and timeout_ms (for
 * the connection) of the options are used. */
long kq7_list_boards_with(const char *url, const struct kq7_options *options, size_t options_size,
                          struct kq7_board_status **boards);
#define kq7_list_boards(url, options, boards)                                                      \
    kq7_list_boards_with((url), (options), sizeof(struct kq7_options), (boards))
void kq7_free_board_list(struct kq7_board_status *boards);

/* Restores the port's settings once its output has gone out, closes it and frees the board:
 * 0, or -1 with errno set (the board is freed either way). A NULL board gives 0. The wait for
 * the output is retried when a signal interrupts it; on an interruptible board the signal ends
 * it (EINTR). With a timeout, the wait ends once the output has not moved for that long, held
 * back by flow control (ETIMEDOUT). Output that did not go out is dropped, never sent at the
 * old settings, and its loss is reported: 0 means every byte went. In a process other than the
 * opener's (a child after fork, at its exit) it only closes the descriptor: the settings, the
 * output and the lock stay the opener's. */
int kq7_close(kq7_board *board);

/* on != 0 makes the board's waits interruptible: a wait for a reply byte, for the line to take a
 * byte or for the output to drain that a signal interrupts (a handler installed without
 * SA_RESTART) ends at once, and the call returns -1 with errno EINTR. The board stays usable: a
 * reply still owed to an interrupted query is passed over when it comes. on = 0 (the default)
 * retries interrupted waits, as the classic API always does. A board on a broker waits on
 * regardless, until its timeout, kq7_cancel or the board's going. 0, or -1 with EINVAL for a
 * NULL board. May be called while other threads use the board. */
int kq7_set_interruptible(kq7_board *board, int on);
/* Cancels the board's calls, in every thread, for good: a call waiting on an interruptible board
 * or one with a timeout (or reached through kq7d or a broker) returns -1 with errno ECANCELED at
 * once, any other when its byte has gone or come, and every call after fails so, before anything
 * is sent. For ending a board that other threads use: cancel it, let them return, then kq7_close
 * it (which still drains and restores as usual). 0, or -1 with EINVAL for a NULL board. */
int kq7_cancel(kq7_board *board);

/* Watching a reading through kq7d, on a board opened on a kq7d socket or through a broker
 * (ENOTSUP on a serial line, where nothing polls for you). reading is one of "pins", "pin/N",
 * "a2d/C" and "counter"; kq7d polls it every period_ms (10..86400000), once however many watch
 * it, at the shortest period asked. From then on kq7_next_event gives its value, first as it
 * is, then at each change. 0, or -1 with errno: EINVAL for a reading or period kq7d does not
 * take (or NULL), else as the board's calls. Watching a reading again changes its period. */
int kq7_watch(kq7_board *board, const char *reading, int period_ms);
/* Ends the watch of reading, or every watch of this board for NULL: 0, or -1 with errno (EINVAL
 * when it is not watched). Events already come are still given. */
int kq7_unwatch(kq7_board *board, const char *reading);
/* After an open of path failed with EBUSY (kq7_open, kq7openport): when a kq7d listens at one
 * of the sockets it serves that port on by default (/run/kq7/NAME.sock, or
 * $XDG_RUNTIME_DIR/kq7-NAME.sock, NAME the file name of path or of a link on its way to the
 * device),
 * writes a hint naming that socket, such as "kq7d has this port; give its socket
 * /run/kq7/ttyAMA0.sock as the port", in at most size bytes ended by a NUL, and returns its
 * length as snprintf does; 0 (and "" when size > 0) when no kq7d is found there; -1 with EINVAL
 * for a NULL path, or a NULL text with size > 0. */
int kq7_busy_hint(const char *path, char *text, size_t size);

/* The longest reading's name with its NUL: "counter" and "a2d/7" fit with room to spare. */
#define KQ7_READING_SIZE 16
/* The next event of the board's watches, oldest first: 0 with the reading's name in reading
 * (size at least KQ7_READING_SIZE) and its value in *value. -1 with errno ETIMEDOUT when none
 * came within timeout_ms (0: only one already come; < 0: waits as long as it takes), ENOTSUP on a
 * serial line, EINVAL for a NULL or short buffer, EIO when kq7d has gone (through a broker:
 * while the board is offline), ECANCELED, or EINTR on an interruptible board. Events that come
 * while other calls wait for their answers are kept for it (the latest 1024). It holds the board
 * while it waits: another thread's call on the same board waits for it, so a program that
 * watches and calls from two threads opens the board twice. */
int kq7_next_event(kq7_board *board, char *reading, size_t size, int *value, int timeout_ms);

/* Simulated boards. kq7_open("sim:") opens a board inside the calling program:
 * the simulator's own board model (kq7sim's), with no port, process or pseudo-terminal, for a
 * program's tests. After "sim:" come kq7sim's options of the board, without their "--" and a
 * comma between each: "sim:check=0x5a,a2d=3=512,pin=2=square:20,eeprom=/tmp/ee.bin" (an
 * EEPROM image kept in that file), and its faults "reply-delay=MS" (each reply that late),
 * "silent" (never a reply), "short-reply" (a word reply's first byte alone), and "trace=FILE"
 * (its trace appended to FILE too, "-" for standard error); EINVAL, with
 * kq7_error_detail saying why, for any other. Its replies fail as a line's would: ETIMEDOUT, or
 * EPROTO for half a reply, with a timeout; without one the query waits as long as it takes.
 *
 * The functions below reach its world; on any other board they fail with ENOTSUP. */
/* Changes what the world outside does to the board's inputs, in kq7sim's control requests: "pin
 * N 0|1|z|square:PERIOD", "pins BYTE|z", "a2d CH VALUE|square:...|sine:...", "counter WORD";
 * or its faults from now on: "silent on|off", "short-reply on|off", "reply-delay MS". 0, or -1
 * with EINVAL and kq7_error_detail saying what is wrong. May be called from any thread, also
 * while another waits for a reply. */
int kq7_sim_request(kq7_board *board, const char *request);
/* What the board is doing: "led" (0 or 1), "pins" (the levels as the board reads them), "pin/N",
 * "tris", "arg", "pwm/C" (C -1..7: the duty) or "eeprom/ADDRESS" (0..65535): the value, or -1
 * with EINVAL for any other name. */
int kq7_sim_output(kq7_board *board, const char *output);
/* The oldest line of the board's trace not taken yet, as kq7sim's --trace writes it ("a2d channel
 * 3 -> 512   0a 83", "world: pin 2 driven 1"), with its NUL in line: 1, or 0 when there is none
 * (the latest 10000 are kept), -1 with ERANGE when size is too small for it (it stays). */
int kq7_sim_next_trace(kq7_board *board, char *line, size_t size);
/* The longest trace line with its NUL. */
#define KQ7_SIM_TRACE_SIZE 160

int kq7_write(kq7_board *board, int value); /* one byte, value 0..255: 0 or -1 */
int kq7_read(kq7_board *board);             /* one byte: 0..255, or -1 (EIO at a hang-up) */
int kq7_readword(kq7_board *board);         /* two bytes: high*256+low, or -1 */
int kq7_ready(kq7_board *board);            /* CTS after 100 us: 1, 0, or -1 */

int kq7_reset(kq7_board *board);
int kq7_settris(kq7_board *board, int value);
int kq7_setpins(kq7_board *board, int value);
int kq7_setled(kq7_board *board, int on);
int kq7_low(kq7_board *board, int pin);
int kq7_high(kq7_board *board, int pin);
int kq7_toggle(kq7_board *board, int pin);
int kq7_pulseout(kq7_board *board, int pin, int arg);
int kq7_writeee(kq7_board *board, int addr, int value);
int kq7_pwm(kq7_board *board, int channel, int duty, int arg);
int kq7_argdecr(kq7_board *board);
int kq7_argincr(kq7_board *board);
int kq7_repeat(kq7_board *board, int times);
int kq7_resetall(kq7_board *board);
int kq7_freq(kq7_board *board, int pin, int arg, int freq);
int kq7_setcounter(kq7_board *board, int scale, int flag);

int kq7_check(kq7_board *board);
int kq7_input(kq7_board *board, int pin);
int kq7_a2d(kq7_board *board, int channel);
int kq7_count(kq7_board *board, int pin, int arg);
int kq7_readee(kq7_board *board, int addr);
int kq7_gettris(kq7_board *board);
int kq7_getpins(kq7_board *board);
int kq7_counter(kq7_board *board);
int kq7_pulsein(kq7_board *board, int pin, int level);
int kq7_rctime(kq7_board *board, int pin, int level);

/* Whether the board's output is held back by flow control: 1 when bytes wait to go out (in the
 * driver's queue or the UART's transmitter) while CTS reads 0, so that the board, or the wiring,
 * keeps the line from sending; 0 when nothing waits or CTS is on; -1 with errno set (ENOTTY: the
 * line has no modem lines, as a pseudo-terminal; ENOTSUP: a board reached through kq7d). Worth
 * asking when a write or a reply did not come in time. */
int kq7_held_back(kq7_board *board);

/* Finding boards
 *
 * kq7_find tries serial ports one at a time and tells of each: whether a board answers check on
 * it, or another program holds it (then nothing is sent), or it cannot be used. candidates is a
 * NULL-terminated list of paths or glob(3) patterns (a pattern that matches nothing stands for
 * itself, which then does not exist); NULL tries the usual names: /dev/serial0, /dev/serial1,
 * /dev/ttyAMA*, /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* and the links in /dev/serial/by-id/
 * (a pattern of those that matches nothing is passed over). Each device is tried once, however
 * many names lead to it, and never the caller's own terminal (standard input, output, error)
 * nor a name for another (/dev/tty, /dev/console, /dev/ptmx, the virtual consoles /dev/tty0 to
 * /dev/tty63).
 * A port is opened as kq7_open opens it, exclusively, so that one held by another program gives
 * EBUSY and is left alone; the probe is one check with a timeout of timeout_ms, then the port is
 * closed, its settings put back. seen is called for each device tried, in order, with strings
 * valid until it returns; a result other than 0 ends the search there. The number of ports on
 * which a board answered, or -1 with errno (EINVAL: timeout_ms < 1 or seen NULL). */
enum kq7_port_state {
    KQ7_PORT_ANSWERS, /* a board answered check: check holds its byte */
    KQ7_PORT_HELD,    /* another program holds the port (EBUSY): nothing was sent to it */
    KQ7_PORT_SILENT,  /* it opened, but no answer came within the timeout */
    KQ7_PORT_FAILED   /* it could not be opened or set up: error says why (EACCES: see
                         kq7_permission_hint; ENOTTY: not a terminal) */
};

struct kq7_port {
    const char *path;   /* the name to use: the /dev/serial/by-id/ link to the device when there
                           is one, else the first name tried that led to it */
    const char *device; /* the device node, links resolved */
    enum kq7_port_state state;
    int check;          /* KQ7_PORT_ANSWERS: the check byte */
    int error;          /* the errno of a port that did not answer (ETIMEDOUT, EPROTO, EBUSY...) */
    int holder_pid;     /* KQ7_PORT_HELD: the process holding the port, 0 when unknown */
    const char *holder; /* KQ7_PORT_HELD: its name, "" when unknown */
    const char *socket; /* KQ7_PORT_HELD: the socket of the kq7d that serves the board there
                           (open it with kq7_open instead), "" when none is known */
};

typedef int (*kq7_port_seen)(const struct kq7_port *port, void *context);

int kq7_find(const char *const *candidates, int timeout_ms, kq7_port_seen seen, void *context);

/* Why the user may not open path, when the mend is a group: path is a terminal device whose
 * group the user is not in ("the port's group is dialout, and pi is not in it: sudo usermod -aG
 * dialout pi, then log out and in again"), or was added to but this session has not yet (then
 * logging in again mends it). The hint is written NUL-terminated into at most size bytes of hint
 * (nothing when size is 0); the result is its whole length, as snprintf gives, and 0 (with "")
 * when no hint applies: not a terminal device, or a group the session has already. The same
 * text the programs and the Python module print after "Permission denied". */
int kq7_permission_hint(const char *path, char *hint, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KQ7_H */
